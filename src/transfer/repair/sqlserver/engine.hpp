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

class sqlServerRepairEngine final : public repairEngine, public repairPrimaryKeyBlocker {
 public:
  std::string ID() const override { return "sqlserver"; }
  RepairSupport Support() const override { return {true, ""}; }
  // Each table's statements in one transaction, run with XACT_ABORT ON.
  repairApplyPolicy ApplyPolicy() const override { return {true}; }
  // Refused when the chain holds the server's own error record: an ODBC record with a native error above 0,
  // a SQLSTATE neither of class 08 nor HYT00/HYT01, and no bad connection or ended context. Else uncertain.
  repairErrorClass ClassifyError(const Error& err) const override;
  Result<repairComposition> Compose(const repairTableCtx& t, const std::vector<repairChange>& changes) const override;
  std::vector<std::string> ExtraRisks(const std::vector<plannedRepairTable>&) const override { return {}; }
  repairChange IndexChange(const repairTableCtx& t, const std::string& name, bool unique,
                           const std::vector<std::string>& columns) const override;
  std::string IndexName(const driver::IndexInfo& index) const override;
  bool IsPrimaryIndex(const repairIndexFact& index) const override { return index.primary; }
  bool NonKeyable(const repairColumnFact& column) const override;
  std::unique_ptr<repairDestination> Open(std::shared_ptr<sql::DB> db) const override;
  Result<std::pair<std::vector<RepairStep>, std::optional<repairChange>>> PlanAutoIncrement(
      const repairTableCtx& t) const override;
  Result<std::optional<repairColumnPlan>> PlanColumn(const repairTableCtx& t, const driver::ColumnInfo& expected,
                                                     const repairColumnFact& actual) const override;
  repairChange PrimaryKeyChange(const repairTableCtx& t, const std::vector<std::string>& columns) const override;
  std::string Qualify(std::string_view ns, std::string_view table) const override {
    return sqlServerQualified(ns, table);
  }
  std::string Quote(std::string_view identifier) const override { return sqlServerQuote(identifier); }
  Result<std::int64_t> Verify(const Context& ctx, repairDestination& dest, const RepairInput& in) const override {
    return verifyByReplan(ctx, dest, in);
  }

  std::string PrimaryKeyBlocker(const repairTableCtx& t, const std::vector<std::string>& columns) const override;
};

}  // namespace cvx::transfer
