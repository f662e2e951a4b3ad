// Inside the MySQL driver: its errors, the reading of columns, the row sets, the parameter binds, the
// connection and the statement, shared by the driver's source files.
#pragma once

#include <mysql.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.hpp"
#include "sql/bulk.hpp"
#include "sql/driver.hpp"
#include "sql/mysql/mysql.hpp"

namespace cvx::sql::detail::my {

inline constexpr const char* kEngine = "mysql";
inline constexpr unsigned kBinaryCharset = 63;
inline constexpr auto kIdleCheck = std::chrono::seconds(30);
// How long closing a stream before its end reads on, hoping for the end, before it stops the query.
inline constexpr auto kCloseReadAhead = std::chrono::milliseconds(20);

// ---- errors (error.cpp) ----

bool connection_lost(unsigned n);
Error make_error(unsigned number, const char* state, const char* message);
Error conn_error(MYSQL* m);
Error stmt_error(MYSQL_STMT* s);

// ---- columns (read.cpp) ----

// How a column's value is read.
enum class Kind8 : std::uint8_t { Int, Uint, Year, Float32, Float64, Decimal, DateTime, Text, Bytes, Null };

Kind8 classify(const MYSQL_FIELD& f);
std::string type_name(const MYSQL_FIELD& f);
ColumnType column_type_of(const MYSQL_FIELD& f);
// A value in the text protocol's form.
void decode_text(Kind8 k, const char* p, unsigned long n, Value& out);

class MyConn;

// Rows of the text protocol, read with mysql_use_result.
class TextRows final : public DriverRows {
 public:
  TextRows(MyConn* conn) : conn_(conn) {}
  ~TextRows() override { (void)close(); }  // a destructor has nobody to report to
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
  MyConn* conn_;
  MYSQL_RES* res_ = nullptr;
  std::vector<MYSQL_FIELD> fields_;
  std::vector<Kind8> kinds_;
  std::vector<std::string> columns_;
  bool closed_ = false;
};

// Rows of a prepared statement, fetched one by one from the server.
class StmtRows final : public DriverRows {
 public:
  StmtRows(MyConn* conn, MYSQL_STMT* st, MYSQL_RES* meta);
  ~StmtRows() override { (void)close(); }  // a destructor has nobody to report to
  Result<void> bind();
  const std::vector<std::string>& columns() override { return columns_; }
  ColumnType column_type(size_t i) override { return i < fields_.size() ? column_type_of(fields_[i]) : ColumnType{}; }
  Result<bool> next(std::vector<Value>& row) override;
  Result<void> close() override;

 private:
  struct Slot {
    Kind8 kind;
    std::int64_t i = 0;
    float f = 0;
    double d = 0;
    MYSQL_TIME t{};
    std::vector<char> buf;
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
  };
  MyConn* conn_;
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
  std::vector<MYSQL_BIND> binds;
  std::vector<std::int64_t> ints;
  std::vector<double> doubles;
  std::vector<float> floats;
  std::vector<signed char> bools;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lengths;

  Result<void> build(Args args);

 private:
  void text_bind(MYSQL_BIND& b, size_t i, const std::string& s, enum_field_types type);
};

// Its bulk load is LOAD DATA LOCAL served from memory, which does not stream: the pieces put are sent by
// bulk_finish.
class MyConn final : public DriverConn, public BulkLoad {
 public:
  MyConn(MYSQL* m, std::shared_ptr<const MysqlConfig> cfg)
      : m_(m), cfg_(std::move(cfg)), thread_id_(mysql_thread_id(m)) {
    touch();
  }
  ~MyConn() override { (void)close(); }  // a destructor has nobody to report to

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
  bool is_valid() override { return !broken_ && !interrupted_.load(); }
  void interrupt() override;
  // Stops the running statement from a side connection (KILL QUERY); the session stays usable.
  void kill_query();
  Result<void> close() override {
    if (m_) mysql_close(m_);
    m_ = nullptr;
    return {};
  }

  // A LOAD DATA LOCAL whose file is the pieces, one after another.
  Result<MysqlLoad> load_local(const Context& ctx, std::string_view statement,
                               std::span<const std::string_view> pieces);

  bool bulk_streams() const override { return false; }
  Result<void> bulk_start(const Context& ctx, std::string_view statement) override;
  Result<void> bulk_put(const Context& ctx, std::string_view data) override;
  Result<BulkLoaded> bulk_finish(const Context& ctx, std::int64_t* failed_line) override;
  void bulk_abort() override;
  bool bulk_open() const override { return load_.has_value(); }

  MYSQL* raw() { return m_; }
  void touch() { last_use_ = now(); }
  // The connection's last error; a lost connection also marks it broken.
  Error failure() {
    if (connection_lost(mysql_errno(m_))) broken_ = true;
    return conn_error(m_);
  }
  Error stmt_failure(MYSQL_STMT* s) {
    if (connection_lost(mysql_stmt_errno(s))) broken_ = true;
    return stmt_error(s);
  }
  // Reads and drops every pending result (after a statement or an early close).
  Result<void> drain() {
    std::optional<Error> err;
    for (;;) {
      if (MYSQL_RES* r = mysql_use_result(m_)) mysql_free_result(r);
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
    return drain();
  }

 private:
  MYSQL* m_;
  std::shared_ptr<const MysqlConfig> cfg_;
  unsigned long thread_id_;
  Instant last_use_;
  bool broken_ = false;
  std::atomic<bool> interrupted_{false};
  // The bulk load started and not yet finished: its statement and the pieces put.
  struct pendingLoad {
    std::string statement;
    std::vector<std::string_view> pieces;
  };
  std::optional<pendingLoad> load_;
};

class MyStmt final : public DriverStmt {
 public:
  MyStmt(MyConn* conn, MYSQL_STMT* st) : conn_(conn), st_(st) {}
  ~MyStmt() override { (void)close(); }  // a destructor has nobody to report to
  int num_input() override { return static_cast<int>(mysql_stmt_param_count(st_)); }

  Result<ExecResult> exec(const Context& ctx, Args args) override {
    CVX_TRY(execute(args));
    ExecResult out;
    if (MYSQL_RES* meta = mysql_stmt_result_metadata(st_)) {
      mysql_free_result(meta);
      mysql_stmt_free_result(st_);
    }
    my_ulonglong n = mysql_stmt_affected_rows(st_);
    out.rows_affected = n == static_cast<my_ulonglong>(-1) ? 0 : static_cast<std::int64_t>(n);
    out.last_insert_id = static_cast<std::int64_t>(mysql_stmt_insert_id(st_));
    return out;
  }

  Result<std::unique_ptr<DriverRows>> query(const Context& ctx, Args args) override {
    CVX_TRY(execute(args));
    MYSQL_RES* meta = mysql_stmt_result_metadata(st_);
    auto rows = std::make_unique<StmtRows>(conn_, st_, meta);
    CVX_TRY(rows->bind());
    return std::unique_ptr<DriverRows>(std::move(rows));
  }

  Result<void> close() override {
    if (st_) mysql_stmt_close(st_);
    st_ = nullptr;
    return {};
  }

 private:
  Result<void> execute(Args args) {
    if (!st_) return fail("mysql: statement is closed");
    conn_->touch();
    if (args.size() != mysql_stmt_param_count(st_))
      return fail(sprintf("mysql: statement expects %d parameters, got %d", mysql_stmt_param_count(st_), args.size()));
    ParamBinds p;
    CVX_TRY(p.build(args));
    if (!args.empty() && mysql_stmt_bind_param(st_, p.binds.data())) return fail(conn_->stmt_failure(st_));
    if (mysql_stmt_execute(st_)) return fail(conn_->stmt_failure(st_));
    return {};
  }

  MyConn* conn_;
  MYSQL_STMT* st_;
};

}  // namespace cvx::sql::detail::my
