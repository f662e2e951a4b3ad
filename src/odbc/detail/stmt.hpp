// Statement handles, bound parameters, prepared statements and row sets of the binding.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "odbc/detail/column.hpp"
#include "odbc/detail/conn.hpp"
#include "sql/driver.hpp"

namespace cvx::odbc {

Result<void> updateHandleCount(SQLSMALLINT type, std::int64_t delta);

// One parameter marker: the driver's description of it, and the value and length/indicator the driver
// reads by address when the statement executes.
struct Parameter {
  SQLSMALLINT SQLType = 0;
  SQLSMALLINT Decimal = 0;
  SQLULEN Size = 0;
  bool isDescribed = false;

  // Data: the bound form of the value.
  union Box {
    std::int32_t i32;
    std::int64_t i64;
    double f64;
    std::uint8_t bit;
    SQL_TIMESTAMP_STRUCT ts;
  } box{};
  std::u16string text;
  std::string narrow;
  Bytes bytes;
  SQLLEN StrLen_or_IndPtr = 0;
};

// One ODBC statement handle, shared by the prepared statement that made it and the row set reading it;
// whichever releases it last frees it.
struct ODBCStmt {
  explicit ODBCStmt(SQLHSTMT handle) : h(handle) {}
  ~ODBCStmt();
  ODBCStmt(const ODBCStmt&) = delete;
  ODBCStmt& operator=(const ODBCStmt&) = delete;

  Result<void> ExtractParameters();
  // Binds the arguments and executes.
  Result<void> Exec(sql::Args args, const Conn& c);
  Result<void> BindValue(size_t i, const sql::Value& v, const Conn& c);
  // Makes and binds the column list of the current result set.
  Result<void> BindColumns();
  Result<void> closeByStmt();
  Result<void> closeByRows();

  SQLHSTMT h = nullptr;
  std::vector<Parameter> Parameters;
  std::vector<std::unique_ptr<Column>> Cols;
  std::vector<std::string> names;  // of Cols
  std::mutex mu;                   // guards the two flags and the freeing of h
  bool usedByStmt = false;
  bool usedByRows = false;
};

// The statement a cancellable query is executing, shared with the context callbacks that cancel it.
struct CancelSlot {
  std::mutex mu;
  SQLHSTMT running = nullptr;
  // Sends SQLCancel to the running statement, if any; its outcome is not looked at.
  void cancel();
  void set(SQLHSTMT h);
};

// Fails when an argument has a name.
Result<void> checkNamedArgs(sql::Args args);

// A prepared statement as the SQL layer holds it.
class Stmt final : public sql::DriverStmt {
 public:
  Stmt(Conn* c, std::string query, std::shared_ptr<ODBCStmt> os)
      : c_(c), query_(std::move(query)), os_(std::move(os)) {}
  ~Stmt() override;

  int num_input() override;
  Result<sql::ExecResult> exec(const Context& ctx, sql::Args args) override;
  Result<std::unique_ptr<sql::DriverRows>> query(const Context& ctx, sql::Args args) override;
  Result<void> close() override;

 private:
  // Steps shared by exec and query: a handle of its own, then binding and execution.
  Result<void> execute(sql::Args args);

  Conn* c_;
  std::string query_;
  std::shared_ptr<ODBCStmt> os_;
  std::mutex mu_;
};

// The reader of the current result set.
class Rows final : public sql::DriverRows {
 public:
  explicit Rows(std::shared_ptr<ODBCStmt> os) : os_(std::move(os)) {}
  ~Rows() override;

  const std::vector<std::string>& columns() override;
  sql::ColumnType column_type(size_t i) override;
  Result<bool> next(std::vector<sql::Value>& row) override;
  bool has_next_result_set() override { return true; }
  Result<bool> next_result_set() override;
  Result<void> close() override;

  // The column of position i, when the row set is open and i is in range.
  const BaseColumn* describedColumn(size_t i) const;

 private:
  std::shared_ptr<ODBCStmt> os_;
  bool closed_ = false;
};

}  // namespace cvx::odbc
