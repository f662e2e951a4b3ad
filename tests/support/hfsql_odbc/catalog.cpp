// Catalogue calls over the SQLite schema: SQLTables, SQLColumns, SQLPrimaryKeys.
#include "standin.hpp"

#include <algorithm>
#include <cctype>

namespace standin {
namespace {

// A row of the catalogue as the calls below need it: the name as SQLite stores it, and whether it
// is a view, which decides between VIEW and TABLE in TABLE_TYPE.
struct TableRef {
  std::string name;
  bool view = false;
};

// Fixture tables of the driver itself and SQLite's own stay out of the catalogue.
std::vector<TableRef> list_tables(sqlite3* db) {
  // The order comes from the query and is kept up to the result set: 'table' sorts before 'view',
  // then names within each. If the statement cannot be prepared the list is empty, which callers
  // treat like a database without tables.
  std::vector<TableRef> out;
  sqlite3_stmt* st = nullptr;
  const char* q = "SELECT name, type FROM sqlite_master WHERE type IN ('table','view') ORDER BY type, name";
  if (sqlite3_prepare_v2(db, q, -1, &st, nullptr) != SQLITE_OK) return out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    std::string type = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    // rfind with start position 0 can match only at the beginning, so this is a prefix test; a
    // table called my_sqlite_x is kept.
    if (name.rfind("sqlite_", 0) == 0 || name.rfind("_standin_", 0) == 0) continue;
    out.push_back(TableRef{name, type == "view"});
  }
  sqlite3_finalize(st);
  return out;
}

// ODBC search pattern: % any run, _ any character, \ escapes; letters compare without case.
bool like(std::string_view pat, std::string_view s) {
  // Recursive match that must use up both strings. For example, pattern a\_% against A_b: a
  // matches A without case, the escaped underscore matches only a real one, and % takes the
  // remaining b.
  if (pat.empty()) return s.empty();
  if (pat[0] == '%') {
    // The bound includes s.size(), so % can also swallow the whole rest or match an empty string.
    for (size_t k = 0; k <= s.size(); ++k) {
      if (like(pat.substr(1), s.substr(k))) return true;
    }
    return false;
  }
  if (s.empty()) return false;
  // A backslash that ends the pattern has nothing to escape and falls through to the comparison
  // below as an ordinary character.
  if (pat[0] == '\\' && pat.size() > 1) {
    if (std::tolower(static_cast<unsigned char>(pat[1])) != std::tolower(static_cast<unsigned char>(s[0])))
      return false;
    return like(pat.substr(2), s.substr(1));
  }
  if (pat[0] != '_' &&
      std::tolower(static_cast<unsigned char>(pat[0])) != std::tolower(static_cast<unsigned char>(s[0]))) {
    return false;
  }
  return like(pat.substr(1), s.substr(1));
}

Column text_col(const char* name, SQLULEN size, bool nullable) {
  Column c;
  c.name = name;
  c.type = ColumnType{"VARCHAR", SQL_WVARCHAR, size, 0, false, false};
  c.nullable = nullable ? SQL_NULLABLE : SQL_NO_NULLS;
  return c;
}

Column int_col(const char* name, SQLSMALLINT sql_type, bool nullable) {
  Column c;
  c.name = name;
  c.type = sql_type == SQL_SMALLINT ? ColumnType{"SMALLINT", SQL_SMALLINT, 5, 0, false, false}
                                    : ColumnType{"INTEGER", SQL_INTEGER, 10, 0, false, false};
  c.nullable = nullable ? SQL_NULLABLE : SQL_NO_NULLS;
  return c;
}

Cell null_cell() { return Cell{}; }

// Common start of every catalogue call; false once a failure is posted.
bool begin_catalogue(Stmt& s) {
  // The statement's earlier state is dropped before the gate is asked, so a call refused by the
  // gate has already lost it.
  s.drop_sql();
  return gate(s, true);
}

// Takes ownership of the filled rows and marks the statement as executed. The row count is -1, the
// ODBC value for a count that is not available.
SQLRETURN finish(Stmt& s, std::unique_ptr<MemoryResult> rs) {
  s.rs = std::move(rs);
  s.rowcount = -1;
  s.executed = true;
  count_execution(s);
  return SQL_SUCCESS;
}

// Compares the whole name without case and without wildcards, unlike like(). The result carries
// the stored spelling, so looking up ORDERS may return orders.
std::optional<TableRef> find_table(sqlite3* db, const std::string& name) {
  for (auto& t : list_tables(db)) {
    if (lower_ascii(t.name) == lower_ascii(name)) return t;
  }
  return std::nullopt;
}

// One row of SQLite's table_info. cid counts from 0; pk is 0 outside the primary key, otherwise
// the column's place in it counted from 1. dflt is empty for a missing default too, so has_dflt
// must be checked first.
struct ColumnInfo {
  int cid = 0;
  std::string name, type, dflt;
  bool has_dflt = false;
  bool notnull = false;
  int pk = 0;
};

std::vector<ColumnInfo> table_columns(sqlite3* db, const std::string& table) {
  std::vector<ColumnInfo> out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)", -1, &st,
                         nullptr) != SQLITE_OK) {
    return out;
  }
  sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(st) == SQLITE_ROW) {
    ColumnInfo c;
    c.cid = sqlite3_column_int(st, 0);
    // SQLite returns a null pointer for a NULL value, and building a std::string from that would
    // be undefined, hence the fallback to an empty string.
    auto text = [&](int k) {
      const unsigned char* p = sqlite3_column_text(st, k);
      return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
    };
    c.name = text(1);
    c.type = text(2);
    c.notnull = sqlite3_column_int(st, 3) != 0;
    // The type is read before text(4) because a text conversion can leave sqlite3_column_type
    // undefined for that column.
    c.has_dflt = sqlite3_column_type(st, 4) != SQLITE_NULL;
    c.dflt = text(4);
    c.pk = sqlite3_column_int(st, 5);
    out.push_back(std::move(c));
  }
  sqlite3_finalize(st);
  return out;
}

// Turns the comma-separated type list into bare upper-case names: 'table', View becomes TABLE and
// VIEW. Blank entries vanish, so an empty list or one of only commas gives an empty vector.
std::vector<std::string> split_types(const std::string& types) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= types.size()) {
    size_t comma = types.find(',', i);
    std::string t = trim(std::string_view(types).substr(i, comma == std::string::npos ? std::string::npos : comma - i));
    if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') t = t.substr(1, t.size() - 2);
    for (auto& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!t.empty()) out.push_back(t);
    if (comma == std::string::npos) break;
    i = comma + 1;
  }
  return out;
}

}  // namespace

// Catalogue and schema do not filter rows; they matter only in recognising the request for the
// list of table types.
SQLRETURN tables(Stmt& s, const std::optional<std::string>& cat, const std::optional<std::string>& schem,
                 const std::optional<std::string>& table, const std::optional<std::string>& types) {
  if (!begin_catalogue(s)) return SQL_ERROR;
  Settings cfg;
  {
    // The settings are copied under the lock, which is released before the possible wait below, so
    // a long hang does not block others that need the mutex.
    std::lock_guard l(s.dbc->mu);
    cfg = s.dbc->settings;
  }
  if (cfg.hang_tables > 0) {
    Armed armed(s.wait);
    if (!hang(s, s.wait, cfg.hang_tables, static_cast<double>(s.query_timeout))) return SQL_ERROR;
  }
  auto rs = std::make_unique<MemoryResult>();
  rs->cols = {text_col("TABLE_CAT", 128, true), text_col("TABLE_SCHEM", 128, true), text_col("TABLE_NAME", 128, false),
              text_col("TABLE_TYPE", 128, false), text_col("REMARKS", 254, true)};
  // ODBC's special request for the table types: types is % and the other arguments are empty, with
  // a missing argument counting as empty. It is answered with fixed rows, without looking at the
  // schema.
  bool only_types =
      types && *types == "%" && cat.value_or("").empty() && schem.value_or("").empty() && table.value_or("").empty();
  if (only_types) {
    for (const char* t : {"TABLE", "VIEW"})
      rs->rows.push_back({null_cell(), null_cell(), null_cell(), Cell::txt(t), null_cell()});
    return finish(s, std::move(rs));
  }
  std::vector<std::string> wanted = types ? split_types(*types) : std::vector<std::string>{};
  auto want = [&](const char* type) {
    // No types given means no restriction. A list naming only unknown types is not empty, so it
    // matches nothing and the result has no rows.
    if (wanted.empty()) return true;
    for (auto& w : wanted) {
      if (w == type || w == "%") return true;
    }
    return false;
  };
  std::string pattern = table.value_or("%");
  // like() matches an empty pattern only with an empty name, so it is widened to match every
  // table.
  if (pattern.empty()) pattern = "%";
  for (const auto& t : list_tables(s.dbc->db)) {
    const char* type = t.view ? "VIEW" : "TABLE";
    if (!want(type) || !like(pattern, t.name)) continue;
    rs->rows.push_back({null_cell(), null_cell(), Cell::txt(t.name), Cell::txt(type), null_cell()});
  }
  return finish(s, std::move(rs));
}

// Table and column are both search patterns, and missing or empty ones match everything. Rows come
// out grouped by table in list_tables order, with columns in the order SQLite reports them.
SQLRETURN columns(Stmt& s, const std::optional<std::string>& table, const std::optional<std::string>& column) {
  if (!begin_catalogue(s)) return SQL_ERROR;
  auto rs = std::make_unique<MemoryResult>();
  rs->cols = {text_col("TABLE_CAT", 128, true),
              text_col("TABLE_SCHEM", 128, true),
              text_col("TABLE_NAME", 128, false),
              text_col("COLUMN_NAME", 128, false),
              int_col("DATA_TYPE", SQL_SMALLINT, false),
              text_col("TYPE_NAME", 128, false),
              int_col("COLUMN_SIZE", SQL_INTEGER, true),
              int_col("BUFFER_LENGTH", SQL_INTEGER, true),
              int_col("DECIMAL_DIGITS", SQL_SMALLINT, true),
              int_col("NUM_PREC_RADIX", SQL_SMALLINT, true),
              int_col("NULLABLE", SQL_SMALLINT, false),
              text_col("REMARKS", 254, true),
              text_col("COLUMN_DEF", 254, true),
              int_col("SQL_DATA_TYPE", SQL_SMALLINT, false),
              int_col("SQL_DATETIME_SUB", SQL_SMALLINT, true),
              int_col("CHAR_OCTET_LENGTH", SQL_INTEGER, true),
              int_col("ORDINAL_POSITION", SQL_INTEGER, false),
              text_col("IS_NULLABLE", 254, true)};
  std::string tpat = table.value_or("%");
  std::string cpat = column.value_or("%");
  if (tpat.empty()) tpat = "%";
  if (cpat.empty()) cpat = "%";
  for (const auto& t : list_tables(s.dbc->db)) {
    if (!like(tpat, t.name)) continue;
    for (const auto& c : table_columns(s.dbc->db, t.name)) {
      if (!like(cpat, c.name)) continue;
      ColumnType ty = resolve_type(c.type);
      SQLSMALLINT code = ty.sql_type;
      bool dt = is_datetime_type(code);
      bool numeric = code == SQL_DECIMAL || code == SQL_NUMERIC || code == SQL_INTEGER || code == SQL_SMALLINT ||
                     code == SQL_TINYINT || code == SQL_BIGINT || code == SQL_REAL || code == SQL_FLOAT ||
                     code == SQL_DOUBLE || code == SQL_BIT;
      bool sized = is_text_type(code) || is_binary_type(code);
      // Cells are positional: the pushes below must stay in the same order and number as rs->cols
      // above.
      Row r;
      r.push_back(null_cell());
      r.push_back(null_cell());
      r.push_back(Cell::txt(t.name));
      r.push_back(Cell::txt(c.name));
      r.push_back(Cell::num(code));
      r.push_back(Cell::txt(ty.name));
      r.push_back(Cell::num(static_cast<int64_t>(ty.size)));
      r.push_back(Cell::num(octet_length(ty)));
      r.push_back(numeric || dt ? Cell::num(ty.digits) : null_cell());
      r.push_back(numeric ? Cell::num(10) : null_cell());
      r.push_back(Cell::num(c.notnull ? SQL_NO_NULLS : SQL_NULLABLE));
      r.push_back(null_cell());
      r.push_back(c.has_dflt ? Cell::txt(c.dflt) : null_cell());
      // Date and time types are split as ODBC asks: DATA_TYPE keeps the concise code, while this
      // column holds the general SQL_DATETIME and the next one the subcode. SQL_TYPE_TIMESTAMP is
      // 93, so 93 - 91 + 1 gives subcode 3.
      r.push_back(Cell::num(dt ? SQL_DATETIME : code));
      r.push_back(dt ? Cell::num(code - SQL_TYPE_DATE + SQL_CODE_DATE) : null_cell());
      r.push_back(sized ? Cell::num(octet_length(ty)) : null_cell());
      // ORDINAL_POSITION counts from 1 while cid counts from 0.
      r.push_back(Cell::num(c.cid + 1));
      r.push_back(Cell::txt(c.notnull ? "NO" : "YES"));
      rs->rows.push_back(std::move(r));
    }
  }
  return finish(s, std::move(rs));
}

SQLRETURN primary_keys(Stmt& s, const std::optional<std::string>& table) {
  // This check comes before begin_catalogue, so a missing name fails without dropping the
  // statement's earlier state.
  if (!table) return s.fail(Failure{"HY009", "Invalid use of null pointer: no table name", 0, {}});
  if (!begin_catalogue(s)) return SQL_ERROR;
  auto rs = std::make_unique<MemoryResult>();
  rs->cols = {text_col("TABLE_CAT", 128, true),        text_col("TABLE_SCHEM", 128, true),
              text_col("TABLE_NAME", 128, false),      text_col("COLUMN_NAME", 128, false),
              int_col("KEY_SEQ", SQL_SMALLINT, false), text_col("PK_NAME", 128, true)};
  // The name is taken literally, not as a pattern. An unknown table, or one without a primary key,
  // still succeeds with an empty result set.
  if (auto t = find_table(s.dbc->db, *table)) {
    std::vector<ColumnInfo> keys;
    for (auto& c : table_columns(s.dbc->db, t->name)) {
      if (c.pk > 0) keys.push_back(c);
    }
    // table_columns gives declaration order, but rows must follow key order. For columns a, b with
    // PRIMARY KEY (b, a), pk is 2 for a and 1 for b, so b comes first.
    std::sort(keys.begin(), keys.end(), [](const ColumnInfo& a, const ColumnInfo& b) { return a.pk < b.pk; });
    for (const auto& k : keys) {
      // The key name is made up from the table name, so each column of a composite key carries the
      // same one, such as PK_orders.
      rs->rows.push_back({null_cell(), null_cell(), Cell::txt(t->name), Cell::txt(k.name), Cell::num(k.pk),
                          Cell::txt("PK_" + t->name)});
    }
  }
  return finish(s, std::move(rs));
}

}  // namespace standin
