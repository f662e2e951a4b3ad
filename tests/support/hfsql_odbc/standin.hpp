// Stand-in HFSQL ODBC driver: an ODBC 3 driver for unixODBC, backed by SQLite.
//
// Where the data lives:
//   Client/Server form ("Server Name=..;Server Port=..;Database=..;UID=..;PWD=..;Connection Timeout=..")
//     Database is either an absolute path to a SQLite file, or a name resolved as
//     $CVX_STANDIN_HFSQL_DIR/<Database>.sqlite. Server Name must not be empty; port, user and time-out are
//     accepted and ignored (unless the fixture requires a password, see PASSWORD).
//   Classic form ("ANA=<folder>/<name>.wdd;REP=<data folder>;PWD=..")
//     the data is <REP>/<stem of ANA>.sqlite (ANA=/x/ventes.wdd, REP=/x/data -> /x/data/ventes.sqlite).
//   The file must exist; the driver never creates one.
//
// Column types: the SQLite declared type of a column is its HFSQL type ("Entier signé 4 octets",
// "Texte(50)", "Monétaire", "Date heure", "Mémo binaire", ...) or a standard SQL type ("VARCHAR(20)",
// "DECIMAL(10,2)", "NVARCHAR(10)", ...). See types.cpp for the table.
//
// Switches, resolved at connect, highest first: the connection-string attribute CVX_STANDIN_<NAME>, the
// environment variable CVX_STANDIN_<NAME>, the row <NAME> of the fixture table _standin_settings(name, value).
// See README.md for the list.
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlite3.h>
#include <sqlucode.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

// ---- text ----------------------------------------------------------------------------------------------

std::u16string utf8_to_utf16(std::string_view s);
std::string utf16_to_utf8(std::u16string_view s);
bool valid_utf8(std::string_view s);
// Text cell bytes to UTF-8: valid UTF-8 stays, anything else is read as Windows-1252.
std::string cell_text_to_utf8(std::string_view bytes);
// UTF-8 to Windows-1252; characters without a Windows-1252 byte become '?'.
std::string utf8_to_cp1252(std::string_view s);
std::string lower_ascii(std::string_view s);
std::string trim(std::string_view s);
bool icontains(std::string_view hay, std::string_view needle);
std::string wide_arg(const SQLWCHAR* s, SQLINTEGER len);  // SQL_NTS aware
std::string narrow_arg(const SQLCHAR* s, SQLINTEGER len);

// ---- diagnostics ---------------------------------------------------------------------------------------

struct Diag {
  std::string state;
  SQLINTEGER native = 0;
  std::string message;
};

struct Failure {
  std::string state;
  std::string message;
  SQLINTEGER native = 0;
  std::vector<Diag> extra;  // further records after the first
};

// ---- settings ------------------------------------------------------------------------------------------

enum class Refetch { restart, cont, none };

struct Settings {
  double hang_connect = 0;  // seconds
  double hang_query = 0;
  std::string hang_query_match;
  bool hang_loses = false;  // a hang that is cut short leaves the link lost
  double hang_tables = 0;
  long lose_after = -1;  // statements that succeed before the link drops; -1 = never
  std::string lose_match;
  int length_delta = 1;  // added to the described size of CHAR/VARCHAR/WCHAR/WVARCHAR columns
  bool no_total = false;
  Refetch refetch = Refetch::restart;
  bool cp1252 = false;  // narrow text is Windows-1252
  bool invalid_dates = false;
  bool fraction_ms = false;
  std::optional<std::string> password;
};

using Attrs = std::map<std::string, std::string>;  // upper-cased keys
Attrs parse_connection_string(std::string_view s);
// Reads the switches from the three sources; db may be null (no fixture table).
std::optional<Failure> load_settings(sqlite3* db, const Attrs& attrs, Settings& out);
inline constexpr double max_hang_seconds = 300;

// ---- types ---------------------------------------------------------------------------------------------

struct ColumnType {
  std::string name;  // the type name the driver reports
  SQLSMALLINT sql_type = SQL_WLONGVARCHAR;
  SQLULEN size = 0;
  SQLSMALLINT digits = 0;
  bool is_unsigned = false;
  bool auto_increment = false;
};
ColumnType resolve_type(std::string_view declared);
ColumnType type_from_value(int sqlite_type);  // expressions without a declared type
bool is_char_type(SQLSMALLINT t);             // CHAR, VARCHAR, WCHAR, WVARCHAR
bool is_text_type(SQLSMALLINT t);             // + long text
bool is_binary_type(SQLSMALLINT t);
bool is_datetime_type(SQLSMALLINT t);
SQLSMALLINT default_c_type(SQLSMALLINT sql_type);
SQLLEN octet_length(const ColumnType& t);
SQLLEN display_size(const ColumnType& t);

// ---- cells and results ---------------------------------------------------------------------------------

struct Cell {
  enum Kind { null, integer, real, text, blob } kind = null;
  int64_t i = 0;
  double d = 0;
  std::string s;
  static Cell from(sqlite3_stmt* st, int col);
  static Cell txt(std::string v) {
    Cell c;
    c.kind = text;
    c.s = std::move(v);
    return c;
  }
  static Cell num(int64_t v) {
    Cell c;
    c.kind = integer;
    c.i = v;
    return c;
  }
};
using Row = std::vector<Cell>;

struct Column {
  std::string name;
  ColumnType type;
  SQLSMALLINT nullable = SQL_NULLABLE_UNKNOWN;
  std::string table;
  std::string base_name;
};

struct Stmt;

class ResultSet {
 public:
  std::vector<Column> cols;
  virtual ~ResultSet() = default;
  // true: row filled; false with no failure: end of rows.
  virtual bool next(Stmt& s, Row& row, std::optional<Failure>& err) = 0;
};

class MemoryResult final : public ResultSet {
 public:
  std::vector<Row> rows;
  size_t pos = 0;
  bool next(Stmt&, Row& row, std::optional<Failure>&) override;
};

// ---- handles -------------------------------------------------------------------------------------------

enum class Kind { env, dbc, stmt };

struct Handle {
  explicit Handle(Kind k) : kind(k) {}
  Kind kind;
  std::mutex diag_mu;  // SQLGetDiagRec may come from another thread than the failing call
  std::vector<Diag> diags;
  void clear() {
    std::lock_guard l(diag_mu);
    diags.clear();
  }
  SQLRETURN fail(const Failure& f);
  void warn(std::string state, std::string message);
};

// A bounded wait that another thread can cut short (cancel, handle freed).
class Waiter {
 public:
  enum class Outcome { elapsed, cancelled, closing, timed_out };
  void arm();
  void disarm();
  bool cancel();  // true when an armed wait or execution was told to stop
  void close();   // the handle goes away: every wait ends
  Outcome wait(double seconds, double timeout_seconds);
  bool cancelled() const { return cancel_.load(); }
  bool closing() const { return closing_.load(); }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool armed_ = false;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> closing_{false};
};

struct Env : Handle {
  Env() : Handle(Kind::env) {}
  SQLINTEGER odbc_version = SQL_OV_ODBC3;
};

struct Dbc : Handle {
  explicit Dbc(Env* e) : Handle(Kind::dbc), env(e) {}
  Env* env;
  std::mutex mu;       // guards the fields below and the statement list
  std::mutex step_mu;  // one sqlite3_step at a time, so the progress handler knows whose it is
  std::atomic<Stmt*> stepping{nullptr};
  sqlite3* db = nullptr;
  Settings settings;
  bool autocommit = true;
  std::atomic<bool> lost{false};
  long executions = 0;
  std::string server, database, user, path;
  SQLUINTEGER login_timeout = 0;
  std::set<Stmt*> stmts;
  Waiter connect_wait;
};

struct ParamBinding {
  SQLSMALLINT io = SQL_PARAM_INPUT;
  SQLSMALLINT c_type = SQL_C_DEFAULT;
  SQLSMALLINT sql_type = SQL_VARCHAR;
  SQLULEN size = 0;
  SQLSMALLINT digits = 0;
  SQLPOINTER value = nullptr;
  SQLLEN buffer_len = 0;
  SQLLEN* ind = nullptr;
};

struct ColBinding {
  SQLSMALLINT c_type = 0;
  SQLPOINTER value = nullptr;
  SQLLEN buffer_len = 0;
  SQLLEN* ind = nullptr;
};

// What SQLGetData has delivered of one column of the current row.
struct Chunk {
  bool started = false;
  bool done = false;
  SQLSMALLINT c_type = 0;
  std::string bytes;  // the value in the C type's form
  size_t off = 0;
};

struct Stmt : Handle {
  explicit Stmt(Dbc* d) : Handle(Kind::stmt), dbc(d) {}
  Dbc* dbc;
  std::mutex mu;  // serialises the calls on this statement (SQLCancel stays outside)
  Waiter wait;
  std::atomic<bool> in_step{false};

  std::string sql;                // the statement text, after rewriting
  sqlite3_stmt* first = nullptr;  // first statement of the text, kept for re-execution
  size_t first_tail = 0;          // offset of the rest of the text
  size_t next_off = 0;            // offset of the next statement for SQLMoreResults
  bool prepared = false;
  bool executed = false;
  std::vector<Column> pre_cols;  // description of a prepared, not yet executed statement

  std::map<SQLUSMALLINT, ParamBinding> params;
  std::map<SQLUSMALLINT, ColBinding> bound;

  std::unique_ptr<ResultSet> rs;
  Row row;
  bool on_row = false;
  std::vector<Chunk> chunks;
  SQLLEN rowcount = -1;
  SQLULEN fetched = 0;

  SQLULEN max_rows = 0;
  SQLULEN query_timeout = 0;
  SQLULEN* rows_fetched_ptr = nullptr;
  SQLUSMALLINT* row_status_ptr = nullptr;

  void close_cursor();
  void drop_sql();
};

// ---- operations (engine.cpp, catalog.cpp, connect.cpp) -------------------------------------------------

SQLRETURN connect(Dbc& c, std::string_view conn_str);
SQLRETURN disconnect(Dbc& c);
SQLRETURN end_tran(Dbc& c, bool commit);
SQLRETURN set_autocommit(Dbc& c, bool on);
SQLRETURN lost_link(Handle& h);

std::string rewrite_sql(std::string_view sql);
SQLRETURN prepare(Stmt& s, std::string_view sql);
SQLRETURN execute(Stmt& s);
SQLRETURN exec_direct(Stmt& s, std::string_view sql);
SQLRETURN more_results(Stmt& s);
SQLRETURN fetch(Stmt& s);
SQLRETURN get_data(Stmt& s, SQLUSMALLINT col, SQLSMALLINT c_type, SQLPOINTER buf, SQLLEN len, SQLLEN* ind);
const std::vector<Column>* result_columns(const Stmt& s);
SQLLEN described_size(const Stmt& s, const ColumnType& t);

SQLRETURN tables(Stmt& s, const std::optional<std::string>& cat, const std::optional<std::string>& schem,
                 const std::optional<std::string>& table, const std::optional<std::string>& types);
SQLRETURN columns(Stmt& s, const std::optional<std::string>& table, const std::optional<std::string>& column);
SQLRETURN primary_keys(Stmt& s, const std::optional<std::string>& table);

// Waits out a hang switch; false (with the failure posted on h) when cancelled or timed out.
bool hang(Handle& h, Waiter& w, double seconds, double timeout_seconds);
// Checks that the link is up before a statement or catalogue call, dropping it when a LOSE_* switch says so.
bool gate(Stmt& s, bool catalogue);
void count_execution(Stmt& s);

struct Armed {
  explicit Armed(Waiter& w) : w_(w) { w_.arm(); }
  ~Armed() { w_.disarm(); }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;

 private:
  Waiter& w_;
};
Failure sqlite_failure(sqlite3* db, int rc);
Failure lost_failure();

}  // namespace standin
