// The SQLite driver, registered as "sqlite".
//
// Data source: a file path or a "file:" URI, then optionally "?" and parameters separated by "&":
// "_pragma=<pragma>" runs "PRAGMA <pragma>" on every new connection (busy_timeout(5000), journal_mode(WAL),
// foreign_keys(1) ...); the other parameters of a "file:" URI (cache=shared, mode=ro ...) go to SQLite.
// Statements are prepared once per connection and kept in a small cache keyed by their text.
#include <atomic>
#include <sqlite3.h>

#include <cctype>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>

#include "base/format.hpp"
#include "sql/driver.hpp"
#include "sql/sqlite/sqlite.hpp"

namespace cvx::sql {

namespace {

constexpr size_t kStmtCacheSize = 64;

Error sqlite_error(int rc, sqlite3* db) {
  std::string str = sqlite3_errstr(rc);
  std::string msg = db ? sqlite3_errmsg(db) : str;
  int code = db ? sqlite3_extended_errcode(db) : rc;
  if ((code & 0xff) != (rc & 0xff)) code = rc;
  EngineError e;
  e.engine = "sqlite";
  e.message = msg == str ? cvx::sprintf("%s (%d)", str, code) : cvx::sprintf("%s: %s (%d)", str, msg, code);
  e.number = code;
  if (db) {
    int off = sqlite3_error_offset(db);
    if (off >= 0) e.position = off;
  }
  return engine_error(std::move(e));
}

// The error of a call that the context's end interrupted is the context's error.
Error call_error(const Context& ctx, int rc, sqlite3* db) {
  if ((rc & 0xff) == SQLITE_INTERRUPT)
    if (auto e = ctx.err()) return *e;
  return sqlite_error(rc, db);
}

bool blank_sql(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c)) && c != ';') return false;
  return true;
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Binds the call's parameters: positional ones by their place in the list (1-based), named ones by
// ":name", "@name" or "$name". Positional arguments must match the statement's parameters in number.
Result<void> bind_args(sqlite3* db, sqlite3_stmt* st, Args args, bool transient) {
  int count = sqlite3_bind_parameter_count(st);
  int positional = 0;
  for (const Arg& a : args)
    if (a.name.empty()) ++positional;
  if (positional == static_cast<int>(args.size()) && positional != count)
    return fail(cvx::sprintf("sql: expected %d arguments, got %d", count, positional));
  auto destructor = transient ? SQLITE_TRANSIENT : SQLITE_STATIC;
  std::string scratch;
  for (size_t i = 0; i < args.size(); ++i) {
    const Arg& a = args[i];
    int idx = static_cast<int>(i) + 1;
    if (!a.name.empty()) {
      idx = 0;
      for (char prefix : {':', '@', '$'}) {
        scratch.assign(1, prefix);
        scratch += a.name;
        idx = sqlite3_bind_parameter_index(st, scratch.c_str());
        if (idx > 0) break;
      }
      if (idx == 0) return fail(cvx::sprintf("sqlite: statement has no parameter named %q", a.name));
    } else if (idx > count) {
      return fail(cvx::sprintf("sql: expected %d arguments, got %d", count, positional));
    }
    const Value& v = a.value;
    int rc = SQLITE_OK;
    switch (v.kind()) {
      case Kind::Null: rc = sqlite3_bind_null(st, idx); break;
      case Kind::Int64: rc = sqlite3_bind_int64(st, idx, std::get<std::int64_t>(v)); break;
      case Kind::Uint64: {
        auto u = std::get<std::uint64_t>(v);
        if (u > static_cast<std::uint64_t>(INT64_MAX))
          return fail(cvx::sprintf("sqlite: uint64 value %d does not fit a 64-bit integer", u));
        rc = sqlite3_bind_int64(st, idx, static_cast<sqlite3_int64>(u));
        break;
      }
      case Kind::Float32: rc = sqlite3_bind_double(st, idx, std::get<float>(v)); break;
      case Kind::Float64: rc = sqlite3_bind_double(st, idx, std::get<double>(v)); break;
      case Kind::Bool: rc = sqlite3_bind_int(st, idx, std::get<bool>(v) ? 1 : 0); break;
      case Kind::Text: {
        const auto& s = std::get<std::string>(v);
        rc = sqlite3_bind_text64(st, idx, s.data(), s.size(), destructor, SQLITE_UTF8);
        break;
      }
      case Kind::Bytes: {
        const auto& b = std::get<Bytes>(v);
        rc = b.empty() ? sqlite3_bind_zeroblob(st, idx, 0)
                       : sqlite3_bind_blob64(st, idx, b.data(), b.size(), destructor);
        break;
      }
      case Kind::Time: {
        std::string s = format_wall_time(std::get<WallTime>(v), ' ', false);  // 2006-01-02 15:04:05.999999999-07:00
        rc = sqlite3_bind_text64(st, idx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      case Kind::Decimal: {
        const auto& s = std::get<Decimal>(v).text;
        rc = sqlite3_bind_text64(st, idx, s.data(), s.size(), destructor, SQLITE_UTF8);
        break;
      }
    }
    if (rc != SQLITE_OK) return fail(sqlite_error(rc, db));
  }
  return {};
}

// One prepared statement, and what follows it in a multi-statement text.
struct Program {
  sqlite3_stmt* stmt = nullptr;
  std::string rest;     // statements after the first; prepared one at a time when they run
  bool in_use = false;  // a row set reads the statement

  ~Program() { sqlite3_finalize(stmt); }
  void reset() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

// Prepares the first statement of a text. Later statements are prepared only when their turn comes, since
// they may name objects that the earlier ones create.
Result<std::unique_ptr<Program>> compile(sqlite3* db, std::string_view text, bool persistent) {
  const char* sql = text.data();
  const char* end = sql + text.size();
  while (sql < end) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db, sql, static_cast<int>(end - sql), persistent ? SQLITE_PREPARE_PERSISTENT : 0, &st,
                                &tail);
    if (rc != SQLITE_OK) return fail(sqlite_error(rc, db));
    std::string_view rest = tail ? std::string_view(tail, static_cast<size_t>(end - tail)) : std::string_view();
    if (st) {
      auto p = std::make_unique<Program>();
      p->stmt = st;
      if (!blank_sql(rest)) p->rest = std::string(rest);
      return p;
    }
    if (!tail || tail <= sql) break;
    sql = tail;  // only a comment or blanks before the next statement
  }
  return fail(Error("sqlite: empty statement"));
}

struct TransparentHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class SqliteConn;

class SqliteRows final : public DriverRows {
 public:
  // `program` is either owned (held in `owned`) or borrowed from the cache or a prepared statement.
  SqliteRows(SqliteConn* conn, Program* program, std::unique_ptr<Program> owned, Context ctx, int first_rc)
      : conn_(conn), program_(program), owned_(std::move(owned)), ctx_(std::move(ctx)), pending_(first_rc) {
    st_ = program_->stmt;
    int n = sqlite3_column_count(st_);
    names_.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(st_, i);
      names_.emplace_back(name ? name : "");
    }
  }
  ~SqliteRows() override { (void)close(); }  // a destructor has nobody to report to

  const std::vector<std::string>& columns() override { return names_; }

  ColumnType column_type(size_t i) override {
    ColumnType t;
    if (i >= names_.size()) return t;
    t.name = names_[i];
    if (st_) {
      const char* decl = sqlite3_column_decltype(st_, static_cast<int>(i));
      if (decl) {
        t.database_type_name = decl;
        for (char& c : t.database_type_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
    }
    return t;
  }

  Result<bool> next(std::vector<Value>& row) override;
  bool lazy() const override { return true; }
  Result<bool> next_lazy() override;
  void load(size_t i, Value& v) override;
  bool scan_column(size_t i, const Dest& d) override;

  Result<void> close() override;

 private:
  SqliteConn* conn_;
  Program* program_;
  std::unique_ptr<Program> owned_;
  Context ctx_;
  sqlite3_stmt* st_ = nullptr;
  int pending_;  // result of the first step, taken by the first next()
  bool done_ = false;
  std::vector<std::string> names_;
};

class SqliteStmt;

class SqliteConn final : public DriverConn {
 public:
  explicit SqliteConn(sqlite3* db) : db_(db) {}
  ~SqliteConn() override { (void)close(); }  // a destructor has nobody to report to

  sqlite3* db() const { return db_; }

  Result<std::unique_ptr<DriverStmt>> prepare(const Context& ctx, std::string_view query) override;

  Result<ExecResult> exec(const Context& ctx, std::string_view query, Args args) override {
    if (!db_) return fail(ErrBadConn());
    auto prog = CVX_TRY(acquire(query));
    auto r = run_exec(ctx, *prog.program, args);
    release(prog);
    return r;
  }

  Result<std::unique_ptr<DriverRows>> query(const Context& ctx, std::string_view query, Args args) override {
    if (!db_) return fail(ErrBadConn());
    auto prog = CVX_TRY(acquire(query));
    return run_query(ctx, prog.program, std::move(prog.owned), args);
  }

  Result<void> begin(const Context& ctx) override { return simple(ctx, "BEGIN"); }

  Result<void> commit() override {
    auto r = simple(Context(), "COMMIT");
    // A failed COMMIT (busy, deferred constraint) leaves the transaction open: end it.
    // The statement's error is the one reported.
    if (!r && db_ && !sqlite3_get_autocommit(db_)) (void)simple(Context(), "ROLLBACK");
    return r;
  }

  Result<void> rollback() override {
    if (db_ && sqlite3_get_autocommit(db_)) return {};  // nothing open (the engine already rolled back)
    return simple(Context(), "ROLLBACK");
  }

  Result<void> ping(const Context& ctx) override {
    if (!db_) return fail(ErrBadConn());
    return {};
  }

  // sqlite3_interrupt reaches only statements already running: one that starts after it would run on, so
  // the progress handler stops it too until the interruptible calls have ended.
  void interrupt() override {
    interrupted_.store(true, std::memory_order_relaxed);
    if (db_) sqlite3_interrupt(db_);
  }

  void interrupt_done() override { interrupted_.store(false, std::memory_order_relaxed); }

  void watch_interrupts() {
    sqlite3_progress_handler(
        db_, 1000,
        [](void* self) { return static_cast<SqliteConn*>(self)->interrupted_.load(std::memory_order_relaxed) ? 1 : 0; },
        this);
  }

  Result<void> close() override {
    if (!db_) return {};
    cache_.clear();
    index_.clear();
    int rc = sqlite3_close_v2(db_);
    sqlite3* db = db_;
    db_ = nullptr;
    if (rc != SQLITE_OK) return fail(sqlite_error(rc, db));
    return {};
  }

  // A program for a text: from the cache when it is free there, else freshly compiled and owned.
  struct Acquired {
    Program* program = nullptr;
    std::unique_ptr<Program> owned;
  };

  Result<Acquired> acquire(std::string_view text) {
    auto it = index_.find(text);
    if (it != index_.end()) {
      auto entry = it->second;
      if (!entry->second->in_use) {
        cache_.splice(cache_.begin(), cache_, entry);  // most recently used first
        entry->second->in_use = true;
        return Acquired{entry->second.get(), nullptr};
      }
      auto p = CVX_TRY(compile(db_, text, false));
      Program* raw = p.get();
      raw->in_use = true;
      return Acquired{raw, std::move(p)};
    }
    auto p = CVX_TRY(compile(db_, text, true));
    // Cache the program.
    cache_.emplace_front(std::string(text), std::move(p));
    index_.emplace(cache_.front().first, cache_.begin());
    Program* raw = cache_.front().second.get();
    raw->in_use = true;
    evict();
    return Acquired{raw, nullptr};
  }

  void release(Acquired& a) {
    a.program->reset();
    a.program->in_use = false;
    a.owned.reset();
  }

  // Gives back a borrowed program once its rows are done.
  static void release_program(Program* p) {
    p->reset();
    p->in_use = false;
  }

  // Runs a program to its end, then the statements that follow it in its text. Positional arguments
  // are taken in order, each statement taking as many as it has parameters; named ones go to all.
  Result<ExecResult> run_exec(const Context& ctx, Program& prog, Args args) {
    bool multi = !prog.rest.empty();
    size_t used = 0;
    auto r = step_all(ctx, prog.stmt, multi ? args_for(prog.stmt, args, used) : args, false);
    prog.reset();
    if (!r) return fail(r.error());
    std::string rest = prog.rest;
    while (!rest.empty()) {
      auto next = CVX_TRY(compile(db_, rest, false));
      auto n = step_all(ctx, next->stmt, args_for(next->stmt, args, used), false);
      if (!n) return fail(n.error());
      rest = std::move(next->rest);
    }
    if (multi && used < positional_count(args))
      return fail(cvx::sprintf("sql: expected %d arguments, got %d", used, positional_count(args)));
    ExecResult out;
    out.rows_affected = sqlite3_changes64(db_);
    out.last_insert_id = sqlite3_last_insert_rowid(db_);
    return out;
  }

  // Opens rows on a program; the statements before the last one of a multi-statement text run first.
  Result<std::unique_ptr<DriverRows>> run_query(const Context& ctx, Program* prog, std::unique_ptr<Program> owned,
                                                Args args) {
    if (!prog->rest.empty()) {
      // Not cached: a multi-statement text is compiled afresh each time, so it is owned here.
      size_t used = 0;
      std::unique_ptr<Program> cur;
      Program* p = prog;
      std::string rest = prog->rest;
      auto r = step_all(ctx, p->stmt, args_for(p->stmt, args, used), false);
      if (owned) owned.reset();
      else release_program(prog);
      if (!r) return fail(r.error());
      for (;;) {
        cur = CVX_TRY(compile(db_, rest, false));
        if (cur->rest.empty()) break;
        auto s = step_all(ctx, cur->stmt, args_for(cur->stmt, args, used), false);
        if (!s) return fail(s.error());
        rest = cur->rest;
      }
      Args last = args_for(cur->stmt, args, used);
      Program* raw = cur.get();
      raw->in_use = true;
      return open_rows(ctx, raw, std::move(cur), last);
    }
    return open_rows(ctx, prog, std::move(owned), args);
  }

 private:
  static size_t positional_count(Args args) {
    size_t n = 0;
    for (const Arg& a : args)
      if (a.name.empty()) ++n;
    return n;
  }

  // The arguments of one statement of a multi-statement text.
  static Args args_for(sqlite3_stmt* st, Args args, size_t& used) {
    if (positional_count(args) != args.size()) return args;  // named arguments: each statement picks its own
    size_t n = static_cast<size_t>(sqlite3_bind_parameter_count(st));
    size_t take = std::min(n, args.size() - std::min(used, args.size()));
    Args mine(args.span().subspan(std::min(used, args.size()), take));
    used += n;
    return mine;
  }

  Result<void> step_all(const Context& ctx, sqlite3_stmt* st, Args args, bool transient) {
    auto b = bind_args(db_, st, args, transient);
    if (!b) return b;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return fail(call_error(ctx, rc, db_));
    return {};
  }

  Result<std::unique_ptr<DriverRows>> open_rows(const Context& ctx, Program* prog, std::unique_ptr<Program> owned,
                                                Args args) {
    auto b = bind_args(db_, prog->stmt, args, true);
    int rc = b ? sqlite3_step(prog->stmt) : SQLITE_OK;
    if (!b || (rc != SQLITE_ROW && rc != SQLITE_DONE)) {
      Error e = b ? call_error(ctx, rc, db_) : b.error();
      if (owned) owned.reset();
      else release_program(prog);
      return fail(e);
    }
    return std::unique_ptr<DriverRows>(new SqliteRows(this, prog, std::move(owned), ctx, rc));
  }

  Result<void> simple(const Context& ctx, std::string_view text) {
    if (!db_) return fail(ErrBadConn());
    auto prog = CVX_TRY(acquire(text));
    auto r = run_exec(ctx, *prog.program, {});
    release(prog);
    if (!r) return fail(r.error());
    return {};
  }

  void evict() {
    while (cache_.size() > kStmtCacheSize) {
      auto last = std::prev(cache_.end());
      if (last->second->in_use) break;  // in use by open rows: kept until later
      index_.erase(std::string_view(last->first));
      cache_.erase(last);
    }
  }

  sqlite3* db_;
  std::atomic<bool> interrupted_{false};
  using Entry = std::pair<std::string, std::unique_ptr<Program>>;
  std::list<Entry> cache_;
  std::unordered_map<std::string_view, std::list<Entry>::iterator, TransparentHash, std::equal_to<>> index_;
};

Result<bool> SqliteRows::next_lazy() {
  if (done_ || !st_) return false;
  int rc = pending_;
  if (rc == 0) rc = sqlite3_step(st_);
  pending_ = 0;
  if (rc == SQLITE_ROW) return true;
  done_ = true;
  if (rc == SQLITE_DONE) return false;
  return fail(call_error(ctx_, rc, conn_->db()));
}

// Columns are read through their sqlite3_value: one connection lookup per column, then plain accessors.
// (The value is "unprotected", which matters only when a connection is shared between threads; a
// connection here serves one task at a time.)
void SqliteRows::load(size_t col, Value& v) {
  sqlite3_value* cv = sqlite3_column_value(st_, static_cast<int>(col));
  switch (sqlite3_value_type(cv)) {
    case SQLITE_INTEGER: v = static_cast<std::int64_t>(sqlite3_value_int64(cv)); break;
    case SQLITE_FLOAT: v = sqlite3_value_double(cv); break;
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(cv));
      int len = sqlite3_value_bytes(cv);
      v.set_text(std::string_view(p ? p : "", static_cast<size_t>(len)));
      break;
    }
    case SQLITE_BLOB: {
      const void* p = sqlite3_value_blob(cv);
      int len = sqlite3_value_bytes(cv);
      v.set_bytes(p, static_cast<size_t>(len));
      break;
    }
    default: v.set_null(); break;
  }
}

Result<bool> SqliteRows::next(std::vector<Value>& row) {
  auto r = next_lazy();
  if (!r || !*r) return r;
  for (size_t i = 0; i < names_.size(); ++i) load(i, row[i]);
  return true;
}

namespace {
void assign_value_text(std::string& out, sqlite3_value* v) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  out.assign(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(v)));
}
}  // namespace

// The plain conversions, straight from the engine's storage classes; the rest goes through the layer.
bool SqliteRows::scan_column(size_t col, const Dest& d) {
  void* p = d.ptr();
  using T = Dest::Type;
  if (d.type() == T::Skip) return true;
  if (d.type() == T::Value) {
    load(col, *static_cast<Value*>(p));
    return true;
  }
  sqlite3_value* v = sqlite3_column_value(st_, static_cast<int>(col));
  int t = sqlite3_value_type(v);
  switch (d.type()) {
    case T::Text:
      if (t != SQLITE_TEXT) return false;
      assign_value_text(*static_cast<std::string*>(p), v);
      return true;
    case T::OptText: {
      auto& o = *static_cast<std::optional<std::string>*>(p);
      if (t == SQLITE_NULL) {
        o.reset();
        return true;
      }
      if (t != SQLITE_TEXT) return false;
      if (!o) o.emplace();
      assign_value_text(*o, v);
      return true;
    }
    case T::Int64:
      if (t != SQLITE_INTEGER) return false;
      *static_cast<std::int64_t*>(p) = sqlite3_value_int64(v);
      return true;
    case T::OptInt64: {
      auto& o = *static_cast<std::optional<std::int64_t>*>(p);
      if (t == SQLITE_NULL) o.reset();
      else if (t == SQLITE_INTEGER) o = sqlite3_value_int64(v);
      else return false;
      return true;
    }
    case T::Float64:
      if (t == SQLITE_FLOAT) *static_cast<double*>(p) = sqlite3_value_double(v);
      else if (t == SQLITE_INTEGER) *static_cast<double*>(p) = static_cast<double>(sqlite3_value_int64(v));
      else return false;
      return true;
    case T::OptFloat64: {
      auto& o = *static_cast<std::optional<double>*>(p);
      if (t == SQLITE_NULL) o.reset();
      else if (t == SQLITE_FLOAT) o = sqlite3_value_double(v);
      else if (t == SQLITE_INTEGER) o = static_cast<double>(sqlite3_value_int64(v));
      else return false;
      return true;
    }
    case T::Bytes: {
      auto& b = *static_cast<Bytes*>(p);
      if (t == SQLITE_NULL) {
        b.clear();
        return true;
      }
      if (t != SQLITE_BLOB) return false;
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
      b.assign(data, data + sqlite3_value_bytes(v));
      return true;
    }
    default: return false;
  }
}

Result<void> SqliteRows::close() {
  if (!program_) return {};
  if (owned_) owned_.reset();
  else SqliteConn::release_program(program_);
  program_ = nullptr;
  st_ = nullptr;
  return {};
}

// A statement prepared by the caller: it owns its program.
class SqliteStmt final : public DriverStmt {
 public:
  SqliteStmt(SqliteConn* conn, std::string text, std::unique_ptr<Program> prog)
      : conn_(conn), text_(std::move(text)), prog_(std::move(prog)) {}
  ~SqliteStmt() override { (void)close(); }  // a destructor has nobody to report to

  int num_input() override {
    if (!prog_ || !prog_->rest.empty()) return -1;
    return sqlite3_bind_parameter_count(prog_->stmt);
  }

  Result<ExecResult> exec(const Context& ctx, Args args) override {
    if (!prog_) return fail("sql: statement is closed");
    if (prog_->in_use) {
      // Rows of an earlier query still read the program: run a fresh copy.
      auto p = CVX_TRY(compile(conn_->db(), text_, false));
      return conn_->run_exec(ctx, *p, args);
    }
    auto r = conn_->run_exec(ctx, *prog_, args);
    return r;
  }

  Result<std::unique_ptr<DriverRows>> query(const Context& ctx, Args args) override {
    if (!prog_) return fail("sql: statement is closed");
    if (prog_->in_use) {
      auto p = CVX_TRY(compile(conn_->db(), text_, false));
      Program* raw = p.get();
      raw->in_use = true;
      return conn_->run_query(ctx, raw, std::move(p), args);
    }
    prog_->in_use = true;
    return conn_->run_query(ctx, prog_.get(), nullptr, args);
  }

  Result<void> close() override {
    prog_.reset();
    return {};
  }

 private:
  SqliteConn* conn_;
  std::string text_;
  std::unique_ptr<Program> prog_;
};

Result<std::unique_ptr<DriverStmt>> SqliteConn::prepare(const Context& ctx, std::string_view query) {
  if (!db_) return fail(ErrBadConn());
  auto p = CVX_TRY(compile(db_, query, true));
  return std::unique_ptr<DriverStmt>(new SqliteStmt(this, std::string(query), std::move(p)));
}

Result<std::unique_ptr<DriverConn>> open_sqlite(const Context& ctx, const SqliteOptions& o) {
  // The engine takes a C string: a NUL byte would cut the name to another file.
  if (o.filename.find('\0') != std::string::npos) return fail("sqlite: file name holds a NUL byte");
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | (o.uri ? SQLITE_OPEN_URI : 0);
  int rc = sqlite3_open_v2(o.filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = sqlite_error(rc, db);
    sqlite3_close_v2(db);
    return fail(e);
  }
  sqlite3_extended_result_codes(db, 1);
  auto conn = std::make_unique<SqliteConn>(db);
  conn->watch_interrupts();
  for (const auto& p : o.pragmas) {
    auto r = conn->exec(ctx, "PRAGMA " + p, {});
    if (!r) return fail(r.error());
  }
  return std::unique_ptr<DriverConn>(std::move(conn));
}

class SqliteConnector final : public Connector {
 public:
  explicit SqliteConnector(SqliteOptions o) : o_(std::move(o)) {}
  Result<std::unique_ptr<DriverConn>> connect(const Context& ctx) override { return open_sqlite(ctx, o_); }

 private:
  SqliteOptions o_;
};

class SqliteDriver final : public Driver {
 public:
  Result<std::unique_ptr<DriverConn>> open(const Context& ctx, std::string_view dsn) override {
    std::string name(dsn);
    std::string params;
    if (auto q = dsn.find('?'); q != std::string_view::npos) {
      name = std::string(dsn.substr(0, q));
      params = std::string(dsn.substr(q + 1));
    }
    std::vector<std::string> pragmas;
    std::string uri_params;
    size_t pos = 0;
    while (pos <= params.size() && !params.empty()) {
      size_t amp = params.find('&', pos);
      std::string_view kv =
          std::string_view(params).substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      if (!kv.empty()) {
        size_t eq = kv.find('=');
        std::string key = percent_decode(kv.substr(0, eq));
        std::string value = eq == std::string_view::npos ? "" : percent_decode(kv.substr(eq + 1));
        if (key == "_pragma") {
          pragmas.push_back(value);
        } else if (!key.empty() && key[0] == '_') {
          return fail(cvx::sprintf("sqlite: unknown data source parameter %q", key));
        } else {
          if (!uri_params.empty()) uri_params += '&';
          uri_params += kv;
        }
      }
      if (amp == std::string::npos) break;
      pos = amp + 1;
    }
    bool uri = name.rfind("file:", 0) == 0;
    if (uri && !uri_params.empty()) name += "?" + uri_params;
    return open_sqlite(ctx, SqliteOptions{std::move(name), uri, std::move(pragmas)});
  }
};

}  // namespace

std::shared_ptr<Connector> sqlite_connector(SqliteOptions options) {
  return std::make_shared<SqliteConnector>(std::move(options));
}

sqlite3* sqlite_handle(DriverConn& conn) {
  auto* c = dynamic_cast<SqliteConn*>(&conn);
  return c ? c->db() : nullptr;
}

void register_sqlite_driver() {
  static std::once_flag once;
  // The only failure is a second registration of the name, which the flag rules out.
  std::call_once(once, [] { (void)register_driver("sqlite", std::make_shared<SqliteDriver>()); });  // registered once
}

}  // namespace cvx::sql
