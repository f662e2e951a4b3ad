// The destination table before the load, in replace mode: the drop (cascade form, emptying fallback), the
// creation with the user's type overrides, the indexes wanted before the load; the retry of DDL that meets a
// metadata lock; the Firebird statements around a table's foreign keys; and the check that nothing outside the
// run depends on a table about to be dropped or emptied.
//
// Every statement runs on the pipeline's pinned connection (Pipeline::DestConn), which the caller Holds for
// the whole table; these functions fail when it is not set.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "domain/transfer_schema.hpp"
#include "driver/driver.hpp"
#include "logging/log.hpp"
#include "target/target.hpp"
#include "transfer/table/pipeline.hpp"
#include "transfer/table/records.hpp"
#include "transfer/rules/transforms.hpp"

namespace cvx::transfer {

class PinnedConn;

// Drops the destination table when it exists and creates it from `target` (with the transfer schema's
// type mappings for this table), then the indexes whose AfterLoad is false when PreserveIndexes is set.
// When the engine refuses both drops, a table whose column names equal the target's (ignoring case) is
// emptied instead and keeps its structure, with a "destination table" note; other columns fail the step.
// Before anything is dropped or emptied, a table or view outside PlanTables that depends on the table
// fails the step (OutsideDependents). SQLite's foreign keys and MySQL/MariaDB's FOREIGN_KEY_CHECKS are off
// from just before the drop to the end of the step, however it ends. Each column default left out of the
// CREATE TABLE because it is not one expression adds a "destination table" note to `result`.
// A failing statement comes back as a ddlError carrying it.
Result<void> ensureDestinationTable(Pipeline& p, const Context& ctx, const driver::TableSchema& source,
                                    const driver::TableSchema& target, const domain::TransferSchema* schema,
                                    const ColumnTransformPlan* plan, TableResult& result);

// The mappings that concern other tables, and those of this table whose column the source has (exact
// names); the others are dropped with a warning.
std::vector<domain::ColumnTypeMapping> filterValidMappings(const Pipeline& p,
                                                           std::span<const domain::ColumnTypeMapping> mappings,
                                                           const driver::TableSchema& source,
                                                           const logging::Logger& logger);
// The mappings under the plan's destination column names; those of omitted columns are dropped.
std::vector<domain::ColumnTypeMapping> projectTypeMappings(std::span<const domain::ColumnTypeMapping> mappings,
                                                           const ColumnTransformPlan& plan);

// Runs a statement that failed with `first` again, up to three times after 150, 300 and 450 ms, while the
// failure is a metadata lock. A context ending during a wait gives "<context error>: <last failure>".
Result<void> execSQLWithMetadataRetry(Pipeline& p, const Context& ctx, std::string_view statement, Error first);

// Deadlocks, update conflicts, lock conflicts, concurrent transactions (by the error's text).
bool isRetryableMetadataLockError(const Error& err);
// Firebird's ways of saying that a table of that name still exists.
bool isFirebirdTableAlreadyExistsError(const Error& err);

// The table's name as Firebird stores it, for messages; the given name when it cannot be read.
std::string resolveFirebirdRelationName(const Context& ctx, driver::Driver* dest, std::string_view table);

// An EXECUTE BLOCK dropping every foreign key whose child or parent is the table, its name compared
// exactly with the stored (trimmed) names.
Result<std::string> firebirdDropForeignKeysSQL(const target::ObjectRef& ref);

// The tables (and, on PostgreSQL, views) outside `planTables` that depend on `table` through a foreign key
// or a view definition, as "schema.name" ("name" on SQLite and Firebird; "view schema.name" for a view),
// read on `conn`. An empty `planTables` stands for the table alone. Errors: "list dependents of %s: %w".
Result<std::vector<std::string>> OutsideDependents(const Context& ctx, PinnedConn& conn, const target::ObjectRef& table,
                                                   std::span<const target::ObjectRef> planTables);
// OutsideDependents, failing with "table %s is referenced by tables this transfer does not recreate: %s"
// when it lists any.
Result<void> CheckOutsideDependents(const Context& ctx, PinnedConn& conn, const target::ObjectRef& table,
                                    std::span<const target::ObjectRef> planTables);

namespace detail {
// The pipeline's logger, or the process's default.
logging::Logger PipelineLogger(const Pipeline& p);
// The pinned connection, or "<engine>: the table Holds no pinned destination connection".
Result<PinnedConn*> PinnedConnOf(const Pipeline& p);
// The destination engine type as text.
std::string DestSGBD(const Pipeline& p);
// The rows of a query run on the pinned connection (inside a transaction rolled back afterwards), each row
// as `columns` texts.
Result<std::vector<std::vector<std::string>>> QueryTexts(const Context& ctx, PinnedConn& conn, std::string_view query,
                                                         sql::Args args, size_t columns);
}  // namespace detail

}  // namespace cvx::transfer
