/*
 * Runs SQL over libpq: a connector opens and sets up a connection, which sends statements and
 * either drains their results into a row count or hands them out as a stream of rows. A connection
 * carries one statement at a time, so its results must be read until PQgetResult returns null
 * before the next send; closing a row stream does this. Rows and prepared statements keep a plain
 * pointer to their connection and must not outlive it. Column text is decoded by type OID, and
 * failures become engine errors. The COPY functions at the end drive the same connection directly.
 */
#include "sql/postgres/postgres.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "base/format.hpp"
#include "sql/text_values.hpp"

namespace cvx::sql {

namespace {

constexpr const char* kEngine = "postgres";

// Session settings the text decoding and the literal quoting rely on.
constexpr const char* kSessionSetup =
    "SET standard_conforming_strings = on; SET DateStyle = 'ISO, MDY'; SET bytea_output = 'hex'; "
    "SET IntervalStyle = 'postgres'";

std::string trim_message(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// bad_connection is true only from the checks in send and prepare that come before anything is
// sent, so the statement cannot have run. Failures while connecting, sending or reading pass
// false.
Error conn_error(PGconn* c, bool bad_connection) {
  EngineError e;
  e.engine = kEngine;
  e.message = trim_message(c ? PQerrorMessage(c) : "out of memory");
  if (e.message.empty()) e.message = "connection failed";
  e.bad_connection = bad_connection;
  return engine_error(std::move(e));
}

// Must run before PQclear, since the fields it reads belong to the result. The message joins
// severity and primary text, as in "ERROR: division by zero"; without a primary text libpq's whole
// message is used.
Error result_error(const PGresult* r) {
  EngineError e;
  e.engine = kEngine;
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (!severity) severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (primary) e.message = std::string(severity ? severity : "ERROR") + ": " + primary;
  else e.message = trim_message(PQresultErrorMessage(r));
  if (e.message.empty()) e.message = "unknown error";
  if (const char* st = PQresultErrorField(r, PG_DIAG_SQLSTATE)) e.sqlstate = st;
  if (const char* pos = PQresultErrorField(r, PG_DIAG_STATEMENT_POSITION))
    if (auto p = text::parse_int64(pos)) e.position = *p;
  return engine_error(std::move(e));
}

// An empty count string, as after SET or BEGIN, gives 0.
std::int64_t affected(PGresult* r) {
  const char* t = PQcmdTuples(r);
  if (!t || !*t) return 0;
  return text::parse_int64(t).value_or(0);
}

// How a column's text is turned into a value.
enum class Decode : std::uint8_t { Text, Int, Float32, Float64, Bool, Numeric, Bytea, DateTime, TimeOfDay };

// The numbers are the fixed OIDs of PostgreSQL's built-in types. Types not listed, such as uuid,
// json, interval and arrays, keep the server's text form.
Decode decode_of(Oid t) {
  switch (t) {
    case 20:
    case 21:
    case 23:
    case 26: return Decode::Int;  // int8 int2 int4 oid
    case 700: return Decode::Float32;
    case 701: return Decode::Float64;
    case 16: return Decode::Bool;
    case 1700: return Decode::Numeric;
    case 17: return Decode::Bytea;
    case 1082:
    case 1114:
    case 1184: return Decode::DateTime;  // date timestamp timestamptz
    case 1083:
    case 1266: return Decode::TimeOfDay;  // time timetz
    default: return Decode::Text;
  }
}

// A leading underscore marks an array type. Types outside the list give an empty name; enums and
// other user-defined types are among them, because their OIDs differ from database to database.
const char* type_name_of(Oid t) {
  switch (t) {
    case 16: return "BOOL";
    case 17: return "BYTEA";
    case 18: return "CHAR";
    case 19: return "NAME";
    case 20: return "INT8";
    case 21: return "INT2";
    case 23: return "INT4";
    case 25: return "TEXT";
    case 26: return "OID";
    case 114: return "JSON";
    case 142: return "XML";
    case 650: return "CIDR";
    case 700: return "FLOAT4";
    case 701: return "FLOAT8";
    case 790: return "MONEY";
    case 829: return "MACADDR";
    case 869: return "INET";
    case 1000: return "_BOOL";
    case 1005: return "_INT2";
    case 1007: return "_INT4";
    case 1009: return "_TEXT";
    case 1015: return "_VARCHAR";
    case 1016: return "_INT8";
    case 1021: return "_FLOAT4";
    case 1022: return "_FLOAT8";
    case 1042: return "BPCHAR";
    case 1043: return "VARCHAR";
    case 1082: return "DATE";
    case 1083: return "TIME";
    case 1114: return "TIMESTAMP";
    case 1184: return "TIMESTAMPTZ";
    case 1186: return "INTERVAL";
    case 1266: return "TIMETZ";
    case 1560: return "BIT";
    case 1562: return "VARBIT";
    case 1700: return "NUMERIC";
    case 2950: return "UUID";
    case 3802: return "JSONB";
    default: return "";
  }
}

// bytea in the escape form: \ooo octal escapes and \\ for a backslash.
bool decode_bytea_escape(std::string_view s, Value& v) {
  // A Bytes value left in v by an earlier row is cleared and refilled, so its buffer can be
  // reused.
  Bytes* b = std::get_if<Bytes>(&v);
  if (!b) b = &v.emplace<Bytes>();
  b->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      b->push_back(static_cast<std::uint8_t>(s[i]));
    } else if (i + 1 < s.size() && s[i + 1] == '\\') {
      b->push_back('\\');
      ++i;
    } else if (i + 3 < s.size()) {
      // Three octal digits make one byte: \101 gives (1 * 8 + 0) * 8 + 1 = 65, the letter A.
      int v8 = 0;
      for (size_t k = 1; k <= 3; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '7') return false;
        v8 = v8 * 8 + (c - '0');
      }
      b->push_back(static_cast<std::uint8_t>(v8));
      i += 3;
    } else {
      // A backslash with fewer than three characters after it is malformed. The caller then keeps
      // the column as text.
      return false;
    }
  }
  return true;
}

// A value that its decoder cannot parse is not an error: the case breaks out of the switch and the
// raw text is stored instead. Callers must therefore expect text even in, say, a date column.
void decode_value(Decode d, const char* p, int n, Value& out) {
  std::string_view s(p, static_cast<size_t>(n));
  switch (d) {
    case Decode::Int:
      if (auto v = text::parse_int64(s)) return void(out = *v);
      break;
    case Decode::Float32:
      if (auto v = text::parse_double(s)) return void(out = static_cast<float>(*v));
      break;
    case Decode::Float64:
      if (auto v = text::parse_double(s)) return void(out = *v);
      break;
    case Decode::Bool:
      if (s == "t") return void(out = true);
      if (s == "f") return void(out = false);
      break;
    case Decode::Numeric:
      // Numerics stay as their decimal text, so no digits are lost to a binary float; an existing
      // Decimal's string is refilled in place.
      if (auto* dec = std::get_if<Decimal>(&out)) dec->text.assign(s);
      else out = Decimal{std::string(s)};
      return;
    case Decode::Bytea:
      // The prefix tells the two output forms apart: \x4142 is hex for two bytes, and anything
      // else is read as the escape form.
      if (s.starts_with("\\x")) {
        if (text::decode_hex(s.substr(2), out)) return;
      } else if (decode_bytea_escape(s, out)) {
        return;
      }
      break;
    case Decode::DateTime:
      if (auto t = text::parse_datetime(s)) return void(out = *t);
      break;  // infinity, BC dates, years beyond 9999: kept as text
    case Decode::TimeOfDay:
      if (auto t = text::parse_time_of_day(s)) return void(out = *t);
      break;
    case Decode::Text: break;
  }
  out.set_text(s);
}

// Bind parameters in libpq's arrays; texts point into the caller's values, which outlive the call.
struct Params {
  std::vector<std::string> storage;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<Oid> types;

  Result<void> build(Args args) {
    size_t n = args.size();
    // Needed for correctness, not only speed: values holds c_str() pointers into these strings,
    // and a short string keeps its characters inside the object, so a reallocation would leave the
    // pointers dangling. Each argument adds at most one string, so n is enough.
    storage.reserve(n);
    values.resize(n);
    lengths.assign(n, 0);
    formats.assign(n, 0);
    // Type 0 lets the server infer the parameter's type from the statement.
    types.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
      const Arg& a = args[i];
      if (!a.name.empty())
        return fail(sprintf("postgres: named parameter %q is not supported; use $%d", a.name, i + 1));
      const Value& v = a.value;
      switch (v.kind()) {
        // A null pointer is how libpq is told SQL NULL.
        case Kind::Null: values[i] = nullptr; break;
        case Kind::Int64: values[i] = keep(std::to_string(std::get<std::int64_t>(v))); break;
        case Kind::Uint64: values[i] = keep(std::to_string(std::get<std::uint64_t>(v))); break;
        case Kind::Float32: values[i] = keep(text::format_double(std::get<float>(v))); break;
        case Kind::Float64: values[i] = keep(text::format_double(std::get<double>(v))); break;
        case Kind::Bool: values[i] = std::get<bool>(v) ? "true" : "false"; break;
        case Kind::Text: {
          const std::string& s = std::get<std::string>(v);
          // libpq reads text parameters up to their first NUL: refuse rather than cut the value.
          if (std::memchr(s.data(), 0, s.size()))
            return fail(sprintf("postgres: parameter $%d holds a NUL byte", i + 1));
          values[i] = s.c_str();
          break;
        }
        case Kind::Bytes: {
          const Bytes& b = std::get<Bytes>(v);
          static const char empty = 0;
          // An empty vector may have a null data pointer, which libpq would send as NULL. Pointing
          // at a static byte with length 0 sends an empty bytea instead.
          values[i] = b.empty() ? &empty : reinterpret_cast<const char*>(b.data());
          lengths[i] = static_cast<int>(b.size());
          // Format 1 is binary: the bytes go unescaped and may contain NULs, so libpq takes their
          // number from lengths. Text parameters are NUL-terminated and leave the length at 0.
          formats[i] = 1;
          types[i] = 17;  // bytea
          break;
        }
        case Kind::Time: values[i] = keep(text::format_datetime(std::get<WallTime>(v))); break;
        case Kind::Decimal: values[i] = std::get<Decimal>(v).text.c_str(); break;
      }
    }
    return {};
  }

 private:
  const char* keep(std::string s) {
    storage.push_back(std::move(s));
    return storage.back().c_str();
  }
};

class PgConn;

// Rows read in single-row mode: one PGresult per row.
class PgRows final : public DriverRows {
 public:
  PgRows(PgConn* conn, bool may_cancel) : conn_(conn), may_cancel_(may_cancel) {}
  ~PgRows() override { (void)close(); }  // a destructor has nobody to report to

  // Reads up to the first row (or the end) of the first result set that has columns.
  Result<void> start();

  const std::vector<std::string>& columns() override { return columns_; }
  ColumnType column_type(size_t i) override;
  Result<bool> next(std::vector<Value>& row) override;
  bool has_next_result_set() override { return next_set_ != nullptr; }
  Result<bool> next_result_set() override;
  Result<void> close() override;

 private:
  void describe(const PGresult* r);
  // Reads the results after a finished result set: the next one with columns (kept) or the end.
  Result<void> advance_after_set();

  PgConn* conn_;
  // True when the connection was idle, outside a transaction block, before the query was sent;
  // close uses it to choose between cancelling and reading on.
  bool may_cancel_;
  PGresult* cur_ = nullptr;       // holds the row not yet handed out when pending_ is set
  PGresult* next_set_ = nullptr;  // first result of the following result set
  // Set when start or next_result_set has already read a row to learn the columns; next then hands
  // out cur_ before reading another.
  bool pending_ = false;
  bool done_ = false;      // every result of the query has been read
  bool set_done_ = false;  // the current result set has no more rows
  std::vector<std::string> columns_;
  std::vector<Oid> types_;
  std::vector<int> mods_;
  std::vector<Decode> decode_;
};

class PgStmt;

// Owns the libpq connection and its cancel handle. Both are freed in close, after which c_ is null
// and the methods that check it refuse to work.
class PgConn final : public DriverConn {
 public:
  // The cancel handle is a separate object made up front, so interrupt can use it from another
  // thread while this one is blocked reading from c_.
  PgConn(PGconn* c) : c_(c), cancel_(PQgetCancel(c)) {}
  ~PgConn() override { (void)close(); }  // a destructor has nobody to report to

  Result<std::unique_ptr<DriverStmt>> prepare(const Context& ctx, std::string_view query) override;
  Result<ExecResult> exec(const Context& ctx, std::string_view query, Args args) override {
    CVX_TRY(send(query, args, nullptr));
    return collect();
  }
  Result<std::unique_ptr<DriverRows>> query(const Context& ctx, std::string_view query, Args args) override {
    // Must be read before the send: afterwards the status is ACTIVE, whether or not a transaction
    // surrounds the query.
    bool idle = PQtransactionStatus(c_) == PQTRANS_IDLE;
    CVX_TRY(send(query, args, nullptr));
    return open_rows(idle);
  }
  Result<void> begin(const Context& ctx) override { return simple("BEGIN"); }
  Result<void> commit() override {
    CVX_TRY(send("COMMIT", {}, nullptr));
    // COMMIT of a failed transaction answers ROLLBACK instead of an error.
    std::string tag;
    auto r = collect(&tag);
    if (!r) return fail(r.error());
    // The server ends a failed transaction on COMMIT without raising an error, so only the command
    // tag shows that nothing was stored. Without this check the caller would take the commit as
    // done.
    if (tag == "ROLLBACK") {
      EngineError e{kEngine, "ERROR: the transaction was aborted and has been rolled back", "25P02"};
      return fail(engine_error(std::move(e)));
    }
    return {};
  }
  Result<void> rollback() override { return simple("ROLLBACK"); }
  // An empty query still makes a full round trip; the server answers with an empty-query result,
  // which collect accepts.
  Result<void> ping(const Context& ctx) override { return simple(""); }
  Result<void> reset_session(const Context& ctx) override {
    // Looks only at libpq's local state, with no round trip, so a connection the server has
    // dropped can still pass until the next read or write.
    if (!c_ || PQstatus(c_) != CONNECTION_OK) return fail(ErrBadConn());
    return {};
  }
  // ACTIVE means a statement's results have not been read to the end, so a new one could not be
  // sent. An open or failed transaction still counts as valid here.
  bool is_valid() override {
    return c_ && PQstatus(c_) == CONNECTION_OK && PQtransactionStatus(c_) != PQTRANS_ACTIVE &&
           PQtransactionStatus(c_) != PQTRANS_UNKNOWN;
  }
  // Only asks the server to stop. The statement still has to be read to its end, where it normally
  // reports a cancellation error, so whoever is reading must go on draining.
  void interrupt() override {
    if (!cancel_) return;
    char buf[256];
    (void)PQcancel(cancel_, buf, sizeof buf);
  }
  Result<void> close() override {
    // Clearing both pointers makes a second close, such as the destructor's after an explicit one,
    // do nothing.
    if (cancel_) PQfreeCancel(cancel_);
    cancel_ = nullptr;
    if (c_) PQfinish(c_);
    c_ = nullptr;
    return {};
  }

  // Sends a statement: the simple protocol without parameters (several statements allowed), else the
  // extended one; a prepared statement's name sends that statement instead.
  Result<void> send(std::string_view query, Args args, const std::string* prepared) {
    if (!c_ || PQstatus(c_) != CONNECTION_OK) return fail(conn_error(c_, true));
    int ok;
    if (prepared) {
      Params p;
      CVX_TRY(p.build(args));
      // No types are passed because the server settled them at prepare. The final 0 asks for
      // results as text, the form decode_value reads; PQsendQueryParams below gets the same.
      ok = PQsendQueryPrepared(c_, prepared->c_str(), static_cast<int>(args.size()), p.values.data(), p.lengths.data(),
                               p.formats.data(), 0);
    } else if (args.empty()) {
      // libpq needs a terminated string and a string_view need not end in NUL, hence the copy.
      std::string q(query);
      ok = PQsendQuery(c_, q.c_str());
    } else {
      Params p;
      CVX_TRY(p.build(args));
      std::string q(query);
      ok = PQsendQueryParams(c_, q.c_str(), static_cast<int>(args.size()), p.types.data(), p.values.data(),
                             p.lengths.data(), p.formats.data(), 0);
    }
    // Success means only that the statement was handed over. The server's own errors appear when
    // the results are read, in collect or PgRows.
    if (!ok) return fail(conn_error(c_, false));
    return {};
  }

  // Reads every result of the statement sent; the first error wins. tag receives the last command tag.
  Result<ExecResult> collect(std::string* tag = nullptr) {
    std::optional<Error> err;
    ExecResult out;
    // Reading goes on after an error, because libpq refuses a new statement until PQgetResult has
    // returned null.
    while (PGresult* r = PQgetResult(c_)) {
      switch (PQresultStatus(r)) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
          // With several statements the last one decides: an INSERT of 3 rows followed by a SET
          // leaves 0, as SET has no count.
          out.rows_affected = affected(r);
          if (tag) *tag = PQcmdStatus(r);
          break;
        case PGRES_EMPTY_QUERY: break;
        // Ending the COPY with a message makes the server fail it, and that error arrives as a
        // later result. Left open, the COPY would make PQgetResult report COPY_IN again and again.
        case PGRES_COPY_IN: (void)PQputCopyEnd(c_, "COPY from the client is not supported here"); break;
        case PGRES_COPY_OUT: {
          // The COPY's data is read and dropped, since the results after it cannot be reached
          // before the data has been consumed.
          char* buf = nullptr;
          while (PQgetCopyData(c_, &buf, 0) > 0) PQfreemem(buf);
          break;
        }
        default:
          if (!err) err = result_error(r);
          break;
      }
      PQclear(r);
      // Nothing more can be drained from a lost connection. An error the server sent before the
      // loss is kept, as it says more than the connection's message.
      if (PQstatus(c_) == CONNECTION_BAD) {
        if (!err) err = conn_error(c_, false);
        break;
      }
    }
    if (!err && PQstatus(c_) == CONNECTION_BAD) err = conn_error(c_, false);
    if (err) return fail(*err);
    return out;
  }

  Result<void> simple(const char* q) {
    CVX_TRY(send(q, {}, nullptr));
    auto r = collect();
    if (!r) return fail(r.error());
    return {};
  }

  Result<std::unique_ptr<DriverRows>> open_rows(bool idle) {
    // Has to come after the send and before the first PQgetResult; otherwise libpq would gather
    // the whole result in memory.
    PQsetSingleRowMode(c_);
    auto rows = std::make_unique<PgRows>(this, idle);
    // When start fails it has set done_, so destroying rows here reads nothing more from the
    // connection.
    CVX_TRY(rows->start());
    return std::unique_ptr<DriverRows>(std::move(rows));
  }

  PGconn* raw() { return c_; }
  // Statement names belong to one session, so a counter per connection keeps them distinct:
  // cvx_stmt_1, cvx_stmt_2 and so on.
  std::string next_statement_name() { return "cvx_stmt_" + std::to_string(++stmt_seq_); }

 private:
  PGconn* c_;
  PGcancel* cancel_;
  std::uint64_t stmt_seq_ = 0;
};

class PgStmt final : public DriverStmt {
 public:
  PgStmt(PgConn* conn, std::string name, int nparams) : conn_(conn), name_(std::move(name)), nparams_(nparams) {}
  ~PgStmt() override { (void)close(); }  // a destructor has nobody to report to
  int num_input() override { return nparams_; }
  Result<ExecResult> exec(const Context& ctx, Args args) override {
    CVX_TRY(check_open());
    // The query text is empty because the name alone selects the statement.
    CVX_TRY(conn_->send({}, args, &name_));
    return conn_->collect();
  }
  Result<std::unique_ptr<DriverRows>> query(const Context& ctx, Args args) override {
    CVX_TRY(check_open());
    bool idle = PQtransactionStatus(conn_->raw()) == PQTRANS_IDLE;
    CVX_TRY(conn_->send({}, args, &name_));
    return conn_->open_rows(idle);
  }
  Result<void> close() override {
    if (closed_) return {};
    // Set before anything is sent, so the destructor after an explicit close does not deallocate
    // twice.
    closed_ = true;
    // Without a live session there is nothing to deallocate: prepared statements end with their
    // session.
    if (!conn_->raw() || PQstatus(conn_->raw()) != CONNECTION_OK) return {};
    // In a failed transaction DEALLOCATE fails too; the statement then ends with the session.
    (void)conn_->simple(("DEALLOCATE " + name_).c_str());  // may fail, harmlessly (see above)
    return {};
  }

 private:
  Result<void> check_open() {
    if (closed_) return fail("postgres: statement is closed");
    return {};
  }
  PgConn* conn_;
  std::string name_;
  int nparams_;
  bool closed_ = false;
};

// Takes two exchanges: the first has the server parse the statement, the second describes it to
// learn its parameter count. The first must be drained by collect before the second can be sent.
Result<std::unique_ptr<DriverStmt>> PgConn::prepare(const Context& ctx, std::string_view query) {
  if (!c_ || PQstatus(c_) != CONNECTION_OK) return fail(conn_error(c_, true));
  std::string name = next_statement_name();
  std::string q(query);
  if (!PQsendPrepare(c_, name.c_str(), q.c_str(), 0, nullptr)) return fail(conn_error(c_, false));
  CVX_TRY(collect());
  // Stays -1 when the describe yields no count; the statement is returned all the same. A query
  // using $1 and $2 gives 2.
  int nparams = -1;
  if (PQsendDescribePrepared(c_, name.c_str())) {
    while (PGresult* r = PQgetResult(c_)) {
      if (PQresultStatus(r) == PGRES_COMMAND_OK) nparams = PQnparams(r);
      PQclear(r);
    }
  }
  return std::unique_ptr<DriverStmt>(std::make_unique<PgStmt>(this, std::move(name), nparams));
}

// Copies what later calls need out of the result, so the result may be cleared afterwards. The
// four vectors keep equal lengths and share one index per column.
void PgRows::describe(const PGresult* r) {
  int n = PQnfields(r);
  columns_.resize(n);
  types_.resize(n);
  mods_.resize(n);
  decode_.resize(n);
  for (int i = 0; i < n; ++i) {
    columns_[i] = PQfname(r, i);
    types_[i] = PQftype(r, i);
    mods_[i] = PQfmod(r, i);
    decode_[i] = decode_of(types_[i]);
  }
}

Result<void> PgRows::start() {
  PGconn* c = conn_->raw();
  while (PGresult* r = PQgetResult(c)) {
    switch (PQresultStatus(r)) {
      case PGRES_SINGLE_TUPLE:
        describe(r);
        // The result is kept rather than cleared: cur_ now owns it, and next or close frees it.
        cur_ = r;
        pending_ = true;
        return {};
      case PGRES_TUPLES_OK:
        // In single-row mode rows arrive as separate results and TUPLES_OK closes the set, so
        // meeting it first means a set with no rows. Its columns are still described.
        describe(r);
        PQclear(r);
        set_done_ = true;
        return advance_after_set();
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY: PQclear(r); break;  // a statement without rows: look at the next one
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT: {
        PQclear(r);
        // Set first so that close reads nothing more; collect then ends the COPY and drains what
        // is left.
        done_ = true;
        (void)conn_->collect();  // the refusal is the error reported
        return fail("postgres: COPY is not supported in a query");
      }
      default: {
        // Built before the clear, as it reads from r. The remaining results are then dropped so
        // that the connection can take another statement.
        Error e = result_error(r);
        PQclear(r);
        while (PGresult* rest = PQgetResult(c)) PQclear(rest);
        done_ = true;
        return fail(e);
      }
    }
  }
  // No statement returned columns, as with a lone INSERT: the query succeeds with no columns and
  // no rows.
  done_ = true;
  set_done_ = true;
  if (PQstatus(c) == CONNECTION_BAD) return fail(conn_error(c, false));
  return {};
}

Result<void> PgRows::advance_after_set() {
  PGconn* c = conn_->raw();
  std::optional<Error> err;
  while (PGresult* r = PQgetResult(c)) {
    ExecStatusType st = PQresultStatus(r);
    if (!err && (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK)) {
      // Held unread so that has_next_result_set can answer without touching the connection. done_
      // stays false because more results may follow. After an error, later sets are cleared
      // instead of kept.
      next_set_ = r;
      return {};
    }
    if (!err && st != PGRES_COMMAND_OK && st != PGRES_EMPTY_QUERY) err = result_error(r);
    PQclear(r);
  }
  done_ = true;
  if (!err && PQstatus(c) == CONNECTION_BAD) err = conn_error(c, false);
  if (err) return fail(*err);
  return {};
}

ColumnType PgRows::column_type(size_t i) {
  ColumnType t;
  if (i >= columns_.size()) return t;
  t.name = columns_[i];
  t.database_type_name = type_name_of(types_[i]);
  int mod = mods_[i];
  switch (types_[i]) {
    case 1042:
    case 1043:
      // The type modifier is the declared length plus 4: varchar(20) has 24 and gives 20. Without
      // a declared length it is -1 and length is left unset.
      if (mod >= 4) t.length = mod - 4;
      break;
    case 1700:
      if (mod >= 4) {
        // Precision sits in the upper 16 bits and scale in the lower, again plus 4: numeric(10,2)
        // has 655366, and 655362 splits into 10 and 2.
        t.precision = ((mod - 4) >> 16) & 0xffff;
        t.scale = (mod - 4) & 0xffff;
      }
      break;
    case 25:
    // text and bytea have no declared limit, which is reported as the largest length.
    case 17: t.length = std::numeric_limits<std::int64_t>::max(); break;
    default: break;
  }
  return t;
}

Result<bool> PgRows::next(std::vector<Value>& row) {
  if (pending_) {
    pending_ = false;
  } else {
    if (cur_) {
      PQclear(cur_);
      cur_ = nullptr;
    }
    if (set_done_ || done_) return false;
    PGconn* c = conn_->raw();
    PGresult* r = PQgetResult(c);
    // Normally a set ends with TUPLES_OK, so a null here ends the whole query, and a lost
    // connection must be told apart from a plain end.
    if (!r) {
      done_ = set_done_ = true;
      if (PQstatus(c) == CONNECTION_BAD) return fail(conn_error(c, false));
      return false;
    }
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_TUPLES_OK) {
      PQclear(r);
      set_done_ = true;
      // Reads on at once, so the following set is known by the time this one ends. An error in a
      // later statement is therefore reported by this call, after the last row.
      CVX_TRY(advance_after_set());
      return false;
    }
    if (st != PGRES_SINGLE_TUPLE) {
      // A statement can fail after rows have been handed out, for instance on a division by zero
      // or a cancel. Those rows stay with the caller, and this error is the only sign that the set
      // is incomplete.
      Error e = result_error(r);
      PQclear(r);
      while (PGresult* rest = PQgetResult(c)) PQclear(rest);
      done_ = set_done_ = true;
      return fail(e);
    }
    cur_ = r;
  }
  size_t n = columns_.size();
  // row is indexed without being resized, so the caller must pass at least as many values as there
  // are columns.
  for (size_t i = 0; i < n; ++i) {
    int col = static_cast<int>(i);
    // Each result holds a single row, hence row 0. NULL needs its own test, because PQgetvalue
    // returns an empty string for it too.
    if (PQgetisnull(cur_, 0, col)) row[i].set_null();
    else decode_value(decode_[i], PQgetvalue(cur_, 0, col), PQgetlength(cur_, 0, col), row[i]);
  }
  return true;
}

Result<bool> PgRows::next_result_set() {
  // Rows left in the current set are skipped.
  while (!set_done_) {
    // next decodes into this row even though it is thrown away, so it needs the set's full width.
    std::vector<Value> scratch(columns_.size());
    CVX_TRY(next(scratch));
  }
  if (!next_set_) return false;
  PGresult* r = next_set_;
  next_set_ = nullptr;
  describe(r);
  set_done_ = false;
  // TUPLES_OK here means the new set has no rows, so the search for the one after it starts
  // immediately, as in start.
  if (PQresultStatus(r) == PGRES_TUPLES_OK) {
    PQclear(r);
    set_done_ = true;
    CVX_TRY(advance_after_set());
  } else {
    // cur_ is null at this point, as next frees the last row before it marks a set done. Ownership
    // moves over from next_set_.
    cur_ = r;
    pending_ = true;
  }
  return true;
}

Result<void> PgRows::close() {
  if (cur_) PQclear(cur_);
  cur_ = nullptr;
  if (next_set_) PQclear(next_set_);
  next_set_ = nullptr;
  pending_ = false;
  // Once everything has been read the connection is not touched, so closing again costs nothing.
  if (done_) return {};
  done_ = set_done_ = true;
  PGconn* c = conn_->raw();
  if (!c) return {};
  // Outside a transaction the rest of a long result is cancelled rather than read; inside one a cancel
  // would abort the transaction, so the rest is read and dropped.
  if (may_cancel_) conn_->interrupt();
  while (PGresult* r = PQgetResult(c)) PQclear(r);
  return {};
}

class PgConnector final : public Connector {
 public:
  explicit PgConnector(PostgresKeywords kw) : kw_(std::move(kw)) {
    for (auto& [k, v] : kw_)
      if (k == "connect_timeout") timeout_s_ = text::parse_int64(v).value_or(0);
    set("client_encoding", "UTF8");
  }

  Result<std::unique_ptr<DriverConn>> connect(const Context& ctx) override {
    std::vector<const char*> keys, vals;
    for (auto& [k, v] : kw_) {
      keys.push_back(k.c_str());
      vals.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    vals.push_back(nullptr);
    // The final 0 keeps libpq from expanding dbname, so a value that looks like a connection
    // string is taken as a plain database name.
    PGconn* c = PQconnectStartParams(keys.data(), vals.data(), 0);
    if (!c) return fail(conn_error(nullptr, false));
    // Closes the connection on every early return. It refers to the variable c itself, so setting
    // c to null disarms it.
    struct Finisher {
      PGconn*& c;
      ~Finisher() {
        if (c) PQfinish(c);
      }
    } finisher{c};
    if (PQstatus(c) == CONNECTION_BAD) return fail(conn_error(c, false));
    std::optional<Instant> deadline;
    // libpq does not apply connect_timeout when a connection is polled by hand, so the loop below
    // enforces it.
    if (timeout_s_ > 0) deadline = now() + std::chrono::seconds(timeout_s_);
    // libpq asks callers to begin as if the last poll had returned WRITING, that is, by waiting
    // until the socket is writable.
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) return fail(conn_error(c, false));
      if (auto e = ctx.err()) return fail(*e);
      // Waiting in steps of at most 100 ms lets the end of the context be noticed soon; with 30 ms
      // left to the deadline the step is 30 ms.
      auto wait = std::chrono::milliseconds(100);
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now());
        if (left <= std::chrono::milliseconds::zero()) {
          EngineError e{kEngine, "connection to server timed out"};
          return fail(engine_error(std::move(e)));
        }
        wait = std::min(wait, left);
      }
      // The socket is asked for again on each round, because libpq may open another one when it
      // moves on to the next address.
      pollfd pfd{PQsocket(c), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
      int pr = ::poll(&pfd, 1, static_cast<int>(wait.count()));
      if (pr == 0) continue;  // look at the context and the deadline again
      st = PQconnectPoll(c);
    }
    // Replaces libpq's default, which prints server notices to stderr.
    PQsetNoticeProcessor(
        c, [](void*, const char*) {}, nullptr);
    PGresult* r = PQexec(c, kSessionSetup);
    bool ok = r && PQresultStatus(r) == PGRES_COMMAND_OK;
    std::optional<Error> err;
    if (!ok) err = r ? result_error(r) : conn_error(c, false);
    PQclear(r);
    if (err) return fail(*err);
    auto conn = std::make_unique<PgConn>(c);
    // Only now does the PgConn own the connection; had its creation thrown, the finisher would
    // still have closed it.
    c = nullptr;
    return std::unique_ptr<DriverConn>(std::move(conn));
  }

 private:
  // Replaces the value of an existing key, so a client_encoding given by the caller gives way to
  // UTF8.
  void set(const std::string& key, const std::string& value) {
    for (auto& [k, v] : kw_)
      if (k == key) {
        v = value;
        return;
      }
    kw_.emplace_back(key, value);
  }

  PostgresKeywords kw_;
  std::int64_t timeout_s_ = 0;
};

}  // namespace

Result<void> PostgresCopyIn::start(const Context& ctx, DriverConn& conn, std::string_view statement) {
  auto* pg = dynamic_cast<PgConn*>(&conn);
  if (!pg) return fail("postgres: COPY needs a PostgreSQL connection");
  if (open_) return fail("postgres: a COPY is already open");
  if (auto e = ctx.err()) return fail(*e);
  ContextRegistration reg = ctx.on_done([pg] { pg->interrupt(); });
  CVX_TRY(pg->send(statement, {}, nullptr));
  PGconn* c = pg->raw();

  // The server's answer to the statement: COPY_IN, or an error and the end of the results.
  PGresult* first = PQgetResult(c);
  if (!first || PQresultStatus(first) != PGRES_COPY_IN) {
    std::optional<Error> err;
    if (first && PQresultStatus(first) != PGRES_COMMAND_OK) err = result_error(first);
    PQclear(first);
    while (PGresult* r = PQgetResult(c)) PQclear(r);
    // The context comes first: when it ended, the server's error is probably just the cancellation
    // that interrupt caused, and the caller should see the real reason.
    if (auto e = ctx.err()) return fail(*e);
    if (err) return fail(*err);
    if (PQstatus(c) == CONNECTION_BAD) return fail(conn_error(c, false));
    return fail("postgres: the statement did not start a COPY FROM STDIN");
  }
  PQclear(first);
  // From here until end runs, the connection is in COPY mode and cannot take other statements.
  open_ = true;
  return {};
}

Result<void> PostgresCopyIn::put(const Context& ctx, DriverConn& conn, std::string_view data) {
  auto* pg = dynamic_cast<PgConn*>(&conn);
  if (!pg || !open_) return fail("postgres: no COPY is open");
  std::optional<Error> err;
  if (auto e = ctx.err()) err = *e;
  if (!err && !data.empty()) {
    // A full socket makes the server's pace the caller's; the context ending interrupts the wait.
    ContextRegistration reg = ctx.on_done([pg] { pg->interrupt(); });
    PGconn* c = pg->raw();
    while (!data.empty()) {
      // PQputCopyData takes an int length, so large data goes in pieces of at most 1 MiB: 2.5 MiB
      // makes three calls. Pieces need not stop at line ends.
      int n = static_cast<int>(std::min<size_t>(data.size(), 1 << 20));
      if (PQputCopyData(c, data.data(), n) != 1) {
        err = conn_error(c, false);
        break;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  if (err) {
    // Ends the COPY with the error, so the server drops the rows sent so far and open_ becomes
    // false.
    if (auto r = end(ctx, conn, *err, nullptr); !r) return fail(r.error());
    return fail(*err);  // end answers the given error whenever there is one
  }
  return {};
}

Result<std::int64_t> PostgresCopyIn::finish(const Context& ctx, DriverConn& conn, std::int64_t* failed_line) {
  if (!open_) return fail("postgres: no COPY is open");
  std::optional<Error> fed;
  // A context that has already ended is passed on as an error, which makes end abort the COPY
  // instead of storing its rows.
  if (auto e = ctx.err()) fed = *e;
  return end(ctx, conn, std::move(fed), failed_line);
}

void PostgresCopyIn::abort(DriverConn& conn) {
  // Makes abort harmless after a put that failed and has already ended the COPY.
  if (!open_) return;
  // The result is the abort's own error: nothing to report.
  (void)end(Context(), conn, Error("COPY aborted by the client"), nullptr);
}

Result<std::int64_t> PostgresCopyIn::end(const Context& ctx, DriverConn& conn, std::optional<Error> fed,
                                         std::int64_t* failed_line) {
  // Cleared before anything can fail, so the COPY counts as over whatever the outcome.
  open_ = false;
  auto* pg = dynamic_cast<PgConn*>(&conn);
  if (!pg) return fail("postgres: COPY needs a PostgreSQL connection");
  ContextRegistration reg = ctx.on_done([pg] { pg->interrupt(); });
  PGconn* c = pg->raw();
  // An end with an error message makes the server drop the whole COPY.
  if (PQputCopyEnd(c, fed ? "COPY aborted by the client" : nullptr) != 1 && !fed) fed = conn_error(c, false);

  std::optional<Error> err;
  std::int64_t rows = 0;
  while (PGresult* r = PQgetResult(c)) {
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_COMMAND_OK) {
      rows = affected(r);
    } else if (st == PGRES_COPY_IN) {
      // Only after a failed end: the connection cannot leave the COPY.
      (void)PQputCopyEnd(c, "COPY aborted by the client");
    } else if (!err) {
      // The first error is kept while the loop drains the rest. Its context may name the data line
      // at fault.
      err = result_error(r);
      if (failed_line)
        if (const char* context = PQresultErrorField(r, PG_DIAG_CONTEXT)) {
          // "COPY t, line 3, column n: ..."
          std::string_view cx(context);
          if (auto p = cx.find(", line "); p != std::string_view::npos) {
            // The 7 skips ", line " itself. In the example above p is 6, so the digits start at 13
            // and the scan stops at the comma, giving 3.
            std::string_view digits = cx.substr(p + 7);
            size_t k = 0;
            while (k < digits.size() && digits[k] >= '0' && digits[k] <= '9') ++k;
            if (auto n = text::parse_int64(digits.substr(0, k))) *failed_line = *n;
          }
        }
    }
    PQclear(r);
    if (PQstatus(c) == CONNECTION_BAD) break;
  }
  // The client's own error wins, since the server's is then only the echo of the abort. The
  // context's error comes next, for the same reason, and the server's after that.
  if (fed) return fail(*fed);
  if (auto e = ctx.err()) return fail(*e);
  if (err) return fail(*err);
  if (PQstatus(c) == CONNECTION_BAD) return fail(conn_error(c, false));
  return rows;
}

Result<std::int64_t> postgres_copy_in(const Context& ctx, DriverConn& conn, std::string_view statement,
                                      const std::function<Result<void>(const CopyPut&)>& feed,
                                      std::int64_t* failed_line) {
  PostgresCopyIn copy;
  CVX_TRY(copy.start(ctx, conn, statement));
  // The server's work is interrupted when the context ends; the data loop also stops at the next piece.
  CopyPut put = [&](std::string_view data) -> Result<void> { return copy.put(ctx, conn, data); };
  // feed is expected to return the errors that put gives it. They come back to the caller
  // unchanged after the abort.
  if (auto r = feed(put); !r) {
    copy.abort(conn);
    return fail(r.error());
  }
  // If feed hid a failed put and returned success, the COPY is already closed and finish fails
  // rather than reporting a row count.
  return copy.finish(ctx, conn, failed_line);
}

std::shared_ptr<Connector> postgres_connector(PostgresKeywords keywords) {
  return std::make_shared<PgConnector>(std::move(keywords));
}

}  // namespace cvx::sql
