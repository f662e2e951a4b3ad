// Foreign keys after the load: hand-declared keys, their creation on the destination and the refusals.
#include "transfer/migration.hpp"

namespace cvx::transfer {

// Leaves the schemas as they are.
void FullMigration::applyManualForeignKeys(std::span<driver::TableSchema>) const {}

// Succeeds without running a statement or adding to the report.
Result<void> FullMigration::applyForeignKeys(const Context&, std::span<const driver::TableSchema>,
                                             const TableOptionsMap&, MigrationReport&) {
  return {};
}

void FullMigration::recordForeignKeyApplyError(MigrationReport&, const std::optional<Error>&) const {}

// The bindings are empty whatever table and keys are passed, so a caller must not read an empty
// result as a table without keys.
foreignKeyBindings FullMigration::resolvedForeignKeyBindings(std::string_view,
                                                             std::span<const driver::ForeignKeyInfo>) const {
  return {};
}

// Success here says nothing about the destination's rows.
Result<void> FullMigration::checkSQLiteForeignKeys(const Context&) { return {}; }

void recordForeignKeyFailure(MigrationReport&, std::string_view, std::string_view, std::string_view, std::string_view,
                             std::string_view, JsonMap) {}

}  // namespace cvx::transfer
