// Running the tables one after another and verifying them, each with what it uses of the migration run,
// lent by the run.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "driver/driver.hpp"
#include "logging/log.hpp"
#include "transfer/migration/config.hpp"
#include "transfer/migration/dependency_plan.hpp"
#include "transfer/migration/migration.hpp"
#include "transfer/table/pipeline.hpp"
#include "transfer/table/records.hpp"

namespace cvx::transfer {

// Running the tables one after another: how a table runs, the run's settings it lends each table (their
// tracker and job take the start messages: none without a tracker or with an empty job) and the logger.
struct tableRunner {
  // Runs one table; a pipeline on the settings when empty.
  const std::function<Pipeline::Outcome(const Context&, const RunSettings&, const TableSettings&)>& ExecutePipeline;
  const RunSettings& Run;
  logging::Logger Logger;

  // One result per pipeline, in their order. With a plan, a table whose parent did not complete is
  // withheld; a cancelled context marks the tables not yet run "cancelled".
  std::vector<TableResult> executeSequential(const Context& ctx, std::span<TableSettings* const> pipelines,
                                             const DependencyPlan* plan) const;
  // The "transfer" progress message of a table about to run.
  void emitTableStarted(std::string_view table) const;
  // Runs the table through ExecutePipeline, else a pipeline on the run's settings and the table's.
  Pipeline::Outcome runPipeline(const Context& ctx, const TableSettings& table) const;
};

// Verifying the completed tables: both drivers, the configuration and the logger.
struct completedTablesCheck {
  const std::shared_ptr<driver::Driver>& SourceDrv;
  const std::shared_ptr<driver::Driver>& TargetDrv;
  const MigrationConfig& Config;
  logging::Logger Logger;

  // Verifies every schema whose table completed; appends to the report's verifications.
  void run(const Context& ctx, std::span<const driver::TableSchema> schemas, MigrationReport& report) const;
  // The schemas whose table completed, in the schemas' order.
  std::vector<const driver::TableSchema*> completed(std::span<const driver::TableSchema> schemas,
                                                    const MigrationReport& report) const;
  // Their records, in the same order; reads nothing of the report, so it may run beside a step that changes it.
  std::vector<TableVerification> verify(const Context& ctx, std::span<const driver::TableSchema* const> tables) const;
};

}  // namespace cvx::transfer
