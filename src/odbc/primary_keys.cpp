/*
 * Reads a table's declared primary key from the driver's catalogue, on a statement handle that
 * lives for one call and is freed by a guard on each way out. Rows are gathered as name and
 * sequence number, then handed to orderPrimaryKeyColumns, since the key order comes from the
 * numbers.
 */
#include <charconv>
#include <exception>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "odbc/detail/stmt.hpp"

namespace cvx::odbc {

namespace {

// Limits the rows kept, not the rows fetched: a row skipped for its name takes no place.
constexpr size_t kMaxPrimaryKeyRows = 64;

// Column c of the current catalogue row as text, when it is there and shorter than 1024 bytes.
std::optional<std::string> primaryKeyText(SQLHSTMT h, SQLUSMALLINT c) {
  char16_t buf[512] = {};
  SQLLEN len = 0;
  SQLRETURN ret = SQLGetData(h, c, SQL_C_WCHAR, buf, sizeof buf, &len);
  // A negative length is SQL_NULL_DATA or SQL_NO_TOTAL. The buffer holds 511 units and the
  // terminating zero, so a text of 512 units reports 1024 bytes and is refused rather than cut.
  if (!api::succeeded(ret) || len < 0 || len > 1023) return std::nullopt;
  return api::UTF16ToString(buf, 512);
}

std::optional<std::int64_t> parseSeq(std::string_view s) {
  s = unicode::trim_space(s);
  // std::from_chars takes no leading plus, so "+2" is read as 2; "2x" gives nothing because the
  // whole text must be used.
  if (s.size() > 1 && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<std::vector<std::string>> Conn::PrimaryKeyColumns(std::string_view table) {
  if (unicode::trim_space(table).empty()) return fail("odbc: empty table name");
  try {
    SQLHSTMT sh = nullptr;
    if (api::IsError(SQLAllocHandle(SQL_HANDLE_STMT, h_, &sh))) return fail(newError("SQLAllocHandle", ConnHandle(h_)));
    (void)updateHandleCount(SQL_HANDLE_STMT, 1);  // the count only feeds diagnostics
    struct Release {
      SQLHSTMT h;
      ~Release() { (void)releaseHandle(StmtHandle(h)); }  // a destructor has nobody to report to
    } release{sh};

    std::u16string name = api::StringToUTF16(table);
    if (api::IsError(api::SQLPrimaryKeys(sh, nullptr, 0, nullptr, 0, api::wide(name), SQL_NTS))) {
      return fail(newError("SQLPrimaryKeys", StmtHandle(sh)));
    }
    std::vector<PrimaryKeyColumn> held;
    while (held.size() < kMaxPrimaryKeyRows) {
      SQLRETURN ret = SQLFetch(sh);
      if (ret == SQL_NO_DATA) break;
      if (api::IsError(ret)) return fail(newError("SQLFetch", StmtHandle(sh)));
      auto col = primaryKeyText(sh, 4);
      if (!col) continue;
      std::optional<std::int64_t> seq;
      if (auto s = primaryKeyText(sh, 5)) seq = parseSeq(*s);
      // Without a readable number the row takes its place among those kept: the third gets 3.
      held.push_back({std::move(*col), seq ? *seq : static_cast<std::int64_t>(held.size() + 1)});
    }
    return orderPrimaryKeyColumns(std::move(held));
  } catch (const std::exception& e) {
    return fail(sprintf("odbc: SQLPrimaryKeys panic: %v", e.what()));
  }
}

}  // namespace cvx::odbc
