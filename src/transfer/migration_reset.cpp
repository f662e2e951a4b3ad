// Replace-mode reset of the destination tables before the load.
#include "transfer/migration.hpp"

namespace cvx::transfer {

// Succeeds without touching the destination, so the tables keep their rows.
Result<void> FullMigration::resetReplaceModeTables(const Context&, std::span<const driver::TableSchema>,
                                                   const TableOptionsMap&) {
  return {};
}

Result<void> FullMigration::execPreDropSQL(const Context&) { return {}; }

Result<void> FullMigration::execPostDropSQL(const Context&) { return {}; }

// The list is empty for any object, so a caller that loops over it runs no statement.
Result<std::vector<std::string>> FullMigration::dropTableStatements(const target::ObjectRef&) const {
  return std::vector<std::string>{};
}

}  // namespace cvx::transfer
