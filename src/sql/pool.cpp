/*
 * Shares database connections among callers and runs statements on them. DB methods borrow a
 * connection through PoolImpl::get, make the driver call under an InterruptGuard, then give it
 * back through release or hand it to the row set. num_open covers idle, borrowed and still-opening
 * connections, so a slot is taken before connecting and returned if that fails. Callers over the
 * limit queue in arrival order as Waiter objects and receive a connection, a slot or the closed
 * mark. One mutex, mu, guards this state and is let go around driver calls that may block.
 */
#include "sql/detail/pool.hpp"

#include <algorithm>

#include "base/format.hpp"

namespace cvx::sql {

InterruptGuard::InterruptGuard(const Context& ctx, const std::shared_ptr<PooledConn>& pc,
                               std::shared_ptr<std::atomic<bool>> flag)
    : pc_(pc) {
  {
    // The use is counted before the callback is registered, because on_done may run it at once.
    std::lock_guard lk(pc->interrupt_mu);
    ++pc->active;
  }
  // The weak reference keeps the registration from extending the connection's life; the guard's
  // own pc_ does that.
  std::weak_ptr<PooledConn> weak = pc;
  reg_ = ctx.on_done([weak, flag = std::move(flag)] {
    if (flag) flag->store(true, std::memory_order_relaxed);
    if (auto p = weak.lock()) p->interrupt_if_active();
  });
}

InterruptGuard& InterruptGuard::operator=(InterruptGuard&& o) noexcept {
  if (this != &o) {
    // The current use has to end first, or its count in active would never be given back.
    release();
    pc_ = std::move(o.pc_);
    reg_ = std::move(o.reg_);
  }
  return *this;
}

// Unregisters before lowering the count, so this guard's callback cannot interrupt a later use.
// With two overlapping uses, active goes 2, 1, 0, and only the step to 0 calls interrupt_done.
void InterruptGuard::release() {
  reg_.reset();
  if (pc_) {
    std::lock_guard lk(pc_->interrupt_mu);
    if (--pc_->active == 0) pc_->dc->interrupt_done();
    pc_.reset();
  }
}

// A zero max_lifetime means no limit. The bound is inclusive: with a limit of 60 s, a connection
// is expired exactly 60 s after created.
bool PoolImpl::expired(const PooledConn& pc) const {
  return max_lifetime > Duration::zero() && now() - pc.created >= max_lifetime;
}

// Needs mu held. The slot is counted on the waiter's behalf at once, so a newcomer cannot take it
// before the waiter wakes: with max_open 2 and num_open 1, the front waiter brings num_open back
// to 2.
void PoolImpl::grant_slot_locked() {
  if (closed || waiters.empty()) return;
  if (max_open > 0 && num_open >= max_open) return;
  Waiter* w = waiters.front();
  waiters.pop_front();
  w->slot = true;
  ++num_open;
  // All waiters share one condition variable, so every one is woken and checks its own Waiter.
  cv.notify_all();
}

// Expects lk locked and returns it locked, but unlocks it during the close, so pool state read
// earlier may be stale afterwards. The slot is passed on first, which spares the next waiter a
// slow close.
void PoolImpl::discard_locked(std::unique_lock<std::mutex>& lk, const std::shared_ptr<PooledConn>& pc) {
  --num_open;
  grant_slot_locked();
  lk.unlock();
  (void)pc->dc->close();  // a discarded connection: nobody waits for it
  lk.lock();
}

// Takes mu itself, so it must be called without it.
Result<std::shared_ptr<PooledConn>> PoolImpl::open_new(const Context& ctx) {
  // The caller has counted the new connection in num_open.
  Result<std::unique_ptr<DriverConn>> dc = connector ? connector->connect(ctx) : driver->open(ctx, dsn);
  if (!dc) {
    std::lock_guard lk(mu);
    --num_open;
    grant_slot_locked();
    return fail(dc.error());
  }
  auto pc = std::make_shared<PooledConn>();
  pc->dc = std::move(*dc);
  pc->created = now();
  std::unique_lock lk(mu);
  // The pool may have closed during the connect, and close() could not find this connection in
  // idle. No slot is granted here because close() has emptied the queue.
  if (closed) {
    --num_open;
    lk.unlock();
    (void)pc->dc->close();  // the pool is closed: ErrDBClosed is the error reported
    return fail(ErrDBClosed());
  }
  return pc;
}

// Loops until it has a usable connection or an error. A strategy other than Cached passes over the
// idle list, but may still be handed a returned connection when it has to wait.
Result<std::shared_ptr<PooledConn>> PoolImpl::get(const Context& ctx, Strategy strategy) {
  std::unique_lock lk(mu);
  for (;;) {
    if (closed) return fail(ErrDBClosed());
    if (auto e = ctx.err()) return fail(*e);

    std::shared_ptr<PooledConn> pc;
    if (strategy == Strategy::Cached && !idle.empty()) {
      // Takes the most recently returned connection, which leaves the longest-idle ones at the
      // front for trimming.
      pc = std::move(idle.back());
      idle.pop_back();
    } else if (max_open <= 0 || num_open < max_open) {
      // Reserved before unlocking, so concurrent callers cannot open past max_open together.
      ++num_open;
      lk.unlock();
      return open_new(ctx);
    } else {
      // Wait for a connection given back, or for a free slot.
      Waiter w;
      // The queue points into this stack frame, so w must be out of it before the iteration ends:
      // whoever serves it pops it, and the unserved path removes it.
      waiters.push_back(&w);
      ++wait_count;
      Instant start = now();
      lk.unlock();  // on_done may run the callback at once, and it takes the lock
      // reg.reset() waits for a callback already running; it is called without the lock the callback takes.
      ContextRegistration reg = ctx.on_done([this] {
        std::lock_guard g(mu);
        cv.notify_all();
      });
      lk.lock();
      cv.wait(lk, [&] { return w.served() || ctx.done(); });
      lk.unlock();
      reg.reset();
      lk.lock();
      wait_duration += now() - start;
      // Checked again under the lock, since w may have been served while it was released.
      if (!w.served()) {
        waiters.remove(&w);
        if (auto e = ctx.err()) return fail(*e);
        continue;
      }
      if (w.closed) return fail(ErrDBClosed());
      if (w.slot) {
        // The context ended although a slot was granted; the slot moves on to the next waiter
        // instead of being lost.
        if (ctx.done()) {
          --num_open;
          grant_slot_locked();
          return fail(*ctx.err());
        }
        lk.unlock();
        return open_new(ctx);
      }
      pc = std::move(w.conn);
      if (ctx.done()) {
        lk.unlock();
        // The unused connection goes back the normal way, where another waiter may receive it.
        release(pc, nullptr);
        return fail(*ctx.err());
      }
    }

    // A pooled connection: check its age and reset its session before handing it out.
    if (expired(*pc)) {
      ++max_lifetime_closed;
      discard_locked(lk, pc);
      continue;
    }
    // A newly opened connection never gets here; pooled ones were marked by release.
    if (!pc->needs_reset) return pc;
    lk.unlock();
    auto r = pc->dc->reset_session(ctx);
    if (r) {
      pc->needs_reset = false;
      return pc;
    }
    if (is(r.error(), ErrBadConn())) {
      lk.lock();
      discard_locked(lk, pc);
      return fail(r.error());  // the caller's retry takes another connection
    }
    // The session reset failed for another reason, so the connection returns to the pool, where
    // is_valid decides whether it stays.
    release(pc, nullptr);
    return fail(r.error());
  }
}

// Call without mu: the rollback and the validity check talk to the driver first. Afterwards the
// connection is discarded, handed to a waiter or kept idle, in that order of preference.
void PoolImpl::release(const std::shared_ptr<PooledConn>& pc, const Error* err) {
  if (err && is(*err, ErrBadConn())) pc->bad = true;
  if (pc->in_tx && !pc->bad) {
    // A transaction left open: roll it back before anyone else uses the connection.
    if (!pc->dc->rollback()) pc->bad = true;
    pc->in_tx = false;
  }
  if (!pc->bad && !pc->dc->is_valid()) pc->bad = true;
  pc->needs_reset = true;

  std::unique_lock lk(mu);
  if (pc->bad || closed) {
    discard_locked(lk, pc);
    return;
  }
  if (expired(*pc)) {
    ++max_lifetime_closed;
    discard_locked(lk, pc);
    return;
  }
  if (!waiters.empty()) {
    Waiter* w = waiters.front();
    waiters.pop_front();
    // Ownership passes directly to the waiter, so num_open stays the same.
    w->conn = pc;
    cv.notify_all();
    return;
  }
  // With max_idle 2 and two connections already idle, a third is closed and counted in
  // max_idle_closed.
  if (static_cast<int>(idle.size()) < max_idle) {
    idle.push_back(pc);
    return;
  }
  ++max_idle_closed;
  discard_locked(lk, pc);
}

// ---- DB ----

DB::DB(Private, std::shared_ptr<PoolImpl> p) : p_(std::move(p)) {}

DB::~DB() { (void)close(); }  // a destructor has nobody to report to

// Only looks up the driver; the first connection is made when a statement or ping needs one.
Result<std::shared_ptr<DB>> DB::open(std::string_view driver_name, std::string dsn) {
  auto d = lookup_driver(driver_name);
  if (!d) return fail(cvx::sprintf("sql: unknown driver %q (forgotten register_driver call?)", driver_name));
  auto p = std::make_shared<PoolImpl>();
  p->driver = std::move(d);
  p->dsn = std::move(dsn);
  return std::make_shared<DB>(Private{}, std::move(p));
}

std::shared_ptr<DB> DB::open_connector(std::shared_ptr<Connector> connector) {
  auto p = std::make_shared<PoolImpl>();
  p->connector = std::move(connector);
  return std::make_shared<DB>(Private{}, std::move(p));
}

Result<void> DB::ping(const Context& ctx) {
  return with_retry([&](Strategy s) -> Result<void> {
    auto pc = CVX_TRY(p_->get(ctx, s));
    Result<void> r;
    {
      // The guard's scope ends before release, so this context can no longer interrupt the
      // connection once another caller has it.
      InterruptGuard g(ctx, pc);
      r = ctx_or(ctx, pc->dc->ping(ctx));
    }
    p_->release(pc, r ? nullptr : &r.error());
    return r;
  });
}

Result<ExecResult> DB::exec(const Context& ctx, std::string_view query, Args args) {
  return with_retry([&](Strategy s) -> Result<ExecResult> {
    auto pc = CVX_TRY(p_->get(ctx, s));
    Result<ExecResult> r;
    {
      InterruptGuard g(ctx, pc);
      r = ctx_or(ctx, pc->dc->exec(ctx, query, args));
    }
    p_->release(pc, r ? nullptr : &r.error());
    return r;
  });
}

Result<Rows> DB::query(const Context& ctx, std::string_view query, Args args) {
  return with_retry([&](Strategy s) -> Result<Rows> {
    auto pc = CVX_TRY(p_->get(ctx, s));
    Result<std::unique_ptr<DriverRows>> dr;
    {
      InterruptGuard g(ctx, pc);
      dr = ctx_or(ctx, pc->dc->query(ctx, query, args));
    }
    if (!dr) {
      p_->release(pc, &dr.error());
      return fail(dr.error());
    }
    // The connection stays borrowed: the row set now holds it, and release is not called here.
    return detail::Access::rows(make_rows_state(p_, std::move(pc), RowsOwner::Pool, std::move(*dr), ctx));
  });
}

Row DB::query_row(const Context& ctx, std::string_view query, Args args) { return Row(this->query(ctx, query, args)); }

void DB::set_max_idle_conns(int n) {
  std::vector<std::shared_ptr<PooledConn>> drop;
  {
    std::lock_guard lk(p_->mu);
    p_->max_idle = n < 0 ? 0 : n;
    // Idle connections count as open, so max_idle is cut to max_open when there is such a limit.
    if (p_->max_open > 0 && p_->max_idle > p_->max_open) p_->max_idle = p_->max_open;
    while (static_cast<int>(p_->idle.size()) > p_->max_idle) {
      // Removed from the front, longest idle first, and closed only after the lock is dropped.
      drop.push_back(std::move(p_->idle.front()));
      p_->idle.pop_front();
      --p_->num_open;
      ++p_->max_idle_closed;
    }
  }
  for (auto& pc : drop) (void)pc->dc->close();  // surplus connections: nobody waits for them
}

void DB::set_max_open_conns(int n) {
  bool lower_idle = false;
  {
    std::lock_guard lk(p_->mu);
    p_->max_open = n < 0 ? 0 : n;
    lower_idle = p_->max_open > 0 && p_->max_idle > p_->max_open;
    while (!p_->waiters.empty() && (p_->max_open <= 0 || p_->num_open < p_->max_open)) p_->grant_slot_locked();
  }
  // Called outside the block because set_max_idle_conns locks mu itself.
  if (lower_idle) set_max_idle_conns(n);
}

// Drops expired idle connections at once; borrowed ones are checked when they are released.
void DB::set_conn_max_lifetime(Duration d) {
  std::vector<std::shared_ptr<PooledConn>> drop;
  {
    std::lock_guard lk(p_->mu);
    p_->max_lifetime = d < Duration::zero() ? Duration::zero() : d;
    for (auto it = p_->idle.begin(); it != p_->idle.end();) {
      if (p_->max_lifetime > Duration::zero() && now() - (*it)->created >= p_->max_lifetime) {
        drop.push_back(std::move(*it));
        it = p_->idle.erase(it);
        --p_->num_open;
        ++p_->max_lifetime_closed;
      } else {
        ++it;
      }
    }
  }
  for (auto& pc : drop) (void)pc->dc->close();  // surplus connections: nobody waits for them
}

PoolStats DB::stats() const {
  std::lock_guard lk(p_->mu);
  PoolStats s;
  s.max_open = p_->max_open;
  s.open = p_->num_open;
  s.idle = static_cast<int>(p_->idle.size());
  // Includes connections still being opened, as their slots are already counted.
  s.in_use = s.open - s.idle;
  s.wait_count = p_->wait_count;
  s.wait_duration = p_->wait_duration;
  s.max_idle_closed = p_->max_idle_closed;
  s.max_lifetime_closed = p_->max_lifetime_closed;
  return s;
}

// A second call returns success without doing anything. Borrowed connections are not touched here;
// release discards them once closed is set. Every idle connection is closed even if one fails, and
// the first error is returned.
Result<void> DB::close() {
  std::deque<std::shared_ptr<PooledConn>> drop;
  {
    std::lock_guard lk(p_->mu);
    if (p_->closed) return {};
    p_->closed = true;
    drop.swap(p_->idle);
    p_->num_open -= static_cast<int>(drop.size());
    for (Waiter* w : p_->waiters) w->closed = true;
    p_->waiters.clear();
    p_->cv.notify_all();
  }
  Result<void> out;
  for (auto& pc : drop) {
    auto r = pc->dc->close();
    if (!r && out) out = r;
  }
  return out;
}

}  // namespace cvx::sql
