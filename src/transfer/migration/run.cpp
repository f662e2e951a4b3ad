// The migration run from validation to the report, the introspection of the source, and what the run lends
// each of its steps.
#include <algorithm>
#include <future>
#include <set>
#include <utility>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "ddl/indexes.hpp"
#include "driver/fk_inference.hpp"
#include "logging/step_timer.hpp"
#include "transfer/migration/detail/compat.hpp"
#include "transfer/migration/detail/foreign_keys.hpp"
#include "transfer/migration/detail/reset.hpp"
#include "transfer/migration/detail/sequential.hpp"
#include "transfer/migration/migration.hpp"

namespace cvx::transfer {

namespace {

// Run uses this when the configured batch size is below 1, so both 0 and -3 give batches of 5000.
constexpr int defaultBatchSize = 5000;

// Levels count from 0: {{"a", "b"}, {"c"}} gives a and b level 0 and c level 1. emplace keeps the
// first level of a name that appears twice.
std::map<std::string, int, std::less<>> levelIndex(const DependencyPlan& plan) {
  std::map<std::string, int, std::less<>> levels;
  for (std::size_t i = 0; i < plan.Levels.size(); ++i) {
    for (const std::string& name : plan.Levels[i]) levels.emplace(name, static_cast<int>(i));
  }
  return levels;
}

// Each result's level by its table name; 0 for a table the index does not hold.
void setDependencyLevels(std::vector<TableResult>& results, const std::map<std::string, int, std::less<>>& levels) {
  for (TableResult& r : results) {
    // The lookup is by exact spelling. A table the plan does not place ends up with the same 0 as
    // a table of the first level, so the number alone does not tell the two apart.
    auto level = levels.find(r.TableName);
    r.DependencyLevel = level == levels.end() ? 0 : level->second;
  }
}

// Decides only the warning in Run about capped concurrency; the worker count in use comes from
// Config.EffectiveWorkerCount.
bool isFileDatabase(const domain::SGBDType& type) {
  return type == domain::SGBDType::Firebird || type == domain::SGBDType::SQLite;
}

// Adds the table results to the report's counts, errors and results.
void tallyResults(std::vector<TableResult>& results, MigrationReport& report) {
  // Blocked tables share one closing error line with their count, while each failed table gets a
  // line of its own. Both raise TablesFailed.
  int blocked = 0;
  for (TableResult& r : results) {
    // Rows and bytes are added before the status is looked at, so what a failed or cancelled table
    // managed to write is part of the totals.
    report.TotalRows += r.RowsWritten;
    report.BytesTransferred += r.BytesWritten;
    if (r.Status == TableStatus::Completed) {
      ++report.TablesSucceeded;
    } else if (r.Status == TableStatus::Failed) {
      ++report.TablesFailed;
      std::string failure = sprintf("table %q transfer failed", r.TableName);
      // The rows missing at the destination, and where.
      if (r.UnwrittenCount > 0) {
        // At most three ranges are quoted. With five unwritten ranges the text lists the first
        // three and ends in ", ..."; with two it lists both and adds nothing.
        std::vector<std::string> ranges(r.UnwrittenRanges.begin(),
                                        r.UnwrittenRanges.begin() + std::min<std::size_t>(3, r.UnwrittenRanges.size()));
        failure += sprintf(": %d row(s) not written (rows %s%s)", r.UnwrittenCount, join(ranges, ", "),
                           r.UnwrittenRanges.size() > ranges.size() ? ", ..." : "");
      }
      report.Errors.push_back(std::move(failure));
    } else if (r.Status == TableStatus::BlockedDependency) {
      ++report.TablesFailed;
      ++blocked;
    }
    // The move empties the entry in `results`, so everything that reads or changes the results,
    // such as noteCycles, has to run before this function.
    report.TableResults.push_back(std::move(r));
  }
  if (blocked > 0)
    report.Errors.push_back(sprintf("%d table(s) not executed: a parent table did not complete", blocked));
}

// Names, on each table of a foreign-key cycle, the tables it was loaded with.
void noteCycles(std::vector<TableResult>& results, const DependencyPlan& plan) {
  // Runs on the results while they are still whole, before tallyResults moves them into the
  // report. Each table of a group gets the same note, which names the whole group, itself
  // included.
  for (const std::vector<std::string>& group : plan.Cycles) {
    std::string names;
    for (const std::string& name : group) names += (names.empty() ? "" : ", ") + name;
    const std::string note = sprintf(
        "Relations en boucle entre les tables %s : elles sont chargées ensemble, leurs relations sont créées après "
        "le chargement.",
        names);
    for (TableResult& r : results) {
      if (std::find(group.begin(), group.end(), r.TableName) != group.end())
        addTableNote(r, NoteKind::ForeignKeys, note, NotePlace::Head);
    }
  }
}

// Run asks this for SQLite destinations to choose the tables whose foreign-key checks are
// deferred. Names are compared exactly, and without a plan the answer is false.
bool inCycle(const std::optional<DependencyPlan>& plan, const std::string& table) {
  if (!plan) return false;
  return std::ranges::any_of(plan->Cycles, [&](const std::vector<std::string>& group) {
    return std::find(group.begin(), group.end(), table) != group.end();
  });
}

}  // namespace

// Stops at the first self-reference found. Run calls it before the plan and before the reset, so a
// refused schema leaves the destination untouched.
Result<void> validateNoSQLiteSelfReferences(std::span<const driver::TableSchema> schemas) {
  for (const driver::TableSchema& schema : schemas) {
    const std::string own = unicode::to_lower(schema.Name);
    if (!schema.ForeignKeys) continue;
    for (const driver::ForeignKeyInfo& fk : *schema.ForeignKeys) {
      if (unicode::to_lower(fk.ReferencedTable) != own) continue;
      return fail(
          errorf("SQLite self-referential foreign key %q on table %q cannot be loaded safely with immediate constraint "
                 "enforcement",
                 fk.Name, schema.Name));
    }
  }
  return {};
}

std::shared_ptr<driver::Driver> FullMigration::tableSource(const Context& ctx) const {
  const driver::ConnectionConfig& source = Config.Source;
  // Both the configured type and the adapter actually in use must be SQLite. An in-memory database
  // is left out because a second connection to ":memory:" opens a new, empty database instead of
  // the one the run reads.
  if (source.SGBDType != domain::SGBDType::SQLite || Tables.SourceDriver->SGBDType() != domain::SGBDType::SQLite ||
      unicode::trim_space(source.Database) == ":memory:") {
    return nullptr;
  }
  // A failure here is not an error of the table: null sends it back to the shared SourceDriver,
  // and an adapter that did not connect is destroyed on return.
  auto own = driver::NewDriver(source.SGBDType.String());
  if (!own) return nullptr;
  if (auto connected = (*own)->Connect(ctx, source); !connected) return nullptr;  // the shared one still reads
  return std::shared_ptr<driver::Driver>(std::move(*own));
}

std::vector<std::string> FullMigration::selectedTableNames() const {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const domain::ModelTable& t : SelectedTables) {
    std::string name(unicode::trim_space(t.TableName));
    // The blank test comes first, so an empty name never enters `seen`. " Orders ", "" and
    // "orders" give the single name "Orders".
    if (name.empty() || !seen.insert(unicode::to_lower(name)).second) continue;
    names.push_back(std::move(name));
  }
  return names;
}

Result<FullMigration::introspection> FullMigration::introspectSource(const Context& ctx) {
  const driver::ConnectionConfig& source = Config.Source;
  const bool hfsql = source.SGBDType == domain::SGBDType::HFSQL;
  std::vector<std::string> names;
  // HFSQL outside Classic mode takes the table names from the selection and does not call
  // ListTables. Without a selection it lists the source's tables as the other sources do.
  if (hfsql && source.HFSQLMode != driver::HFSQLMode::Classic && !SelectedTables.empty()) {
    names = selectedTableNames();
    // A selection made only of blank names is an error here; going on would give an empty run that
    // looks successful.
    if (names.empty()) return fail(NewMigrationError("introspect", source, Error("no valid selected HFSQL table")));
    Tables.logger().Info("introspecting selected known HFSQL tables without remote catalog", "tables_count",
                         names.size());
  } else {
    Tables.logger().Info("[debug] introspectSource: calling ListTables", "database", source.Database, "sgbd",
                         source.SGBDType.str());
    auto listed = Tables.SourceDriver->ListTables(ctx, source.Database);
    if (!listed) {
      return fail(NewMigrationError("introspect", source, errorf("failed to list tables: %w", listed.error())));
    }
    names = std::move(*listed);
  }
  Tables.logger().Info("[debug] introspectSource: source tables resolved", "tables_count", names.size(), "tables",
                       json::Json(names));

  // The filter only removes names, so the listing's order is kept and a selected name that the
  // source does not list adds nothing. Both sides go through normalize, so they are compared in
  // the same form.
  if (!SelectedTables.empty()) {
    std::set<std::string> wanted;
    for (const domain::ModelTable& t : SelectedTables) wanted.insert(normalize(t.TableName));
    // Taken before the erase, since the log line needs both the full count and the filtered one.
    const std::size_t all = names.size();
    std::erase_if(names, [&](const std::string& name) { return !wanted.contains(normalize(name)); });
    Tables.logger().Info("[debug] introspectSource: filtered tables by model selection", "all_tables", all,
                         "selected_tables", names.size());
  }

  introspection out;
  for (const std::string& name : names) {
    auto schema = Tables.SourceDriver->GetTableSchema(ctx, name);
    // One unreadable table does not end the run. Its name goes to `skipped`, which Run turns into
    // an error line of the report.
    if (!schema) {
      Tables.logger().Warn("failed to introspect table, skipping", "table", name, "error", schema.error());
      out.skipped.push_back(name);
      continue;
    }
    out.schemas.push_back(std::move(*schema));
  }
  // Inference works on the whole set, so it waits until the last schema is read. The manual keys
  // follow, and both are in place before Run builds the dependency plan from these schemas.
  if (hfsql) driver::InferForeignKeys(out.schemas);
  applyManualForeignKeys(out.schemas, ManualForeignKeys);
  Tables.logger().Info("source introspection complete", "tables_found", names.size(), "tables_introspected",
                       out.schemas.size(), "tables_skipped", out.skipped.size());
  return out;
}

FullMigration::Outcome FullMigration::Run(const Context& ctx) {
  // Taken before validation and introspection, so the report's duration covers the preparation as
  // well as the load.
  const Instant start = now();
  if (auto valid = Config.Validate(); !valid) return {.Err = valid.error()};
  if (!Tables.Logger) Tables.Logger = logging::Logger();  // a run given no logger logs nothing
  // Has to precede the first phase message and tablesStep, which lends the tracker to the tables.
  ensureProgress();

  emitPhase("introspect");
  logging::StepTimer introspecting(Tables.logger(), "introspect source");
  auto introspected = introspectSource(ctx);
  introspecting.done();
  if (!introspected) return {.Err = introspected.error()};
  // A reference into `introspected`, which therefore has to live to the end of Run. Sizing changes
  // these schemas in place, and the compatibility check, the plan and the table settings all see
  // the sized columns.
  std::vector<driver::TableSchema>& schemas = introspected->schemas;

  logging::StepTimer sizing(Tables.logger(), "size text keys");
  sizeTextKeys(ctx, schemas);
  sizing.done();
  logging::StepTimer compat(Tables.logger(), "check compatibility");
  if (auto compatible = checkCompatibility(ctx, schemas); !compatible) return {.Err = compatible.error()};
  compat.done();

  MigrationReport report;
  report.StartTime = start;
  // Skipped tables are not counted: of ten names with two unreadable, eight are attempted and two
  // error lines are added.
  report.TablesAttempted = static_cast<int>(schemas.size());
  for (const std::string& name : introspected->skipped) {
    report.Errors.push_back(sprintf("skipped table %q: introspection failed", name));
  }

  const TableOptionsMap options = tableOptionsByName(schemas);
  const bool sqliteTarget = Config.Target.SGBDType == domain::SGBDType::SQLite;

  std::optional<DependencyPlan> plan;
  // For SQLite a plan is required whatever the worker count, because foreign keys are enforced
  // while rows are loaded; runTables dereferences it without a test.
  if (sqliteTarget) {
    if (auto refs = validateNoSQLiteSelfReferences(schemas); !refs) return {.Err = refs.error()};
    auto built = BuildDependencyPlan(schemas, SelectedTables);
    if (!built) return {.Err = errorf("plan SQLite foreign-key dependencies: %w", built.error())};
    plan = std::move(*built);
  }

  // Every destination object is resolved and the parallel plan built before the reset drops anything, so a
  // run that cannot go on leaves the destination as it was.
  auto resolved = destinationObjects(schemas);
  if (!resolved) return {.Err = resolved.error()};
  const std::vector<target::ObjectRef>& objects = *resolved;
  std::vector<target::ObjectRef> planTables;  // the destination tables the run drops, creates and re-keys
  for (std::size_t i = 0; i < schemas.size(); ++i) {
    if (options.at(schemas[i].Name).CreateTable) planTables.push_back(objects[i]);
  }

  const int workers = Config.EffectiveWorkerCount();
  std::optional<Error> planError;
  if (!sqliteTarget) {
    auto built = BuildDependencyPlan(schemas, SelectedTables);
    if (built) {
      // With several workers the scheduler cannot run without a plan, so a failure ends the run.
      // With one worker the error is kept, and runTables logs it and loads the tables in source
      // order.
      plan = std::move(*built);
    } else if (workers > 1) {
      return {.Err = built.error()};
    } else {
      planError = built.error();
    }
  }

  emitPhase("prepare_target");
  logging::StepTimer resetting(Tables.logger(), "reset destination");
  // The first step of the run that changes the destination. Its failure returns only the error;
  // the report begun above is dropped.
  if (auto reset = resetStep().run(ctx, schemas, options); !reset) return {.Err = reset.error()};
  resetting.done();

  // The run's settings, completed once and lent, const, to every table from here on.
  Tables.BatchSize = Config.BatchSize >= 1 ? Config.BatchSize : defaultBatchSize;
  Tables.BatchBytes = Config.BatchBytes;
  Tables.IsolateRejectedRows = true;
  Tables.PlanTables = std::move(planTables);

  // Created at full size because `inOrder` keeps pointers to its elements; growing it later would
  // leave them dangling. Index i means the same table in `schemas`, `objects` and `tables`.
  std::vector<TableSettings> tables(schemas.size());
  std::vector<TableSettings*> inOrder;
  inOrder.reserve(schemas.size());
  for (std::size_t i = 0; i < schemas.size(); ++i) {
    const driver::TableSchema& schema = schemas[i];
    const TableOptions& opts = options.at(schema.Name);
    TableSettings& t = tables[i];
    t.SourceSchema = schema;
    t.SourceTableName = schema.Name;
    t.TableName = schema.Name;
    t.TargetObject = objects[i];
    // Only these two options are handed on to the pipeline; any other field keeps its default.
    t.Options = TableOptions{.CreateTable = opts.CreateTable, .PreserveIndexes = opts.PreserveIndexes};
    // In a cycle no load order puts every parent before its child, so immediate checks would
    // refuse valid rows. Tables outside a cycle keep immediate checks, as their parents are loaded
    // first.
    t.DeferForeignKeyChecks = sqliteTarget && inCycle(plan, schema.Name);
    inOrder.push_back(&t);
  }

  if (isFileDatabase(Config.Target.SGBDType) && Config.WorkerCount > 1) {
    Tables.logger().Warn("file database writes are serialized; capping worker concurrency to 1", "configured_workers",
                         Config.WorkerCount);
  }

  if (plan) {
    for (const std::vector<std::string>& group : plan->Cycles)
      Tables.logger().Info("foreign-key cycle: tables loaded as one level", "tables", json::Json(group));
  }
  logging::StepTimer running(Tables.logger(), "run tables");
  std::vector<TableResult> results = runTables(ctx, inOrder, plan, planError, workers);
  running.done();
  if (plan) noteCycles(results, *plan);
  tallyResults(results, report);
  return finish(ctx, schemas, options, std::move(report));
}

void FullMigration::sizeTextKeys(const Context& ctx, std::vector<driver::TableSchema>& schemas) const {
  // Without table creation the destination's columns already exist, and a measured length would
  // have nothing to shape.
  if (!Config.CreateTable) return;
  for (driver::TableSchema& schema : schemas) {
    auto unsized = ddl::SizeTextKeysFromSource(ctx, *Tables.SourceDriver, Config.Target.SGBDType, schema);
    // Neither a failed measurement nor a key that stays too long stops the run: both are logged as
    // warnings and the next table is handled.
    if (!unsized) {
      Tables.logger().Warn("text keys could not be measured on the source", "table", schema.Name, "error",
                           unsized.error());
      continue;
    }
    for (const ddl::UnsizedTextKey& key : *unsized) {
      Tables.logger().Warn("text key too long for a destination index", "table", schema.Name, "column", key.Column,
                           "longest", key.Longest, "limit", key.LimitChars);
    }
  }
}

tableRunner FullMigration::tablesStep() const {
  return tableRunner{.ExecutePipeline = executePipeline, .Run = Tables, .Logger = Tables.logger()};
}

completedTablesCheck FullMigration::verificationStep() const {
  return completedTablesCheck{
      .SourceDrv = Tables.SourceDriver, .TargetDrv = Tables.DestDriver, .Config = Config, .Logger = Tables.logger()};
}

foreignKeysAfterLoad FullMigration::foreignKeyStep() const {
  // The driver is dereferenced without a test. Run gets here only after the reset, which fails on
  // a missing driver.
  return foreignKeysAfterLoad{.TargetDrv = *Tables.DestDriver, .Config = Config, .Logger = Tables.logger()};
}

replaceModeReset FullMigration::resetStep() const {
  return replaceModeReset{
      .TargetDrv = Tables.DestDriver.get(), .Config = Config, .Logger = Tables.logger(), .Tell = Tables.OnTableEffect};
}

Result<void> FullMigration::checkCompatibility(const Context& ctx, std::span<const driver::TableSchema> schemas) const {
  // Nothing is checked when the run creates no tables.
  if (!Config.CreateTable) return {};
  const CompatibilityRun run{.SourceSGBD = Config.Source.SGBDType,
                             .DestSGBD = Config.Target.SGBDType,
                             .TransferSchemaRepo = Tables.TransferSchemaRepo.get(),
                             .ModelID = Tables.ModelID,
                             .ActiveSchemaID = Tables.ActiveSchemaID};
  return validateSchemaCompatibility(ctx, run, schemas);
}

Result<std::vector<target::ObjectRef>> FullMigration::destinationObjects(
    std::span<const driver::TableSchema> schemas) const {
  // The reset would fall back to a default destination, but Run calls this first, so a missing one
  // ends the run here. On success there is one object per schema, in the same order, which Run
  // relies on when it pairs them by index.
  if (!Config.ResolvedDestination) return fail("no resolved destination");
  std::vector<target::ObjectRef> objects;
  objects.reserve(schemas.size());
  for (const driver::TableSchema& schema : schemas) {
    auto object = Config.ResolvedDestination->Object(Config.EffectiveTargetObjectName(schema.Name));
    if (!object) {
      return fail(errorf("resolve target object for source table %q: %w", schema.Name, object.error()));
    }
    objects.push_back(std::move(*object));
  }
  return objects;
}

std::vector<TableResult> FullMigration::runTables(const Context& ctx, std::span<TableSettings* const> inOrder,
                                                  std::optional<DependencyPlan>& plan,
                                                  const std::optional<Error>& planError, int workers) {
  const bool sqliteTarget = Config.Target.SGBDType == domain::SGBDType::SQLite;
  const tableRunner tables = tablesStep();
  std::vector<TableResult> results;
  if (sqliteTarget) {
    // Relies on Run having returned early when the SQLite plan could not be built. SQLite tables
    // run one at a time here, whatever `workers` says.
    pipelineOrder ordered = orderPipelinesByPlan(inOrder, *plan);
    results = tables.executeSequential(ctx, ordered.pipelines, &*plan);
    setDependencyLevels(results, ordered.levels);
  } else if (workers > 1) {
    std::map<std::string, TableSettings*, std::less<>> byName;
    // Filled before the scheduler starts and only read by its tasks, each of which changes the
    // settings of its own table alone.
    for (TableSettings* t : inOrder) byName.emplace(t->SourceTableName, t);
    const DependencyScheduler scheduler{
        .WorkerCount = workers,
        .RunTable = [this, &tables, &byName](const Context& tableCtx, const std::string& table) {
          auto it = byName.find(table);
          if (it == byName.end()) {
            return resultWithoutPipelineResult(tableCtx, table, errorf("no pipeline for table %q", table));
          }
          tables.emitTableStarted(table);
          TableSettings& t = *it->second;
          // Set before the pipeline starts and closed after it whether the table succeeded or not,
          // so a file connection lasts no longer than its table.
          t.TableSource = tableSource(tableCtx);
          Pipeline::Outcome outcome = tables.runPipeline(tableCtx, t);
          if (t.TableSource) {
            logging::StepTimer closing(Tables.logger(), "close table source");
            (void)t.TableSource->Close();  // read to the end or abandoned: the table's outcome says which
            t.TableSource = nullptr;
          }
          // A table result wins over an error, since it carries the row counts. The error is used
          // only when the pipeline gave no result.
          if (outcome.Table) return std::move(*outcome.Table);
          return resultWithoutPipelineResult(tableCtx, table, outcome.Err);
        }};
    results = scheduler.Execute(ctx, &*plan);
    setDependencyLevels(results, levelIndex(*plan));
  } else if (!plan) {
    // planError is set whenever this branch is reached: Run either fills the plan, returns, or
    // keeps the error.
    Tables.logger().Warn(
        "table dependencies could not be ordered; running tables in source order without parent checks", "error",
        *planError, logging::LocalOnly());
    results = tables.executeSequential(ctx, inOrder, nullptr);
    for (TableResult& r : results) r.DependencyLevel = 0;
  } else {
    // One worker with a plan: the source order is kept except where a parent has to come first.
    // The levels still come from the plan, so they read the same as in a parallel run.
    std::vector<TableSettings*> ordered = orderParentsFirst(inOrder, *plan);
    results = tables.executeSequential(ctx, ordered, &*plan);
    setDependencyLevels(results, levelIndex(*plan));
  }
  return results;
}

FullMigration::Outcome FullMigration::finish(const Context& ctx, std::span<const driver::TableSchema> schemas,
                                             const TableOptionsMap& options, MigrationReport report) {
  emitPhase("finalize");
  std::optional<Error> foreignKeyError;
  // A cancelled run still gets its end time and is returned as a report, with this line among its
  // errors.
  if (ctx.done()) {
    // Key statements and verification queries would only fail on the ended context and be recorded as
    // refusals; the run says what it left out instead.
    report.Errors.emplace_back("foreign keys and verification skipped: the run was cancelled");
  } else {
    // PostgreSQL adds a foreign key under a lock that lets reads through: the completed tables are verified
    // while the keys are created. Elsewhere the verification follows the keys.
    const completedTablesCheck check = verificationStep();
    // Declared after `check`, so it is destroyed first. The future of std::async waits for its
    // thread on destruction, which keeps `check` alive for as long as the thread uses it.
    std::future<std::vector<TableVerification>> verifying;
    if (Config.VerifyAfterTransfer && Tables.DestDriver->SGBDType().IsPostgresFamily()) {
      // The list of completed tables is computed here, on the calling thread, before apply
      // receives the report for writing. The new thread therefore never touches the report.
      verifying = std::async(std::launch::async, [&check, &ctx, completed = check.completed(schemas, report)] {
        return check.verify(ctx, completed);
      });
    }
    logging::StepTimer keys(Tables.logger(), "foreign keys");
    if (auto applied = foreignKeyStep().apply(ctx, schemas, options, report); !applied)
      foreignKeyError = applied.error();
    recordForeignKeyApplyError(report, foreignKeyError, Tables.logger());
    keys.done();
    logging::StepTimer verificationTimer(Tables.logger(), "verification");
    if (verifying.valid()) {
      // get waits for the thread, and the results join the report only now, once the key creation
      // has finished with it.
      for (TableVerification& v : verifying.get()) report.Verifications.push_back(std::move(v));
    } else if (Config.VerifyAfterTransfer) {
      check.run(ctx, schemas, report);
    }
  }

  report.EndTime = now();
  report.Duration = report.EndTime - report.StartTime;

  // Only SQLite turns a key error into an error of the run. For other destinations it has been
  // passed to recordForeignKeyApplyError and the run returns its report alone.
  if (foreignKeyError && Tables.DestDriver->SGBDType() == domain::SGBDType::SQLite) {
    Tables.logger().Error("migration failed SQLite foreign-key validation", "tables_attempted", report.TablesAttempted,
                          "total_rows", report.TotalRows, "duration", report.Duration, "error", *foreignKeyError);
    // The log line above has to come first, because both values are moved from here.
    return {.Report = std::move(report), .Err = std::move(foreignKeyError)};
  }
  Tables.logger().Info("migration completed", "tables_attempted", report.TablesAttempted, "tables_succeeded",
                       report.TablesSucceeded, "tables_failed", report.TablesFailed, "total_rows", report.TotalRows,
                       "duration", report.Duration);
  // No error is set even when tables failed; the counts carry that. Three succeeded and one failed
  // makes DeriveJobStatus answer "partial".
  return {.Report = std::move(report)};
}

}  // namespace cvx::transfer
