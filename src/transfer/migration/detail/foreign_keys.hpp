// The foreign keys after the load: the hand-declared keys, the keys bound to destination names, their
// creation on the destination with what it uses of the migration run, and the refusals in the report.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "driver/driver.hpp"
#include "logging/log.hpp"
#include "transfer/migration/config.hpp"
#include "transfer/migration/migration.hpp"
#include "transfer/repair/mysql_fk_precheck.hpp"
#include "transfer/table/records.hpp"

namespace cvx::transfer {

// Adds the hand-declared foreign keys to the introspected tables in place (child table matched ignoring
// case); a single-column key replaces the table's own key on that column.
void applyManualForeignKeys(std::span<driver::TableSchema> tables, std::span<const driver::ForeignKeyInfo> manual);

// The destination name and foreign keys of one table once bound, and what could not be bound.
struct foreignKeyBindings {
  std::string child;  // empty when the table has no destination binding
  std::vector<driver::ForeignKeyInfo> keys;
  std::vector<std::string> issues;
};
// The table and the tables its keys reference, named as the configuration binds them; a key without a
// referenced table is kept as it is.
foreignKeyBindings bindForeignKeys(const MigrationConfig& config, std::string_view table,
                                   std::span<const driver::ForeignKeyInfo> keys);

// Creating the keys of the completed replace-mode tables on the destination, with what it uses of the run.
struct foreignKeysAfterLoad {
  driver::Driver& TargetDrv;
  const MigrationConfig& Config;
  logging::Logger Logger;

  // Creates the keys; refusals go into the report. A SQLite destination, which created its keys with the
  // tables, is checked instead.
  Result<void> apply(const Context& ctx, std::span<const driver::TableSchema> tables, const TableOptionsMap& options,
                     MigrationReport& report) const;
  // The destination's PRAGMA foreign_key_check: its violations, the first ten as samples, as an error.
  Result<void> checkSQLite(const Context& ctx) const;
};

// Appends the error's text to the report's errors and warns locally; nothing without an error.
void recordForeignKeyApplyError(MigrationReport& report, const std::optional<Error>& err,
                                const logging::Logger& logger);

// Adds a foreign-key note and finding to the first result of that table (case ignored); nothing without one.
void recordForeignKeyFailure(MigrationReport& report, std::string_view table, std::string_view kind,
                             std::string_view severity, std::string_view status, std::string_view message,
                             JsonMap details);

// A "foreign_key_refused" finding ("action_required", "open") with the refusal's text and the key's details:
// "namespace", "child_table", "key_name", "columns", "referenced_table", "referenced_columns", "on_delete",
// "on_update" and "reason_codes" (the reasons' codes without repeats, in first-seen order).
TableFinding foreignKeyFinding(std::string_view ns, std::string_view child, const refusedForeignKey& refused);

}  // namespace cvx::transfer
