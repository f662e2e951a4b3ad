// One migration job over many tables: the FullMigration record, its Run from validation to the report, the
// report and its JSON, and the job status a finished run gives.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "convert/type_converter.hpp"
#include "ddl/ddl.hpp"
#include "domain/model.hpp"
#include "domain/transfer_schema.hpp"
#include "driver/driver.hpp"
#include "logging/events.hpp"
#include "logging/log.hpp"
#include "target/target.hpp"
#include "transfer/migration/dependency_plan.hpp"
#include "transfer/migration/config.hpp"
#include "transfer/table/pipeline.hpp"
#include "transfer/table/records.hpp"
#include "transfer/table/verification.hpp"

namespace cvx::transfer {

// One run's outcome.
struct MigrationReport {
  Instant StartTime{};
  Instant EndTime{};
  cvx::Duration Duration{0};
  int TablesAttempted = 0;  // tables whose schema was read
  int TablesSucceeded = 0;  // "completed"
  int TablesFailed = 0;     // "failed" or "blocked_dependency"; "cancelled" counts in neither
  std::int64_t TotalRows = 0;
  std::int64_t BytesTransferred = 0;
  std::vector<TableResult> TableResults;  // one per attempted table, in execution order
  std::vector<TableVerification> Verifications;
  std::vector<std::string> Errors;  // in the order they arose

  // Times as RFC 3339 UTC with the fraction, the duration in nanoseconds; "verifications" and "errors" left
  // out when empty.
  json::Json to_json() const;
};

// "failed" when no table succeeded, else "completed" when none failed, else "partial".
std::string DeriveJobStatus(int tablesSucceeded, int tablesFailed);

// Introspected table name (exact) to its options.
using TableOptionsMap = std::map<std::string, TableOptions, std::less<>>;

struct completedTablesCheck;
struct foreignKeysAfterLoad;
struct replaceModeReset;
struct tableRunner;

// One migration job. Serves one call of Run, which lends each of its steps (detail/) only what the step uses.
struct FullMigration {
  MigrationConfig Config;
  std::vector<domain::ModelTable> SelectedTables;
  std::vector<driver::ForeignKeyInfo> ManualForeignKeys;
  // What every table of the run shares: the adapters (SourceDriver and DestDriver, both required), the
  // generator and converter, the tracker (may be absent), logger, hub (may be absent), job (events are sent
  // only when it is not empty), transfer-schema repository, model and active schema. Run completes it once
  // (batch sizes from Config, isolation of refused rows, the tracker on the hub, the run's replace-mode
  // tables) before the first table, then lends it, const, to every table.
  RunSettings Tables;

  // Runs one table's pipeline; its Execute when empty. Tests script table outcomes through it.
  std::function<Pipeline::Outcome(const Context&, const RunSettings&, const TableSettings&)> executePipeline;

  // The report, or the error and no report; a SQLite destination whose foreign-key check failed gives
  // both.
  struct Outcome {
    std::optional<MigrationReport> Report;
    std::optional<Error> Err;
  };
  Outcome Run(const Context& ctx);
  // The run's phases: the schemas' compatibility with the destination, every table's destination object,
  // the tables run in the plan's order, and the foreign keys, verification and log that close the report.
  Result<void> checkCompatibility(const Context& ctx, std::span<const driver::TableSchema> schemas) const;
  // Text keys the destination cannot index as mapped are sized from the source's longest value.
  void sizeTextKeys(const Context& ctx, std::vector<driver::TableSchema>& schemas) const;
  Result<std::vector<target::ObjectRef>> destinationObjects(std::span<const driver::TableSchema> schemas) const;
  std::vector<TableResult> runTables(const Context& ctx, std::span<TableSettings* const> inOrder,
                                     std::optional<DependencyPlan>& plan, const std::optional<Error>& planError,
                                     int workers);
  Outcome finish(const Context& ctx, std::span<const driver::TableSchema> schemas, const TableOptionsMap& options,
                 MigrationReport report);

  // The source's schemas in listing (or selection) order, and the names whose schema could not be read.
  struct introspection {
    std::vector<driver::TableSchema> schemas;
    std::vector<std::string> skipped;
  };
  Result<introspection> introspectSource(const Context& ctx);
  // The adapter of its own one table reads through on the parallel path. A SQLite file's adapter has a single
  // connection that a table's cursor holds to its end, so each table gets an adapter of its own on the file
  // and the tables of a level stream at once; null for any other source, or a file that cannot be opened
  // again: the table reads through the run's SourceDriver.
  std::shared_ptr<driver::Driver> tableSource(const Context& ctx) const;
  // Selected names trimmed, blank ones and case-insensitive repeats dropped, first spelling kept.
  std::vector<std::string> selectedTableNames() const;

  // Options of every schema by its exact name: the first selected table whose trimmed, lower-cased name
  // matches, else the configuration's defaults. The HFSQL password stays empty.
  TableOptionsMap tableOptionsByName(std::span<const driver::TableSchema> schemas) const;

  // ---- running the tables one after another, and verifying them ----

  // What running the tables uses: executePipeline, the run's settings, the tracker, the job and the logger.
  // After ensureProgress, which may make the tracker.
  tableRunner tablesStep() const;
  // What verifying the completed tables uses: both drivers, the configuration and the logger.
  completedTablesCheck verificationStep() const;
  // A phase message: "introspect", "prepare_target", "finalize".
  void emitPhase(std::string_view phase);
  // Makes the tracker on the hub when there is a hub and no tracker yet.
  void ensureProgress();

  // ---- replace-mode reset of the destination ----

  // What the reset uses: the destination driver, the configuration and the logger.
  replaceModeReset resetStep() const;

  // ---- foreign keys after the load ----

  // What creating the keys uses: the destination driver, which must be set, the configuration and the logger.
  foreignKeysAfterLoad foreignKeyStep() const;
};

// The result of a table whose pipeline gave none: "cancelled" once ctx has ended, else "failed"; the error's
// text as its one entry when there is an error.
TableResult resultWithoutPipelineResult(const Context& ctx, std::string_view table, const std::optional<Error>& err);

// Tables in the plan's level order, those the plan does not name last; the level index of each placed
// table.
struct pipelineOrder {
  std::vector<TableSettings*> pipelines;
  std::map<std::string, int, std::less<>> levels;
};
pipelineOrder orderPipelinesByPlan(std::span<TableSettings* const> pipelines, const DependencyPlan& plan);
// The given order with every table moved behind its parents; a cycle cannot loop.
std::vector<TableSettings*> orderParentsFirst(std::span<TableSettings* const> pipelines, const DependencyPlan& plan);

// The first foreign key of a table that references the table itself (case ignored), as an error.
Result<void> validateNoSQLiteSelfReferences(std::span<const driver::TableSchema> schemas);

}  // namespace cvx::transfer
