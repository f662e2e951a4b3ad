/*
 * Answers questions about a saved connection: each call opens it read-only, asks the adapter, and
 * turns a failure into a BrowseError whose fault the caller maps to an answer. The opened
 * connection is a local of the call, so it ends with the call on every return path. A preview
 * takes the longest path: the structure is read when Firebird or a filter needs it, the filter
 * column is matched against it, the query is built in the engine's dialect, and rows are fetched
 * up to the limit. The filter value goes into the query as text, so the matched column's type
 * decides whether it is quoted.
 */
#include "services/browsing.hpp"

#include <utility>

#include "base/unicode.hpp"
#include "driver/hfsql/hfsql.hpp"
#include "services/detail/not_found.hpp"
#include "sql/errors.hpp"

namespace cvx::services {

namespace {

BrowseError fault(BrowseFault f, std::string text = {}) { return BrowseError{f, std::move(text)}; }

// A load failure is split by the store's text, so that an unknown connection and an unreadable one
// get different answers; neither carries the cause's text. Connect leaves the switch and takes the
// last return, the one place where the engine's own text is passed on.
BrowseError openFault(const driver::OpenFailure& failure) {
  switch (failure.stage) {
    case driver::OpenStage::Load:
      return fault(detail::IsNotFound(failure.cause) ? BrowseFault::ConnectionNotFound
                                                     : BrowseFault::ConnectionUnreadable);
    case driver::OpenStage::Make: return fault(BrowseFault::UnsupportedEngine, failure.engine.str());
    case driver::OpenStage::Connect: break;
  }
  return fault(BrowseFault::ConnectFailed, failure.cause.text());
}

// Looks at characters only: digits and dots anywhere, and a sign in first place, so "-12.5" is
// accepted while "1e5", " 12" and "1-2" are not. No quote, space or letter gets through, which is
// what lets previewFilterLiteral put the text into a query without quotes.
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

// Begins with a space so that the builders can append it straight after the table name. The column
// name is the one in the given ColumnInfo, which Preview takes from the table's structure and not
// from the request.
std::string WhereClause(const driver::Driver& d, const driver::ColumnInfo& column, std::string_view value) {
  return " WHERE " + d.QuoteIdentifier(column.Name) + " = " + previewFilterLiteral(d.SGBDType(), value, column);
}

// The table's structure for the preview; the engine's text is not passed on.
Browsed<driver::TableSchema> ReadSchema(const Context& ctx, driver::Driver& d, const std::string& table) {
  auto schema = d.GetTableSchema(ctx, table);
  if (schema) return std::move(*schema);
  if (isMissingRelationError(schema.error())) return std::unexpected(fault(BrowseFault::TableNotFound));
  return std::unexpected(fault(BrowseFault::ReadFailed, "failed to get table schema"));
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
Browsed<TablePreview> FetchRows(const Context& ctx, driver::Driver& d, const std::string& query, int limit) {
  auto it = d.StreamRows(ctx, query);
  if (!it) {
    if (isMissingRelationError(it.error())) return std::unexpected(fault(BrowseFault::TableNotFound));
    return std::unexpected(fault(BrowseFault::ReadFailed, "failed to query table: " + it.error().text()));
  }
  std::unique_ptr<driver::RowIterator> cursor = std::move(*it);  // closed when it goes out of scope
  TablePreview out;
  auto names = cursor->Columns();
  if (!names) return std::unexpected(fault(BrowseFault::ReadFailed, "failed to get columns: " + names.error().text()));
  out.columns = std::move(*names);
  std::vector<sql::Value> values(out.columns.size());
  std::vector<sql::Dest> dest;
  // The destinations point into values, so that vector must not be resized while the cursor is in
  // use; each Scan fills the same slots again.
  for (auto& v : values) dest.emplace_back(&v);
  // The size test comes first, so once the limit is reached no further row is asked for: with a
  // limit of 5, Next is not called a sixth time.
  while (static_cast<int>(out.rows.size()) < limit && cursor->Next()) {
    PreviewRow row;
    // A row that cannot be read is kept with failed set and no values. It counts towards the
    // limit, and the rows after it are still fetched.
    if (auto s = cursor->Scan(std::span<const sql::Dest>(dest)); !s || HoldsImpossibleTime(values)) {
      row.failed = true;
    } else {
      for (size_t i = 0; i < out.columns.size(); ++i) row.values[out.columns[i]] = std::move(values[i]);
    }
    out.rows.push_back(std::move(row));
  }
  // Next gives false at the end of the rows and on a failure alike; only the cursor's error tells
  // them apart. On a failure the rows already held are dropped, so a cut-off page is not taken for
  // a complete one.
  if (auto e = cursor->Err(); !e) {
    // An engine that reports the refused query only once rows are asked for: a missing table all the same.
    if (out.rows.empty() && isMissingRelationError(e.error()))
      return std::unexpected(fault(BrowseFault::TableNotFound));
    return std::unexpected(fault(BrowseFault::IterationFailed));
  }
  (void)cursor->Close();  // every row is read; the pooled connection goes back before the structure is read
  return out;
}

}  // namespace

bool isMissingRelationError(const Error& err) {
  const sql::ErrorKind kind = sql::error_kind(err);
  // An engine code settles the question either way: a coded error of another kind gives false,
  // even if its text happens to resemble one of the phrases below.
  if (kind != sql::ErrorKind::Uncoded) return kind == sql::ErrorKind::MissingTable;
  // No engine code: SQLite's generic error, HFSQL's driver, the adapters' own catalogue lookups.
  const std::string t = unicode::to_lower(err.text());
  auto has = [&t](std::string_view s) { return t.find(s) != std::string::npos; };
  if (has("42p01") || has("no such table") || has("doesn't exist")) return true;
  // "does not exist" is also said of other objects, such as a column, so the text must name a
  // relation or a table too.
  if (has("does not exist") && (has("relation") || has("table"))) return true;
  for (std::string_view s : {"invalid object name", "unknown table", "table unknown", "is not defined", "28000002"}) {
    if (has(s)) return true;
  }
  return has("inconnu") && (has("fichier de données") || has("fichier de donnees"));
}

// A substring test, so sizes and qualifiers do not matter: "decimal(10,2)" and "bigint unsigned"
// both match. It is case-sensitive and expects lower-cased text. A type that merely contains one
// of the names matches as well; previewFilterLiteral therefore tests the value too before leaving
// it bare.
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
  // Either text may name the numeric type, so both are searched as one. The value 42 on an int
  // column gives 42, abc on that column gives 'abc', and 42 on a varchar column gives '42'.
  std::string type = unicode::to_lower(column.GoType + " " + column.DataType);
  if (isNumericPreviewType(type) && IsNumericText(value)) return std::string(value);
  const bool backslashes = IsMySQLFamily(engine);
  std::string out = "'";
  // A quote inside the value would end the literal early, so it is doubled: l'eau becomes
  // 'l''eau'. The value a\b becomes 'a\\b' on MySQL and MariaDB and stays 'a\b' elsewhere, where
  // doubling would change the text compared.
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
    // ROWNUM is a condition and not a clause, so it has to join the filter. With a limit of 5 the
    // text ends in "WHERE ROWNUM <= 5" without a filter, and in "AND ROWNUM <= 5" with one.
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

ConnectionBrowser::ConnectionBrowser(std::shared_ptr<store::ConnectionRepository> connections, driver::Factory drivers)
    : connections_(std::move(connections)), drivers_(std::move(drivers)) {}

Browsed<driver::OpenedConnection> ConnectionBrowser::open(const Context& ctx, const std::string& id,
                                                          const std::string* database) const {
  auto opened = driver::OpenSaved(ctx, *connections_, drivers_, id, database, driver::Access::ReadOnly);
  if (!opened) return std::unexpected(openFault(opened.error()));
  return std::move(*opened);
}

// Uses OpenSaved directly and not open(), because the stage is needed here: a refused connection
// is an outcome of the test, while a connection that cannot be loaded, or has no adapter, remains
// an error.
Browsed<ConnectionTest> ConnectionBrowser::Test(const Context& ctx, const std::string& id) const {
  auto opened = driver::OpenSaved(ctx, *connections_, drivers_, id, nullptr, driver::Access::ReadOnly);
  if (!opened) {
    const driver::OpenFailure& failed = opened.error();
    if (failed.stage == driver::OpenStage::Connect) return ConnectionTest{false, failed.cause.text()};
    return std::unexpected(openFault(failed));
  }
  if (auto p = opened->drv->Ping(ctx); !p) return ConnectionTest{false, "ping failed: " + p.error().text()};
  return ConnectionTest{true, {}};
}

Browsed<std::vector<std::string>> ConnectionBrowser::Databases(const Context& ctx, const std::string& id) const {
  auto opened = CVX_TRY(open(ctx, id));
  auto names = opened.drv->ListDatabases(ctx);
  if (!names)
    return std::unexpected(fault(BrowseFault::ReadFailed, "failed to list databases: " + names.error().text()));
  return std::move(*names);
}

Browsed<std::vector<std::string>> ConnectionBrowser::Tables(const Context& ctx, const std::string& id,
                                                            const std::string& database) const {
  // An empty name goes to the opening as null and to the listing as the saved database name, so
  // both steps address the same database.
  auto opened = CVX_TRY(open(ctx, id, database.empty() ? nullptr : &database));
  auto names = opened.drv->ListTables(ctx, database.empty() ? opened.conn.DatabaseName : database);
  if (names) return std::move(*names);
  const Error& err = names.error();
  // These two errors are looked for on HFSQL connections only and keep the adapter's text
  // unprefixed; everything else ends as ReadFailed.
  if (opened.conn.SGBDType == domain::SGBDType::HFSQL) {
    if (is(err, driver::ErrHFSQLRemoteCatalogUnavailable())) {
      return std::unexpected(fault(BrowseFault::CatalogUnavailable, err.text()));
    }
    if (is(err, driver::ErrHFSQLTableDiscoveryIncomplete())) {
      return std::unexpected(fault(BrowseFault::DiscoveryIncomplete, err.text()));
    }
  }
  return std::unexpected(fault(BrowseFault::ReadFailed, "failed to list tables: " + err.text()));
}

// Differs from ReadSchema, which the preview uses, in that a failure here carries the engine's
// text.
Browsed<driver::TableSchema> ConnectionBrowser::TableSchema(const Context& ctx, const std::string& id,
                                                            const std::string& table) const {
  auto opened = CVX_TRY(open(ctx, id));
  auto schema = opened.drv->GetTableSchema(ctx, table);
  if (schema) return std::move(*schema);
  if (isMissingRelationError(schema.error())) return std::unexpected(fault(BrowseFault::TableNotFound));
  return std::unexpected(fault(BrowseFault::ReadFailed, "failed to get table schema: " + schema.error().text()));
}

Browsed<TablePreview> ConnectionBrowser::Preview(const Context& ctx, const std::string& id,
                                                 const TablePreviewRequest& request) const {
  auto opened = CVX_TRY(open(ctx, id));
  driver::Driver& d = *opened.drv;
  const bool firebird = opened.conn.SGBDType == domain::SGBDType::Firebird;
  const std::string& table = request.table;

  // Firebird's preview names the table as its structure spells it.
  std::optional<driver::TableSchema> schema;
  if (firebird) schema = CVX_TRY(ReadSchema(ctx, d, table));

  std::optional<driver::ColumnInfo> filterColumn;
  const std::string filterValue = request.filterValue.value_or(std::string());
  // Either half of a filter starts the check, so a half-given filter is refused and not silently
  // ignored. An empty value with a column name is a valid filter. A value of 256 bytes passes; one
  // of 257 is refused.
  if (!request.filterColumn.empty() || request.filterValue) {
    if (request.filterColumn.empty() || !request.filterValue || request.filterValue->size() > kPreviewFilterMaxBytes) {
      return std::unexpected(fault(BrowseFault::InvalidFilter, "filter_column and filter_value are required"));
    }
    // Firebird's structure was read above and is not read a second time.
    if (!schema) schema = CVX_TRY(ReadSchema(ctx, d, table));
    if (schema->Columns) {
      for (const auto& c : *schema->Columns) {
        // The first column that matches without regard to case is taken, and the query then uses
        // the structure's spelling. A structure without columns ends as an unknown filter column.
        if (unicode::equal_fold(c.Name, request.filterColumn)) {
          filterColumn = c;
          break;
        }
      }
    }
    if (!filterColumn) return std::unexpected(fault(BrowseFault::InvalidFilter, "filter column does not exist"));
  }

  // Points into the local optional, which must stay unchanged until the query text is built.
  const driver::ColumnInfo* column = filterColumn ? &*filterColumn : nullptr;
  std::string query = firebird ? buildFirebirdPreviewQuery(d, schema->Name, request.limit, column, filterValue)
                               : buildPreviewQueryWithFilter(d, table, request.limit, column, filterValue);
  TablePreview preview = CVX_TRY(FetchRows(ctx, d, query, request.limit));
  // By now FetchRows has closed its cursor. If this second reading fails, the whole preview fails,
  // although its rows were read.
  if (request.withSchema) preview.schema = CVX_TRY(ReadSchema(ctx, d, table));
  return preview;
}

}  // namespace cvx::services
