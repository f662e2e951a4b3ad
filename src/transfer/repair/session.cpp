/*
 * Runs repair statements on one pool connection, or inside the transaction that begin() opens on
 * it. commit() and rollback() drop the transaction whatever the server answers, so neither can be
 * tried twice. close() ends the session by rolling back, running the resets and giving the
 * connection back.
 */
#include "transfer/repair/session.hpp"

#include "sql/errors.hpp"

namespace cvx::transfer {

void SQLRepairSession::close() {
  // The destructor calls close() again, so a second call must do nothing.
  if (closed_) return;
  closed_ = true;
  bool clean = true;
  if (tx_) {
    clean = tx_->rollback().has_value();
    tx_.reset();
  }
  for (const auto& reset : resets_) {
    // After a failed rollback or reset the connection's state is unknown, so the remaining resets
    // are not tried.
    if (!clean) break;
    clean = conn_.exec(Context::background(), reset).has_value();
  }
  if (!clean) {
    // Answering ErrBadConn makes the pool discard the connection when it is given back.
    (void)conn_.raw([](sql::DriverConn&) -> Result<void> { return fail(sql::ErrBadConn()); });  // wanted failure
  }
  (void)conn_.close();  // errors ignored: the session is over
}

Result<void> SQLRepairSession::exec(const Context& ctx, const std::string& statement) {
  auto r = tx_ ? tx_->exec(ctx, statement) : conn_.exec(ctx, statement);
  if (!r) return fail(r.error());
  return {};
}

Result<void> SQLRepairSession::begin(const Context& ctx) {
  if (tx_) return fail("repair session: a transaction is already open");
  auto tx = conn_.begin(ctx);
  if (!tx) return fail(tx.error());
  tx_ = std::move(*tx);
  return {};
}

Result<void> SQLRepairSession::commit(const Context&) {
  if (!tx_) return fail(sql::ErrTxDone());
  auto r = tx_->commit();
  tx_.reset();
  return r;
}

Result<void> SQLRepairSession::rollback(const Context&) {
  if (!tx_) return fail(sql::ErrTxDone());
  auto r = tx_->rollback();
  tx_.reset();
  return r;
}

}  // namespace cvx::transfer
