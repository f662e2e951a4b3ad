// GET /api/connections/{id}/table-preview: the first rows of a table, typed or plain.
#include "api/handlers/preview.hpp"

#include <algorithm>

#include "api/handlers/connections.hpp"
#include "api/handlers/preview_cells.hpp"
#include "api/handlers/respond.hpp"

namespace cvx::api {

namespace {

constexpr std::string_view kTypedFormat = "typed-v1";

// Decimal digits only, 1 to 50; anything else gives the default.
int PreviewLimit(const http::Request& r) {
  std::string text = r.QueryValue("limit");
  if (text.empty()) return kPreviewDefaultLimit;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kPreviewDefaultLimit;
    // The running value is capped at 51, so a long run of digits cannot overflow the int: "999"
    // goes 9, 51, 51, ends out of range and gives the default.
    n = std::min(n * 10 + (c - '0'), kPreviewMaxLimit + 1);
  }
  return n >= 1 && n <= kPreviewMaxLimit ? n : kPreviewDefaultLimit;
}

}  // namespace

namespace detail {

// Missing parameters and an unknown cell format are answered with 400 before the browser is
// called, so such a request costs no query.
http::Response ServeTablePreview(const ConnectionDeps& deps, http::Request& r) {
  std::string id = r.PathValue("id");
  if (id.empty()) return writeError(400, "connection id is required");
  std::string table = r.QueryValue("table");
  if (table.empty()) return writeError(400, "table query parameter is required");
  std::string format = r.QueryValue("cell_format");
  if (!format.empty() && format != kTypedFormat) {
    return writePreviewError(400, "unsupported_cell_format", "unsupported cell format");
  }
  const bool typed = format == kTypedFormat;

  // The schema is requested for typed answers alone, because the plain form below needs just the
  // column names and the rows.
  services::TablePreviewRequest request{.table = table, .limit = PreviewLimit(r), .withSchema = typed};
  request.filterColumn = r.QueryValue("filter_column");
  // A filter_value that is present but empty is passed on as an empty string, while an absent one
  // leaves the field untouched.
  if (r.HasQuery("filter_value")) request.filterValue = r.QueryValue("filter_value");
  auto fetched = deps.browser->Preview(r.ctx, id, request);
  if (!fetched) return BrowseFailureAnswer(fetched.error());

  if (!typed) {
    json::Json out = json::Json::object();
    out["columns"] = json::to_value(fetched->columns);
    out["count"] = static_cast<std::int64_t>(fetched->rows.size());
    out["rows"] = toLegacyPreviewRows(fetched->rows, fetched->columns);
    return writeJSON(200, out);
  }
  // The described columns move into the answer, while the rows are still converted by the plain
  // names in fetched->columns and by the lookup.
  auto [columns, lookup] = minimalPreviewColumns(fetched->columns, &*fetched->schema);
  TypedTablePreviewResponse answer{std::move(columns), toTypedPreviewRows(fetched->rows, fetched->columns, lookup)};
  return writeJSON(200, answer.to_json());
}

}  // namespace detail
}  // namespace cvx::api
