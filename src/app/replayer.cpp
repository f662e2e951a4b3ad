/*
 * Writes a job's rejected rows to its destination again, using the configuration sealed with the
 * job instead of the current one. Replay is a chain of gates: snapshots, table membership,
 * connections, drift and transfer schema are settled before an engine is opened, and the target
 * table is checked before a row is handed on. The pipeline's report then splits in two: its
 * findings go to persistReplayFindings and its outcomes become the caller's results.
 */
#include "app/replayer.hpp"

#include <utility>

#include "assurance/plan.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "convert/type_converter.hpp"
#include "ddl/ddl.hpp"
#include "driver/capabilities.hpp"
#include "jobs/migration_snapshot.hpp"
#include "store/schema_repo.hpp"
#include "transfer/table/pipeline.hpp"
#include "transfer/table/replay.hpp"

namespace cvx::app {
namespace {

constexpr int kReplayChunkSize = 100;

constexpr std::string_view kDriftRefusal =
    "la connexion source ou destination a été modifiée depuis ce transfert : par sécurité le rejeu est refusé. "
    "Corrigez la donnée dans la source puis relancez la table depuis son modèle de migration";

// Puts the repository behind the findingAdder interface, so that persistReplayFindings does not
// depend on the store.
class StoredFindings final : public findingAdder {
 public:
  explicit StoredFindings(std::shared_ptr<store::FindingRepository> repo) : repo_(std::move(repo)) {}
  Result<void> AddForTable(const Context& ctx, const std::string& jobID, const std::string& tableName,
                           const std::vector<domain::JobFinding>& findings) override {
    return repo_->AddForTable(ctx, jobID, tableName, findings);
  }

 private:
  std::shared_ptr<store::FindingRepository> repo_;
};

// The two adapters of one call: the destination is closed before the source, on every way out.
struct Adapters {
  // Both stay null until their factory call succeeds, so an early return closes just what was
  // created.
  std::shared_ptr<driver::Driver> source;
  std::shared_ptr<driver::Driver> dest;
  Adapters() = default;
  // A copy would close the same two drivers a second time.
  Adapters(const Adapters&) = delete;
  Adapters& operator=(const Adapters&) = delete;
  ~Adapters() {
    // Nothing is left to report once the call has its answer.
    if (dest) (void)dest->Close();
    if (source) (void)source->Close();
  }
};

}  // namespace

// The result is never null, even for a null repository: a caller that has no repository must pass
// a null adder to the replayer instead.
std::shared_ptr<findingAdder> StoredFindingAdder(std::shared_ptr<store::FindingRepository> repo) {
  return std::make_shared<StoredFindings>(std::move(repo));
}

// An empty factory selects driver::NewDriver; passing another one replaces both the source and the
// destination engine.
rejectedRowReplayer::rejectedRowReplayer(std::shared_ptr<connectionLoader> connections,
                                         std::shared_ptr<domain::TransferSchemaRepository> transferSchemas,
                                         std::shared_ptr<findingAdder> findings, logging::Logger logger,
                                         adapterFactory adapters)
    : connections_(std::move(connections)),
      transferSchemas_(std::move(transferSchemas)),
      findings_(std::move(findings)),
      logger_(std::move(logger)),
      adapters_(adapters ? std::move(adapters) : adapterFactory(driver::NewDriver)) {}

Result<std::vector<domain::RejectedRowReplayResult>> rejectedRowReplayer::Replay(
    const Context& ctx, const domain::TransferJob& job, const std::string& table,
    const std::vector<domain::RejectedRow>& rows) {
  // Both snapshots are dereferenced below, so this test must stay first.
  if (!job.ExecutionSnapshot || !job.AuditSnapshot)
    return fail(
        "ce transfert n'a pas de configuration d'exécution enregistrée: ses lignes ne peuvent pas être rejouées");
  const domain::JobExecutionSnapshot& execution = *job.ExecutionSnapshot;
  const domain::TransferAuditSnapshot& audit = *job.AuditSnapshot;

  // A job whose audit carries no table list is treated as having an empty one, so every table name
  // is refused. The comparison is exact, including case.
  bool inJob = false;
  for (const auto& t : audit.Tables.value_or(std::vector<domain::TransferAuditTable>{}))
    inJob = inJob || t.TableName == table;
  if (!inJob) return fail(cvx::sprintf("la table %q ne faisait pas partie de ce transfert", table));

  // The same text and plan hash are used twice, here to decode the plan and further down to bind
  // the destination, so both steps work from one sealed record.
  const std::string sealed = execution.ResolvedDestination ? json::dump(*execution.ResolvedDestination) : std::string();
  auto snapshot = assurance::DecodeExecutionSnapshot(sealed, execution.DestinationPlanHash);
  if (!snapshot) return fail(errorf("configuration d'exécution illisible: %w", snapshot.error()));

  // The connection ids come from the decoded plan, while the connections themselves are loaded as
  // they are saved now; the rebuild below is what detects a difference between the two.
  auto source = connections_->GetForConnect(ctx, snapshot->Plan.SourceConnectionID);
  if (!source) return fail(errorf("connexion source introuvable: %w", source.error()));
  auto dest = connections_->GetForConnect(ctx, snapshot->Plan.TargetConnectionID);
  if (!dest) return fail(errorf("connexion destination introuvable: %w", dest.error()));

  auto built = jobs::buildMigrationFromSnapshot(job.AuditSnapshot, execution, *source, *dest);
  if (!built) {
    logger_.Warn("rejected rows replay refused: connection drift", "local_only", true, "error", built.error().text());
    return fail(std::string(kDriftRefusal));
  }
  // A reference into `built`, which must therefore live until the end of the call.
  transfer::MigrationConfig& cfg = built->Config;
  // The sealed destination is bound before the configuration is prepared. If either step fails,
  // the call ends with no engine opened.
  if (auto bound = cfg.ApplyExecutionDestinationSnapshotBound(sealed, execution.DestinationPlanHash); !bound)
    return fail(errorf("destination du transfert invalide: %w", bound.error()));
  if (auto prepared = jobs::prepareProductionMigrationConfig(&cfg); !prepared)
    return fail(errorf("destination du transfert invalide: %w", prepared.error()));

  // Tied to the schema id and update time that the audit recorded. It receives a raw pointer, and
  // transferSchemas_ keeps the repository behind it alive during the call.
  auto schemas = store::NewSealedTransferSchemaRepository(ctx, transferSchemas_.get(), job.ModelID,
                                                          audit.ActiveSchemaID, audit.ActiveSchemaUpdatedAt);
  if (!schemas) return fail(errorf("le schéma de transfert de ce job n'est plus disponible: %w", schemas.error()));

  // Declared before the first driver is made, so each return below goes through its destructor.
  Adapters adapters;
  auto sourceDriver = adapters_(cfg.Source.SGBDType.str());
  if (!sourceDriver) return fail(sourceDriver.error());
  // Stored before Connect, so a driver whose connection fails is closed too. The destination
  // follows the same order.
  adapters.source = std::move(*sourceDriver);
  if (auto c = adapters.source->Connect(ctx, cfg.Source); !c)
    return fail(errorf("connexion à la source impossible: %w", c.error()));
  auto destDriver = adapters_(cfg.Target.SGBDType.str());
  if (!destDriver) return fail(destDriver.error());
  adapters.dest = std::move(*destDriver);
  if (auto c = adapters.dest->Connect(ctx, cfg.Target); !c)
    return fail(errorf("connexion à la destination impossible: %w", c.error()));

  // The destination may use another name for the table: the configuration maps the source name
  // first, then the sealed destination turns the result into an object reference. Without a
  // resolved destination the lookup becomes an ordinary error.
  const std::string objectName = cfg.EffectiveTargetObjectName(table);
  Result<target::ObjectRef> object = cfg.ResolvedDestination
                                         ? cfg.ResolvedDestination->Object(objectName)
                                         : Result<target::ObjectRef>(fail("no resolved destination"));
  if (!object) return fail(errorf("table de destination introuvable dans le plan du transfert: %w", object.error()));

  // Checking the target is an optional ability of a driver. An engine without it is refused,
  // because the replay could not tell whether its table is still there. The pointer is borrowed
  // from adapters.dest.
  auto* inspector = dynamic_cast<driver::TargetObjectInspector*>(adapters.dest.get());
  if (inspector == nullptr)
    return fail(cvx::sprintf("le moteur de destination %q ne permet pas de vérifier la table cible",
                             cfg.Target.SGBDType.str()));
  auto exists = inspector->TargetTableExists(ctx, *object);
  // A check that failed and a table that is gone get different messages, since only the second
  // calls for a new transfer.
  if (!exists) return fail(errorf("vérification de la table de destination impossible: %w", exists.error()));
  if (!*exists) return fail("la table de destination n'existe plus: relancez le transfert de cette table");

  transfer::PipelineSettings tmpl;
  tmpl.SourceDriver = adapters.source;
  tmpl.DestDriver = adapters.dest;
  tmpl.Converter = convert::NewTypeConverter(cfg.Target.SGBDType.str());
  tmpl.DDLGen = ddl::NewDDLGenerator(cfg.Target.SGBDType);
  // Both names are the source's; the destination's own name travels in TargetObject alone.
  tmpl.SourceTableName = table;
  tmpl.TableName = table;
  tmpl.TargetObject = *object;
  tmpl.JobID = job.ID;
  tmpl.Logger = logger_;
  // The sealed repository, not transferSchemas_, so the pipeline works with the schema the job
  // recorded.
  tmpl.TransferSchemaRepo = *schemas;
  tmpl.ModelID = job.ModelID;
  tmpl.ActiveSchemaID = audit.ActiveSchemaID;

  // Only the id, the key and the user's corrections are passed on from a rejected row.
  std::vector<transfer::ReplayRow> replayRows;
  replayRows.reserve(rows.size());
  for (const auto& r : rows)
    replayRows.push_back(
        {.ID = r.ID, .Key = transfer::replayValuesOf(r.Key), .Override = transfer::replayValuesOf(r.Override)});

  // The settings are moved away here and must not be read afterwards. Findings are stored before
  // the results are built, and a failure to store them leaves the results unchanged.
  transfer::ReplayReport report = transfer::ReplayRowsReport(ctx, replayRows, kReplayChunkSize, std::move(tmpl));
  persistReplayFindings(ctx, findings_.get(), &logger_, job.ID, table, report.Findings);

  // One result per reported outcome, in the report's order. Any status other than Replayed gives
  // false, with the category, column and error telling why.
  std::vector<domain::RejectedRowReplayResult> out;
  out.reserve(report.Outcomes.size());
  for (const auto& o : report.Outcomes)
    out.push_back({.ID = o.ID,
                   .Replayed = o.Status == transfer::ReplayStatus::Replayed,
                   .Category = o.Category,
                   .Column = o.Column,
                   .Error = o.Error,
                   .Recommendation = o.Recommendation});
  return out;
}

void persistReplayFindings(const Context& ctx, findingAdder* adder, const logging::Logger* logger,
                           const std::string& jobID, const std::string& table,
                           const std::vector<transfer::TableFinding>& findings) {
  if (adder == nullptr || findings.empty()) return;
  std::vector<domain::JobFinding> out;
  out.reserve(findings.size());
  for (const auto& f : findings) {
    domain::JobFinding j;
    j.TableName = table;
    j.Kind = domain::FindingKind(f.Kind);
    j.Message = f.Message;
    j.Details = f.Details;
    j.Severity = domain::FindingSeverity(f.Severity);
    j.Status = domain::FindingStatus(f.Status);
    // An unknown severity overrides the status as well: unknown with "applied" ends as
    // "action_required" and "open", whereas "adapted" with "applied" passes unchanged.
    if (f.Severity != domain::FindingSeverity::Adapted && f.Severity != domain::FindingSeverity::ActionRequired) {
      j.Severity = domain::FindingSeverity(domain::FindingSeverity::ActionRequired);
      j.Status = domain::FindingStatus(domain::FindingStatus::Open);
    }
    if (j.Status != domain::FindingStatus::Applied && j.Status != domain::FindingStatus::Open)
      j.Status = domain::FindingStatus(domain::FindingStatus::Open);
    out.push_back(std::move(j));
  }
  // All findings go in one call, and its failure stops here because the rows have already been
  // replayed.
  if (auto r = adder->AddForTable(ctx, jobID, table, out); !r && logger != nullptr)
    logger->Warn("replay findings not saved", "error", r.error().text(), "local_only", true);
}

}  // namespace cvx::app
