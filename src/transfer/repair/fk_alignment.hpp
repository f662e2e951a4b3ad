// Repairs a foreign key that a MySQL or MariaDB destination refused because the child and referenced columns
// are integers of another size or sign: the child columns take the referenced column's integer type (never
// narrower; the referenced table is never touched), then the key is created. Planning only reads;
// application plans again, compares the confirmed hash, runs the statements on one connection and verifies
// that the key now exists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "domain/types.hpp"
#include "driver/driver.hpp"
#include "transfer/repair/mysql/catalogue.hpp"

namespace cvx::sql {
class DB;
}

namespace cvx::transfer {

// The refused key, as the finding recorded it (not serialised).
struct AlignmentInput {
  domain::SGBDType SGBD;
  std::string Namespace;  // of both tables; empty: the connection's current database
  std::string ChildTable;
  std::string KeyName;  // may be empty
  std::vector<std::string> Columns;
  std::string ReferencedTable;
  std::vector<std::string> ReferencedColumns;  // pairwise with Columns
  std::string OnDelete;
  std::string OnUpdate;

  bool valid() const;
  // Name, columns, referenced table and columns, actions; no child table, origin or relation type.
  driver::ForeignKeyInfo foreignKeyOf() const;
};

struct AlignmentStep {
  std::string Table;
  std::string Column;
  std::string FromType;
  std::string ToType;

  json::Json to_json() const;
  friend bool operator==(const AlignmentStep&, const AlignmentStep&) = default;
};

struct AlignmentCheck {
  std::string Code;  // lossless, no_negative_values, catalog, orphans or name_free
  std::string Label;
  bool OK = false;
  std::string Detail;

  json::Json to_json() const;
};

struct AlignmentPlan {
  bool Supported = false;
  std::string Reason;
  bool AlreadyDone = false;
  std::vector<AlignmentStep> Steps;
  std::vector<AlignmentCheck> Checks;
  std::vector<std::string> Risks;
  std::vector<std::string> Statements;
  bool CanApply = false;
  std::string Hash;  // empty for an unsupported plan

  json::Json to_json() const;
};

struct AlignmentOutcome {
  std::string Action;  // aligned or already_done
  std::vector<std::string> Executed;
  std::string FailedStep;  // column, constraint or verification
  std::string Failure;
  bool Unknown = false;
  bool Verified = false;

  json::Json to_json() const;
};

// One child column to retype.
struct alignedColumn {
  std::string name;  // as the input names it
  integerColumn to;
  bool nullable = false;
  std::string defaultValue;  // an integer literal, or empty for no default
};

struct columnAttributes {
  bool nullable = false;
  bool hasDefault = false;
  std::string defaultValue;
  std::string comment;
  std::string extra;  // lower-cased
  std::string generation;
};

const Error& ErrAlignmentPlanChanged();
const Error& ErrAlignmentNotApplicable();

struct integerAlignmentDecision {
  bool needsNoNegativeCheck = false;
  bool allowed = false;
  std::string refusal;  // French, when not allowed
};
// Never narrows: the referenced type must hold every value of the child's.
integerAlignmentDecision decideIntegerAlignment(const integerColumn& child, const integerColumn& referenced);

// One ALTER TABLE with a MODIFY COLUMN clause per column.
std::string alignmentModifySQL(const std::string& ns, const std::string& table,
                               const std::vector<alignedColumn>& columns);

// An optional minus sign and digits, nothing else.
bool isIntegerLiteral(std::string_view text);

Result<columnAttributes> readColumnAttributes(const Context& ctx, sql::DB& db, const std::string& ns,
                                              const std::string& table, const std::string& column);
// Some key of the child to the referenced table has the input's column pairs, in order; its name is ignored.
Result<bool> foreignKeyExists(const Context& ctx, sql::DB& db, const AlignmentInput& in);
// False without a query for an empty key name.
Result<bool> foreignKeyNameTaken(const Context& ctx, sql::DB& db, const AlignmentInput& in);

struct orphanRows {
  std::int64_t count = 0;
  std::vector<std::string> examples;  // values of the first child column, at most 5
};
Result<orphanRows> countOrphans(const Context& ctx, sql::DB& db, const AlignmentInput& in);

Result<AlignmentPlan> PlanForeignKeyAlignment(const Context& ctx, std::shared_ptr<sql::DB> db,
                                              const AlignmentInput& in);

using AlignmentRefusedFunc = std::function<void(const std::string& step, const Error& err)>;

// The outcome and the plan computed for the application; on error the outcome is empty and the plan is the
// one computed (empty when planning failed).
struct AlignmentApplication {
  AlignmentOutcome outcome;
  AlignmentPlan plan;
  std::optional<Error> error;
};
AlignmentApplication ApplyForeignKeyAlignment(const Context& ctx, std::shared_ptr<sql::DB> db, const AlignmentInput& in,
                                              const std::string& hash, const AlignmentRefusedFunc& onRefused);

}  // namespace cvx::transfer
