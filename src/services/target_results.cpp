/*
 * Goes from a job's stored table result back to the live destination object, to read its structure
 * or some of its rows. Schema and Preview both start with open, which rebuilds the destination
 * from the plan sealed with the job and compares it with the stored result before it reads the
 * connection and connects. A mismatch in the records therefore ends the call before the engine is
 * reached. Each failure becomes a TargetResultFault, and the text of the error beneath it is not
 * passed on.
 */
#include "services/target_results.hpp"

#include <map>
#include <utility>

#include "assurance/plan.hpp"
#include "base/json.hpp"
#include "driver/capabilities.hpp"

namespace cvx::services {

Result<target::Dialect> targetDialectForDriver(std::string_view sgbdType) {
  static const std::map<std::string_view, std::string_view> kDialects = {
      {"postgresql", "postgresql"}, {"neon", "postgresql"},   {"supabase", "postgresql"},
      {"mysql", "mysql"},           {"mariadb", "mariadb"},   {"oracle", "oracle"},
      {"sqlite", "sqlite"},         {"firebird", "firebird"}, {"sqlserver", "sqlserver"}};
  // The match is exact, case included, so an engine type spelled in another case is unsupported.
  auto it = kDialects.find(sgbdType);
  if (it == kDialects.end()) return fail("unsupported target dialect");
  return target::Dialect(it->second);
}

// The name goes into the text as it is, so it must already be quoted for the engine, as
// RenderObject does for Preview. With limit 50, Oracle gets "WHERE ROWNUM <= 50" and SQL Server
// "SELECT TOP 50". No order is asked for, so which rows come back is up to the engine.
std::string targetPreviewQuery(std::string_view sgbdType, std::string_view renderedName, int limit) {
  const std::string n(renderedName);
  const std::string l = std::to_string(limit);
  if (sgbdType == "sqlserver") return "SELECT TOP " + l + " * FROM " + n;
  if (sgbdType == "oracle") return "SELECT * FROM " + n + " WHERE ROWNUM <= " + l;
  if (sgbdType == "firebird") return "SELECT * FROM " + n + " ROWS " + l;
  return "SELECT * FROM " + n + " LIMIT " + l;
}

// A destination reopened for one table result.
struct TargetResultInspector::opened {
  std::unique_ptr<driver::Driver> driver;  // connected
  target::ObjectRef object;
};

TargetResultInspector::TargetResultInspector(std::shared_ptr<store::JobRepository> jobs,
                                             std::shared_ptr<store::ConnectionRepository> connections,
                                             driver::Factory drivers)
    : jobs_(std::move(jobs)), connections_(std::move(connections)), drivers_(std::move(drivers)) {}

std::expected<TargetResultInspector::opened, TargetResultFault> TargetResultInspector::open(
    const Context& ctx, const std::string& jobID, const std::string& resultID) const {
  using F = TargetResultFault;
  auto job = jobs_->GetByID(ctx, jobID);
  if (!job) return std::unexpected(F::JobNotFound);

  // Points into the job's own list, so the job must stay alive and unchanged for as long as this
  // is used.
  const domain::JobTableResult* found = nullptr;
  for (const domain::JobTableResult& result : job->TableResults) {
    if (result.ID == resultID && result.JobID == job->ID) {
      found = &result;
      break;
    }
  }
  if (!found || found->TargetObject.empty() || !job->ExecutionSnapshot) return std::unexpected(F::ResultNotFound);
  const domain::JobExecutionSnapshot& sealed = *job->ExecutionSnapshot;

  const std::string document = sealed.ResolvedDestination ? json::dump(*sealed.ResolvedDestination) : std::string();
  auto snapshot = assurance::DecodeExecutionSnapshot(document, sealed.DestinationPlanHash);
  if (!snapshot) return std::unexpected(F::SnapshotInvalid);
  const assurance::DestinationPlan& plan = snapshot->Plan;
  const target::DestinationView& view = plan.Destination;

  // Oracle is built by its own function, which takes the plan's identifier limit and no namespace
  // kind.
  auto destination = view.Dialect == "oracle"
                         ? target::NewOracleResolvedDestination(view.Database, view.Namespace, view.SelectionMode,
                                                                view.CreatePolicy, view.IdentifierLimit)
                         : target::NewResolvedDestination(view.Dialect, view.Database, view.NamespaceKind,
                                                          view.Namespace, view.SelectionMode, view.CreatePolicy);
  if (!destination) return std::unexpected(F::SnapshotInvalid);

  auto object = destination->Object(found->TargetObject);
  // The object is named anew under the sealed destination and must land where the result says it
  // did: a result stored under namespace "sales" with a plan that resolves to "public" is a
  // mismatch.
  if (!object || object->Catalog() != found->TargetCatalog || object->Namespace() != found->TargetNamespace) {
    return std::unexpected(F::ResultMismatch);
  }

  auto conn = connections_->GetForConnect(ctx, plan.TargetConnectionID);
  // The revision must equal the sealed one: a job sealed at revision 4 is refused once the
  // connection stands at 5, since its settings may now lead to another place. A failed read gives
  // the same fault.
  if (!conn || conn->Revision != sealed.TargetConnectionRevision) return std::unexpected(F::ConnectionStale);

  auto drv = driver::ConnectSaved(ctx, drivers_, *conn, &view.Database);
  if (!drv) {
    return std::unexpected(drv.error().stage == driver::OpenStage::Make ? F::DriverUnsupported : F::ConnectFailed);
  }
  return opened{std::move(*drv), std::move(*object)};
}

std::expected<driver::TableSchema, TargetResultFault> TargetResultInspector::Schema(const Context& ctx,
                                                                                    const std::string& jobID,
                                                                                    const std::string& resultID) const {
  auto target = CVX_TRY(open(ctx, jobID, resultID));
  // Asked of the connected driver, so a job or connection fault is reported ahead of an engine
  // that lacks this ability.
  auto* inspector = driver::Capability<driver::TargetObjectSchemaInspector>(*target.driver);
  if (!inspector) return std::unexpected(TargetResultFault::SchemaUnsupported);
  auto schema = inspector->GetTargetTableSchema(ctx, target.object);
  if (!schema) return std::unexpected(TargetResultFault::SchemaFailed);
  return std::move(*schema);
}

std::expected<TargetPreview, TargetResultFault> TargetResultInspector::Preview(const Context& ctx,
                                                                               const std::string& jobID,
                                                                               const std::string& resultID,
                                                                               std::optional<int> limit) const {
  using F = TargetResultFault;
  auto target = CVX_TRY(open(ctx, jobID, resultID));

  const std::string engine = target.driver->SGBDType().str();
  auto dialect = targetDialectForDriver(engine);
  if (!dialect) return std::unexpected(F::PreviewUnsupported);
  auto name = target::RenderObject(target.object, *dialect);
  if (!name) return std::unexpected(F::ResultInvalid);
  // A missing limit is reported only after the target has been opened and its name rendered, so an
  // unknown job without a limit answers JobNotFound, not InvalidLimit.
  if (!limit) return std::unexpected(F::InvalidLimit);

  auto rows = target.driver->StreamRows(ctx, targetPreviewQuery(engine, *name, *limit));
  if (!rows || !*rows) return std::unexpected(F::QueryFailed);
  // Destroyed before the driver: the cursor closes first.

  TargetPreview preview;
  auto columns = (*rows)->Columns();
  if (!columns) return std::unexpected(F::ColumnsFailed);
  preview.columns = std::move(*columns);
  while ((*rows)->Next()) {
    // Fresh values per row: each owns its bytes, whatever buffers the adapter reuses.
    std::vector<sql::Value> values(preview.columns.size());
    // These hold pointers into the row's values, which are sized beforehand and must not grow
    // until Scan is done. The row is moved out only afterwards.
    std::vector<sql::Dest> dests;
    dests.reserve(values.size());
    for (sql::Value& v : values) dests.emplace_back(&v);
    if (!(*rows)->Scan(dests)) return std::unexpected(F::ScanFailed);
    preview.rows.push_back(std::move(values));
  }
  // Next returns false at the end of the rows and also on a failure; without this test a preview
  // cut short would pass as complete. The rows already read are dropped.
  if (!(*rows)->Err()) return std::unexpected(F::IterationFailed);
  return preview;
}

}  // namespace cvx::services
