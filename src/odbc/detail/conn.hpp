// The binding's connections, handles and text helpers, shared by its sources and its tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "odbc/api.hpp"
#include "odbc/odbc.hpp"
#include "sql/driver.hpp"

namespace cvx::odbc {

// A handle with its ODBC handle type.
struct Handle {
  SQLSMALLINT type = 0;
  SQLHANDLE h = nullptr;
};
inline Handle EnvHandle(SQLHENV h) { return {SQL_HANDLE_ENV, h}; }
inline Handle ConnHandle(SQLHDBC h) { return {SQL_HANDLE_DBC, h}; }
inline Handle StmtHandle(SQLHSTMT h) { return {SQL_HANDLE_STMT, h}; }

struct HandleAndType {
  SQLHANDLE h = nullptr;
  SQLSMALLINT type = 0;
};
// The raw handle and its type; a null environment handle has type 0.
Result<HandleAndType> ToHandleAndType(Handle h);

// The error of a failed call on h, built from its diagnostics: an odbc::Error (equal to the SQL layer's
// bad-connection error when a record has SQLSTATE 08S01, its diagnostics kept), or "SQLGetDiagRec failed: ret=%d".
cvx::Error NewError(std::string_view apiName, Handle h);

// Frees a handle the binding allocated and counts it.
Result<void> releaseHandle(Handle h);

// The live handles the binding allocated, by kind.
struct Stats {
  std::int64_t EnvCount = 0;
  std::int64_t ConnCount = 0;
  std::int64_t StmtCount = 0;
};
Stats handleStats();

// ---- connections ----------------------------------------------------------------------------------------

struct ODBCStmt;
struct CancelSlot;

// One open ODBC connection. Used by one task at a time; interrupt() may come from another.
class Conn final : public sql::DriverConn, public primaryKeyColumnLister {
 public:
  Conn(SQLHDBC h, bool isMSAccessDriver);
  ~Conn() override;

  Result<std::unique_ptr<sql::DriverStmt>> prepare(const Context& ctx, std::string_view query) override;
  // Runs the query while ctx can cancel it (SQLCancel); returns only once the execution has ended. An
  // execution cut short that way answers the context's cause and leaves the connection bad.
  Result<std::unique_ptr<sql::DriverRows>> query(const Context& ctx, std::string_view query, sql::Args args) override;
  Result<void> begin(const Context& ctx) override;
  Result<void> commit() override;
  Result<void> rollback() override;
  bool is_valid() override { return !bad_; }
  void interrupt() override;
  Result<void> close() override;

  Result<std::vector<std::string>> PrimaryKeyColumns(std::string_view table) override;

  bool isMSAccessDriver() const { return isMSAccessDriver_; }
  bool bad() const { return bad_; }

  // NewError that also marks the connection bad when the result is the bad-connection error.
  cvx::Error newError(std::string_view apiName, Handle h);
  Result<std::shared_ptr<ODBCStmt>> PrepareODBCStmt(std::string_view query);

 private:
  Result<void> setAutoCommitAttr(SQLULEN v);
  Result<void> endTx(bool commit);

  SQLHDBC h_ = nullptr;
  bool tx_ = false;
  bool bad_ = false;
  bool isMSAccessDriver_ = false;

  std::shared_ptr<CancelSlot> running_;  // the statement a cancellable query is executing
};

// Opens a connection on the shared environment (the "odbc" driver's open).
Result<std::unique_ptr<Conn>> Open(std::string_view connectionString);

// ---- text and column helpers ----------------------------------------------------------------------------

// Narrow text: valid UTF-8 unchanged, anything else decoded as Windows-1252.
std::string normalizeANSIText(std::string_view bytes);
// UTF-16 units in machine order, cut at the first zero unit, as UTF-8 (an unpaired surrogate: U+FFFD).
std::string utf16toutf8(const char16_t* units, size_t n);
// The SQL layer's type name of an ODBC SQL type ("VARCHAR", "WCHAR", ...); empty when unknown.
std::string_view databaseTypeName(SQLSMALLINT sqlType);

struct PrimaryKeyColumn {
  std::string Name;
  std::int64_t Seq = 0;
};
// Names not empty after trimming, ordered by Seq (stable).
std::vector<std::string> orderPrimaryKeyColumns(std::vector<PrimaryKeyColumn> cols);

}  // namespace cvx::odbc
