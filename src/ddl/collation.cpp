// Binary collations for columns whose names mark them as case-sensitive tokens.
#include "base/unicode.hpp"
#include "ddl/detail/internal.hpp"
#include "ddl/types.hpp"

namespace cvx::ddl {

// Separators are dropped and case is folded before the search, so "api_key", "API-Key" and
// "ApiKey" all match "apikey".
bool isCaseSensitiveTokenName(std::string_view columnName) {
  std::string squeezed;
  for (char c : columnName)
    if (c != '_' && c != '-' && c != ' ') squeezed += c;
  return containsAny(unicode::to_lower(squeezed), {"jti", "token", "secret", "apikey", "hash", "nonce"});
}

bool isCharacterColumnType(std::string_view mappedType) {
  return hasAnyPrefix(upperTrim(mappedType), {"VARCHAR", "CHAR", "TINYTEXT", "TEXT", "MEDIUMTEXT", "LONGTEXT"});
}

// The clause starts with a blank so that it can follow the type directly; an empty text means the
// column keeps its default collation.
std::string MySQLColumnCollation(const domain::SGBDType& sgbd, std::string_view columnName,
                                 std::string_view mappedType) {
  if (sgbd != domain::SGBDType::MySQL && sgbd != domain::SGBDType::MariaDB) return "";
  if (!isCaseSensitiveTokenName(columnName) || !isCharacterColumnType(mappedType)) return "";
  return " COLLATE utf8mb4_bin";
}

std::string SQLServerColumnCollation(const domain::SGBDType& sgbd, std::string_view columnName,
                                     std::string_view mappedType) {
  // The MySQL engines are handed on, so a caller can use this function for them as well as for SQL
  // Server.
  if (sgbd == domain::SGBDType::MySQL || sgbd == domain::SGBDType::MariaDB)
    return MySQLColumnCollation(sgbd, columnName, mappedType);
  if (sgbd != domain::SGBDType::SQLServer || !isCaseSensitiveTokenName(columnName)) return "";
  std::string t = upperTrim(mappedType);
  // The prefixes include the "(", so only types with a stated length qualify; "NVARCHAR(MAX)" has
  // the prefix but is ruled out by the second test.
  if (!hasAnyPrefix(t, {"NVARCHAR(", "VARCHAR(", "NCHAR(", "CHAR("}) || containsAny(t, {"(MAX)"})) return "";
  return " COLLATE Latin1_General_100_BIN2";
}

std::string SQLServerColumnCollation(std::string_view columnName, std::string_view mappedType) {
  return SQLServerColumnCollation(domain::SGBDType(domain::SGBDType::SQLServer), columnName, mappedType);
}

}  // namespace cvx::ddl
