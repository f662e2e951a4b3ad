// The source-type compatibility gate: before a migration creates destination tables, the column types it is
// about to use are judged for the destination engine (type names of another engine on PostgreSQL, Oracle or
// SQL Server; override types that are not one type name on any engine), and the whole migration is refused
// with one French message listing the offending columns. It only reads.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "domain/transfer_schema.hpp"
#include "domain/types.hpp"
#include "driver/driver.hpp"

namespace cvx::transfer {

struct IncompatibleColumn {
  std::string TableName;
  std::string ColumnName;
  std::string SourceType;  // an override type as typed, or a source column's type, " → " and its mapped type
  std::string Problem;     // French explanation and advice
};

// The gate's refusal; the migration run returns it unchanged and the job shows its text.
struct SchemaCompatibilityError {
  domain::SGBDType SourceSGBD;
  domain::SGBDType DestSGBD;
  std::vector<IncompatibleColumn> IncompatibleCols;  // in the order found
  bool HasSchema = false;                            // a transfer schema was found for the model
  std::string SchemaName;

  // The French message, listing at most the first 10 columns.
  std::string text() const;
};

// What the gate reads of the migration run.
struct CompatibilityRun {
  domain::SGBDType SourceSGBD;
  domain::SGBDType DestSGBD;
  domain::TransferSchemaRepository* TransferSchemaRepo = nullptr;  // may be null; in a job the sealed one
  std::string ModelID;
  std::string ActiveSchemaID;  // may be empty
};

// Judges the run's types: nothing when source and destination engine types are the same text. The model's
// schema is the active one, else the first of the model's list (a failed read counts as none). Its column
// type mappings, when it has any, are the only types judged; otherwise every column of `sources` is judged
// through MapColumnType. Fails only with a typed SchemaCompatibilityError.
Result<void> validateSchemaCompatibility(const Context& ctx, const CompatibilityRun& run,
                                         std::span<const driver::TableSchema> sources);

// The problem of one type for one destination ("" when accepted): the type is trimmed and lower-cased, then
// judged by the PostgreSQL (also neon and supabase), Oracle or SQL Server table; other engines accept all.
std::string checkTypeForDest(std::string_view type, const domain::SGBDType& dest);

}  // namespace cvx::transfer
