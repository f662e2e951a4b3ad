// The destination table's preparation, run by the pipeline on the table's pinned connection
// (TableStep::DestConn), which the caller Holds for the whole table; these functions fail when it is not set.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "domain/transfer_schema.hpp"
#include "driver/driver.hpp"
#include "logging/log.hpp"
#include "transfer/rules/transforms.hpp"
#include "transfer/table/dest_table.hpp"
#include "transfer/table/detail/decimal_fit.hpp"
#include "transfer/table/detail/table_step.hpp"
#include "transfer/table/records.hpp"

namespace cvx::transfer {

// Drops the destination table when it exists and creates it from `target` (with the transfer schema's
// type mappings for this table), then the indexes whose AfterLoad is false when PreserveIndexes is set.
// When the engine refuses both drops, a table whose column names equal the target's (ignoring case) is
// emptied instead and keeps its structure, with a "destination table" note; other columns fail the step.
// Before anything is dropped or emptied, a table or view outside PlanTables that depends on the table
// fails the step (OutsideDependents). SQLite's foreign keys and MySQL/MariaDB's FOREIGN_KEY_CHECKS are off
// from just before the drop to the end of the step, however it ends. Each column default left out of the
// CREATE TABLE because it is not one expression adds a "destination table" note to `result`.
// A failing statement comes back as a ddlError carrying it. Gives the exact decimal columns of the table it
// created (none when it emptied one).
Result<std::vector<decimalBound>> ensureDestinationTable(const TableStep& s, const Context& ctx,
                                                         const driver::TableSchema& source,
                                                         const driver::TableSchema& target,
                                                         const domain::TransferSchema* schema,
                                                         const ColumnTransformPlan* plan, TableResult& result);

// The mappings that concern other tables, and those of this table whose column the source has (exact
// names); the others are dropped with a warning.
std::vector<domain::ColumnTypeMapping> filterValidMappings(const TableStep& s,
                                                           std::span<const domain::ColumnTypeMapping> mappings,
                                                           const driver::TableSchema& source,
                                                           const logging::Logger& logger);
// The mappings under the plan's destination column names; those of omitted columns are dropped.
std::vector<domain::ColumnTypeMapping> projectTypeMappings(std::span<const domain::ColumnTypeMapping> mappings,
                                                           const ColumnTransformPlan& plan);

// Runs a statement that failed with `first` again, up to three times after 150, 300 and 450 ms, while the
// failure is a metadata lock. A context ending during a wait gives "<context error>: <last failure>".
Result<void> execSQLWithMetadataRetry(const TableStep& s, const Context& ctx, std::string_view statement, Error first);

namespace detail {
// The rows of a query run on the pinned connection (inside a transaction rolled back afterwards), each row
// as `columns` texts.
Result<std::vector<std::vector<std::string>>> QueryTexts(const Context& ctx, PinnedConn& conn, std::string_view query,
                                                         sql::Args args, size_t columns);
}  // namespace detail

}  // namespace cvx::transfer
