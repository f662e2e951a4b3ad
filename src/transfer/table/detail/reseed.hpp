// The identity counters after the load: rows keep their source keys, so each destination's identity
// generator is moved past the loaded values. On Firebird the pipeline restarts every identity column itself
// and a failure fails the table; elsewhere the generator's statements are advice: a failure leaves a note and
// a finding carrying the statement to run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "driver/driver.hpp"
#include "target/target.hpp"
#include "transfer/table/detail/table_step.hpp"
#include "transfer/table/records.hpp"

namespace cvx::transfer {

// Restarts each identity column of `target` (Firebird) after the largest loaded value, in column order; a
// column holding only NULL, or one the destination table holds without an identity, is left alone. The first
// failure ends it.
Result<void> reseedFirebirdIdentities(const TableStep& s, const Context& ctx, const driver::TableSchema& target);

// "ALTER TABLE <table> ALTER <column> RESTART WITH <max + 1>", so that the next value is max + 1. Firebird 3
// and earlier (serverMajor 1 to 3) hand out the value after the restart value: there it restarts with <max>.
Result<std::string> firebirdIdentityReseedSQL(const target::ObjectRef& ref, std::string_view column,
                                              std::int64_t loadedMax, int serverMajor = 4);

// Runs IdentityReseedSQL's statements; a failure adds an "identity reseed" note and an
// "identity_reseed_failed" finding to `result`, never an error.
void reseedIdentities(const TableStep& s, const Context& ctx, const driver::TableSchema& target, TableResult& result);

}  // namespace cvx::transfer
