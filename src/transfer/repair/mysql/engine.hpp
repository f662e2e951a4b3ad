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
                           const std::vector<std::string>& columns, uniqueKind kind) override;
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

// The engine value (stateless; the same one for every call), for the registry.
std::shared_ptr<const repairEngine> GetMySQLRepairEngine();

}  // namespace cvx::transfer
