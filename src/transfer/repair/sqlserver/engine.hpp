// The SQL Server repair engine: fixed decimals to float, the binary collation Latin1_General_100_BIN2 for
// token-like character columns, a missing primary key (its nullable columns first made NOT NULL) and
// missing indexes (a unique index on nullable columns becomes a filtered one).
//
// SQL Server refuses to alter a column while an index, a constraint, a computed column, a schema-bound view
// or a hand-made statistic depends on it. The engine drops the indexes standing on such a column that it can
// recreate identically, alters the column and recreates them, all in the table's one transaction; every
// other dependency makes the step skipped with a French reason. An IDENTITY numbering is never added: the
// step is skipped and, where possible, carries a rebuild script for the user.
//
// Each change's sql is a list of parts "phase:statement" joined by NUL bytes; Compose splits them, drops
// repeats and orders them by phase (see sqlServerParts). The engine holds no state; the only thing it writes
// is the pending-type map in the facts of the table being planned.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "transfer/repair/repair.hpp"
#include "transfer/repair/sqlserver/catalogue.hpp"

namespace cvx::transfer {

// Parts joined for a change's sql, from a flat list phase, statement, phase, statement...
// Phases: "0" DROP INDEX before an ALTER, "1" ALTER COLUMN type or collation, "2" ALTER COLUMN NOT NULL before
// a primary key, "3" ADD CONSTRAINT PRIMARY KEY, "4" CREATE INDEX of a planned index, "5" CREATE INDEX
// re-creating one dropped in phase "0".
std::string sqlServerParts(const std::vector<std::string>& phaseThenStatement);

// Why SQL Server would refuse to alter the column (mode 0: to float, 1: collation, 2: NOT NULL before a
// primary key), or the indexes to drop and recreate around the ALTER.
std::pair<std::string, std::vector<sqlServerIndexDef>> sqlServerAssess(const sqlServerFactsExt& extras, int mode,
                                                                       bool inForeignKey,
                                                                       const repairColumnFact& column);

// "CREATE [UNIQUE ]INDEX [name] ON <table> (keys)[ INCLUDE (...)][ WHERE filter]"; never CLUSTERED.
std::string sqlServerCreateIndexSQL(const std::string& qualifiedTable, const sqlServerIndexDef& def);

// The script that rebuilds the table with `target` as IDENTITY column; empty when a column of the table is
// computed, cannot be restated or is special.
std::string sqlServerIdentityScript(const repairTableCtx& t, const repairColumnFact& target);

// The engine value (stateless; the same one for every call), for the registry.
std::shared_ptr<const repairEngine> GetSQLServerRepairEngine();

}  // namespace cvx::transfer
