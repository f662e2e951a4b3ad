// Inside the PostgreSQL driver: its errors, the decoding of columns, the parameter binds, the row sets and
// the connection, shared by the driver's source files.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/bulk.hpp"
#include "sql/driver.hpp"
#include "sql/postgres/postgres.hpp"

namespace cvx::sql::detail::pg {

inline constexpr const char* kEngine = "postgres";

// ---- errors (error.cpp) ----

Error conn_error(PGconn* c, bool bad_connection);
Error result_error(const PGresult* r);
// The failure of a statement already sent on a session found gone: `err` when it carries a SQLSTATE, else a
// connection failure (SQLSTATE 08006). Never marked bad: the statement may have run (a COMMIT whose answer
// was lost), so the pool must not send it again on its own.
Error sent_error(PGconn* c, const std::optional<Error>& err);
// The rows a command's tag counts (0 when it counts none).
std::int64_t affected(PGresult* r);

// ---- parameters (bind.cpp) ----

// Bind parameters in libpq's arrays; texts point into the caller's values, which outlive the call.
struct Params {
  std::vector<std::string> storage;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<Oid> types;

  Result<void> build(Args args);

 private:
  const char* keep(std::string s) {
    storage.push_back(std::move(s));
    return storage.back().c_str();
  }
};

// ---- rows (read.cpp) ----

// How a column's text is turned into a value.
enum class Decode : std::uint8_t { Text, Int, Float32, Float64, Bool, Numeric, Bytea, DateTime, TimeOfDay };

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
  bool may_cancel_;
  PGresult* cur_ = nullptr;       // holds the row not yet handed out when pending_ is set
  PGresult* next_set_ = nullptr;  // first result of the following result set
  bool pending_ = false;
  bool done_ = false;      // every result of the query has been read
  bool set_done_ = false;  // the current result set has no more rows
  std::vector<std::string> columns_;
  std::vector<Oid> types_;
  std::vector<int> mods_;
  std::vector<Decode> decode_;
};

// ---- connection (conn.cpp) ----

// Its bulk load is COPY ... FROM STDIN, which streams.
class PgConn final : public DriverConn, public BulkLoad {
 public:
  PgConn(PGconn* c) : c_(c), cancel_(PQgetCancel(c), PQfreeCancel) {}
  ~PgConn() override { (void)close(); }  // a destructor has nobody to report to

  Result<std::unique_ptr<DriverStmt>> prepare(const Context& ctx, std::string_view query) override;
  Result<ExecResult> exec(const Context& ctx, std::string_view query, Args args) override {
    CVX_TRY(send(query, args, nullptr));
    return collect();
  }
  Result<std::unique_ptr<DriverRows>> query(const Context& ctx, std::string_view query, Args args) override {
    bool idle = PQtransactionStatus(c_) == PQTRANS_IDLE;
    CVX_TRY(send(query, args, nullptr));
    return open_rows(idle);
  }
  Result<void> begin(const Context& ctx) override { return simple("BEGIN"); }
  Result<void> commit() override;
  Result<void> rollback() override { return simple("ROLLBACK"); }
  Result<void> ping(const Context& ctx) override { return simple(""); }
  Result<void> reset_session(const Context& ctx) override {
    if (!c_ || PQstatus(c_) != CONNECTION_OK) return fail(ErrBadConn());
    return {};
  }
  bool is_valid() override {
    return c_ && !cancel_unsettled_.load() && PQstatus(c_) == CONNECTION_OK &&
           PQtransactionStatus(c_) != PQTRANS_ACTIVE && PQtransactionStatus(c_) != PQTRANS_UNKNOWN;
  }
  // From another task: the cancel request goes on a task of its own, a server that does not answer it holds
  // this one for kInterruptWait at most. A request still on its way could stop a later statement, so the
  // connection is then not used again.
  void interrupt() override {
    if (!cancel_) return;
    if (!send_interrupt([cancel = cancel_] { send_cancel(cancel.get()); })) cancel_unsettled_ = true;
  }
  // From the task using the connection: the request is sent and answered before the call returns.
  void cancel_now() {
    if (cancel_) send_cancel(cancel_.get());
  }
  Result<void> close() override {
    cancel_.reset();
    if (c_) PQfinish(c_);
    c_ = nullptr;
    return {};
  }

  // Sends a statement: the simple protocol without parameters (several statements allowed), else the
  // extended one; a prepared statement's name sends that statement instead.
  Result<void> send(std::string_view query, Args args, const std::string* prepared);

  // Reads every result of the statement sent; the first error wins. tag receives the last command tag.
  Result<ExecResult> collect(std::string* tag = nullptr);

  Result<void> simple(const char* q) {
    CVX_TRY(send(q, {}, nullptr));
    auto r = collect();
    if (!r) return fail(r.error());
    return {};
  }

  Result<std::unique_ptr<DriverRows>> open_rows(bool idle) {
    PQsetSingleRowMode(c_);
    auto rows = std::make_unique<PgRows>(this, idle);
    CVX_TRY(rows->start());
    return std::unique_ptr<DriverRows>(std::move(rows));
  }

  PGconn* raw() { return c_; }
  std::string next_statement_name() { return "cvx_stmt_" + std::to_string(++stmt_seq_); }

  bool bulk_streams() const override { return true; }
  Result<void> bulk_start(const Context& ctx, std::string_view statement) override {
    return copy_.start(ctx, *this, statement);
  }
  Result<void> bulk_put(const Context& ctx, std::string_view data) override { return copy_.put(ctx, *this, data); }
  Result<BulkLoaded> bulk_finish(const Context& ctx, std::int64_t* failed_line) override {
    return BulkLoaded{.rows = CVX_TRY(copy_.finish(ctx, *this, failed_line))};
  }
  void bulk_abort() override { copy_.abort(*this); }
  bool bulk_open() const override { return copy_.open(); }

 private:
  // A cancel that cannot be sent leaves the statement to run on.
  static void send_cancel(PGcancel* cancel) {
    char buf[256];
    (void)PQcancel(cancel, buf, sizeof buf);
  }

  PGconn* c_;
  std::shared_ptr<PGcancel> cancel_;  // shared with the cancel requests still on their way
  std::atomic<bool> cancel_unsettled_{false};
  std::uint64_t stmt_seq_ = 0;
  PostgresCopyIn copy_;  // the bulk load's COPY
};

}  // namespace cvx::sql::detail::pg
