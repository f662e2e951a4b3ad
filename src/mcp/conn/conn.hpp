// An HFSQL database in Client/Server mode read over ODBC (the driver registered as HFSQL): its tables, their
// columns, and each column's HFSQL type guessed from a sample of its rows. Read-only: SELECT statements and
// catalogue queries only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mcp/conn/errors.hpp"
#include "mcp/convert/meta.hpp"
#include "sql/sql.hpp"

namespace cvx::mcp::conn {

using convert::ColumnMeta;
using convert::TableMeta;

inline constexpr int DefaultTimeoutSeconds = 30;
// The name under which unixODBC must know the HFSQL driver.
inline constexpr const char* DriverName = "HFSQL";
inline constexpr int SampleRows = 50;

// "DRIVER={HFSQL};Server Name=..;Server Port=..;Database=..;UID=..;PWD=.." then "File Password=.." and
// "Base Path=.." when not empty; every text value escaped for a connection string.
std::string BuildConnectionString(std::string_view host, std::int64_t port, std::string_view database,
                                  std::string_view user, std::string_view password, std::string_view filePassword,
                                  std::string_view basePath);

// One open database, for one tool call. Closed by Close or when destroyed.
class Connection {
 public:
  Connection(std::shared_ptr<sql::DB> db, sql::Conn conn, std::string basePath);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // The .fic files of the base path, or the names the catalogue gives; sorted by bytes, "__" names left out.
  Result<std::vector<std::string>> ListTables(const Context& ctx);
  // The table's columns with their guessed types; an IntrospectionError naming the table on failure.
  Result<TableMeta> GetTableMeta(const Context& ctx, const std::string& table);
  // Every table with its inferred foreign keys; an IntrospectionError naming every table that failed (and
  // no table), or the error of ListTables.
  Result<std::vector<TableMeta>> IntrospectAll(const Context& ctx);
  Result<void> Close();

 private:
  std::shared_ptr<sql::DB> db_;  // the pool of the one connection
  sql::Conn conn_;
  std::string basePath_;
};

// Opens the database within the timeout (30 s when 0); a ConnectionError otherwise. A connection that the
// attempt completes after this gave up is closed by the attempt itself.
Result<Connection> Connect(const Context& ctx, std::string_view host, std::int64_t port, std::string_view database,
                           std::string_view user, std::string_view password, std::string_view filePassword,
                           std::string_view basePath, int timeoutSeconds);

// The ConnectionError for a failed attempt: by SQLSTATE first (IM002, IM003 or a library that cannot be
// opened: driver missing, not retryable;
// 28000 refused credentials; HYT00, HYT01 time-out; 08001, 08004, 08S01 unreachable), then by the words of
// its text.
Error classifyError(const Error& err, std::string_view host, std::int64_t port, std::string_view user,
                    int timeoutSeconds);

// The counts of the values seen in one column, and the type they suggest.
struct typeAccumulator {
  std::int64_t totalCount = 0, boolCount = 0, intCount = 0, bigIntCount = 0, floatCount = 0, monetaryCount = 0,
               dateCount = 0, dateTimeCount = 0, timeCount = 0, uuidCount = 0, maxLen = 0;

  void observe(std::string_view value);
  // The first type that at least 80 % of the values fit ("Inconnu" without values).
  std::string resolve() const;
};

// A table name as the statements write it: between brackets, any "]" doubled.
std::string bracketed(std::string_view name);

// The shortest text that reads back to v; exponent form below 1e-4 and from 1e6 ("1e+06").
std::string formatSampleDouble(double v);

}  // namespace cvx::mcp::conn
