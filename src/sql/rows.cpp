/*
 * Carries rows from a driver to the caller and gives the connection back when the set ends.
 * make_rows_state ties the connection, the driver's rows and the context into one state.
 * Rows::next then moves through it, and scan and values read the current row, so next must have
 * returned true before them. next, next_result_set and close all finish through close_with, which
 * does its work once and keeps the first error for err(). Row puts the same steps together for a
 * single row.
 */
#include "base/format.hpp"
#include "sql/detail/pool.hpp"

namespace cvx::sql {

namespace {
// The getters return references, so a closed or empty Rows needs an empty vector that outlives the
// call.
const std::vector<std::string>& no_columns() {
  static const std::vector<std::string> empty;
  return empty;
}
const std::vector<Value>& no_values() {
  static const std::vector<Value> empty;
  return empty;
}
}  // namespace

std::shared_ptr<RowsState> make_rows_state(std::shared_ptr<PoolImpl> pool, std::shared_ptr<PooledConn> pc,
                                           RowsOwner owner, std::unique_ptr<DriverRows> dr, const Context& ctx,
                                           std::shared_ptr<void> keep) {
  auto s = std::make_shared<RowsState>();
  s->pool = std::move(pool);
  s->pc = std::move(pc);
  s->owner = owner;
  s->keep = std::move(keep);
  s->dr = std::move(dr);
  s->ctx = ctx;
  s->canceled = std::make_shared<std::atomic<bool>>(false);
  // The guard receives the connection and the cancel flag, so both are set before it. Rows::next
  // reads the same flag.
  s->guard = InterruptGuard(ctx, s->pc, s->canceled);
  s->columns = s->dr->columns();
  s->row.resize(s->columns.size());
  s->lazy = s->dr->lazy();
  return s;
}

// Only the first call does anything; later ones return success. The cause is stored in err unless
// an error is already there, while a failure of the driver's close is returned but not stored.
Result<void> RowsState::close_with(const Error* cause) {
  if (closed) return {};
  closed = true;
  has_row = false;
  if (cause && !err) err = *cause;
  auto r = dr->close();
  dr.reset();
  keep.reset();
  // Released after the driver's rows are closed and before the connection goes back, so the guard
  // does not outlast this row set's use of the connection.
  guard.release();
  const Error* last = err ? &*err : (r ? nullptr : &r.error());
  // The mark must be set before release, which hands the connection to the pool. With any other
  // owner the connection is not returned here.
  if (last && is(*last, ErrBadConn())) pc->bad = true;
  if (owner == RowsOwner::Pool) pool->release(pc, last);
  pc.reset();
  return r;
}

Rows::Rows() = default;
Rows::Rows(std::shared_ptr<RowsState> s) : s_(std::move(s)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) s_ = std::move(o.s_);
  return *this;
}
Rows::~Rows() = default;  // the state closes itself

const std::vector<std::string>& Rows::columns() const {
  if (!s_ || s_->closed) return no_columns();
  return s_->columns;
}

Result<std::vector<ColumnType>> Rows::column_types() const {
  // close_with drops the driver's rows, so the check also keeps the loop below from using a null
  // pointer.
  if (!s_ || s_->closed) return fail(ErrRowsClosed());
  std::vector<ColumnType> out;
  out.reserve(s_->columns.size());
  for (size_t i = 0; i < s_->columns.size(); ++i) out.push_back(s_->dr->column_type(i));
  return out;
}

bool Rows::next() {
  if (!s_ || s_->closed) return false;
  RowsState& s = *s_;
  // Checked before the driver is asked for more, so a context that ended between two rows stops
  // the iteration with its own error.
  if (s.canceled->load(std::memory_order_relaxed)) {
    Error e = s.ctx.err().value_or(Canceled());
    (void)s.close_with(&e);  // the error stays in err()
    return false;
  }
  // A lazy driver just steps forward and leaves s.row unfilled. loaded records whether s.row holds
  // the current values.
  auto r = s.lazy ? s.dr->next_lazy() : s.dr->next(s.row);
  if (r && *r) {
    s.has_row = true;
    s.loaded = !s.lazy;
    return true;
  }
  s.has_row = false;
  if (!r) {
    // An engine interrupted because the context ended reports the context's error.
    Error e = s.canceled->load(std::memory_order_relaxed) ? s.ctx.err().value_or(r.error()) : r.error();
    (void)s.close_with(&e);  // the error stays in err()
    return false;
  }
  // With another set waiting the state stays open, so that next_result_set can still reach it.
  if (!s.dr->has_next_result_set()) (void)s.close_with(nullptr);  // the end: nothing left to report
  return false;
}

bool Rows::next_result_set() {
  if (!s_ || s_->closed) return false;
  RowsState& s = *s_;
  s.has_row = false;
  if (!s.dr->has_next_result_set()) {
    (void)s.close_with(nullptr);  // the end: nothing left to report
    return false;
  }
  auto r = s.dr->next_result_set();
  if (!r) {
    (void)s.close_with(&r.error());  // the error stays in err()
    return false;
  }
  if (!*r) {
    (void)s.close_with(nullptr);  // the end: nothing left to report
    return false;
  }
  s.columns = s.dr->columns();
  // The new set may have another number of columns. Fresh values also keep anything of the old set
  // from showing through.
  s.row.assign(s.columns.size(), Value());
  return true;
}

Result<void> Rows::scan(std::span<const Dest> dest) {
  if (!s_ || s_->closed) return fail(ErrRowsClosed());
  RowsState& s = *s_;
  if (!s.has_row) return fail("sql: Scan called without calling Next");
  if (dest.size() != s.row.size())
    return fail(cvx::sprintf("sql: expected %d destination arguments in Scan, not %d", s.row.size(), dest.size()));
  // Columns are handled in order and the first failure stops the loop, so destinations before it
  // have already been written.
  for (size_t i = 0; i < dest.size(); ++i) {
    if (!s.loaded) {
      // A lazy driver may store the column straight into the destination. If it declines, this one
      // column is loaded and converted; loaded stays false because the others may still be
      // missing.
      if (s.dr->scan_column(i, dest[i])) continue;
      s.dr->load(i, s.row[i]);
    }
    auto r = convert_assign(dest[i], s.row[i]);
    if (!r) return fail(errorf("sql: Scan error on column index %d, name %q: %w", i, s.columns[i], r.error()));
  }
  return {};
}

const std::vector<Value>& Rows::values() const {
  if (!s_ || !s_->has_row) return no_values();
  RowsState& s = *s_;
  if (!s.loaded) {
    for (size_t i = 0; i < s.row.size(); ++i) s.dr->load(i, s.row[i]);
    // All columns are now in s.row, so a later scan of this row converts from there.
    s.loaded = true;
  }
  return s.row;
}

Result<void> Rows::err() const {
  if (s_ && s_->err) return fail(*s_->err);
  return {};
}

Result<void> Rows::close() {
  if (!s_) return {};
  return s_->close_with(nullptr);
}

// ---- Row ----

Result<void> Row::scan(std::span<const Dest> dest) {
  if (!rows_) return fail(rows_.error());
  Rows& rows = *rows_;
  if (!rows.next()) {
    // next() gives false both for an error and for an empty set. Only when err() is clear does the
    // caller get ErrNoRows.
    auto e = rows.err();
    (void)rows.close();  // the iteration's error is the one reported
    if (!e) return e;
    return fail(ErrNoRows());
  }
  auto r = rows.scan(dest);
  auto c = rows.close();
  // An error of the scan wins over one from closing. Further rows are not examined.
  if (!r) return r;
  return c;
}

Result<void> Row::err() const {
  if (!rows_) return fail(rows_.error());
  return {};
}

}  // namespace cvx::sql
