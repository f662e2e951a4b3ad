// Index hints of a transfer schema: their validation, and their resolution against one source table for one
// destination engine (merging hints on the same columns, checking each column, settling the primary key,
// adding or upgrading indexes), with one decision per merged hint.
//
// Resolution never fails and never writes the caller's description: a description that a hint changes comes
// back as a new record, one that no hint changes comes back as the same pointer. It keeps no state and may
// run on several tasks at once.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/text_type.hpp"
#include "domain/transfer_schema.hpp"
#include "domain/types.hpp"
#include "driver/driver.hpp"

namespace cvx::transfer {

using SchemaPtr = std::shared_ptr<const driver::TableSchema>;

// The primary key a description implies: the columns flagged IsPrimaryKey in column order; when there is
// none, the first column flagged IsAutoIncr; otherwise nothing. Shared with the destination repair.
std::vector<std::string> expectedPrimaryKey(const driver::TableSchema& schema);

struct IndexHintStatus : TextType<IndexHintStatus> {
  using TextType::TextType;
  static constexpr std::string_view Create = "create";                              // added, or made unique
  static constexpr std::string_view AlreadyIndexed = "already_indexed";             // an index already serves it
  static constexpr std::string_view PrimaryKey = "primary_key";                     // exactly the table's key
  static constexpr std::string_view PrimaryKeyCompleted = "primary_key_completed";  // the hint's key installed
  static constexpr std::string_view PrimaryConflict = "primary_conflict";           // primary hint not applied
  static constexpr std::string_view NotIndexable = "not_indexable";                 // type or key size refused
  static constexpr std::string_view UnknownColumn = "unknown_column";               // no such source column
};

// The outcome of one merged hint.
struct IndexHintDecision {
  std::string Table;                 // the table name as the source description writes it
  std::string Column;                // the first member
  std::vector<std::string> Columns;  // the members; the source's spelling once every member was found
  bool Unique = false;
  bool Primary = false;
  IndexHintStatus Status;
  std::string Reason;  // French explanation

  json::Json to_json() const;
  static Result<IndexHintDecision> from_json(const json::Json& j);
  friend bool operator==(const IndexHintDecision&, const IndexHintDecision&) = default;
};

// The first problem of a list of hints, checked without any table description (the endpoints answer 400
// with its text): "index hint %d must name a table and a column", "... has more than 16 columns", "... has a
// table or column name that is too long", "index hint %d: column_name must be the first of columns",
// "index hint %d lists the column %q twice", "index hint %d: a primary key must be unique".
Result<void> ValidateIndexHints(std::span<const domain::IndexHint> hints);

struct IndexHintResolution {
  SchemaPtr Schema;                          // the input pointer itself when no hint changed anything
  std::vector<driver::IndexInfo> Added;      // secondary indexes added or upgraded (never the "PK_" one)
  std::vector<IndexHintDecision> Decisions;  // one per merged hint of the table, in hint order
};

struct IndexHintPlan {
  std::vector<driver::IndexInfo> Added;
  std::vector<IndexHintDecision> Decisions;
};

// The hints of `schema`'s table resolved with the rules of `sgbd` ("mariadb" when empty). Hints are resolved
// as they are, without ValidateIndexHints. A null schema or no hints give the input and nothing else.
IndexHintResolution ApplyIndexHintsFor(const domain::SGBDType& sgbd, const SchemaPtr& schema,
                                       std::span<const domain::IndexHint> hints);
// ApplyIndexHintsFor with the "mariadb" rules.
IndexHintResolution ApplyIndexHints(const SchemaPtr& schema, std::span<const domain::IndexHint> hints);
// The same resolution without building the adjusted description. `schema` may be null.
IndexHintPlan PlanIndexHintsFor(const domain::SGBDType& sgbd, const driver::TableSchema* schema,
                                std::span<const domain::IndexHint> hints);
// PlanIndexHintsFor with the "mariadb" rules.
IndexHintPlan PlanIndexHints(const driver::TableSchema* schema, std::span<const domain::IndexHint> hints);

}  // namespace cvx::transfer
