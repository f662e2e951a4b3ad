// Connections, the statement cache and prepared statements of the SQLite driver, and its data sources.
#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/format.hpp"
#include "sql/sqlite/detail/sqlite.hpp"

namespace cvx::sql {

namespace detail::sq {

namespace {

// Turns SQL text into compiled programs and runs them, to the end for exec or up to the first row
// for query. Text comes in through acquire(), which lends a cached program or hands over a private
// one, or through prepare(), whose statement keeps its own. Both paths meet in run_exec() and
// run_query(), which work through a text of several statements one at a time. A program is marked
// in_use while rows read it, and has to be reset and unmarked before it is run again. The rest
// turns a data source name into options and opens connections from them.
constexpr size_t kStmtCacheSize = 64;
// A longer text is a one-off (values written as literals): compiled for its run and dropped after it.
constexpr size_t kMaxCachedText = 16 * 1024;

// Semicolons count as blank, so the tail of "SELECT 1; ;" leaves Program::rest empty and the text
// is handled as a single statement.
bool blank_sql(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c)) && c != ';') return false;
  return true;
}

// Prepares the first statement of a text. Later statements are prepared only when their turn comes, since
// they may name objects that the earlier ones create.
Result<std::unique_ptr<Program>> compile(sqlite3* db, std::string_view text, bool persistent) {
  const char* sql = text.data();
  const char* end = sql + text.size();
  while (sql < end) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    // The length is passed because a string_view need not end in a NUL. The persistent flag tells
    // SQLite that the statement will be kept for long, so one-time copies go without it.
    int rc = sqlite3_prepare_v3(db, sql, static_cast<int>(end - sql), persistent ? SQLITE_PREPARE_PERSISTENT : 0, &st,
                                &tail);
    if (rc != SQLITE_OK) return fail(sqlite_error(rc, db));
    std::string_view rest = tail ? std::string_view(tail, static_cast<size_t>(end - tail)) : std::string_view();
    // SQLite reports success with a null statement when it found nothing to run, such as a lone
    // comment.
    if (st) {
      auto p = std::make_unique<Program>();
      p->stmt = st;
      if (!blank_sql(rest)) p->rest = std::string(rest);
      return p;
    }
    // If the tail has not moved, another pass would compile the same text again without end.
    if (!tail || tail <= sql) break;
    sql = tail;  // only a comment or blanks before the next statement
  }
  return fail(Error("sqlite: empty statement"));
}

// A statement prepared by the caller: it owns its program.
class SqliteStmt final : public DriverStmt {
 public:
  SqliteStmt(SqliteConn* conn, std::string text, std::unique_ptr<Program> prog)
      : conn_(conn), text_(std::move(text)), prog_(std::move(prog)) {}
  ~SqliteStmt() override { (void)close(); }  // a destructor has nobody to report to

  int num_input() override {
    // The parameters of later statements are unknown until those are compiled, so a
    // multi-statement text gives -1 instead of a count, as does a closed statement.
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
      // Taken before the move: run_query() needs the pointer to read from and the ownership to
      // pass on, so that the copy lives as long as its rows.
      Program* raw = p.get();
      raw->in_use = true;
      return conn_->run_query(ctx, raw, std::move(p), args);
    }
    // run_query() clears the mark if it fails, otherwise closing the rows does. Until then,
    // further calls on this statement run a copy compiled from text_.
    prog_->in_use = true;
    return conn_->run_query(ctx, prog_.get(), nullptr, args);
  }

  Result<void> close() override {
    // Later exec() and query() calls find prog_ empty and fail. Rows opened on prog_ only borrow
    // it, so they have to be closed first.
    prog_.reset();
    return {};
  }

 private:
  SqliteConn* conn_;
  std::string text_;
  std::unique_ptr<Program> prog_;
};

}  // namespace

Result<std::unique_ptr<DriverStmt>> SqliteConn::prepare(const Context& ctx, std::string_view query) {
  if (!db_) return fail(ErrBadConn());
  auto p = CVX_TRY(compile(db_, query, true));
  return std::unique_ptr<DriverStmt>(new SqliteStmt(this, std::string(query), std::move(p)));
}

Result<SqliteConn::Acquired> SqliteConn::acquire(std::string_view text) {
  auto it = index_.find(text);
  if (it != index_.end()) {
    auto entry = it->second;
    if (!entry->second->in_use) {
      // Splicing relinks the list node without moving it, so the iterator in index_ and the key
      // that views the node's text stay valid.
      cache_.splice(cache_.begin(), cache_, entry);  // most recently used first
      entry->second->in_use = true;
      return Acquired{entry->second.get(), nullptr};
    }
    // Open rows are reading the cached program, and rebinding or stepping it would disturb them,
    // so this call gets a private copy.
    auto p = CVX_TRY(compile(db_, text, false));
    Program* raw = p.get();
    raw->in_use = true;
    return Acquired{raw, std::move(p)};
  }
  if (text.size() > kMaxCachedText) {
    auto p = CVX_TRY(compile(db_, text, false));
    Program* raw = p.get();
    raw->in_use = true;
    return Acquired{raw, std::move(p)};
  }
  auto p = CVX_TRY(compile(db_, text, true));
  // Cache the program.
  cache_.emplace_front(std::string(text), std::move(p));
  // The key has to view the string inside the list node, not the caller's text, which may be gone
  // after this call.
  index_.emplace(cache_.front().first, cache_.begin());
  Program* raw = cache_.front().second.get();
  raw->in_use = true;
  evict();
  return Acquired{raw, nullptr};
}

Result<ExecResult> SqliteConn::run_exec(const Context& ctx, Program& prog, Args args) {
  bool multi = !prog.rest.empty();
  size_t used = 0;
  // A single statement gets the whole list, so bind_args() can report a wrong count; otherwise
  // args_for() deals out a share. Nothing is copied, as args outlives the run and the reset drops
  // the bindings.
  auto r = step_all(ctx, prog.stmt, multi ? args_for(prog.stmt, args, used) : args, false);
  prog.reset();
  if (!r) return fail(r.error());
  // Copied, because a cached or prepared program needs its rest again on the next run; the
  // programs in the loop are dropped, so theirs can be moved.
  std::string rest = prog.rest;
  while (!rest.empty()) {
    auto next = CVX_TRY(compile(db_, rest, false));
    auto n = step_all(ctx, next->stmt, args_for(next->stmt, args, used), false);
    if (!n) return fail(n.error());
    rest = std::move(next->rest);
  }
  // How many arguments the text takes is known only once its last statement is compiled: two
  // statements with one parameter each leave used at 2, so 3 arguments fail here.
  if (multi && used < positional_count(args))
    return fail(cvx::sprintf("sql: expected %d arguments, got %d", used, positional_count(args)));
  ExecResult out;
  // Both values belong to the connection and reflect its latest changes; the counts of several
  // statements are not added up.
  out.rows_affected = sqlite3_changes64(db_);
  out.last_insert_id = sqlite3_last_insert_rowid(db_);
  return out;
}

Result<std::unique_ptr<DriverRows>> SqliteConn::run_query(const Context& ctx, Program* prog,
                                                          std::unique_ptr<Program> owned, Args args) {
  if (!prog->rest.empty()) {
    // Not cached: a multi-statement text is compiled afresh each time, so it is owned here.
    size_t used = 0;
    std::unique_ptr<Program> cur;
    Program* p = prog;
    // Copied before the program is given up below, since an owned one is destroyed together with
    // its rest.
    std::string rest = prog->rest;
    auto r = step_all(ctx, p->stmt, args_for(p->stmt, args, used), false);
    if (owned) owned.reset();
    else release_program(prog);
    if (!r) return fail(r.error());
    for (;;) {
      cur = CVX_TRY(compile(db_, rest, false));
      // The last statement is left for open_rows(), as its rows are the ones returned. In "A; B;
      // C", A ran above, B runs in this loop and C breaks out of it.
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

size_t SqliteConn::positional_count(Args args) {
  size_t n = 0;
  for (const Arg& a : args)
    if (a.name.empty()) ++n;
  return n;
}

Args SqliteConn::args_for(sqlite3_stmt* st, Args args, size_t& used) {
  if (positional_count(args) != args.size()) return args;  // named arguments: each statement picks its own
  size_t n = static_cast<size_t>(sqlite3_bind_parameter_count(st));
  // With 3 arguments and two statements of 2 parameters, the first takes 2 and the second only the
  // 1 left, which bind_args() then reports as a mismatch. used still grows by the full 2, to 4, so
  // the inner min keeps the offset within the list.
  size_t take = std::min(n, args.size() - std::min(used, args.size()));
  Args mine(args.span().subspan(std::min(used, args.size()), take));
  used += n;
  return mine;
}

Result<void> SqliteConn::step_all(const Context& ctx, sqlite3_stmt* st, Args args, bool transient) {
  auto b = bind_args(db_, st, args, transient);
  if (!b) return b;
  int rc;
  // Rows are discarded, but stepping must go on until SQLITE_DONE for the statement to complete.
  // The statement is not reset here; the caller resets or destroys it.
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return fail(call_error(ctx, rc, db_));
  return {};
}

Result<std::unique_ptr<DriverRows>> SqliteConn::open_rows(const Context& ctx, Program* prog,
                                                          std::unique_ptr<Program> owned, Args args) {
  // The rows are read after this call has returned, when the arguments may be gone, so SQLite
  // copies the values.
  auto b = bind_args(db_, prog->stmt, args, true);
  // Taking the first step here lets a failure come back from the query itself; the result code
  // goes to SqliteRows, which uses it for the first row instead of stepping again.
  int rc = b ? sqlite3_step(prog->stmt) : SQLITE_OK;
  if (!b || (rc != SQLITE_ROW && rc != SQLITE_DONE)) {
    // The error is built before the program is released, because its text is read from the
    // connection and later calls may change it.
    Error e = b ? call_error(ctx, rc, db_) : b.error();
    if (owned) owned.reset();
    else release_program(prog);
    return fail(e);
  }
  return std::unique_ptr<DriverRows>(new SqliteRows(this, prog, std::move(owned), ctx, rc));
}

Result<void> SqliteConn::simple(const Context& ctx, std::string_view text) {
  if (!db_) return fail(ErrBadConn());
  auto prog = CVX_TRY(acquire(text));
  auto r = run_exec(ctx, *prog.program, {});
  // Runs on failure too: a program left marked would force a fresh compile for each later call
  // with this text and could hold up evict().
  release(prog);
  if (!r) return fail(r.error());
  return {};
}

void SqliteConn::evict() {
  while (cache_.size() > kStmtCacheSize) {
    auto last = std::prev(cache_.end());
    if (last->second->in_use) break;  // in use by open rows: kept until later
    // The index entry goes first, since its key views the text that the next line frees.
    index_.erase(std::string_view(last->first));
    cache_.erase(last);
  }
}

namespace {

Result<std::unique_ptr<DriverConn>> open_sqlite(const Context& ctx, const SqliteOptions& o) {
  // The engine takes a C string: a NUL byte would cut the name to another file.
  if (o.filename.find('\0') != std::string::npos) return fail("sqlite: file name holds a NUL byte");
  sqlite3* db = nullptr;
  const int access = o.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  int flags = access | SQLITE_OPEN_NOMUTEX | (o.uri ? SQLITE_OPEN_URI : 0);
  int rc = sqlite3_open_v2(o.filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed, so
    // the error is read before the close.
    Error e = sqlite_error(rc, db);
    sqlite3_close_v2(db);
    return fail(e);
  }
  // From here on, result codes carry detail above the low byte: a unique violation is 2067, which
  // is 19 (constraint) plus 8 * 256.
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
    // "a%20b" becomes "a b", as 2 * 16 + 0 is 32. A percent sign without two hex digits after it,
    // as in "5%" or "%zz", is kept as it stands.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Data source: a file path or a "file:" URI, then optionally "?" and parameters separated by "&":
// "_pragma=<pragma>" runs "PRAGMA <pragma>" on every new connection (busy_timeout(5000), journal_mode(WAL),
// foreign_keys(1) ...); the other parameters of a "file:" URI (cache=shared, mode=ro ...) go to SQLite.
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
        // Decoded only after the split, so a value can carry "&" as %26.
        std::string key = percent_decode(kv.substr(0, eq));
        std::string value = eq == std::string_view::npos ? "" : percent_decode(kv.substr(eq + 1));
        if (key == "_pragma") {
          pragmas.push_back(value);
        } else if (!key.empty() && key[0] == '_') {
          return fail(cvx::sprintf("sqlite: unknown data source parameter %q", key));
        } else {
          if (!uri_params.empty()) uri_params += '&';
          // Passed on undecoded, because SQLite decodes the URI itself and a second decoding could
          // alter the value.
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

}  // namespace detail::sq

std::shared_ptr<Connector> sqlite_connector(SqliteOptions options) {
  return std::make_shared<detail::sq::SqliteConnector>(std::move(options));
}

sqlite3* sqlite_handle(DriverConn& conn) {
  // Gives null for another driver's connection and for a closed one. The handle stays owned by the
  // connection, so the caller must not close it.
  auto* c = dynamic_cast<detail::sq::SqliteConn*>(&conn);
  return c ? c->db() : nullptr;
}

void register_sqlite_driver() {
  static std::once_flag once;
  // The only failure is a second registration of the name, which the flag rules out.
  std::call_once(
      once, [] { (void)register_driver("sqlite", std::make_shared<detail::sq::SqliteDriver>()); });  // registered once
}

}  // namespace cvx::sql
