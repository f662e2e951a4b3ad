// The replace-mode reset of the destination before the load, and what it uses of the migration run: the
// destination driver, the configuration and the logger, lent by the run for the reset.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "driver/driver.hpp"
#include "logging/log.hpp"
#include "target/target.hpp"
#include "transfer/migration/config.hpp"
#include "transfer/migration/migration.hpp"
#include "transfer/table/pipeline.hpp"

namespace cvx::transfer {

class PinnedConn;

struct replaceModeReset {
  driver::Driver* TargetDrv = nullptr;  // null: the reset is refused
  const MigrationConfig& Config;
  logging::Logger Logger;
  // Told each table dropped, by its source name; may be empty.
  std::function<void(const TableEffect&)> Tell;

  // Drops the existing destination tables of the replace-mode tables, children first.
  Result<void> run(const Context& ctx, std::span<const driver::TableSchema> schemas,
                   const TableOptionsMap& options) const;
  // Switches the destination's foreign-key enforcement off, and back on, on the reset's pinned connection.
  Result<void> execPreDropSQL(const Context& ctx, PinnedConn& conn) const;
  Result<void> execPostDropSQL(const Context& ctx, PinnedConn& conn) const;
  // The statements that drop one destination table, in order.
  Result<std::vector<std::string>> dropTableStatements(const target::ObjectRef& object) const;
};

}  // namespace cvx::transfer
