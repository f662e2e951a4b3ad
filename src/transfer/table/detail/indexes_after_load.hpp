// Indexes after the load: the unique indexes the index hints defer (AfterLoad) are created once the rows are
// in; one the destination refuses is created again without uniqueness, with a note and an
// "index_unique_relaxed" finding saying why. Also the per-engine recognition of duplicate-key errors and the
// French explanation of a SQL Server refusal to switch identity insertion on.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "driver/driver.hpp"
#include "transfer/table/detail/table_step.hpp"
#include "transfer/table/records.hpp"

namespace cvx::transfer {

// Creates each AfterLoad index of `schema`, in order, relaxing a refused unique one. Never fails: an index
// that cannot be generated, created or relaxed is logged and the next one is handled.
void createAfterLoadIndexes(const TableStep& s, const Context& ctx, const driver::TableSchema& schema,
                            TableResult& result);

// Runs one index statement on the pinned connection, through the metadata-lock retry when it meets a lock.
Result<void> execDeferredIndex(const TableStep& s, const Context& ctx, std::string_view statement);

// Whether the error reports duplicate keys on that engine: MySQL/MariaDB by the engine's error number 1062
// only; PostgreSQL by SQLSTATE 23505 (or, without the engine's record, its text); SQL Server by the numbers
// 1505, 2601, 2627 (or "duplicate key"); Oracle, Firebird and SQLite by their texts.
bool isDuplicateKeyError(std::string_view sgbd, const Error& err);

// The note and finding of a unique index relaxed before the load for NULL semantics.
void addRelaxedNullUniqueFinding(TableResult& result, std::string_view indexName, std::span<const std::string> columns);

// A SQL Server refusal (8104, 1088) of a statement switching IDENTITY_INSERT on, wrapped in the French
// explanation; any other error unchanged.
Error explainIdentityInsertError(std::string_view sgbd, std::string_view statement, const Error& err);

}  // namespace cvx::transfer
