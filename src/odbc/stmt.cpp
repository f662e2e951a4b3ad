/*
 * Carries a statement from its parameter descriptions through binding and execution to the reading
 * of rows. Parameters are described once at preparation, then each execution copies its arguments
 * into them, and BindColumns builds the column list that Rows reads from. The driver works on
 * addresses inside Parameters and the column buffers, so these must stay in place while bound.
 * Stmt and Rows share one ODBCStmt through two flags under its mutex, and the last of them to let
 * go frees the handle.
 */
#include <algorithm>
#include <climits>
#include <cstring>

#include "base/format.hpp"
#include "odbc/detail/stmt.hpp"
#include "sql/errors.hpp"

namespace cvx::odbc {

Result<void> checkNamedArgs(sql::Args args) {
  for (const auto& a : args) {
    if (!a.name.empty()) return fail("sql: driver does not support the use of Named Parameters");
  }
  return {};
}

// ---- parameters ------------------------------------------------------------------------------------------

Result<void> ODBCStmt::ExtractParameters() {
  SQLSMALLINT n = 0;
  if (api::IsError(SQLNumParams(h, &n))) return fail(NewError("SQLNumParams", StmtHandle(h)));
  Parameters.clear();
  if (n <= 0) return {};
  Parameters.resize(static_cast<size_t>(n));
  for (SQLSMALLINT i = 0; i < n; ++i) {
    Parameter& p = Parameters[static_cast<size_t>(i)];
    SQLSMALLINT nullable = 0;
    // A driver that cannot describe a marker does not fail the preparation. The entry is reset, as
    // the failed call may have written part of it, and BindValue then picks the type from the
    // value.
    if (api::IsError(
            SQLDescribeParam(h, static_cast<SQLUSMALLINT>(i + 1), &p.SQLType, &p.Size, &p.Decimal, &nullable))) {
      p = Parameter{};
      continue;
    }
    p.isDescribed = true;
    // With a described size of 0 the variable-width types become their long counterparts, and
    // BindValue passes that type on for text, bytes and decimals.
    if (p.Size == 0) {
      switch (p.SQLType) {
        case SQL_WVARCHAR: p.SQLType = SQL_WLONGVARCHAR; break;
        case SQL_VARBINARY: p.SQLType = SQL_LONGVARBINARY; break;
        case SQL_VARCHAR: p.SQLType = SQL_LONGVARCHAR; break;
        default: break;
      }
    }
  }
  return {};
}

namespace {

// Column size and decimal digits of a decimal text ("-12.340" has 5 digits, 3 after the point).
std::pair<SQLULEN, SQLSMALLINT> decimalShape(std::string_view s) {
  // Sign and point are not counted: "0.05" gives 3 digits and scale 2. A text without digits still
  // gets size 1.
  SQLULEN digits = 0;
  SQLSMALLINT scale = 0;
  bool after = false;
  for (char ch : s) {
    if (ch == '.') after = true;
    else if (ch >= '0' && ch <= '9') {
      ++digits;
      if (after) ++scale;
    }
  }
  return {std::max<SQLULEN>(digits, 1), scale};
}

}  // namespace

// Copies the value into the Parameter, because SQLBindParameter only records addresses that
// SQLExecute reads later. Each case picks the C type, SQL type and size for the single bind call
// at the end; values of fixed width leave the indicator null, the others store their byte length
// in it.
Result<void> ODBCStmt::BindValue(size_t i, const sql::Value& v, const Conn& c) {
  Parameter& p = Parameters[i];
  SQLSMALLINT ctype = 0, sqltype = 0, digits = 0;
  SQLULEN size = 0;
  SQLPOINTER buf = nullptr;
  SQLLEN buflen = 0;
  SQLLEN* ind = nullptr;

  auto bindInt = [&](std::int64_t x) {
    // Both limits are excluded: 2147483646 goes as SQL_INTEGER, 2147483647 as SQL_BIGINT.
    if (x > INT32_MIN && x < INT32_MAX) {
      p.box.i32 = static_cast<std::int32_t>(x);
      ctype = SQL_C_LONG;
      sqltype = SQL_INTEGER;
      size = 4;
      buf = &p.box.i32;
    } else {
      p.box.i64 = x;
      ctype = SQL_C_SBIGINT;
      sqltype = SQL_BIGINT;
      size = 8;
      buf = &p.box.i64;
    }
  };
  auto bindDouble = [&](double x) {
    p.box.f64 = x;
    ctype = SQL_C_DOUBLE;
    sqltype = SQL_DOUBLE;
    size = 8;
    buf = &p.box.f64;
  };

  switch (v.kind()) {
    // The indicator alone marks the null, so buf stays null; the marker's described type is not
    // consulted.
    case sql::Kind::Null:
      ctype = SQL_C_WCHAR;
      sqltype = SQL_WCHAR;
      size = 1;
      p.StrLen_or_IndPtr = SQL_NULL_DATA;
      ind = &p.StrLen_or_IndPtr;
      break;
    case sql::Kind::Int64: bindInt(std::get<std::int64_t>(v)); break;
    case sql::Kind::Uint64: {
      auto u = std::get<std::uint64_t>(v);
      // A larger number would turn negative in the signed 64-bit form, so it is refused.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return fail(sprintf("unsupported type %s", sql::kind_name(v)));
      bindInt(static_cast<std::int64_t>(u));
      break;
    }
    case sql::Kind::Float32: bindDouble(std::get<float>(v)); break;
    case sql::Kind::Float64: bindDouble(std::get<double>(v)); break;
    case sql::Kind::Bool:
      p.box.bit = std::get<bool>(v) ? 1 : 0;
      ctype = SQL_C_BIT;
      sqltype = SQL_BIT;
      size = 1;
      buf = &p.box.bit;
      break;
    case sql::Kind::Bytes: {
      const auto& b = std::get<Bytes>(v);
      const size_t n = b.size();
      ctype = SQL_C_BINARY;
      if (p.isDescribed) sqltype = p.SQLType;
      else sqltype = (n > 0 && n < 8000) ? SQL_BINARY : SQL_LONGVARBINARY;
      size = n;
      p.bytes.assign(b.begin(), b.end());
      // An empty value has no data pointer, but its indicator is 0 and not SQL_NULL_DATA, so it
      // does not become a null.
      buf = n == 0 ? nullptr : p.bytes.data();
      buflen = static_cast<SQLLEN>(n);
      p.StrLen_or_IndPtr = static_cast<SQLLEN>(n);
      ind = &p.StrLen_or_IndPtr;
      break;
    }
    case sql::Kind::Time: {
      const auto& t = std::get<WallTime>(v);
      // The wall-clock fields as they stand, in the value's own zone.
      SQL_TIMESTAMP_STRUCT& ts = p.box.ts;
      ts.year = static_cast<SQLSMALLINT>(t.year);
      ts.month = static_cast<SQLUSMALLINT>(t.month);
      ts.day = static_cast<SQLUSMALLINT>(t.day);
      ts.hour = static_cast<SQLUSMALLINT>(t.hour);
      ts.minute = static_cast<SQLUSMALLINT>(t.minute);
      ts.second = static_cast<SQLUSMALLINT>(t.second);
      ts.fraction = static_cast<SQLUINTEGER>(t.nanosecond);
      SQLSMALLINT d = (p.isDescribed && p.SQLType == SQL_TYPE_TIMESTAMP && p.Decimal > 0) ? p.Decimal : 3;
      ctype = SQL_C_TYPE_TIMESTAMP;
      sqltype = SQL_TYPE_TIMESTAMP;
      // The column size counts characters: 20 for the date, the time and the point, plus the
      // fraction digits. The default of 3 digits gives 23, a described 7 gives 27.
      size = static_cast<SQLULEN>(20 + d);
      digits = d;
      buf = &p.box.ts;
      break;
    }
    case sql::Kind::Text: {
      api::StringToUTF16(std::get<std::string>(v), p.text);
      // The last unit is the terminating zero and is left out. "abc" gives size 3 and a length of
      // 6 bytes; an empty text gives size 1 and length 0, which keeps it apart from a null.
      const size_t u = p.text.size() - 1;
      ctype = SQL_C_WCHAR;
      size = std::max<SQLULEN>(u, 1);
      // Order matters here: Access connections and texts from 4000 UTF-16 units up go as long text
      // even when the marker was described otherwise.
      if (c.isMSAccessDriver() || size >= 4000) sqltype = SQL_WLONGVARCHAR;
      else if (p.isDescribed) sqltype = p.SQLType;
      else sqltype = size == 1 ? SQL_WVARCHAR : SQL_WCHAR;
      buf = p.text.data();
      buflen = static_cast<SQLLEN>(2 * u);
      p.StrLen_or_IndPtr = static_cast<SQLLEN>(2 * u);
      ind = &p.StrLen_or_IndPtr;
      break;
    }
    case sql::Kind::Decimal: {
      p.narrow = std::get<sql::Decimal>(v).text;
      ctype = SQL_C_CHAR;
      // Sent as characters, so no digit is lost through a double. Undescribed, "12.50" goes as
      // SQL_DECIMAL with size 4 and 2 decimal digits.
      if (p.isDescribed) {
        sqltype = p.SQLType;
        size = p.Size;
        digits = p.Decimal;
      } else {
        sqltype = SQL_DECIMAL;
        std::tie(size, digits) = decimalShape(p.narrow);
      }
      buf = p.narrow.data();
      buflen = static_cast<SQLLEN>(p.narrow.size());
      p.StrLen_or_IndPtr = static_cast<SQLLEN>(p.narrow.size());
      ind = &p.StrLen_or_IndPtr;
      break;
    }
  }

  SQLRETURN ret = SQLBindParameter(h, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, ctype, sqltype, size, digits,
                                   buf, buflen, ind);
  if (api::IsError(ret)) return fail(NewError("SQLBindParameter", StmtHandle(h)));
  return {};
}

Result<void> ODBCStmt::Exec(sql::Args args, const Conn& c) {
  if (args.size() != Parameters.size()) {
    return fail(sprintf("wrong number of arguments %d, %d expected", args.size(), Parameters.size()));
  }
  // All markers are bound again on each execution, so no value of an earlier run is left behind.
  for (size_t i = 0; i < args.size(); ++i) CVX_TRY(BindValue(i, args[i].value, c));
  SQLRETURN ret = SQLExecute(h);
  // SQL_NO_DATA here means an update or delete that touched no row, which is a success.
  if (ret == SQL_NO_DATA || api::succeeded(ret)) return {};
  return fail(NewError("SQLExecute", StmtHandle(h)));
}

// ---- result columns --------------------------------------------------------------------------------------

Result<void> ODBCStmt::BindColumns() {
  // Buffers of the previous result set's columns must not stay bound once they are gone.
  if (!Cols.empty()) SQLFreeStmt(h, SQL_UNBIND);
  Cols.clear();
  names.clear();
  SQLSMALLINT n = 0;
  if (api::IsError(SQLNumResultCols(h, &n))) return fail(NewError("SQLNumResultCols", StmtHandle(h)));
  // A statement that yields no columns, such as an update, ends here although it has already been
  // executed.
  if (n <= 0) return fail("Stmt did not create a result set");
  Cols.reserve(static_cast<size_t>(n));
  names.reserve(static_cast<size_t>(n));
  bool binding = true;
  for (int i = 0; i < n; ++i) {
    auto col = CVX_TRY(NewColumn(h, i));
    // After the first column that is not bound, no later one is either, since drivers may allow
    // SQLGetData only behind the last bound column. For a number, a long text and a number, only
    // the first is bound.
    if (binding) binding = CVX_TRY(col->Bind(h, i));
    names.push_back(col->Name());
    Cols.push_back(std::move(col));
  }
  return {};
}

// ---- sharing of the handle -------------------------------------------------------------------------------

Result<void> ODBCStmt::closeByStmt() {
  std::lock_guard lk(mu);
  // The flag makes a second call harmless. While rows still hold the handle only the flag is
  // cleared, and closeByRows frees it later.
  if (!usedByStmt) return {};
  usedByStmt = false;
  if (usedByRows) return {};
  SQLHSTMT old = h;
  // Cleared before the free, so the destructor cannot free the same handle again.
  h = nullptr;
  return releaseHandle(StmtHandle(old));
}

Result<void> ODBCStmt::closeByRows() {
  std::lock_guard lk(mu);
  if (!usedByRows) return {};
  usedByRows = false;
  if (!usedByStmt) {
    SQLHSTMT old = h;
    h = nullptr;
    return releaseHandle(StmtHandle(old));
  }
  // The statement keeps the handle, so only the cursor is closed, which lets the handle be
  // executed again.
  if (api::IsError(SQLCloseCursor(h))) {
    cvx::Error e = NewError("SQLCloseCursor", StmtHandle(h));
    // No cursor left open (the last result set was passed): nothing to close.
    if (auto* oe = cvx::as<Error>(e); oe && !oe->Diag.empty() && oe->Diag[0].State == "24000") return {};
    return fail(e);
  }
  return {};
}

ODBCStmt::~ODBCStmt() {
  // Catches a handle that neither holder released, as when ExtractParameters fails before
  // usedByStmt is set.
  if (h != nullptr) (void)releaseHandle(StmtHandle(h));  // a destructor has nobody to report to
}

// ---- prepared statements ---------------------------------------------------------------------------------

Stmt::~Stmt() {
  if (os_) (void)os_->closeByStmt();  // a destructor has nobody to report to
}

int Stmt::num_input() {
  std::lock_guard lk(mu_);
  return os_ ? static_cast<int>(os_->Parameters.size()) : -1;
}

// The caller holds mu_, which keeps os_ from being closed or replaced during the execution.
Result<void> Stmt::execute(sql::Args args) {
  if (!os_) return fail("Stmt is closed");
  bool shared;
  {
    std::lock_guard lk(os_->mu);
    shared = os_->usedByRows;
  }
  if (shared) {
    // An open row set still reads the handle: leave it to the rows and take a fresh one.
    (void)os_->closeByStmt();  // the rows still hold the handle and close it
    // If the new preparation fails, os_ stays empty and later calls answer as for a closed
    // statement.
    os_.reset();
    os_ = CVX_TRY(c_->PrepareODBCStmt(query_));
  }
  return os_->Exec(args, *c_);
}

Result<sql::ExecResult> Stmt::exec(const Context&, sql::Args args) {
  CVX_TRY(checkNamedArgs(args));
  std::lock_guard lk(mu_);
  CVX_TRY(execute(args));
  SQLHSTMT h = os_->h;
  std::int64_t sum = 0;
  // Walks all results of the statement and adds up their row counts: 3 rows and then 2 give 5.
  // Reaching SQL_NO_DATA also leaves nothing pending on the handle.
  for (;;) {
    SQLLEN r = 0;
    if (api::IsError(SQLRowCount(h, &r))) return fail(NewError("SQLRowCount", StmtHandle(h)));
    sum += r;
    SQLRETURN ret = SQLMoreResults(h);
    if (ret == SQL_NO_DATA) break;
    if (!api::succeeded(ret)) {
      // A failing later result fails the execution; the statement is left ready for the next one.
      cvx::Error e = NewError("SQLMoreResults", StmtHandle(h));
      SQLCloseCursor(h);
      return fail(e);
    }
  }
  return sql::ExecResult{sum, std::nullopt};
}

Result<std::unique_ptr<sql::DriverRows>> Stmt::query(const Context&, sql::Args args) {
  CVX_TRY(checkNamedArgs(args));
  std::lock_guard lk(mu_);
  CVX_TRY(execute(args));
  CVX_TRY(os_->BindColumns());
  {
    std::lock_guard lk2(os_->mu);
    // Set only after the columns are bound, so a failure before this leaves the handle with the
    // statement alone.
    os_->usedByRows = true;
  }
  return std::make_unique<Rows>(os_);
}

Result<void> Stmt::close() {
  std::lock_guard lk(mu_);
  if (!os_) return fail("Stmt is already closed");
  // Rows still open hold their own reference and go on reading; the handle is freed when they
  // close.
  auto r = os_->closeByStmt();
  os_.reset();
  return r;
}

// ---- row sets --------------------------------------------------------------------------------------------

Rows::~Rows() { (void)close(); }  // a destructor has nobody to report to

// The list is rebuilt in place by next_result_set, so the reference describes the current result
// set only.
const std::vector<std::string>& Rows::columns() {
  static const std::vector<std::string> none;
  return closed_ ? none : os_->names;
}

// The pointer is good until BindColumns rebuilds Cols or the statement is destroyed.
const BaseColumn* Rows::describedColumn(size_t i) const {
  if (closed_ || !os_ || i >= os_->Cols.size()) return nullptr;
  return &os_->Cols[i]->columnMetadata();
}

namespace {

bool isLengthType(SQLSMALLINT t) {
  switch (t) {
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_LONGVARCHAR:
    case SQL_WCHAR:
    case SQL_WVARCHAR:
    case SQL_WLONGVARCHAR:
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY: return true;
    default: return false;
  }
}

}  // namespace

// What the driver did not tell is left at its default, so unknown nullability is not reported as
// either answer. A DECIMAL(10,2) column gives precision 10 and scale 2.
sql::ColumnType Rows::column_type(size_t i) {
  sql::ColumnType t;
  const BaseColumn* b = describedColumn(i);
  if (b == nullptr) return t;
  t.name = b->name;
  t.database_type_name = databaseTypeName(b->SQLType);
  if (isLengthType(b->SQLType) && b->size > 0) t.length = static_cast<std::int64_t>(b->size);
  if (b->nullable == SQL_NO_NULLS) t.nullable = false;
  else if (b->nullable == SQL_NULLABLE) t.nullable = true;
  if ((b->SQLType == SQL_NUMERIC || b->SQLType == SQL_DECIMAL) && b->size > 0 && b->decimalDigits >= 0) {
    t.precision = static_cast<std::int64_t>(b->size);
    t.scale = b->decimalDigits;
  }
  return t;
}

Result<bool> Rows::next(std::vector<sql::Value>& row) {
  if (closed_) return fail(sql::ErrRowsClosed());
  SQLHSTMT h = os_->h;
  SQLRETURN ret = SQLFetch(h);
  if (ret == SQL_NO_DATA) return false;
  if (api::IsError(ret)) return fail(NewError("SQLFetch", StmtHandle(h)));
  const size_t n = std::min(row.size(), os_->Cols.size());
  // SQLFetch has filled the bound buffers; the remaining columns are read now, in rising order as
  // SQLGetData may require. If one fails, the entries before it have already been overwritten.
  for (size_t i = 0; i < n; ++i) CVX_TRY(os_->Cols[i]->Value(h, static_cast<int>(i), row[i]));
  return true;
}

Result<bool> Rows::next_result_set() {
  if (closed_) return fail(sql::ErrRowsClosed());
  SQLRETURN ret = SQLMoreResults(os_->h);
  if (ret == SQL_NO_DATA) return false;
  if (api::IsError(ret)) return fail(NewError("SQLMoreResults", StmtHandle(os_->h)));
  CVX_TRY(os_->BindColumns());
  return true;
}

Result<void> Rows::close() {
  if (closed_) return {};
  // Set before the handle is let go, so the destructor does not try again after a failed close.
  closed_ = true;
  return os_->closeByRows();
}

}  // namespace cvx::odbc
