// The destination table before the load, in replace mode: the drop (in the form the engine's generator gives,
// emptying fallback), the creation with the user's type overrides, the indexes wanted before the load; the retry
// of DDL that meets a metadata lock; Firebird's recovery from a table that still exists; and the check that
// nothing outside the run depends on a table about to be dropped or emptied (the generator's dependents query).
//
// The engine-level pieces are here; the steps that run on a table's pinned connection are in
// detail/dest_table.hpp.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "driver/driver.hpp"
#include "target/target.hpp"
#include "transfer/table/records.hpp"

namespace cvx::transfer {

class PinnedConn;

// Deadlocks, update conflicts, lock conflicts, concurrent transactions (by the error's text).
bool isRetryableMetadataLockError(const Error& err);
// Firebird's ways of saying that a table of that name still exists.
bool isFirebirdTableAlreadyExistsError(const Error& err);

// The table's name as Firebird stores it, for messages; the given name when it cannot be read.
std::string resolveFirebirdRelationName(const Context& ctx, driver::Driver* dest, std::string_view table);

// The tables (and, on PostgreSQL, views) outside `planTables` that depend on `table` through a foreign key
// or a view definition, as "schema.name" ("name" on SQLite and Firebird; "view schema.name" for a view),
// read on `conn`. An empty `planTables` stands for the table alone. Errors: "list dependents of %s: %w".
Result<std::vector<std::string>> OutsideDependents(const Context& ctx, PinnedConn& conn, const target::ObjectRef& table,
                                                   std::span<const target::ObjectRef> planTables);
// OutsideDependents, failing with "table %s is referenced by tables this transfer does not recreate: %s"
// when it lists any.
Result<void> CheckOutsideDependents(const Context& ctx, PinnedConn& conn, const target::ObjectRef& table,
                                    std::span<const target::ObjectRef> planTables);

}  // namespace cvx::transfer
