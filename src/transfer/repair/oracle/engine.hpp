// The Oracle repair engine: NUMBER columns with a precision to BINARY_DOUBLE, a missing primary key and
// missing indexes (a unique index over nullable columns written with CASE WHEN so that it leaves rows holding
// a NULL out, as the duplicate probe does).
//
// Oracle commits every structure statement at once: a table's statements run one by one and cannot be rolled
// back. Two changes are never run by the program: the type change of a column that holds values and an
// automatic numbering of an existing column. Such a step is skipped and carries a script for the user. The
// engine holds no state; catalogue reading, probes and the session are the destination's
// (repair_oracle_catalog.hpp).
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

class oracleRepairEngine final : public repairEngine, public repairIndexNamer {
 public:
  std::string ID() const override { return "oracle"; }
  RepairSupport Support() const override { return {true, ""}; }
  // Statements one by one: Oracle commits each structure change at once.
  repairApplyPolicy ApplyPolicy() const override { return {false}; }
  // Refused when the chain holds the server's ODBC record with an ORA number above 0 that does not say the
  // connection was lost, and the error is no bad connection, cancellation or time-out. Else uncertain.
  repairErrorClass ClassifyError(const Error& err) const override;
  Result<repairComposition> Compose(const repairTableCtx& t, const std::vector<repairChange>& changes) const override;
  std::vector<std::string> ExtraRisks(const std::vector<plannedRepairTable>& tables) const override;
  repairChange IndexChange(const repairTableCtx& t, const std::string& name, bool unique,
                           const std::vector<std::string>& columns) const override;
  std::string IndexName(const driver::IndexInfo& index) const override;
  std::string IndexNameForTable(std::string_view table, const driver::IndexInfo& index) const override;
  bool IsPrimaryIndex(const repairIndexFact& index) const override { return index.primary; }
  bool NonKeyable(const repairColumnFact& column) const override;
  std::unique_ptr<repairDestination> Open(std::shared_ptr<sql::DB> db) const override;
  // Always skipped, never a change.
  Result<std::pair<std::vector<RepairStep>, std::optional<repairChange>>> PlanAutoIncrement(
      const repairTableCtx& t) const override;
  Result<std::optional<repairColumnPlan>> PlanColumn(const repairTableCtx& t, const driver::ColumnInfo& expected,
                                                     const repairColumnFact& actual) const override;
  repairChange PrimaryKeyChange(const repairTableCtx& t, const std::vector<std::string>& columns) const override;
  std::string Qualify(std::string_view ns, std::string_view table) const override { return oracleQualify(ns, table); }
  std::string Quote(std::string_view identifier) const override { return oracleQuote(identifier); }
  Result<std::int64_t> Verify(const Context& ctx, repairDestination& dest, const RepairInput& in) const override {
    return verifyByReplan(ctx, dest, in);
  }
};

}  // namespace cvx::transfer
