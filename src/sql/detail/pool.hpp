// Internals shared by the pool, the row sets, transactions and dedicated connections.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>

#include "sql/sql.hpp"

namespace cvx::sql {

// One driver connection and what the pool knows about it.
struct PooledConn {
  std::unique_ptr<DriverConn> dc;
  Instant created;
  bool needs_reset = false;  // used since it was last handed out
  bool bad = false;          // discard instead of pooling
  bool in_tx = false;        // a transaction is open on it

  // Calls in progress that a context may interrupt; interrupt() is sent only while this is above 0.
  std::mutex interrupt_mu;
  int active = 0;

  void interrupt_if_active() {
    std::lock_guard lk(interrupt_mu);
    if (active > 0) dc->interrupt();
  }
};

// Holds a connection "active" for a context: when the context ends, the connection is interrupted and the
// optional flag is raised. Created before a driver call, destroyed after it.
class InterruptGuard {
 public:
  InterruptGuard() = default;
  InterruptGuard(const Context& ctx, const std::shared_ptr<PooledConn>& pc,
                 std::shared_ptr<std::atomic<bool>> flag = nullptr);
  InterruptGuard(InterruptGuard&& o) noexcept = default;
  InterruptGuard& operator=(InterruptGuard&& o) noexcept;
  ~InterruptGuard() { release(); }
  void release();

 private:
  std::shared_ptr<PooledConn> pc_;
  ContextRegistration reg_;
};

struct Waiter {
  std::shared_ptr<PooledConn> conn;  // handed over by a release
  bool slot = false;                 // allowed to open a new connection
  bool closed = false;               // the pool was closed
  bool served() const { return conn || slot || closed; }
};

enum class Strategy { Cached, AlwaysNew };

struct PoolImpl : std::enable_shared_from_this<PoolImpl> {
  std::shared_ptr<Driver> driver;
  std::string dsn;
  std::shared_ptr<Connector> connector;

  mutable std::mutex mu;
  std::condition_variable cv;  // waiters
  std::deque<std::shared_ptr<PooledConn>> idle;
  std::list<Waiter*> waiters;
  int num_open = 0;
  int max_open = 0;
  int max_idle = 2;
  Duration max_lifetime{0};
  bool closed = false;
  std::int64_t wait_count = 0;
  Duration wait_duration{0};
  std::int64_t max_idle_closed = 0;
  std::int64_t max_lifetime_closed = 0;

  Result<std::shared_ptr<PooledConn>> get(const Context& ctx, Strategy strategy);
  // Gives a connection back; err is the outcome of the last call on it (a bad connection discards it).
  void release(const std::shared_ptr<PooledConn>& pc, const Error* err);

  Result<std::shared_ptr<PooledConn>> open_new(const Context& ctx);
  bool expired(const PooledConn& pc) const;
  // With the lock held: hands a free slot to the first waiter when the open limit allows.
  void grant_slot_locked();
  void discard_locked(std::unique_lock<std::mutex>& lk, const std::shared_ptr<PooledConn>& pc);
};

// A call that failed after its context ended reports the context's error (the engine's is then only
// the echo of the interruption).
template <class T>
Result<T> ctx_or(const Context& ctx, Result<T> r) {
  if (!r)
    if (auto e = ctx.err()) return fail(*e);
  return r;
}

// Runs op up to twice on pooled connections and once more on a new one while it fails with ErrBadConn.
template <class F>
auto with_retry(F&& op) -> decltype(op(Strategy::Cached)) {
  for (int i = 0; i < 2; ++i) {
    auto r = op(Strategy::Cached);
    if (r || !is(r.error(), ErrBadConn())) return r;
  }
  return op(Strategy::AlwaysNew);
}

// Who gives a row set's connection back.
enum class RowsOwner { Pool, Holder };

struct RowsState {
  ~RowsState() { (void)close_with(nullptr); }  // a destructor has nobody to report to
  std::shared_ptr<PoolImpl> pool;
  std::shared_ptr<PooledConn> pc;
  RowsOwner owner = RowsOwner::Pool;
  std::shared_ptr<void> keep;  // keeps a prepared statement alive while its rows are read
  std::unique_ptr<DriverRows> dr;
  Context ctx;
  std::shared_ptr<std::atomic<bool>> canceled;
  InterruptGuard guard;
  std::vector<std::string> columns;
  std::vector<Value> row;
  std::optional<Error> err;
  bool lazy = false;    // the driver keeps the current row until it is read
  bool loaded = false;  // row holds the current row's values
  bool has_row = false;
  bool closed = false;

  Result<void> close_with(const Error* cause);
};

// A Tx or a Conn: a connection held apart from the pool, and what was opened on it.
struct HolderState {
  enum class Kind { Conn, Tx };
  Kind kind = Kind::Conn;
  std::shared_ptr<PoolImpl> pool;
  std::shared_ptr<PooledConn> pc;
  bool owns_conn = true;  // gives the connection back to the pool when done
  std::mutex mu;          // one call at a time
  bool done = false;
  Context ctx;           // a transaction's begin context
  InterruptGuard guard;  // interrupts the transaction's statements when that context ends
  std::vector<std::weak_ptr<RowsState>> rows;
  std::vector<std::weak_ptr<Stmt::State>> stmts;
  size_t prune_at = 16;

  const Error& done_error() const { return kind == Kind::Tx ? ErrTxDone() : ErrConnDone(); }
  // With mu held: the error that refuses a new call, if any.
  std::optional<Error> refuse(const Context& call_ctx) const;
  void track(const std::shared_ptr<RowsState>& r);
  void track(const std::shared_ptr<Stmt::State>& s);
  // With mu held: closes the row sets and statements still open.
  void close_children();
};

struct Stmt::State {
  std::shared_ptr<HolderState> holder;
  std::shared_ptr<DriverStmt> ds;  // closed when the last owner (this or an open row set) lets go
};

// Builds a row set over driver rows that a call has just opened on pc.
std::shared_ptr<RowsState> make_rows_state(std::shared_ptr<PoolImpl> pool, std::shared_ptr<PooledConn> pc,
                                           RowsOwner owner, std::unique_ptr<DriverRows> dr, const Context& ctx,
                                           std::shared_ptr<void> keep = nullptr);

namespace detail {

struct Access {
  static Rows rows(std::shared_ptr<RowsState> s) { return Rows(std::move(s)); }
  static Stmt stmt(std::shared_ptr<Stmt::State> s) { return Stmt(std::move(s)); }
  static Tx tx(std::shared_ptr<HolderState> s) { return Tx(std::move(s)); }
  static Conn conn(std::shared_ptr<HolderState> s) { return Conn(std::move(s)); }
};

}  // namespace detail

}  // namespace cvx::sql
