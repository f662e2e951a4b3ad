// The model preflight, its progress tracker and its background runs.
#include "api/handlers/preflight.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <thread>

#include "api/handlers/models.hpp"
#include "api/handlers/respond.hpp"
#include "api/middleware/middleware.hpp"
#include "assurance/names.hpp"
#include "assurance/preflight.hpp"
#include "assurance/probes.hpp"
#include "base/encoding.hpp"
#include "base/exception.hpp"
#include "base/format.hpp"
#include "base/unicode.hpp"
#include "driver/capabilities.hpp"
#include "target/target.hpp"
#include "telemetry/client.hpp"
#include "transfer/rules/transforms.hpp"

namespace cvx::api {

using json::Json;

namespace {

constexpr std::string_view kRunning = "running";
constexpr Duration kPruneAfter = std::chrono::minutes(15);
constexpr size_t kSlowestKept = 5;
constexpr std::string_view kInternalFailure =
    "erreur interne pendant le contrôle (détails dans le journal de l'application)";

std::int64_t millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

assurance::Finding finding(std::string_view severity, std::string code, std::string message, std::string table = {},
                           std::string column = {}) {
  return assurance::Finding{.Severity = assurance::Severity(severity),
                            .Code = std::move(code),
                            .Message = std::move(message),
                            .Table = std::move(table),
                            .Column = std::move(column)};
}

void mergeVerdict(assurance::PreflightReport& report, const assurance::Verdict& v) {
  if (v == assurance::Verdict::Blocked) report.Verdict = assurance::Verdict(assurance::Verdict::Blocked);
  else if (v == assurance::Verdict::Warning && report.Verdict == assurance::Verdict::Ready)
    report.Verdict = assurance::Verdict(assurance::Verdict::Warning);
}

preflightResult failed(int status, std::string message) {
  return preflightResult{.failure = preflightFailure{status, std::move(message)}};
}

// One model table's work: the connected destination, its engine type as stored and the namespace
// resolution. With `inNamespace` the destination calls address the table inside the resolved namespace
// (`object`, or the error that kept it from being named there).
struct preflightTableWork {
  domain::ModelTable table;
  driver::Driver* dest = nullptr;
  std::string destType;
  const ns::ResolveResult* resolution = nullptr;
  target::Dialect dialect;
  bool inNamespace = false;
  Result<target::ObjectRef> object = fail("no destination object");
};

// The destination side of one table: existence, structure and count, in the resolved namespace when the
// work names its object and the adapter can read there, else in the connection's default one.
struct DestinationTable {
  const preflightTableWork& work;

  driver::TargetObjectSchemaInspector* inspector() const {
    return work.inNamespace ? driver::Capability<driver::TargetObjectSchemaInspector>(*work.dest) : nullptr;
  }
  Result<bool> exists(const Context& ctx) const {
    if (!inspector()) return work.dest->TableExists(ctx, work.table.TableName);
    const target::ObjectRef& object = CVX_TRY(work.object);
    auto queryer = std::make_shared<assurance::SQLDBObjectExistenceQueryer>(work.dest->DB());
    auto seen = CVX_TRY(assurance::SQLObjectInspector(work.dialect, queryer).InspectObject(ctx, object));
    return seen.Exists;
  }
  Result<driver::TableSchema> schema(const Context& ctx) const {
    auto* in = inspector();
    if (!in) return work.dest->GetTableSchema(ctx, work.table.TableName);
    return in->GetTargetTableSchema(ctx, CVX_TRY(work.object));
  }
  Result<std::int64_t> count(const Context& ctx) const {
    if (!inspector()) return countRowsForPreflight(ctx, *work.dest, work.table.TableName);
    auto name = CVX_TRY(target::RenderObject(CVX_TRY(work.object), work.dialect));
    return countPreflightQuery(ctx, *work.dest, "SELECT COUNT(*) FROM " + name);
  }
};

// One model table into the report; returns its source schema when it could be read, and adds the table as
// the destination is to receive it to `expectedTables`.
std::optional<driver::TableSchema> preflightTable(const Context& ctx, preflightTracker* tracker,
                                                  assurance::PreflightReport& report,
                                                  const domain::TransferSchema* active, driver::Driver& source,
                                                  const preflightTableWork& work,
                                                  std::vector<driver::TableSchema>& expectedTables) {
  const std::string& name = work.table.TableName;
  driver::TableSchema sourceSchema;
  if (!step(tracker, "source_schema", name, "", [&]() -> Result<void> {
        sourceSchema = CVX_TRY(source.GetTableSchema(ctx, name));
        return {};
      })) {
    report.addFinding(finding(assurance::Severity::Blocker, "source_schema_unavailable",
                              "Impossible de lire le schéma source", name));
    return std::nullopt;
  }
  auto expected = preflightExpectedSchema(sourceSchema, active);
  if (!expected) {
    report.addFinding(finding(assurance::Severity::Blocker, "active_schema_invalid",
                              "Le schéma de transfert actif est incompatible avec la table source", name));
    return sourceSchema;
  }
  expectedTables.push_back(*expected);

  std::optional<std::int64_t> sourceRows;
  bool sourceCounted = static_cast<bool>(step(tracker, "source_count", name, "", [&]() -> Result<void> {
    sourceRows = CVX_TRY(countRowsForPreflight(ctx, source, name));
    return {};
  }));

  DestinationTable dest{work};
  bool exists = false;
  if (!step(tracker, "target_schema", name, "", [&]() -> Result<void> {
        exists = CVX_TRY(dest.exists(ctx));
        return {};
      })) {
    report.addFinding(
        finding(assurance::Severity::Blocker, "target_schema_unavailable", "Impossible de lire le schéma cible", name));
    return sourceSchema;
  }
  std::map<std::string, driver::TableSchema> destinationTables;
  std::optional<std::int64_t> targetRows;
  if (exists) {
    driver::TableSchema targetSchema;
    if (!step(tracker, "target_schema", name, "", [&]() -> Result<void> {
          targetSchema = CVX_TRY(dest.schema(ctx));
          return {};
        })) {
      report.addFinding(finding(assurance::Severity::Blocker, "target_schema_unavailable",
                                "Impossible de lire le schéma cible", name));
      return sourceSchema;
    }
    destinationTables.emplace(unicode::to_lower(name), std::move(targetSchema));
    if (!step(tracker, "target_count", name, "", [&]() -> Result<void> {
          targetRows = CVX_TRY(dest.count(ctx));
          return {};
        })) {
      targetRows.reset();
      report.addFinding(finding(assurance::Severity::Warning, "target_row_count_unavailable",
                                "Impossible de compter les lignes existantes dans la cible", name));
    } else if (*targetRows > 0 && !work.table.CreateTable) {
      report.addFinding(
          finding(assurance::Severity::Warning, "target_rows_present",
                  cvx::sprintf("La table cible contient déjà %d ligne(s) et recevra des ajouts", *targetRows), name));
    }
  }

  const driver::TableSchema* sources[] = {&*expected};
  assurance::PreflightReport result =
      assurance::BuildPreflight(sources, destinationTables, domain::SGBDType(work.destType),
                                &work.resolution->Destination, work.table.CreateTable);
  if (!result.Tables.empty()) {
    if (sourceCounted) result.Tables.front().SourceRows = sourceRows;
    result.Tables.front().TargetRows = targetRows;
  }
  if (!sourceCounted)
    result.addFinding(finding(assurance::Severity::Warning, "source_row_count_unavailable",
                              "Impossible de compter les lignes source", name));
  for (auto& t : result.Tables) report.Tables.push_back(std::move(t));
  for (auto& f : result.Findings) report.Findings.push_back(std::move(f));
  mergeVerdict(report, result.Verdict);
  return sourceSchema;
}

// The destination's naming rules. A Firebird server is asked its version, since Firebird 3 keeps shorter names
// and smaller decimals; when it cannot tell, the later rules apply.
assurance::DestinationNameRules destinationNameRules(const Context& ctx, driver::Driver& dest,
                                                     const domain::SGBDType& destType,
                                                     const ns::ResolveResult& resolution) {
  int firebirdMajor = 0;
  if (destType == domain::SGBDType::Firebird) {
    if (auto rows = dest.StreamRows(ctx, "SELECT rdb$get_context('SYSTEM', 'ENGINE_VERSION') FROM rdb$database")) {
      std::string version;
      if ((*rows)->Next() && (*rows)->Scan(&version)) firebirdMajor = assurance::FirebirdMajorVersion(version);
      (void)(*rows)->Close();  // only the version matters here
    }
  }
  std::int64_t identifierLimit = 0;
  if (auto view = resolution.Destination.View()) identifierLimit = view->IdentifierLimit;
  return assurance::NameRulesFor(destType, firebirdMajor, identifierLimit);
}

}  // namespace

// ---- report pieces ----

Json preflightReportJSON(const assurance::PreflightReport& report) {
  Json j = report.to_json();
  if (report.Tables.empty()) j["tables"] = nullptr;
  return j;
}

std::string preflightForeignKeyKey(std::string_view table, const std::vector<std::string>& columns) {
  std::string key = unicode::to_lower(unicode::trim_space(table)) + ".";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) key += ",";
    key += unicode::to_lower(unicode::trim_space(columns[i]));
  }
  return key;
}

std::vector<assurance::ForeignKeySuggestion> mergePreflightForeignKeySuggestions(
    std::vector<assurance::ForeignKeySuggestion> suggestions, const std::vector<domain::ModelForeignKey>& declared) {
  for (const auto& fk : declared) {
    const std::vector<std::string> columns = fk.Columns.value_or(std::vector<std::string>{});
    const std::string key = preflightForeignKeyKey(fk.TableName, columns);
    std::erase_if(suggestions, [&](const assurance::ForeignKeySuggestion& s) {
      return preflightForeignKeyKey(s.TableName, s.Columns.value_or(std::vector<std::string>{})) == key;
    });
    suggestions.push_back(assurance::ForeignKeySuggestion{.Name = fk.Name,
                                                          .TableName = fk.TableName,
                                                          .Columns = fk.Columns,
                                                          .ReferencedTable = fk.ReferencedTable,
                                                          .ReferencedColumns = fk.ReferencedColumns,
                                                          .Origin = "model",
                                                          .Confidence = 1,
                                                          .RelationType = fk.RelationType});
  }
  return suggestions;
}

Result<driver::TableSchema> preflightExpectedSchema(const driver::TableSchema& source,
                                                    const domain::TransferSchema* active) {
  if (!active) return source;
  const auto& recipes = active->Transformations;
  auto plan =
      CVX_TRY(transfer::BuildColumnTransformPlan(std::make_shared<const driver::TableSchema>(source),
                                                 recipes ? std::span<const domain::ColumnTransformation>(*recipes)
                                                         : std::span<const domain::ColumnTransformation>()));
  driver::TableSchema expected = *plan->TargetSchema;
  if (active->ColumnMappings && expected.Columns) {
    for (const auto& mapping : *active->ColumnMappings) {
      if (!unicode::equal_fold(mapping.TableName, source.Name)) continue;
      std::string target = plan->TargetColumnName(mapping.ColumnName);
      if (target.empty()) continue;
      for (auto& col : *expected.Columns) {
        if (unicode::equal_fold(col.Name, target)) {
          col.DataType = mapping.TargetType;
          break;
        }
      }
    }
  }
  return expected;
}

Result<std::int64_t> countPreflightQuery(const Context& ctx, driver::Driver& drv, std::string_view query) {
  auto rows = CVX_TRY(drv.StreamRows(ctx, query));
  std::int64_t n = 0;
  if (!rows->Next()) {
    auto err = rows->Err();
    (void)rows->Close();  // the missing row is what is reported
    if (!err) return fail(err.error());
    return fail("count query returned no result");
  }
  auto scanned = rows->Scan(&n);
  auto closed = rows->Close();
  if (!scanned) return fail(scanned.error());
  if (!closed) return fail(closed.error());
  return n;
}

Result<std::int64_t> countRowsForPreflight(const Context& ctx, driver::Driver& drv, std::string_view table) {
  return countPreflightQuery(ctx, drv, "SELECT COUNT(*) FROM " + drv.QuoteIdentifier(table));
}

Result<std::int64_t> countForeignKeyOrphans(const Context& ctx, driver::Driver& drv,
                                            const assurance::ForeignKeySuggestion& fk) {
  if (!fk.Columns || fk.Columns->empty() || !fk.ReferencedColumns || fk.ReferencedColumns->empty())
    return fail("foreign key without columns");
  const std::string child = drv.QuoteIdentifier(fk.TableName);
  const std::string parent = drv.QuoteIdentifier(fk.ReferencedTable);
  const std::string childCol = drv.QuoteIdentifier(fk.Columns->front());
  const std::string parentCol = drv.QuoteIdentifier(fk.ReferencedColumns->front());
  return countPreflightQuery(
      ctx, drv,
      cvx::sprintf(
          "SELECT COUNT(*) FROM %s %s LEFT JOIN %s %s ON %s.%s = %s.%s WHERE %s.%s IS NOT NULL AND %s.%s IS NULL",
          child, "c", parent, "p", "c", childCol, "p", parentCol, "c", childCol, "p", parentCol));
}

// ---- tracker ----

Json preflightProgress::to_json() const {
  Json j = Json::object();
  json::put_omitempty(j, "phase", phase);
  json::put_omitempty(j, "table", table);
  json::put_omitempty(j, "column", column);
  json::put(j, "tables_done", tables_done);
  json::put(j, "tables_total", tables_total);
  json::put(j, "step_elapsed_ms", step_elapsed_ms);
  return j;
}

preflightTracker::preflightTracker(logging::Logger logger, std::string modelID, PreflightClock clock, Duration slowStep)
    : logger_(std::move(logger)),
      modelID_(std::move(modelID)),
      clock_(clock ? std::move(clock) : PreflightClock([] { return cvx::now(); })),
      slowStep_(slowStep),
      startedAt_(clock_()) {}

void preflightTracker::begin(std::int64_t tables) {
  std::lock_guard lock(mu_);
  progress_.tables_total = tables;
}

void preflightTracker::tableDone() {
  std::lock_guard lock(mu_);
  ++progress_.tables_done;
}

Result<void> preflightTracker::step(std::string_view phase, std::string_view table, std::string_view column,
                                    const std::function<Result<void>()>& work) {
  const Instant started = clock_();
  {
    std::lock_guard lock(mu_);
    progress_.phase = phase;
    progress_.table = table;
    progress_.column = column;
    stepStarted_ = started;
  }
  Result<void> result = work();
  const Duration elapsed = clock_() - started;
  const std::int64_t ms = millis(elapsed);
  {
    std::lock_guard lock(mu_);
    stepStarted_ = Instant{};
    phasesMs_[std::string(phase)] += ms;
    slowest_.push_back(assurance::PreflightStep{
        .Phase = std::string(phase), .Table = std::string(table), .Column = std::string(column), .DurationMs = ms});
    std::stable_sort(slowest_.begin(), slowest_.end(),
                     [](const auto& a, const auto& b) { return a.DurationMs > b.DurationMs; });
    if (slowest_.size() > kSlowestKept) slowest_.resize(kSlowestKept);
  }
  if (elapsed >= slowStep_)
    logger_.Warn("preflight step slow", "model_id", modelID_, "phase", phase, "table", table, "column", column,
                 "duration_ms", ms, "failed", !result);
  return result;
}

preflightProgress preflightTracker::snapshot() const {
  std::lock_guard lock(mu_);
  preflightProgress p = progress_;
  p.step_elapsed_ms = stepStarted_ == Instant{} ? 0 : millis(clock_() - stepStarted_);
  return p;
}

assurance::PreflightDiagnostics preflightTracker::diagnostics() const {
  std::lock_guard lock(mu_);
  return assurance::PreflightDiagnostics{
      .DurationMs = millis(clock_() - startedAt_), .PhasesMs = phasesMs_, .SlowestSteps = slowest_};
}

void begin(preflightTracker* t, std::int64_t tables) {
  if (t) t->begin(tables);
}
void tableDone(preflightTracker* t) {
  if (t) t->tableDone();
}
Result<void> step(preflightTracker* t, std::string_view phase, std::string_view table, std::string_view column,
                  const std::function<Result<void>()>& work) {
  return t ? t->step(phase, table, column, work) : work();
}
std::optional<assurance::PreflightDiagnostics> diagnostics(preflightTracker* t) {
  if (!t) return std::nullopt;
  return t->diagnostics();
}

// ---- runs ----

Json preflightRun::snapshot(Instant now) const {
  preflightProgress progress = tracker->snapshot();
  std::lock_guard lock(mu);
  Json j = Json::object();
  j["id"] = id;
  j["model_id"] = modelID;
  j["status"] = status;
  j["started_at"] = format_rfc3339(startedAt);
  j["updated_at"] = format_rfc3339(status == kRunning ? now : updatedAt);
  j["progress"] = progress.to_json();
  if (report) j["report"] = preflightReportJSON(*report);
  if (!errorReason.empty()) j["error"] = errorReason;
  return j;
}

void preflightRun::finish(Instant now, const preflightResult& result) {
  std::lock_guard lock(mu);
  if (status != kRunning) return;
  updatedAt = now;
  if (result.failure) {
    status = "failed";
    errorReason = result.failure->message;
  } else {
    status = "completed";
    report = result.report;
  }
}

bool preflightRun::markCancelled(Instant now) {
  std::lock_guard lock(mu);
  if (status != kRunning) return false;
  status = "cancelled";
  updatedAt = now;
  return true;
}

std::pair<std::shared_ptr<preflightRun>, bool> preflightRuns::start(const std::string& modelID,
                                                                    std::shared_ptr<preflightTracker> tracker,
                                                                    Work work, const PreflightClock& clock) {
  std::lock_guard lock(mu);
  if (auto it = byModel.find(modelID); it != byModel.end()) {
    std::lock_guard runLock(it->second->mu);
    if (it->second->status == kRunning) return {it->second, false};
  }
  auto [ctx, cancel] = with_cancel(Context::background());
  const Instant now = clock();
  pruneLocked(now);
  auto run = std::make_shared<preflightRun>(new_uuid(), modelID, now, std::move(tracker), cancel);
  byModel[modelID] = run;
  byID[run->id] = run;
  std::thread([run, ctx, cancel, work = std::move(work), clock] {
    preflightResult result;
    try {
      result = work(ctx);
    } catch (...) {
      std::string value = current_exception_text().value_or("unknown exception");
      run->tracker->logger().Error("preflight run panicked", "model_id", run->modelID, "recover", value, "stack",
                                   telemetry::CaptureStack());
      result = failed(500, std::string(kInternalFailure));
    }
    run->finish(clock(), result);
    cancel();
  }).detach();
  return {run, true};
}

std::shared_ptr<preflightRun> preflightRuns::get(const std::string& modelID, const std::string& runID) {
  std::lock_guard lock(mu);
  auto it = byID.find(runID);
  if (it == byID.end() || it->second->modelID != modelID) return nullptr;
  return it->second;
}

void preflightRuns::pruneLocked(Instant now) {
  std::erase_if(byID, [&](const auto& entry) {
    std::lock_guard runLock(entry.second->mu);
    return entry.second->status != kRunning && now - entry.second->updatedAt > kPruneAfter;
  });
}

// ---- the endpoints ----

namespace detail {

preflightResult ModelRecord::buildPreflight(const Context& ctx, preflightTracker* tracker,
                                            const domain::TransferModel& model) {
  if (!connRepo) return failed(400, "source connection is unavailable");
  auto source = connRepo->GetForConnect(ctx, model.SourceConnectionID);
  if (!source) return failed(400, "source connection is unavailable");
  auto dest = connRepo->GetForConnect(ctx, model.DestConnectionID);
  if (!dest) return failed(400, "destination connection is unavailable");

  auto madeSource = driverFactory ? driverFactory(source->SGBDType.str()) : Result<std::unique_ptr<driver::Driver>>();
  if (!madeSource || !*madeSource) return failed(400, "unsupported source driver");
  std::unique_ptr<driver::Driver> sourceDrv = std::move(*madeSource);
  driver::ConnectionConfig sourceConfig = driver::ConfigFor(*source);
  sourceConfig.ReadOnly = true;
  if (!step(tracker, "source_connect", "", "", [&] { return sourceDrv->Connect(ctx, sourceConfig); }))
    return failed(503, "source connection failed");

  auto madeDest = driverFactory(dest->SGBDType.str());
  if (!madeDest || !*madeDest) return failed(400, "unsupported destination driver");
  std::unique_ptr<driver::Driver> destDrv = std::move(*madeDest);
  if (!step(tracker, "target_connect", "", "", [&] { return destDrv->Connect(ctx, driver::ConfigFor(*dest)); }))
    return failed(503, "destination connection failed");

  auto* backend = driver::Capability<ns::ReadOnlyBackend>(*destDrv);
  if (!backend) return failed(422, "destination namespace resolution is unsupported");
  auto dialect = modelDestinationDialect(dest->SGBDType.str());
  if (!dialect) return failed(422, dialect.error().text());

  ns::ResolveResult resolution;
  const ns::ResolveRequest request{.ConnectionID = dest->ID,
                                   .ConnectionRevision = dest->Revision,
                                   .SGBD = *dialect,
                                   .DatabaseName = dest->DatabaseName,
                                   .Selection = model.DestinationNamespace};
  if (!step(tracker, "target_namespace", "", "", [&]() -> Result<void> {
        resolution = CVX_TRY(ns::NewResolver(ns::kDefaultTimeout).Resolve(ctx, backend, request));
        return {};
      }))
    return failed(409, "destination namespace resolution failed");

  assurance::PreflightReport report;
  report.GeneratedAt = options_.clock();

  std::optional<domain::TransferSchema> active;
  if (!model.ActiveSchemaID.empty()) {
    if (!transferSchemaRepo) {
      report.addFinding(finding(assurance::Severity::Blocker, "active_schema_unavailable",
                                "Le schéma de transfert actif ne peut pas être chargé"));
    } else {
      auto schema = transferSchemaRepo->GetByID(ctx, model.ActiveSchemaID);
      if (!schema || schema->ModelID != model.ID) {
        report.addFinding(finding(assurance::Severity::Blocker, "active_schema_unavailable",
                                  "Le schéma de transfert actif est introuvable ou ne correspond pas au modèle"));
      } else {
        active = std::move(*schema);
      }
    }
  }

  const std::vector<domain::ModelTable> tables = model.Tables.value_or(std::vector<domain::ModelTable>{});
  const target::Dialect targetDialect(*dialect);
  // An explicit namespace is addressed where it resolved; the default one as the connection finds it.
  const bool explicitNamespace = model.DestinationNamespace.Mode == domain::DestinationNamespaceMode::Explicit;
  begin(tracker, static_cast<std::int64_t>(tables.size()));
  std::vector<driver::TableSchema> sourceSchemas, expectedTables;
  for (const auto& table : tables) {
    if (ctx.done()) return failed(503, ctx.err()->text());
    preflightTableWork work{.table = table,
                            .dest = destDrv.get(),
                            .destType = dest->SGBDType.str(),
                            .resolution = &resolution,
                            .dialect = targetDialect};
    if (explicitNamespace) {
      work.inNamespace = true;
      work.object = resolution.Destination.Object(
          assurance::ResolveTargetObjectName(targetDialect, model.DestinationNamespace, table.TableName));
    }
    auto schema = preflightTable(ctx, tracker, report, active ? &*active : nullptr, *sourceDrv, work, expectedTables);
    if (schema) sourceSchemas.push_back(std::move(*schema));
    tableDone(tracker);
  }

  // Names and decimals the destination would refuse or merge, before anything is created there.
  {
    std::vector<const driver::TableSchema*> expectedPointers;
    for (const auto& t : expectedTables) expectedPointers.push_back(&t);
    const domain::SGBDType destType(dest->SGBDType.str());
    for (auto& f : assurance::DestinationNameFindings(expectedPointers, destType,
                                                      destinationNameRules(ctx, *destDrv, destType, resolution)))
      report.addFinding(std::move(f));
    // Types and text keys CREATE TABLE or an index would fail on, text keys measured on the source.
    std::map<std::string, std::vector<ddl::UnsizedTextKey>> unsized;
    for (const driver::TableSchema& source : sourceSchemas) {
      driver::TableSchema sized = source;
      auto keys = ddl::SizeTextKeysFromSource(ctx, *sourceDrv, destType, sized);
      if (!keys) {
        for (const ddl::UnindexableTextKey& k : ddl::UnindexableTextKeys(destType, source))
          unsized[source.Name].push_back({k.Column, k.MappedType, -1, k.LimitChars});
      } else if (!keys->empty()) {
        unsized[source.Name] = std::move(*keys);
      }
    }
    for (auto& f : assurance::DestinationTypeFindings(expectedPointers, destType, unsized))
      report.addFinding(std::move(f));
  }

  std::vector<driver::TableSchema*> schemaPointers;
  for (auto& s : sourceSchemas) schemaPointers.push_back(&s);
  auto suggestions =
      mergePreflightForeignKeySuggestions(assurance::SuggestForeignKeys(schemaPointers), model.ForeignKeys);
  if (!suggestions.empty()) report.ForeignKeySuggestions = suggestions;

  for (const auto& s : suggestions) {
    if (!s.Columns || s.Columns->size() != 1 || !s.ReferencedColumns || s.ReferencedColumns->size() != 1) continue;
    if (ctx.done()) return failed(503, ctx.err()->text());
    const std::string& column = s.Columns->front();
    std::int64_t orphans = 0;
    if (!step(tracker, "orphan_check", s.TableName, column, [&]() -> Result<void> {
          orphans = CVX_TRY(countForeignKeyOrphans(ctx, *sourceDrv, s));
          return {};
        })) {
      report.addFinding(finding(assurance::Severity::Warning, "orphan_check_unavailable",
                                "Impossible de vérifier les références orphelines", s.TableName, column));
      continue;
    }
    if (!report.OrphanChecks) report.OrphanChecks.emplace();
    report.OrphanChecks->push_back(assurance::OrphanCheck{
        .TableName = s.TableName, .Column = column, .ReferencedTable = s.ReferencedTable, .OrphanRows = orphans});
    if (orphans > 0)
      report.addFinding(finding(assurance::Severity::Warning, "source_orphans_detected",
                                cvx::sprintf("%d référence(s) source sans parent", orphans), s.TableName, column));
  }

  report.Diagnostics = diagnostics(tracker);
  return preflightResult{.report = std::move(report)};
}

preflightResult ModelRecord::runPreflightInBackground(const Context& ctx, preflightTracker* tracker,
                                                      const domain::TransferModel& model) {
  preflightResult result = buildPreflight(ctx, tracker, model);
  if (tracker) {
    auto d = tracker->diagnostics();
    std::vector<logging::Attr> attrs{
        {"model_id", logging::Value(model.ID)},
        {"tables", logging::Value(static_cast<std::int64_t>(model.Tables ? model.Tables->size() : 0))},
        {"duration_ms", logging::Value(d.DurationMs)},
        {"phases_ms", logging::Value(json::to_value(d.PhasesMs))}};
    if (result.failure) attrs.push_back({"error", logging::Value(result.failure->message)});
    logger.LogAttrs(logging::Level::Info, "preflight run finished", std::move(attrs));
  }
  return result;
}

Response ModelRecord::Preflight(Request& r) {
  std::string id = r.PathValue("id");
  if (id.empty()) return writeError(400, "model id is required");
  auto model = models->GetByID(r.ctx, id);
  if (!model) {
    if (isNotFound(model.error())) return writeError(404, "model not found");
    return writeError(500, "failed to retrieve model");
  }
  preflightResult result = buildPreflight(r.ctx, nullptr, *model);
  if (result.failure) return writeError(result.failure->status, result.failure->message);
  return writeJSON(200, preflightReportJSON(*result.report));
}

Response ModelRecord::StartPreflightRun(Request& r) {
  std::string id = r.PathValue("id");
  if (id.empty()) return writeError(400, "model id is required");
  auto model = models->GetByID(r.ctx, id);
  if (!model) {
    if (isNotFound(model.error())) return writeError(404, "model not found");
    return writeError(500, "failed to retrieve model");
  }
  auto tracker = std::make_shared<preflightTracker>(logger, id, options_.clock, options_.slowStep);
  auto work = [self = shared_from_this(), tracker, m = *model](const Context& ctx) {
    return self->runPreflightInBackground(ctx, tracker.get(), m);
  };
  auto [run, created] = preflightRuns.start(id, tracker, std::move(work), options_.clock);
  return writeJSON(created ? 202 : 200, run->snapshot(options_.clock()));
}

Response ModelRecord::GetPreflightRun(Request& r) {
  auto run = preflightRuns.get(r.PathValue("id"), r.PathValue("runId"));
  if (!run) return writeError(404, "preflight run not found");
  return writeJSON(200, run->snapshot(options_.clock()));
}

Response ModelRecord::CancelPreflightRun(Request& r) {
  auto run = preflightRuns.get(r.PathValue("id"), r.PathValue("runId"));
  if (!run) return writeError(404, "preflight run not found");
  (void)run->markCancelled(options_.clock());  // a finished run keeps its outcome
  run->cancel();
  return writeJSON(202, run->snapshot(options_.clock()));
}

}  // namespace detail

}  // namespace cvx::api
