// Running the tables one after another and verifying them, each with what it uses of the migration run,
// lent by the run.
#pragma once

#include <memory>
#include <span>

#include "base/context.hpp"
#include "driver/driver.hpp"
#include "logging/log.hpp"
#include "transfer/migration/config.hpp"
#include "transfer/migration/migration.hpp"

namespace cvx::transfer {

// Verifying the completed tables: both drivers, the configuration and the logger.
struct completedTablesCheck {
  const std::shared_ptr<driver::Driver>& SourceDrv;
  const std::shared_ptr<driver::Driver>& TargetDrv;
  const MigrationConfig& Config;
  logging::Logger Logger;

  // Verifies every schema whose table completed; appends to the report's verifications.
  void run(const Context& ctx, std::span<const driver::TableSchema> schemas, MigrationReport& report) const;
};

}  // namespace cvx::transfer
