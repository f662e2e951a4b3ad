// The Oracle repair engine: NUMBER columns with a precision to BINARY_DOUBLE, a missing primary key and
// missing indexes (a unique index over nullable columns written with CASE WHEN so that it leaves rows holding
// a NULL out, as the duplicate probe does).
//
// Oracle commits every structure statement at once: a table's statements run one by one and cannot be rolled
// back. Two changes are never run by the program: the type change of a column that holds values and an
// automatic numbering of an existing column. Such a step is skipped and carries a script for the user. The
// engine holds no state; catalogue reading, probes and the session are the destination's
// (oracle/catalogue.hpp).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "transfer/repair/repair.hpp"
#include "transfer/repair/oracle/catalogue.hpp"

namespace cvx::transfer {

// The table's Oracle extras; without any, the table's namespace and name, no dependents, no constraint columns.
oracleFacts oracleFactsOf(const repairTableCtx& t);

// The script that converts a filled NUMBER column to BINARY_DOUBLE by copying it into a new column.
std::string oracleFloatManualScript(const repairTableCtx& t, const repairColumnFact& column);

// The PL/SQL script that gives a NUMBER column a sequence starting after its largest value as its default.
std::string oracleIdentityManualScript(const repairTableCtx& t, const repairColumnFact& column);

// The engine value (stateless; the same one for every call), for the registry.
std::shared_ptr<const repairEngine> GetOracleRepairEngine();

}  // namespace cvx::transfer
