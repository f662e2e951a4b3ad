// MySQL and MariaDB identifier quoting, the reading of integer column types and the CHECK-constraint probe,
// shared by the MySQL repair engine and the foreign-key integer alignment. Stateless; the probe runs on the
// destination's pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace cvx::sql {
class DB;
}

namespace cvx::transfer {

// The name between backticks, each backtick inside it doubled.
std::string quoteMySQLName(std::string_view name);
// `ns`.`table`, or only `table` when the namespace is empty (the connection's current database).
std::string qualifiedMySQLTable(std::string_view ns, std::string_view table);

// A plain integer column type read from its catalogue text.
struct integerColumn {
  std::string base;  // tinyint, smallint, mediumint, int or bigint ("integer" reads as int)
  int bytes = 0;     // 1, 2, 3, 4 or 8
  bool unsigned_ = false;
  // The base, then " unsigned" when unsigned; never a display width.
  std::string sql() const;
};

// The whole trimmed, lower-cased text must read: an integer type name, an optional display width in
// parentheses, optionally blanks and "unsigned". Anything else (zerofill, decimal, ...) is not an integer.
std::optional<integerColumn> parseIntegerColumn(std::string_view columnType);

// True when a CHECK constraint of the table mentions the column (a plain substring search in the lower-cased
// clause). A server whose catalogue lacks the constraint table (server errors 1109, 1146) answers false;
// every other failure is returned.
Result<bool> columnCheckMentions(const Context& ctx, sql::DB& db, const std::string& ns, const std::string& table,
                                 const std::string& column);

}  // namespace cvx::transfer
