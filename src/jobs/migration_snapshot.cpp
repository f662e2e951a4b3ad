/*
 * Turns a launched job's sealed execution snapshot and audit record into the configuration, table
 * list and foreign keys for a migration run. The snapshot is decoded against its plan hash first,
 * and the resulting plan is then the reference for the later checks: contract version, connection
 * ids and revisions, table selection and, for some dialects, the database name. Nothing is
 * assembled until these have passed, and the first mismatch returns an error. The finished
 * configuration goes through a last step that applies the snapshot to it and validates the result.
 */
#include "jobs/migration_snapshot.hpp"

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "assurance/plan.hpp"
#include "base/json.hpp"
#include "driver/open.hpp"
#include "store/jobs.hpp"

namespace cvx::jobs {
namespace {

// The sealed snapshot's bytes as the job carries them; empty when it carries none.
std::string SealedSnapshotText(const domain::JobExecutionSnapshot& execution) {
  if (!execution.ResolvedDestination) return {};
  return json::dump(*execution.ResolvedDestination);
}

// Dialects whose connection names the destination database itself, so that a changed database_name is a
// changed destination.
bool PinsConnectionDatabase(std::string_view dialect) {
  return dialect == target::Dialect::PostgreSQL || dialect == target::Dialect::SQLServer ||
         dialect == target::Dialect::Oracle || dialect == target::Dialect::Firebird;
}

// Zero is accepted for batch size and concurrency and is passed on unchanged; only negative values
// are refused.
bool AuditComplete(const std::optional<domain::TransferAuditSnapshot>& audit, const assurance::DestinationPlan& plan) {
  return audit && audit->ModelVersion == plan.ModelVersion && audit->Tables && !audit->Tables->empty() &&
         audit->BatchSize >= 0 && audit->MaxConcurrency >= 0;
}

// Each audit table names exactly one planned object, each object once, none left over.
bool SelectionMatches(const std::vector<domain::TransferAuditTable>& tables, const assurance::DestinationPlan& plan) {
  // A plan without objects counts as zero. The caller has already refused an empty table list, so
  // the size test returns before the loop below could dereference missing objects.
  const std::size_t planned = plan.Objects ? plan.Objects->size() : 0;
  if (tables.size() != planned) return false;
  std::multiset<std::string_view> unused;
  for (const assurance::PlannedObject& o : *plan.Objects) unused.insert(o.Name);
  for (const domain::TransferAuditTable& t : tables) {
    if (t.TableName.empty()) return false;
    auto it = unused.find(t.TableName);
    if (it == unused.end()) return false;
    // Erasing by iterator removes one entry, so a name can be matched only as often as it was
    // planned. With A and B planned and A listed twice, the sizes agree but the second A finds
    // nothing and the selection is refused.
    unused.erase(it);
  }
  return unused.empty();
}

// The connection's settings; pool sizes and time-out stay at the adapters' defaults.
driver::ConnectionConfig ConnectionSettings(const domain::Connection& c) {
  driver::ConnectionConfig cfg = driver::ConfigFor(c);
  cfg.MaxIdleConns = cfg.MaxOpenConns = cfg.MaxLifetimeSec = cfg.TimeoutSec = 0;
  return cfg;
}

}  // namespace

Result<SnapshotMigration> buildMigrationFromSnapshot(const std::optional<domain::TransferAuditSnapshot>& audit,
                                                     const domain::JobExecutionSnapshot& execution,
                                                     const domain::Connection& source,
                                                     const domain::Connection& destination) {
  const std::string sealed = SealedSnapshotText(execution);
  auto snapshot = CVX_TRY(assurance::DecodeExecutionSnapshot(sealed, execution.DestinationPlanHash));
  // A reference into the decoded snapshot, which must stay alive until the function returns.
  const assurance::DestinationPlan& plan = snapshot.Plan;

  // Compares the job's own record with the plan; the next check compares the connections as passed
  // in. Both are needed: if job and plan say source revision 4 but the connection is now at 5,
  // only the second one fails.
  if (execution.LauncherContractVersion != store::kJobContractVersion ||
      execution.SourceConnectionRevision != plan.SourceConnectionRevision ||
      execution.TargetConnectionRevision != plan.TargetConnectionRevision) {
    return fail("execution snapshot contract or revision binding is inconsistent");
  }
  if (source.ID != plan.SourceConnectionID || destination.ID != plan.TargetConnectionID ||
      source.Revision != plan.SourceConnectionRevision || destination.Revision != plan.TargetConnectionRevision) {
    return fail("connection revision drift detected before execution");
  }
  // Must come before the selection check, which dereferences the audit and its table list.
  if (!AuditComplete(audit, plan)) return fail("sealed model execution snapshot is incomplete");
  if (!SelectionMatches(*audit->Tables, plan)) return fail("sealed table selection does not match destination plan");
  if (PinsConnectionDatabase(plan.Dialect.str()) && destination.DatabaseName != plan.Destination.Database) {
    return fail("destination database drift detected before execution");
  }

  SnapshotMigration out;
  transfer::MigrationConfig& cfg = out.Config;
  cfg.Source = ConnectionSettings(source);
  cfg.Source.ReadOnly = true;  // a source is read, never written
  cfg.Target = ConnectionSettings(destination);
  // The plan's database replaces the connection's. For dialects that skip the drift check above,
  // the two names may differ, and the plan's wins.
  cfg.Target.Database = plan.Destination.Database;
  cfg.DestinationNamespace = plan.Selection;
  cfg.ExecutionDestinationSnapshot = sealed;
  cfg.ExecutionDestinationPlanHash = execution.DestinationPlanHash;
  cfg.TargetDatabaseName = plan.Destination.Database;
  cfg.BatchSize = static_cast<int>(audit->BatchSize);
  cfg.WorkerCount = static_cast<int>(audit->MaxConcurrency);
  // Classic mode runs with one worker whatever the audit asks for: a sealed concurrency of 8
  // becomes 1.
  if (source.SGBDType == domain::SGBDType::HFSQL && source.HFSQLMode == driver::HFSQLMode::Classic) {
    cfg.WorkerCount = 1;
  }
  cfg.CreateTable = true;
  cfg.PreserveIndexes = true;
  cfg.VerifyAfterTransfer = true;
  cfg.ChecksumVerification = false;
  // Has to follow the assignment of snapshot and hash, since it refuses a configuration where
  // either is empty.
  CVX_TRY(prepareProductionMigrationConfig(&cfg));

  std::int64_t position = 0;
  for (const domain::TransferAuditTable& t : *audit->Tables) {
    domain::ModelTable m;
    m.ModelID = plan.ModelID;
    m.TableName = t.TableName;
    m.CreateTable = t.CreateTable;
    m.PreserveIndexes = t.PreserveIndexes;
    // Positions start at 0 and keep the audit's table order.
    m.SortOrder = position++;
    out.SelectedTables.push_back(std::move(m));
  }
  for (const domain::ModelForeignKey& k : audit->ForeignKeys) {
    driver::ForeignKeyInfo fk;
    fk.Name = k.Name;
    fk.ChildTable = k.TableName;
    fk.Columns = k.Columns;
    fk.ReferencedTable = k.ReferencedTable;
    fk.ReferencedColumns = k.ReferencedColumns;
    fk.RelationType = k.RelationType;
    fk.Origin = "analyzer";
    fk.Confidence = 1.0;
    out.ManualForeignKeys.push_back(std::move(fk));
  }
  return out;
}

Result<void> prepareProductionMigrationConfig(transfer::MigrationConfig* config) {
  if (config == nullptr) return fail("migration config is nil");
  if (config->ExecutionDestinationSnapshot.empty() || config->ExecutionDestinationPlanHash.empty()) {
    return fail("persisted execution destination snapshot is required");
  }
  // Copies, because the call below works on the same object that holds these strings and could
  // rewrite them while still reading its arguments.
  const std::string snapshot = config->ExecutionDestinationSnapshot;
  const std::string hash = config->ExecutionDestinationPlanHash;
  CVX_TRY(config->ApplyExecutionDestinationSnapshotBound(snapshot, hash));
  // Validation comes last so that it judges the configuration with the snapshot already applied.
  return config->Validate();
}

}  // namespace cvx::jobs
