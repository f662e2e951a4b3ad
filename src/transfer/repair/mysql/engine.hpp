// The repair engine of MySQL and MariaDB destinations: catalogue facts from information_schema, the float,
// collation and auto-number steps of a column, one ALTER TABLE per table, and statements run one by one on a
// dedicated connection. Registered under "mysql" and "mariadb"; its ID is "mysql" for both.
//
// The engine is stateless and shared. A destination serves one preview or one application on one task.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/sql.hpp"
#include "transfer/repair/repair.hpp"
#include "transfer/repair/detail/names.hpp"
#include "transfer/repair/session.hpp"

namespace cvx::transfer {

// Each name quoted with quoteMySQLName, joined by ", ".
std::string quotedMySQLNames(const std::vector<std::string>& names);

// A COLUMN_DEFAULT that is not NULL and not the text "NULL" (what some servers report for a NULL default).
bool hasColumnDefault(const std::optional<std::string>& columnDefault);

// The French reason why the column must not be modified by the program (comment, generated value, automatic
// update, invisibility, a CHECK constraint mentioning it or an unreadable CHECK catalogue); empty when none.
std::string modifyBlocker(const repairTableCtx& t, const repairColumnFact& column);

// Catalogue reads and sessions on one MySQL or MariaDB pool.
class sqlRepairDestination final : public repairDestination {
 public:
  explicit sqlRepairDestination(std::shared_ptr<sql::DB> db) : db_(std::move(db)) {}

  Result<bool> checkMentions(const Context& ctx, const std::string& ns, const std::string& table,
                             const std::string& column) override;
  Result<bool> isNotUnique(const Context& ctx, const std::string& ns, const std::string& table,
                           const std::vector<std::string>& columns, bool ignoreNullRows) override;
  Result<std::int64_t> nullCount(const Context& ctx, const std::string& ns, const std::string& table,
                                 const std::string& column) override;
  // Sets lock_wait_timeout to repairLockTimeoutSeconds and adds NO_AUTO_VALUE_ON_ZERO and STRICT_TRANS_TABLES
  // to the sql_mode, so that an existing 0 keeps its value when a column becomes auto-incremented and a value
  // that no longer fits is refused. Closing the session restores both, or discards the connection.
  Result<std::unique_ptr<repairSession>> session(const Context& ctx) override;
  Result<repairTableFacts> tableFacts(const Context& ctx, const std::string& ns, const std::string& table) override;

 private:
  Result<void> readColumns(const Context& ctx, const std::string& ns, const std::string& table,
                           repairTableFacts& facts);
  Result<void> readIndexes(const Context& ctx, const std::string& ns, const std::string& table,
                           repairTableFacts& facts);
  Result<void> readForeignKeyColumns(const Context& ctx, const std::string& ns, const std::string& table,
                                     repairTableFacts& facts);

  std::shared_ptr<sql::DB> db_;
};

class mysqlRepairEngine final : public repairEngine {
 public:
  std::string ID() const override { return "mysql"; }
  RepairSupport Support() const override { return {true, ""}; }
  repairApplyPolicy ApplyPolicy() const override { return {.TransactionalDDL = false}; }
  // Refused when the error chain holds a server error of MySQL or MariaDB (not a client error, not a lost
  // connection); every other error, a cancelled or expired context included, is uncertain.
  repairErrorClass ClassifyError(const Error& err) const override;
  Result<repairComposition> Compose(const repairTableCtx& t, const std::vector<repairChange>& changes) const override;
  std::vector<std::string> ExtraRisks(const std::vector<plannedRepairTable>&) const override { return {}; }
  repairChange IndexChange(const repairTableCtx& t, const std::string& name, bool unique,
                           const std::vector<std::string>& columns) const override;
  std::string IndexName(const driver::IndexInfo& index) const override;
  bool IsPrimaryIndex(const repairIndexFact& index) const override;
  bool NonKeyable(const repairColumnFact& column) const override;
  std::unique_ptr<repairDestination> Open(std::shared_ptr<sql::DB> db) const override;
  Result<std::pair<std::vector<RepairStep>, std::optional<repairChange>>> PlanAutoIncrement(
      const repairTableCtx& t) const override;
  Result<std::optional<repairColumnPlan>> PlanColumn(const repairTableCtx& t, const driver::ColumnInfo& expected,
                                                     const repairColumnFact& actual) const override;
  repairChange PrimaryKeyChange(const repairTableCtx& t, const std::vector<std::string>& columns) const override;
  std::string Qualify(std::string_view ns, std::string_view table) const override;
  std::string Quote(std::string_view identifier) const override;
  Result<std::int64_t> Verify(const Context& ctx, repairDestination& dest, const RepairInput& in) const override;
};

}  // namespace cvx::transfer
