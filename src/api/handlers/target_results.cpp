#include "api/handlers/target_results.hpp"

#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/handlers/connections.hpp"
#include "api/handlers/respond.hpp"
#include "api/handlers/transfers.hpp"
#include "assurance/plan.hpp"
#include "base/encoding.hpp"
#include "driver/capabilities.hpp"
#include "driver/open.hpp"

namespace cvx::api {
namespace {

http::Response snapshotInvalid() {
  return writePreviewError(422, "target_snapshot_invalid", "job target snapshot is invalid");
}

// "limit" absent or empty: the default; otherwise a decimal integer (sign allowed) from 1 to the maximum.
std::optional<int> previewLimit(const http::Request& r) {
  const std::string text = r.QueryValue("limit");
  if (text.empty()) return kTargetPreviewDefaultLimit;
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  int n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (n < 1 || n > kTargetPreviewMaxLimit) return std::nullopt;
  return n;
}

}  // namespace

Result<target::Dialect> targetDialectForDriver(std::string_view sgbdType) {
  static const std::map<std::string_view, std::string_view> kDialects = {
      {"postgresql", "postgresql"}, {"neon", "postgresql"},   {"supabase", "postgresql"},
      {"mysql", "mysql"},           {"mariadb", "mariadb"},   {"oracle", "oracle"},
      {"sqlite", "sqlite"},         {"firebird", "firebird"}, {"sqlserver", "sqlserver"}};
  auto it = kDialects.find(sgbdType);
  if (it == kDialects.end()) return fail("unsupported target dialect");
  return target::Dialect(it->second);
}

std::string targetPreviewQuery(std::string_view sgbdType, std::string_view renderedName, int limit) {
  const std::string n(renderedName);
  const std::string l = std::to_string(limit);
  if (sgbdType == "sqlserver") return "SELECT TOP " + l + " * FROM " + n;
  if (sgbdType == "oracle") return "SELECT * FROM " + n + " WHERE ROWNUM <= " + l;
  if (sgbdType == "firebird") return "SELECT * FROM " + n + " ROWS " + l;
  return "SELECT * FROM " + n + " LIMIT " + l;
}

json::Json targetPreviewValue(const sql::Value& v) {
  switch (v.kind()) {
    case sql::Kind::Null: return nullptr;
    case sql::Kind::Int64: return std::get<std::int64_t>(v);
    case sql::Kind::Uint64: return std::get<std::uint64_t>(v);
    case sql::Kind::Float32: return static_cast<double>(std::get<float>(v));
    case sql::Kind::Float64: return std::get<double>(v);
    case sql::Kind::Bool: return std::get<bool>(v);
    case sql::Kind::Text: return std::get<std::string>(v);
    case sql::Kind::Bytes: return base64_encode(std::get<Bytes>(v));
    case sql::Kind::Time: {
      WallTime t = std::get<WallTime>(v);
      if (!t.offset_seconds) t.offset_seconds = 0;
      return sql::format_wall_time(t, 'T', true);
    }
    case sql::Kind::Decimal: return std::get<sql::Decimal>(v).text;
  }
  return nullptr;
}

json::Json targetPreviewRow(const std::vector<std::string>& columns, const std::vector<sql::Value>& values) {
  std::map<std::string, json::Json> row;
  for (std::size_t i = 0; i < columns.size() && i < values.size(); ++i) {
    row.insert_or_assign(columns[i], targetPreviewValue(values[i]));
  }
  json::Json object = json::Json::object();
  for (auto& [k, v] : row) object[k] = std::move(v);
  return object;
}

bool openTargetResult(http::Response& answer, const http::Request& r, store::JobRepository& jobs,
                      store::ConnectionRepository& connections, const driver::Factory& factory, openedTargetResult& out) {
  auto job = jobs.GetByID(r.ctx, r.PathValue("id"));
  if (!job) {
    answer = writePreviewError(404, "job_not_found", "job not found");
    return false;
  }

  const std::string resultID = r.PathValue("resultID");
  const domain::JobTableResult* found = nullptr;
  for (const domain::JobTableResult& result : job->TableResults) {
    if (result.ID == resultID && result.JobID == job->ID) {
      found = &result;
      break;
    }
  }
  if (!found || found->TargetObject.empty() || !job->ExecutionSnapshot) {
    answer = writePreviewError(404, "target_result_not_found", "target result not found");
    return false;
  }
  const domain::JobExecutionSnapshot& sealed = *job->ExecutionSnapshot;

  const std::string document = sealed.ResolvedDestination ? json::dump(*sealed.ResolvedDestination) : std::string();
  auto snapshot = assurance::DecodeExecutionSnapshot(document, sealed.DestinationPlanHash);
  if (!snapshot) {
    answer = snapshotInvalid();
    return false;
  }
  const assurance::DestinationPlan& plan = snapshot->Plan;
  const target::DestinationView& view = plan.Destination;

  auto destination = view.Dialect == "oracle"
                         ? target::NewOracleResolvedDestination(view.Database, view.Namespace, view.SelectionMode,
                                                                view.CreatePolicy, view.IdentifierLimit)
                         : target::NewResolvedDestination(view.Dialect, view.Database, view.NamespaceKind,
                                                          view.Namespace, view.SelectionMode, view.CreatePolicy);
  if (!destination) {
    answer = snapshotInvalid();
    return false;
  }

  auto object = destination->Object(found->TargetObject);
  if (!object || object->Catalog() != found->TargetCatalog || object->Namespace() != found->TargetNamespace) {
    answer = writePreviewError(409, "target_result_mismatch", "persisted target result does not match job snapshot");
    return false;
  }

  auto conn = connections.GetForConnect(r.ctx, plan.TargetConnectionID);
  if (!conn || conn->Revision != sealed.TargetConnectionRevision) {
    answer = writePreviewError(409, "target_connection_stale", "target connection revision changed");
    return false;
  }

  auto drv = driver::ConnectSaved(r.ctx, factory, *conn, &view.Database);
  if (!drv) {
    answer = drv.error().stage == driver::OpenStage::Make
                 ? writePreviewError(422, "target_driver_unsupported", "target driver is unsupported")
                 : writePreviewError(502, "target_connection_failed", "target connection failed");
    return false;
  }

  out.driver = std::move(*drv);
  out.object = std::move(*object);
  out.result = *found;
  return true;
}

Response TransferHandlerRecord::TargetResultSchema(Request& r) {
  http::Response answer;
  openedTargetResult opened;
  if (!openTargetResult(answer, r, *jobs_, *connections_, targetDriverFactory_, opened)) return answer;

  auto* inspector = driver::Capability<driver::TargetObjectSchemaInspector>(*opened.driver);
  if (!inspector) {
    return writePreviewError(422, "target_schema_unsupported", "target schema inspection is unsupported");
  }
  auto schema = inspector->GetTargetTableSchema(r.ctx, opened.object);
  if (!schema) return writePreviewError(502, "target_schema_failed", "failed to inspect target result schema");
  return writeJSON(200, *schema);
}

Response TransferHandlerRecord::TargetResultPreview(Request& r) {
  http::Response answer;
  openedTargetResult opened;
  if (!openTargetResult(answer, r, *jobs_, *connections_, targetDriverFactory_, opened)) return answer;

  const std::string engine = opened.driver->SGBDType().str();
  auto dialect = targetDialectForDriver(engine);
  if (!dialect) return writePreviewError(422, "target_preview_unsupported", dialect.error().text());
  auto name = target::RenderObject(opened.object, *dialect);
  if (!name) return writePreviewError(422, "target_result_invalid", "persisted target result is invalid");
  auto limit = previewLimit(r);
  if (!limit) return writePreviewError(400, "invalid_limit", "limit must be between 1 and 100");

  auto rows = opened.driver->StreamRows(r.ctx, targetPreviewQuery(engine, *name, *limit));
  if (!rows || !*rows) return writePreviewError(502, "target_preview_failed", "failed to query target preview");
  // Destroyed before the driver: the cursor closes first.

  auto columns = (*rows)->Columns();
  if (!columns) return writePreviewError(500, "target_preview_failed", "failed to read target preview");

  json::Json list = json::Json::array();
  while ((*rows)->Next()) {
    // Fresh values per row: each owns its bytes, whatever buffers the adapter reuses.
    std::vector<sql::Value> values(columns->size());
    std::vector<sql::Dest> dests;
    dests.reserve(values.size());
    for (sql::Value& v : values) dests.emplace_back(&v);
    if (!(*rows)->Scan(dests)) {
      return writePreviewError(500, "target_preview_failed", "failed to scan target preview");
    }
    list.push_back(targetPreviewRow(*columns, values));
  }
  if (!(*rows)->Err()) return writePreviewError(500, "target_preview_failed", "failed to iterate target preview");

  json::Json body = json::Json::object();
  body["columns"] = *columns;
  body["count"] = list.size();
  body["rows"] = std::move(list);
  return writeJSON(200, body);
}

}  // namespace cvx::api
