/*
 * Helpers that turn text and metadata into the form the ODBC code exchanges: quoted connection
 * values, UTF-8 strings, SQL type names and ordered key columns. The functions do not call one
 * another and share no state. Type names are views of string literals, so they stay valid for the
 * whole program, and a code outside the switch gives an empty name.
 */
#include <algorithm>

#include "base/unicode.hpp"
#include "odbc/detail/conn.hpp"

namespace cvx::odbc {

// Braces are added only for a leading or trailing space or tab, or for a ';', '{' or '}' inside;
// other values, the empty one included, come back byte for byte without UTF-8 repair. For example,
// a}b;c becomes {a}}b;c}.
std::string escapeODBCConnectionValue(std::string_view value) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  bool padded = !value.empty() && (blank(value.front()) || blank(value.back()));
  if (!padded && value.find_first_of(";{}") == std::string_view::npos) return std::string(value);
  std::string valid = unicode::to_valid_utf8(value);
  std::string out;
  out.reserve(valid.size() + 4);
  out.push_back('{');
  for (char ch : valid) {
    if (ch == '}') out.push_back(ch);  // inside braces only the closing one is doubled
    out.push_back(ch);
  }
  out.push_back('}');
  return out;
}

std::string normalizeANSIText(std::string_view bytes) {
  // The UTF-8 test covers the whole text, so a single invalid byte makes all of it be read as
  // Windows-1252.
  if (bytes.empty() || unicode::valid_utf8(bytes)) return std::string(bytes);
  return unicode::cp1252_to_utf8(bytes);
}

std::string utf16toutf8(const char16_t* units, size_t n) { return api::UTF16ToString(units, n); }

std::string_view databaseTypeName(SQLSMALLINT sqlType) {
  switch (sqlType) {
    case SQL_CHAR: return "CHAR";
    case SQL_NUMERIC: return "NUMERIC";
    case SQL_DECIMAL: return "DECIMAL";
    case SQL_INTEGER: return "INTEGER";
    case SQL_SMALLINT: return "SMALLINT";
    case SQL_FLOAT: return "FLOAT";
    case SQL_REAL: return "REAL";
    case SQL_DOUBLE: return "DOUBLE";
    case SQL_VARCHAR: return "VARCHAR";
    case SQL_TYPE_DATE: return "DATE";
    case SQL_TYPE_TIME:
    case api::SQL_SS_TIME2: return "TIME";
    case SQL_TYPE_TIMESTAMP: return "TIMESTAMP";
    case SQL_GUID: return "GUID";
    case SQL_WLONGVARCHAR: return "WLONGVARCHAR";
    case SQL_WVARCHAR: return "WVARCHAR";
    case SQL_WCHAR: return "WCHAR";
    case SQL_BIT: return "BIT";
    case SQL_TINYINT: return "TINYINT";
    case SQL_BIGINT: return "BIGINT";
    case SQL_LONGVARBINARY: return "LONGVARBINARY";
    case SQL_VARBINARY: return "VARBINARY";
    case SQL_BINARY: return "BINARY";
    case SQL_LONGVARCHAR: return "LONGVARCHAR";
    case api::SQL_SS_XML: return "XML";
    default: return "";
  }
}

std::vector<std::string> orderPrimaryKeyColumns(std::vector<PrimaryKeyColumn> cols) {
  std::erase_if(cols, [](const PrimaryKeyColumn& c) { return unicode::trim_space(c.Name).empty(); });
  // A stable sort keeps columns with equal Seq in their incoming order.
  std::stable_sort(cols.begin(), cols.end(),
                   [](const PrimaryKeyColumn& a, const PrimaryKeyColumn& b) { return a.Seq < b.Seq; });
  std::vector<std::string> names;
  names.reserve(cols.size());
  for (auto& c : cols) names.push_back(std::move(c.Name));
  return names;
}

}  // namespace cvx::odbc
