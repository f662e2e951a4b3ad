// Inside the SQLite driver: its errors, the parameter binds, the prepared programs, the row sets and the
// connection with its statement cache, shared by the driver's source files.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cctype>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sql/driver.hpp"
#include "sql/sqlite/sqlite.hpp"

namespace cvx::sql::detail::sq {

// ---- errors (error.cpp) ----

Error sqlite_error(int rc, sqlite3* db);

// The error of a call that the context's end interrupted is the context's error.
Error call_error(const Context& ctx, int rc, sqlite3* db);

// ---- parameters (bind.cpp) ----

// Binds the call's parameters: positional ones by their place in the list (1-based), named ones by
// ":name", "@name" or "$name". Positional arguments must match the statement's parameters in number.
Result<void> bind_args(sqlite3* db, sqlite3_stmt* st, Args args, bool transient);

// ---- programs (conn.cpp) and rows (read.cpp) ----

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

// ---- connection (conn.cpp) ----

struct TransparentHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Statements are prepared once per connection and kept in a small cache keyed by their text.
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

  Result<Acquired> acquire(std::string_view text);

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
  Result<ExecResult> run_exec(const Context& ctx, Program& prog, Args args);

  // Opens rows on a program; the statements before the last one of a multi-statement text run first.
  Result<std::unique_ptr<DriverRows>> run_query(const Context& ctx, Program* prog, std::unique_ptr<Program> owned,
                                                Args args);

 private:
  static size_t positional_count(Args args);

  // The arguments of one statement of a multi-statement text.
  static Args args_for(sqlite3_stmt* st, Args args, size_t& used);

  Result<void> step_all(const Context& ctx, sqlite3_stmt* st, Args args, bool transient);

  Result<std::unique_ptr<DriverRows>> open_rows(const Context& ctx, Program* prog, std::unique_ptr<Program> owned,
                                                Args args);

  Result<void> simple(const Context& ctx, std::string_view text);

  void evict();

  sqlite3* db_;
  std::atomic<bool> interrupted_{false};
  using Entry = std::pair<std::string, std::unique_ptr<Program>>;
  std::list<Entry> cache_;
  std::unordered_map<std::string_view, std::list<Entry>::iterator, TransparentHash, std::equal_to<>> index_;
};

}  // namespace cvx::sql::detail::sq
