/*
 * Runs SQL on a MySQL server through the C client library, behind the driver interfaces of
 * cvx::sql. mysql_connector returns a connector whose connect opens a session and wraps it in a
 * MyConn. A query without arguments goes as text and is read by TextRows; one with arguments is
 * prepared, its values bound by ParamBinds, and read by StmtRows. Rows stream unbuffered from the
 * one session handle, so a result must be read out or closed before the next command. Statements
 * and rows borrow the connection or statement by raw pointer and must not outlive it.
 */
#include "sql/mysql/mysql.hpp"

#include <mysql.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>

#include "base/format.hpp"
#include "sql/text_values.hpp"

namespace cvx::sql {

namespace {

constexpr const char* kEngine = "mysql";

// Drops NO_BACKSLASH_ESCAPES from whatever sql_mode the server gives the session.
constexpr const char* kInitCommand =
    "SET SESSION sql_mode = TRIM(BOTH ',' FROM REPLACE(CONCAT(',', @@SESSION.sql_mode, ','), "
    "',NO_BACKSLASH_ESCAPES,', ','))";

// BLOB and TEXT columns share their type codes; only this charset number in the field tells bytes
// from text.
constexpr unsigned kBinaryCharset = 63;
// A connection last used 10 seconds ago is handed out without a round trip; one idle for 45
// seconds is pinged first by reset_session.
constexpr auto kIdleCheck = std::chrono::seconds(30);

// mysql_library_init is not thread-safe, so call_once makes concurrent first connections wait for
// a single run of it.
void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// These numbers mean the session is gone, not just that a statement failed: failure() and
// stmt_failure() set broken_ on them.
bool connection_lost(unsigned n) { return n == 2006 || n == 2013 || n == 2055; }

Error make_error(unsigned number, const char* state, const char* message) {
  EngineError e;
  e.engine = kEngine;
  e.number = number;
  // The general states 00000 and HY000 tell a caller nothing to act on, so sqlstate stays unset
  // for them; the message below shows HY000 when the state is null or empty.
  if (state && std::strcmp(state, "00000") != 0 && std::strcmp(state, "HY000") != 0) e.sqlstate = state;
  std::string st = state && *state ? state : "HY000";
  e.message = sprintf("Error %d (%s): %s", number, st, message ? message : "");
  return engine_error(std::move(e));
}

Error conn_error(MYSQL* m) { return make_error(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }
Error stmt_error(MYSQL_STMT* s) { return make_error(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s)); }

// How a column's value is read.
enum class Kind8 : std::uint8_t { Int, Uint, Year, Float32, Float64, Decimal, DateTime, Text, Bytes, Null };

// Both row readers choose their decoding by this, so a column gets the same kind of value over
// either protocol. Types not listed, such as TIME, JSON, ENUM and SET, come out as text.
Kind8 classify(const MYSQL_FIELD& f) {
  bool unsig = f.flags & UNSIGNED_FLAG;
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG: return unsig ? Kind8::Uint : Kind8::Int;
    case MYSQL_TYPE_YEAR: return Kind8::Year;
    case MYSQL_TYPE_FLOAT: return Kind8::Float32;
    case MYSQL_TYPE_DOUBLE: return Kind8::Float64;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return Kind8::Decimal;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP: return Kind8::DateTime;
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_GEOMETRY: return Kind8::Bytes;
    case MYSQL_TYPE_NULL: return Kind8::Null;
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      return f.charsetnr == kBinaryCharset ? Kind8::Bytes : Kind8::Text;
    default: return Kind8::Text;
  }
}

std::string type_name(const MYSQL_FIELD& f) {
  bool unsig = f.flags & UNSIGNED_FLAG;
  bool bin = f.charsetnr == kBinaryCharset;
  auto u = [&](const char* n) { return unsig ? std::string("UNSIGNED ") + n : std::string(n); };
  switch (f.type) {
    case MYSQL_TYPE_TINY: return u("TINYINT");
    case MYSQL_TYPE_SHORT: return u("SMALLINT");
    case MYSQL_TYPE_LONG: return u("INT");
    case MYSQL_TYPE_INT24: return u("MEDIUMINT");
    case MYSQL_TYPE_LONGLONG: return u("BIGINT");
    case MYSQL_TYPE_YEAR: return "YEAR";
    case MYSQL_TYPE_FLOAT: return "FLOAT";
    case MYSQL_TYPE_DOUBLE: return "DOUBLE";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return "DATE";
    case MYSQL_TYPE_DATETIME: return "DATETIME";
    case MYSQL_TYPE_TIMESTAMP: return "TIMESTAMP";
    case MYSQL_TYPE_TIME: return "TIME";
    case MYSQL_TYPE_BIT: return "BIT";
    case MYSQL_TYPE_JSON: return "JSON";
    case MYSQL_TYPE_ENUM: return "ENUM";
    case MYSQL_TYPE_SET: return "SET";
    case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
    case MYSQL_TYPE_NULL: return "NULL";
    case MYSQL_TYPE_STRING:
      // The server reports ENUM and SET columns as plain strings with a flag, so the flags are
      // looked at before CHAR or BINARY is chosen.
      if (f.flags & ENUM_FLAG) return "ENUM";
      if (f.flags & SET_FLAG) return "SET";
      return bin ? "BINARY" : "CHAR";
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR: return bin ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_TINY_BLOB: return bin ? "TINYBLOB" : "TINYTEXT";
    case MYSQL_TYPE_MEDIUM_BLOB: return bin ? "MEDIUMBLOB" : "MEDIUMTEXT";
    case MYSQL_TYPE_LONG_BLOB: return bin ? "LONGBLOB" : "LONGTEXT";
    case MYSQL_TYPE_BLOB: return bin ? "BLOB" : "TEXT";
    // An unknown type gets an empty name, not an error.
    default: return "";
  }
}

ColumnType column_type_of(const MYSQL_FIELD& f) {
  ColumnType t;
  t.name = f.name ? f.name : "";
  t.database_type_name = type_name(f);
  t.nullable = !(f.flags & NOT_NULL_FLAG);
  switch (f.type) {
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: {
      std::int64_t len = static_cast<std::int64_t>(f.length);
      // The length counts characters, with the decimal point and the sign. A signed DECIMAL(10,2)
      // has length 12, and 12 - 1 - 1 gives 10; unsigned it has length 11, and 11 - 1 - 0 gives 10
      // again.
      std::int64_t prec = len - (f.decimals > 0 ? 1 : 0) - ((f.flags & UNSIGNED_FLAG) ? 0 : 1);
      t.precision = prec;
      t.scale = f.decimals;
      break;
    }
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB: {
      // The field length is in bytes. Dividing by the widest character of the charset gives
      // characters: VARCHAR(50) in utf8mb4 reports 200, and 200 / 4 is 50. Binary columns, and
      // charsets the library does not know, keep 1 and so a length in bytes.
      unsigned maxlen = 1;
      if (f.charsetnr != kBinaryCharset)
        if (const MARIADB_CHARSET_INFO* cs = mariadb_get_charset_by_nr(f.charsetnr)) maxlen = std::max(1u, cs->char_maxlen);
      t.length = static_cast<std::int64_t>(f.length / maxlen);
      break;
    }
    default:
      break;
  }
  return t;
}

// True when no character is a nonzero digit or foreign to a date, as in "0000-00-00
// 00:00:00.000000". decode_text asks only after parse_datetime has refused the value.
bool zero_date(std::string_view s) {
  for (char c : s)
    if (c != '0' && c != '-' && c != ':' && c != ' ' && c != '.') return false;
  return true;
}

// A value in the text protocol's form.
void decode_text(Kind8 k, const char* p, unsigned long n, Value& out) {
  // The length comes from the caller because a value may hold zero bytes. A number or date that
  // does not parse leaves the switch by break and is handed over as its text instead of failing
  // the row.
  std::string_view s(p, n);
  switch (k) {
    case Kind8::Int:
    case Kind8::Year:
      if (auto v = text::parse_int64(s)) return void(out = *v);
      break;
    case Kind8::Uint:
      if (auto v = text::parse_uint64(s)) return void(out = *v);
      break;
    case Kind8::Float32:
      if (auto v = text::parse_double(s)) return void(out = static_cast<float>(*v));
      break;
    case Kind8::Float64:
      if (auto v = text::parse_double(s)) return void(out = *v);
      break;
    case Kind8::Decimal:
      // A row reused from the previous fetch already holds a Decimal here; assigning into its
      // string can reuse the storage instead of allocating for each row.
      if (auto* d = std::get_if<Decimal>(&out)) d->text.assign(s);
      else out = Decimal{std::string(s)};
      return;
    case Kind8::DateTime:
      if (auto t = text::parse_datetime(s)) return void(out = *t);
      if (zero_date(s)) return void(out = WallTime{});  // 0000-00-00: the zero time
      break;
    case Kind8::Bytes: out.set_bytes(p, n); return;
    case Kind8::Null:
    case Kind8::Text: break;
  }
  out.set_text(s);
}

// Closes the session on the early returns of open_session; a successful open clears m to keep the
// session alive.
struct MysqlHandle {
  MYSQL* m = nullptr;
  ~MysqlHandle() {
    if (m) mysql_close(m);
  }
};

// Opens a session with the fixed options; on failure the error and a closed handle.
Result<MYSQL*> open_session(const MysqlConfig& cfg, unsigned timeout_s) {
  library_init();
  MysqlHandle h;
  h.m = mysql_init(nullptr);
  // Without a handle there is nothing to ask for an error, so this one is built by hand.
  if (!h.m) return fail(make_error(2008, "HY000", "out of memory"));
  // Off, so that the client library refuses LOAD DATA LOCAL and a server cannot have it read files
  // of this host.
  unsigned local_infile = 0;
  mysql_options(h.m, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  // The options take effect in mysql_real_connect, so they are all set between mysql_init and that
  // call.
  mysql_options(h.m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Run by the library as soon as it connects. The added commas let a mode match as a whole word
  // at either end of the list: "ANSI,NO_BACKSLASH_ESCAPES" becomes ",ANSI,NO_BACKSLASH_ESCAPES,",
  // then ",ANSI,", then "ANSI".
  mysql_options(h.m, MYSQL_INIT_COMMAND, kInitCommand);
  // TCP to host and port, also for localhost, which the client would otherwise reach by its local socket.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(h.m, MYSQL_OPT_PROTOCOL, &protocol);
  // Zero leaves the library's own connect timeout in place.
  if (timeout_s > 0) mysql_options(h.m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout_s);
  const char* db = cfg.database.empty() ? nullptr : cfg.database.c_str();
  // CLIENT_MULTI_RESULTS lets a CALL return several result sets. CLIENT_MULTI_STATEMENTS is not
  // asked for, so a query text carries one statement.
  if (!mysql_real_connect(h.m, cfg.host.c_str(), cfg.user.c_str(), cfg.password.c_str(), db, cfg.port, nullptr,
                          CLIENT_MULTI_RESULTS))
    return fail(conn_error(h.m));
  MYSQL* m = h.m;
  // Ownership passes to the caller; left set, the handle's destructor would close the session
  // being returned.
  h.m = nullptr;
  return m;
}

class MyConn;

// Rows of the text protocol, read with mysql_use_result.
class TextRows final : public DriverRows {
 public:
  TextRows(MyConn* conn) : conn_(conn) {}
  // Dropping the rows early still reads the rest of the results, so the destructor can take as
  // long as the unread rows need.
  ~TextRows() override { (void)close(); }
  Result<void> start();
  const std::vector<std::string>& columns() override { return columns_; }
  ColumnType column_type(size_t i) override { return i < fields_.size() ? column_type_of(fields_[i]) : ColumnType{}; }
  Result<bool> next(std::vector<Value>& row) override;
  bool has_next_result_set() override;
  Result<bool> next_result_set() override;
  Result<void> close() override;

 private:
  Result<void> open_result();
  void free_result();
  // Borrowed: close() drains through it, so the connection has to be alive when the rows are
  // destroyed.
  MyConn* conn_;
  // Null before start, after the last row and for a result without columns; next() then answers
  // false.
  MYSQL_RES* res_ = nullptr;
  std::vector<MYSQL_FIELD> fields_;
  std::vector<Kind8> kinds_;
  // Own copies of the names, valid after the result they came from is freed.
  std::vector<std::string> columns_;
  bool closed_ = false;
};

// Rows of a prepared statement, fetched one by one from the server.
class StmtRows final : public DriverRows {
 public:
  // Takes ownership of meta, which may be null, and borrows st.
  StmtRows(MYSQL_STMT* st, MYSQL_RES* meta);
  ~StmtRows() override { (void)close(); }
  Result<void> bind();
  const std::vector<std::string>& columns() override { return columns_; }
  ColumnType column_type(size_t i) override { return i < fields_.size() ? column_type_of(fields_[i]) : ColumnType{}; }
  Result<bool> next(std::vector<Value>& row) override;
  Result<void> close() override;

 private:
  // Where the library writes one column of the current row. binds_ holds the addresses of these
  // members, so slots_ must not be resized once bind() has run.
  struct Slot {
    Kind8 kind;
    std::int64_t i = 0;
    float f = 0;
    double d = 0;
    MYSQL_TIME t{};
    std::vector<char> buf;
    // The full length of the value, even when buf was too small to take it; next() finds cut
    // values by comparing the two.
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
  };
  MYSQL_STMT* st_;
  MYSQL_RES* meta_;
  std::vector<MYSQL_FIELD> fields_;
  std::vector<std::string> columns_;
  std::vector<Slot> slots_;
  std::vector<MYSQL_BIND> binds_;
  bool done_ = false;
  bool closed_ = false;
};

// Parameters of a prepared statement in MYSQL_BIND form; texts point into the caller's values.
struct ParamBinds {
  // The binds point into the vectors below and into the caller's arguments, so this object and the
  // arguments must both stay in place until the statement has executed.
  std::vector<MYSQL_BIND> binds;
  std::vector<std::int64_t> ints;
  std::vector<double> doubles;
  std::vector<float> floats;
  std::vector<signed char> bools;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lengths;

  Result<void> build(Args args) {
    size_t n = args.size();
    // Every vector gets its final size before an address is taken; growing one inside the loop
    // would leave earlier binds pointing at freed memory.
    binds.assign(n, MYSQL_BIND{});
    ints.assign(n, 0);
    doubles.assign(n, 0);
    floats.assign(n, 0);
    bools.assign(n, 0);
    times.assign(n, MYSQL_TIME{});
    lengths.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
      if (!args[i].name.empty()) return fail(sprintf("mysql: named parameter %q is not supported; use ?", args[i].name));
      const Value& v = args[i].value;
      MYSQL_BIND& b = binds[i];
      switch (v.kind()) {
        case Kind::Null: b.buffer_type = MYSQL_TYPE_NULL; break;
        case Kind::Int64:
          ints[i] = std::get<std::int64_t>(v);
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          break;
        case Kind::Uint64:
          // The cast keeps the 64 bits and is_unsigned has them read back as unsigned:
          // 18446744073709551615 is stored as -1 and still arrives as 18446744073709551615.
          ints[i] = static_cast<std::int64_t>(std::get<std::uint64_t>(v));
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          b.is_unsigned = 1;
          break;
        case Kind::Float32:
          floats[i] = std::get<float>(v);
          b.buffer_type = MYSQL_TYPE_FLOAT;
          b.buffer = &floats[i];
          break;
        case Kind::Float64:
          doubles[i] = std::get<double>(v);
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &doubles[i];
          break;
        case Kind::Bool:
          bools[i] = std::get<bool>(v) ? 1 : 0;
          b.buffer_type = MYSQL_TYPE_TINY;
          b.buffer = &bools[i];
          break;
        case Kind::Text: text_bind(b, i, std::get<std::string>(v), MYSQL_TYPE_STRING); break;
        // Sent as digits and never through a double, so no decimal place is rounded on the way.
        case Kind::Decimal: text_bind(b, i, std::get<Decimal>(v).text, MYSQL_TYPE_NEWDECIMAL); break;
        case Kind::Bytes: {
          const Bytes& by = std::get<Bytes>(v);
          lengths[i] = by.size();
          b.buffer_type = MYSQL_TYPE_BLOB;
          // The bind's buffer is not const, but the library only reads parameter buffers.
          b.buffer = const_cast<std::uint8_t*>(by.data());
          b.buffer_length = by.size();
          b.length = &lengths[i];
          break;
        }
        case Kind::Time: {
          WallTime w = std::get<WallTime>(v);
          // A value with an offset is sent as its UTC fields, as a DATETIME carries no zone.
          if (w.offset_seconds) w = WallTime::from_instant(w.to_instant());
          MYSQL_TIME& t = times[i];
          t.year = w.year;
          t.month = w.month;
          t.day = w.day;
          t.hour = w.hour;
          t.minute = w.minute;
          t.second = w.second;
          // MySQL keeps microseconds at most; the rest is cut, not rounded: 123456789 ns become
          // 123456.
          t.second_part = static_cast<unsigned long>(w.nanosecond / 1000);
          t.time_type = MYSQL_TIMESTAMP_DATETIME;
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &t;
          break;
        }
      }
    }
    return {};
  }

 private:
  // Binds the string's own bytes without copying, with an explicit length, so zero bytes inside it
  // are kept.
  void text_bind(MYSQL_BIND& b, size_t i, const std::string& s, enum_field_types type) {
    lengths[i] = s.size();
    b.buffer_type = type;
    b.buffer = const_cast<char*>(s.data());
    b.buffer_length = s.size();
    b.length = &lengths[i];
  }
};

// Owns one session. Two flags retire it: broken_ is set by the code that meets a lost connection,
// interrupted_ by interrupt(), and is_valid() needs both clear.
class MyConn final : public DriverConn {
 public:
  // The thread id is fetched now so that interrupt() never has to touch m_, which may be busy in
  // another thread's call at that moment.
  MyConn(MYSQL* m, std::shared_ptr<const MysqlConfig> cfg) : m_(m), cfg_(std::move(cfg)), thread_id_(mysql_thread_id(m)) {
    touch();
  }
  ~MyConn() override { (void)close(); }

  Result<std::unique_ptr<DriverStmt>> prepare(const Context& ctx, std::string_view query) override;
  Result<ExecResult> exec(const Context& ctx, std::string_view query, Args args) override;
  Result<std::unique_ptr<DriverRows>> query(const Context& ctx, std::string_view query, Args args) override;
  Result<void> begin(const Context& ctx) override { return simple("START TRANSACTION"); }
  Result<void> commit() override { return simple("COMMIT"); }
  Result<void> rollback() override { return simple("ROLLBACK"); }
  Result<void> ping(const Context& ctx) override {
    touch();
    if (mysql_ping(m_) != 0) return fail(failure());
    return {};
  }
  Result<void> reset_session(const Context& ctx) override {
    if (broken_) return fail(ErrBadConn());
    // A connection left idle for a while may have been closed by the server: check before reuse.
    if (now() - last_use_ > kIdleCheck && mysql_ping(m_) != 0) return fail(ErrBadConn());
    return {};
  }
  // An interrupted connection is not valid again, even if its statement ended normally: the KILL
  // may land late and hit whatever statement runs next.
  bool is_valid() override { return !broken_ && !interrupted_.load(); }
  void interrupt() override;
  Result<void> close() override {
    if (m_) mysql_close(m_);
    // Makes a second close, such as the destructor's after an explicit one, do nothing.
    m_ = nullptr;
    return {};
  }

  MYSQL* raw() { return m_; }
  void touch() { last_use_ = now(); }
  // The connection's last error; a lost connection also marks it broken.
  Error failure() {
    // The handle keeps only the error of its latest call, so this must run before any other
    // library call on m_.
    if (connection_lost(mysql_errno(m_))) broken_ = true;
    return conn_error(m_);
  }
  Error stmt_failure(MYSQL_STMT* s) {
    // Statement errors live on the statement handle, so they are read before mysql_stmt_close.
    if (connection_lost(mysql_stmt_errno(s))) broken_ = true;
    return stmt_error(s);
  }
  // Reads and drops every pending result (after a statement or an early close).
  Result<void> drain() {
    std::optional<Error> err;
    for (;;) {
      // Freeing an unbuffered result reads its remaining rows. A result without columns gives null
      // here and only needs the step to the next one.
      if (MYSQL_RES* r = mysql_use_result(m_)) mysql_free_result(r);
      // Returns 0 when another result follows, -1 when there is none and a positive value on an
      // error. After COMMIT there is no result to free and -1 ends the loop at once.
      int st = mysql_next_result(m_);
      if (st == 0) continue;
      if (st > 0 && !err) err = failure();
      break;
    }
    if (err) return fail(*err);
    return {};
  }

  Result<void> simple(std::string_view q) {
    touch();
    if (mysql_real_query(m_, q.data(), q.size()) != 0) return fail(failure());
    // Leaves no result pending, so the next command is not refused as out of sync.
    return drain();
  }

 private:
  MYSQL* m_;
  std::shared_ptr<const MysqlConfig> cfg_;
  unsigned long thread_id_;
  Instant last_use_;
  bool broken_ = false;
  // Atomic because interrupt() can be called while another thread is using the connection.
  std::atomic<bool> interrupted_{false};
};

class MyStmt final : public DriverStmt {
 public:
  MyStmt(MyConn* conn, MYSQL_STMT* st) : conn_(conn), st_(st) {}
  ~MyStmt() override { (void)close(); }
  int num_input() override { return static_cast<int>(mysql_stmt_param_count(st_)); }

  Result<ExecResult> exec(const Context& ctx, Args args) override {
    CVX_TRY(execute(args));
    ExecResult out;
    // A statement run through exec may still return rows; they are dropped here because unread
    // rows would block the connection's next command.
    if (MYSQL_RES* meta = mysql_stmt_result_metadata(st_)) {
      mysql_free_result(meta);
      mysql_stmt_free_result(st_);
    }
    my_ulonglong n = mysql_stmt_affected_rows(st_);
    // The library's "no count" value is all bits set and is reported as 0 rows instead of being
    // cast to -1.
    out.rows_affected = n == static_cast<my_ulonglong>(-1) ? 0 : static_cast<std::int64_t>(n);
    out.last_insert_id = static_cast<std::int64_t>(mysql_stmt_insert_id(st_));
    return out;
  }

  Result<std::unique_ptr<DriverRows>> query(const Context& ctx, Args args) override {
    CVX_TRY(execute(args));
    MYSQL_RES* meta = mysql_stmt_result_metadata(st_);
    // The rows own meta from here on, so if bind() fails their destructor frees it. A null meta,
    // from a statement without columns, gives an empty row set.
    auto rows = std::make_unique<StmtRows>(st_, meta);
    CVX_TRY(rows->bind());
    return std::unique_ptr<DriverRows>(std::move(rows));
  }

  Result<void> close() override {
    if (st_) mysql_stmt_close(st_);
    // execute() tests this, so using the statement after closing it is an error and not a call on
    // a freed handle.
    st_ = nullptr;
    return {};
  }

 private:
  Result<void> execute(Args args) {
    if (!st_) return fail("mysql: statement is closed");
    conn_->touch();
    // mysql_stmt_bind_param takes no count and reads one bind per placeholder; with fewer
    // arguments it would read past the end of the array.
    if (args.size() != mysql_stmt_param_count(st_))
      return fail(sprintf("mysql: statement expects %d parameters, got %d", mysql_stmt_param_count(st_), args.size()));
    // Has to live until mysql_stmt_execute returns, since the bound buffers are read there and not
    // when they are bound.
    ParamBinds p;
    CVX_TRY(p.build(args));
    if (!args.empty() && mysql_stmt_bind_param(st_, p.binds.data())) return fail(conn_->stmt_failure(st_));
    if (mysql_stmt_execute(st_)) return fail(conn_->stmt_failure(st_));
    return {};
  }

  MyConn* conn_;
  MYSQL_STMT* st_;
};

Result<std::unique_ptr<DriverStmt>> MyConn::prepare(const Context& ctx, std::string_view query) {
  if (broken_) return fail(ErrBadConn());
  touch();
  MYSQL_STMT* st = mysql_stmt_init(m_);
  if (!st) return fail(failure());
  if (mysql_stmt_prepare(st, query.data(), query.size())) {
    // The error is copied out first, because closing the statement frees the text it is read from.
    Error e = stmt_failure(st);
    mysql_stmt_close(st);
    return fail(e);
  }
  return std::unique_ptr<DriverStmt>(std::make_unique<MyStmt>(this, st));
}

Result<ExecResult> MyConn::exec(const Context& ctx, std::string_view query, Args args) {
  if (broken_) return fail(ErrBadConn());
  // Arguments can only travel with a prepared statement, so one is made for this single execution.
  if (!args.empty()) {
    auto st = CVX_TRY(prepare(ctx, query));
    auto r = st->exec(ctx, args);
    (void)st->close();
    return r;
  }
  touch();
  if (mysql_real_query(m_, query.data(), query.size()) != 0) return fail(failure());
  ExecResult out;
  // Freeing the result discards the rows of a statement that returns some; the counts in out then
  // keep their defaults.
  if (MYSQL_RES* r = mysql_use_result(m_)) {
    mysql_free_result(r);
  } else {
    my_ulonglong n = mysql_affected_rows(m_);
    out.rows_affected = n == static_cast<my_ulonglong>(-1) ? 0 : static_cast<std::int64_t>(n);
    out.last_insert_id = static_cast<std::int64_t>(mysql_insert_id(m_));
  }
  // Results that follow (a CALL) are read and dropped.
  if (mysql_more_results(m_)) {
    int st;
    // Each further result has to be consumed before the next can be reached. The loop ends with -1
    // after the last and with a positive value on an error.
    while ((st = mysql_next_result(m_)) == 0)
      if (MYSQL_RES* r = mysql_use_result(m_)) mysql_free_result(r);
    if (st > 0) return fail(failure());
  }
  return out;
}

Result<std::unique_ptr<DriverRows>> MyConn::query(const Context& ctx, std::string_view query, Args args) {
  if (broken_) return fail(ErrBadConn());
  if (!args.empty()) {
    // The rows own the statement: closing them closes it.
    auto st = CVX_TRY(prepare(ctx, query));
    auto rows = st->query(ctx, args);
    // Returning here destroys st, which closes the prepared statement.
    if (!rows) return fail(rows.error());
    // Keeps the statement alive as long as its rows are read. The rows are closed first because
    // StmtRows::close still calls the library on the statement; the test of st makes a second
    // close harmless.
    struct Owning final : DriverRows {
      std::unique_ptr<DriverStmt> st;
      std::unique_ptr<DriverRows> rows;
      ~Owning() override { (void)close(); }
      const std::vector<std::string>& columns() override { return rows->columns(); }
      ColumnType column_type(size_t i) override { return rows->column_type(i); }
      Result<bool> next(std::vector<Value>& row) override { return rows->next(row); }
      Result<void> close() override {
        if (!st) return {};
        auto r = rows->close();
        (void)st->close();
        st.reset();
        return r;
      }
    };
    auto o = std::make_unique<Owning>();
    o->st = std::move(st);
    o->rows = std::move(*rows);
    return std::unique_ptr<DriverRows>(std::move(o));
  }
  touch();
  if (mysql_real_query(m_, query.data(), query.size()) != 0) return fail(failure());
  auto rows = std::make_unique<TextRows>(this);
  // On failure start() has already drained the connection, so dropping the rows does not do it
  // again.
  CVX_TRY(rows->start());
  return std::unique_ptr<DriverRows>(std::move(rows));
}

void MyConn::interrupt() {
  // Set before anything that can fail: even if the side session cannot be opened, the connection
  // is not reused.
  interrupted_ = true;
  // The session's own handle is occupied by the running statement, so the KILL goes through a
  // second session, given 5 seconds to connect. The caller waits for it.
  auto side = open_session(*cfg_, 5);
  if (!side) return;
  // KILL QUERY stops the statement and leaves the session connected; plain KILL would end the
  // session as well.
  std::string q = "KILL QUERY " + std::to_string(thread_id_);
  (void)mysql_real_query(*side, q.data(), q.size());
  mysql_close(*side);
}

Result<void> TextRows::open_result() {
  MYSQL* m = conn_->raw();
  res_ = mysql_use_result(m);
  if (!res_) {
    // No result is an error only if the statement should have had columns. With a field count of
    // 0, as after an UPDATE, it is a result without rows, and the old column data is cleared.
    if (mysql_field_count(m) != 0) return fail(conn_->failure());
    fields_.clear();
    kinds_.clear();
    columns_.clear();
    return {};
  }
  unsigned n = mysql_num_fields(res_);
  MYSQL_FIELD* f = mysql_fetch_fields(res_);
  fields_.assign(f, f + n);
  kinds_.resize(n);
  columns_.resize(n);
  for (unsigned i = 0; i < n; ++i) {
    kinds_[i] = classify(fields_[i]);
    columns_[i] = fields_[i].name ? fields_[i].name : "";
  }
  return {};
}

Result<void> TextRows::start() {
  auto r = open_result();
  if (!r) {
    // Marked closed because the draining is done right here; the first error is the one returned.
    closed_ = true;
    (void)conn_->drain();
  }
  return r;
}

void TextRows::free_result() {
  if (res_) mysql_free_result(res_);  // reads what is left of the result set
  res_ = nullptr;
}

Result<bool> TextRows::next(std::vector<Value>& row) {
  if (!res_) return false;
  MYSQL_ROW r = mysql_fetch_row(res_);
  // Null means either the end of the rows or a failed read; only the error number tells them
  // apart.
  if (!r) {
    MYSQL* m = conn_->raw();
    if (mysql_errno(m) != 0) {
      // Taken before free_result, whose own reading could replace the error on the handle.
      Error e = conn_->failure();
      free_result();
      return fail(e);
    }
    free_result();
    return false;
  }
  // The lengths belong to the row just fetched. They are needed because binary values may contain
  // zero bytes.
  unsigned long* lens = mysql_fetch_lengths(res_);
  size_t n = kinds_.size();
  for (size_t i = 0; i < n; ++i) {
    // A null pointer is SQL NULL, unlike an empty value, which has length 0. The caller's row must
    // already have a slot for each column.
    if (!r[i]) row[i].set_null();
    else decode_text(kinds_[i], r[i], lens[i], row[i]);
  }
  return true;
}

bool TextRows::has_next_result_set() { return !closed_ && conn_->raw() && mysql_more_results(conn_->raw()); }

Result<bool> TextRows::next_result_set() {
  // Rows of the current set that were not read are skipped; the next result cannot be reached
  // before that.
  free_result();
  MYSQL* m = conn_->raw();
  for (;;) {
    if (!mysql_more_results(m)) return false;
    int st = mysql_next_result(m);
    if (st > 0) return fail(conn_->failure());
    if (st < 0) return false;
    CVX_TRY(open_result());
    if (res_) return true;  // skip results without columns (the status of a CALL)
  }
}

Result<void> TextRows::close() {
  if (closed_) return {};
  // Set before the work, so that a later close or the destructor does not drain results belonging
  // to a newer statement on the same connection.
  closed_ = true;
  free_result();
  return conn_->drain();
}

StmtRows::StmtRows(MYSQL_STMT* st, MYSQL_RES* meta) : st_(st), meta_(meta) {
  if (!meta_) return;
  unsigned n = mysql_num_fields(meta_);
  MYSQL_FIELD* f = mysql_fetch_fields(meta_);
  fields_.assign(f, f + n);
  columns_.resize(n);
  for (unsigned i = 0; i < n; ++i) columns_[i] = fields_[i].name ? fields_[i].name : "";
}

Result<void> StmtRows::bind() {
  if (!meta_) {
    done_ = true;
    return {};
  }
  size_t n = fields_.size();
  // Sized before the loop takes addresses into the slots.
  slots_.resize(n);
  binds_.assign(n, MYSQL_BIND{});
  for (size_t i = 0; i < n; ++i) {
    Slot& s = slots_[i];
    MYSQL_BIND& b = binds_[i];
    s.kind = classify(fields_[i]);
    b.is_null = &s.is_null;
    b.error = &s.error;
    b.length = &s.length;
    switch (s.kind) {
      case Kind8::Int:
      case Kind8::Uint:
      case Kind8::Year:
        // The library widens each integer type to 64 bits, so one slot member serves TINYINT up to
        // BIGINT, and YEAR.
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &s.i;
        b.is_unsigned = s.kind == Kind8::Uint;
        break;
      case Kind8::Float32:
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &s.f;
        break;
      case Kind8::Float64:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &s.d;
        break;
      case Kind8::DateTime:
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &s.t;
        break;
      // Text, bytes, decimals and NULL columns start with 256 bytes; next() enlarges the buffer
      // when a longer value arrives.
      default:
        s.buf.resize(256);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = s.buf.data();
        b.buffer_length = s.buf.size();
        break;
    }
  }
  if (mysql_stmt_bind_result(st_, binds_.data())) return fail(stmt_error(st_));
  return {};
}

Result<bool> StmtRows::next(std::vector<Value>& row) {
  if (done_) return false;
  // Besides 0, 1 and MYSQL_NO_DATA the call can report truncated data. That is not treated as a
  // failure, since cut columns are fetched again below.
  int rc = mysql_stmt_fetch(st_);
  if (rc == MYSQL_NO_DATA) {
    done_ = true;
    return false;
  }
  if (rc == 1) {
    done_ = true;
    return fail(stmt_error(st_));
  }
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    Value& out = row[i];
    if (s.is_null) {
      out.set_null();
      continue;
    }
    switch (s.kind) {
      case Kind8::Int:
      case Kind8::Year: out = s.i; break;
      case Kind8::Uint: out = static_cast<std::uint64_t>(s.i); break;
      case Kind8::Float32: out = s.f; break;
      case Kind8::Float64: out = s.d; break;
      case Kind8::DateTime: {
        WallTime w;
        // A zero date leaves w at its default, the same value decode_text gives for "0000-00-00".
        if (s.t.year || s.t.month || s.t.day) {
          w.year = static_cast<int>(s.t.year);
          w.month = static_cast<int>(s.t.month);
          w.day = static_cast<int>(s.t.day);
          w.hour = static_cast<int>(s.t.hour);
          w.minute = static_cast<int>(s.t.minute);
          w.second = static_cast<int>(s.t.second);
          // The library gives microseconds: 123456 becomes 123456000 ns.
          w.nanosecond = static_cast<std::int32_t>(s.t.second_part * 1000);
        }
        out = w;
        break;
      }
      default: {
        if (s.length > s.buf.size()) {
          // The value was cut to the buffer: grow it and fetch the column again.
          s.buf.resize(s.length);
          MYSQL_BIND& b = binds_[i];
          b.buffer = s.buf.data();
          b.buffer_length = s.buf.size();
          // Reads the column again from offset 0. For a value of 1000 bytes the first fetch filled
          // 256 and set length to 1000; now all 1000 fit.
          if (mysql_stmt_fetch_column(st_, &b, static_cast<unsigned>(i), 0)) return fail(stmt_error(st_));
          // The library works on its own copy of the binds, which still has the old buffer's
          // address; without binding again the next fetch would write to freed memory.
          if (mysql_stmt_bind_result(st_, binds_.data())) return fail(stmt_error(st_));
        }
        // Uses length and not the buffer's size, because the buffer keeps its largest size and may
        // hold the tail of an earlier row.
        decode_text(s.kind, s.buf.data(), s.length, out);
        break;
      }
    }
  }
  return true;
}

Result<void> StmtRows::close() {
  if (closed_) return {};
  closed_ = true;
  if (meta_) mysql_free_result(meta_);
  meta_ = nullptr;
  // Discards the rows not fetched, freeing the connection for its next command. The statement
  // handle must still be open here.
  if (st_ && mysql_stmt_free_result(st_)) return fail(stmt_error(st_));
  return {};
}

// The configuration is shared with each connection, which needs it again to open the side session
// of interrupt().
class MyConnector final : public Connector {
 public:
  explicit MyConnector(MysqlConfig cfg) : cfg_(std::make_shared<const MysqlConfig>(std::move(cfg))) {}
  Result<std::unique_ptr<DriverConn>> connect(const Context& ctx) override {
    if (auto e = ctx.err()) return fail(*e);
    unsigned timeout = cfg_->connect_timeout_s;
    if (auto left = ctx.remaining()) {
      // Rounded up because the option counts whole seconds: 0.4 s left becomes 1, where rounding
      // down would give 0 and so no limit from the context.
      auto s = std::chrono::ceil<std::chrono::seconds>(*left).count();
      if (s <= 0) return fail(DeadlineExceeded());
      // The shorter limit wins: with 10 configured and 3.5 s left the timeout is 4. A configured 0
      // sets no limit of its own, so the context's time is used.
      if (timeout == 0 || static_cast<unsigned>(s) < timeout) timeout = static_cast<unsigned>(s);
    }
    MYSQL* m = CVX_TRY(open_session(*cfg_, timeout));
    return std::unique_ptr<DriverConn>(std::make_unique<MyConn>(m, cfg_));
  }

 private:
  std::shared_ptr<const MysqlConfig> cfg_;
};

}  // namespace

std::shared_ptr<Connector> mysql_connector(MysqlConfig config) {
  return std::make_shared<MyConnector>(std::move(config));
}

}  // namespace cvx::sql
