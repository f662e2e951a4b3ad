// GET /api/connections/{id}/table-preview: the first rows of a table, typed or plain.
#include "api/handlers/preview.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "api/handlers/connections.hpp"
#include "api/handlers/preview_cells.hpp"
#include "api/handlers/respond.hpp"
#include "base/unicode.hpp"

namespace cvx::api {

namespace {

constexpr std::string_view kTypedFormat = "typed-v1";

bool IsNumericText(std::string_view v) {
  if (v.empty()) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if ((c >= '0' && c <= '9') || c == '.') continue;
    if (i == 0 && (c == '+' || c == '-')) continue;
    return false;
  }
  return true;
}

bool IsMySQLFamily(const domain::SGBDType& t) { return t == domain::SGBDType::MySQL || t == domain::SGBDType::MariaDB; }

// Decimal digits only, 1 to 50; anything else gives the default.
int PreviewLimit(const http::Request& r) {
  std::string text = r.QueryValue("limit");
  if (text.empty()) return kPreviewDefaultLimit;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kPreviewDefaultLimit;
    n = std::min(n * 10 + (c - '0'), kPreviewMaxLimit + 1);
  }
  return n >= 1 && n <= kPreviewMaxLimit ? n : kPreviewDefaultLimit;
}

std::string WhereClause(const driver::Driver& d, const driver::ColumnInfo& column, std::string_view value) {
  return " WHERE " + d.QuoteIdentifier(column.Name) + " = " + previewFilterLiteral(d.SGBDType(), value, column);
}

http::Response TableNotFound() { return writePreviewError(404, "table_not_found", "table does not exist"); }

// The table's structure, or the answer that ends the request (the engine's text is not passed on).
std::expected<driver::TableSchema, http::Response> ReadSchema(const Context& ctx, driver::Driver& d,
                                                              const std::string& table) {
  auto schema = d.GetTableSchema(ctx, table);
  if (schema) return std::move(*schema);
  if (isMissingRelationError(schema.error())) return std::unexpected(TableNotFound());
  return std::unexpected(writeError(500, "failed to get table schema"));
}

// A time value is a real calendar date and time of day; fields outside them (month 0, hour 25) are a value
// that cannot be read, like a failed scan.
bool HoldsImpossibleTime(const std::vector<sql::Value>& values) {
  for (const auto& v : values) {
    if (const auto* t = std::get_if<WallTime>(&v); t && !t->valid()) return true;
  }
  return false;
}

// The rows of the query, each value copied out as it is fetched; at most `limit` rows are held.
struct FetchedRows {
  std::vector<std::string> names;
  std::vector<rawPreviewRow> rows;
};

std::expected<FetchedRows, http::Response> FetchRows(const Context& ctx, driver::Driver& d, const std::string& query,
                                                     int limit) {
  auto it = d.StreamRows(ctx, query);
  if (!it) {
    if (isMissingRelationError(it.error())) return std::unexpected(TableNotFound());
    return std::unexpected(writeError(500, "failed to query table: " + it.error().text()));
  }
  std::unique_ptr<driver::RowIterator> cursor = std::move(*it);  // closed when it goes out of scope
  FetchedRows out;
  auto names = cursor->Columns();
  if (!names) return std::unexpected(writeError(500, "failed to get columns: " + names.error().text()));
  out.names = std::move(*names);
  std::vector<sql::Value> values(out.names.size());
  std::vector<sql::Dest> dest;
  for (auto& v : values) dest.emplace_back(&v);
  while (static_cast<int>(out.rows.size()) < limit && cursor->Next()) {
    rawPreviewRow row;
    if (auto s = cursor->Scan(std::span<const sql::Dest>(dest)); !s || HoldsImpossibleTime(values)) {
      row.failed = true;
    } else {
      for (size_t i = 0; i < out.names.size(); ++i) row.values[out.names[i]] = std::move(values[i]);
    }
    out.rows.push_back(std::move(row));
  }
  if (auto e = cursor->Err(); !e) {
    // An engine that reports the refused query only once rows are asked for: a missing table is still 404.
    if (out.rows.empty() && isMissingRelationError(e.error())) return std::unexpected(TableNotFound());
    return std::unexpected(writePreviewError(500, "preview_iteration_failed", "failed to read table preview"));
  }
  (void)cursor->Close();  // every row is read; the pooled connection goes back before the structure is read
  return out;
}

}  // namespace

bool isNumericPreviewType(std::string_view type) {
  for (std::string_view t :
       {"int", "integer", "bigint", "smallint", "decimal", "numeric", "number", "float", "double", "real"}) {
    if (type.find(t) != std::string_view::npos) return true;
  }
  return false;
}

// The literal is safe because the adapters pin the session settings it relies on: PostgreSQL runs with
// standard_conforming_strings on (a backslash is an ordinary character), MySQL and MariaDB keep backslash
// escapes on (so backslashes are doubled here) and talk utf8mb4 (no multibyte character can swallow a quote).
std::string previewFilterLiteral(const domain::SGBDType& engine, std::string_view value,
                                 const driver::ColumnInfo& column) {
  std::string type = unicode::to_lower(column.GoType + " " + column.DataType);
  if (isNumericPreviewType(type) && IsNumericText(value)) return std::string(value);
  const bool backslashes = IsMySQLFamily(engine);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += '\'';
    if (c == '\\' && backslashes) out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

std::string buildPreviewQueryWithFilter(const driver::Driver& d, std::string_view table, int limit,
                                        const driver::ColumnInfo* filterColumn, std::string_view filterValue) {
  const std::string t = d.QuoteIdentifier(table);
  const std::string n = std::to_string(limit);
  const std::string where = filterColumn ? WhereClause(d, *filterColumn, filterValue) : std::string();
  const domain::SGBDType engine = d.SGBDType();
  if (engine == domain::SGBDType::Oracle) {
    return "SELECT * FROM " + t + (filterColumn ? where + " AND ROWNUM <= " : std::string(" WHERE ROWNUM <= ")) + n;
  }
  if (engine == domain::SGBDType::SQLServer) return "SELECT TOP " + n + " * FROM " + t + where;
  return "SELECT * FROM " + t + where + " LIMIT " + n;
}

std::string buildFirebirdPreviewQuery(const driver::Driver& d, std::string_view table, int limit,
                                      const driver::ColumnInfo* filterColumn, std::string_view filterValue) {
  const std::string where = filterColumn ? WhereClause(d, *filterColumn, filterValue) : std::string();
  return "SELECT * FROM " + d.QuoteIdentifier(table) + where + " ROWS " + std::to_string(limit);
}

namespace detail {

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
  const int limit = PreviewLimit(r);

  auto opened = OpenForRequest(deps, r.ctx, id);
  if (!opened) return std::move(opened.error());
  driver::Driver& d = *opened->drv;
  const bool firebird = opened->conn.SGBDType == domain::SGBDType::Firebird;

  std::optional<driver::TableSchema> schema;
  if (firebird) {
    auto s = ReadSchema(r.ctx, d, table);
    if (!s) return std::move(s.error());
    schema = std::move(*s);
  }

  std::string filterColumnName = r.QueryValue("filter_column");
  const bool hasValue = r.HasQuery("filter_value");
  std::string filterValue = r.QueryValue("filter_value");
  std::optional<driver::ColumnInfo> filterColumn;
  if (!filterColumnName.empty() || hasValue) {
    if (filterColumnName.empty() || !hasValue || filterValue.size() > kPreviewFilterMaxBytes) {
      return writePreviewError(400, "invalid_preview_filter", "filter_column and filter_value are required");
    }
    if (!schema) {
      auto s = ReadSchema(r.ctx, d, table);
      if (!s) return std::move(s.error());
      schema = std::move(*s);
    }
    if (schema->Columns) {
      for (const auto& c : *schema->Columns) {
        if (unicode::equal_fold(c.Name, filterColumnName)) {
          filterColumn = c;
          break;
        }
      }
    }
    if (!filterColumn) return writePreviewError(400, "invalid_preview_filter", "filter column does not exist");
  }

  const driver::ColumnInfo* column = filterColumn ? &*filterColumn : nullptr;
  std::string query = firebird ? buildFirebirdPreviewQuery(d, schema->Name, limit, column, filterValue)
                               : buildPreviewQueryWithFilter(d, table, limit, column, filterValue);
  auto fetched = FetchRows(r.ctx, d, query, limit);
  if (!fetched) return std::move(fetched.error());

  if (!typed) {
    json::Json out = json::Json::object();
    out["columns"] = json::to_value(fetched->names);
    out["count"] = static_cast<std::int64_t>(fetched->rows.size());
    out["rows"] = toLegacyPreviewRows(fetched->rows, fetched->names);
    return writeJSON(200, out);
  }
  auto fresh = ReadSchema(r.ctx, d, table);
  if (!fresh) return std::move(fresh.error());
  auto [columns, lookup] = minimalPreviewColumns(fetched->names, &*fresh);
  TypedTablePreviewResponse answer{std::move(columns), toTypedPreviewRows(fetched->rows, fetched->names, lookup)};
  return writeJSON(200, answer.to_json());
}

}  // namespace detail
}  // namespace cvx::api
