/*
 * Answers the schema and the row preview of a transfer's stored target result. Both endpoints
 * build an inspector from the record's repositories and driver factory, let it do the work, and
 * turn a fault into a fixed status, code and text. Preview also parses the limit first and
 * afterwards converts each SQL row into a JSON object.
 */
#include "api/handlers/target_results.hpp"

#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/handlers/respond.hpp"
#include "api/handlers/transfers.hpp"
#include "base/encoding.hpp"

namespace cvx::api {
namespace {

// "limit" absent or empty: the default; otherwise a decimal integer (sign allowed) from 1 to the maximum.
std::optional<int> previewLimit(const http::Request& r) {
  const std::string text = r.QueryValue("limit");
  if (text.empty()) return kTargetPreviewDefaultLimit;
  std::string_view digits = text;
  // std::from_chars takes a minus sign but no plus, so the plus is removed first. "+20" gives 20,
  // while "+" alone leaves nothing and is rejected below.
  if (digits.front() == '+') digits.remove_prefix(1);
  int n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Parsing stops at the first character that is not a digit, so the end must be compared: "20x"
  // reads 20 but is rejected. A number too large for int is reported through ec.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // Negative numbers parse and are rejected only here: "-3" gives -3, which is below 1.
  if (n < 1 || n > kTargetPreviewMaxLimit) return std::nullopt;
  return n;
}

}  // namespace

// Chooses for each SQL kind a JSON form that keeps the value readable; kinds without a JSON
// counterpart become strings. The switch has no default, so that a compiler can warn when a new
// kind is not handled.
json::Json targetPreviewValue(const sql::Value& v) {
  switch (v.kind()) {
    case sql::Kind::Null: return nullptr;
    case sql::Kind::Int64: return std::get<std::int64_t>(v);
    case sql::Kind::Uint64: return std::get<std::uint64_t>(v);
    // Widening keeps the exact binary value, so a stored 0.1 can show as 0.10000000149011612.
    case sql::Kind::Float32: return static_cast<double>(std::get<float>(v));
    case sql::Kind::Float64: return std::get<double>(v);
    case sql::Kind::Bool: return std::get<bool>(v);
    case sql::Kind::Text: return std::get<std::string>(v);
    // Raw bytes need not be valid UTF-8, which a JSON string requires, hence base64.
    case sql::Kind::Bytes: return base64_encode(std::get<Bytes>(v));
    case sql::Kind::Time: {
      WallTime t = std::get<WallTime>(v);
      // A time without an offset is given offset 0, that is UTC. t is a copy, so the row's value
      // is unchanged.
      if (!t.offset_seconds) t.offset_seconds = 0;
      return sql::format_wall_time(t, 'T', true);
    }
    // Sent as text, because a JSON number read as a double could lose digits.
    case sql::Kind::Decimal: return std::get<sql::Decimal>(v).text;
  }
  return nullptr;
}

// Pairs columns and values by position up to the shorter list. The map orders the keys by name and
// lets a repeated column keep its last value: columns id, name, id with 1, "a", 2 give id 2 and
// name "a".
json::Json targetPreviewRow(const std::vector<std::string>& columns, const std::vector<sql::Value>& values) {
  std::map<std::string, json::Json> row;
  for (std::size_t i = 0; i < columns.size() && i < values.size(); ++i) {
    row.insert_or_assign(columns[i], targetPreviewValue(values[i]));
  }
  json::Json object = json::Json::object();
  for (auto& [k, v] : row) object[k] = std::move(v);
  return object;
}

namespace {

// Only fixed texts are sent, so no driver message reaches the client. The four faults of reading
// rows share the code target_preview_failed: a failed query is a 502, the other three are 500.
http::Response faultAnswer(services::TargetResultFault fault) {
  using F = services::TargetResultFault;
  switch (fault) {
    case F::JobNotFound: return writePreviewError(404, "job_not_found", "job not found");
    case F::ResultNotFound: return writePreviewError(404, "target_result_not_found", "target result not found");
    case F::SnapshotInvalid: return writePreviewError(422, "target_snapshot_invalid", "job target snapshot is invalid");
    case F::ResultMismatch:
      return writePreviewError(409, "target_result_mismatch", "persisted target result does not match job snapshot");
    case F::ConnectionStale:
      return writePreviewError(409, "target_connection_stale", "target connection revision changed");
    case F::DriverUnsupported:
      return writePreviewError(422, "target_driver_unsupported", "target driver is unsupported");
    case F::ConnectFailed: return writePreviewError(502, "target_connection_failed", "target connection failed");
    case F::SchemaUnsupported:
      return writePreviewError(422, "target_schema_unsupported", "target schema inspection is unsupported");
    case F::SchemaFailed:
      return writePreviewError(502, "target_schema_failed", "failed to inspect target result schema");
    case F::PreviewUnsupported:
      return writePreviewError(422, "target_preview_unsupported", "unsupported target dialect");
    case F::ResultInvalid: return writePreviewError(422, "target_result_invalid", "persisted target result is invalid");
    case F::InvalidLimit: return writePreviewError(400, "invalid_limit", "limit must be between 1 and 100");
    case F::QueryFailed: return writePreviewError(502, "target_preview_failed", "failed to query target preview");
    case F::ColumnsFailed: return writePreviewError(500, "target_preview_failed", "failed to read target preview");
    case F::ScanFailed: return writePreviewError(500, "target_preview_failed", "failed to scan target preview");
    case F::IterationFailed: return writePreviewError(500, "target_preview_failed", "failed to iterate target preview");
  }
  // Reached only by a value outside the enumerators listed above; it keeps the function from
  // ending without an answer.
  return writePreviewError(500, "target_preview_failed", "failed to read target preview");
}

}  // namespace

Response TransferHandlerRecord::TargetResultSchema(Request& r) {
  const services::TargetResultInspector inspector(jobs_, connections_, targetDriverFactory_);
  auto schema = inspector.Schema(r.ctx, r.PathValue("id"), r.PathValue("resultID"));
  if (!schema) return faultAnswer(schema.error());
  return writeJSON(200, *schema);
}

Response TransferHandlerRecord::TargetResultPreview(Request& r) {
  const services::TargetResultInspector inspector(jobs_, connections_, targetDriverFactory_);
  // An invalid limit is not answered here: it is passed on as an empty optional, and the inspector
  // decides what to report.
  auto preview = inspector.Preview(r.ctx, r.PathValue("id"), r.PathValue("resultID"), previewLimit(r));
  if (!preview) return faultAnswer(preview.error());

  json::Json list = json::Json::array();
  for (const std::vector<sql::Value>& values : preview->rows)
    list.push_back(targetPreviewRow(preview->columns, values));
  json::Json body = json::Json::object();
  // Keeps the result's column order and repeated names, which the row objects do not, so a client
  // that draws a table needs this list.
  body["columns"] = preview->columns;
  // Must be read before the next line moves the list into the body.
  body["count"] = list.size();
  body["rows"] = std::move(list);
  return writeJSON(200, body);
}

}  // namespace cvx::api
