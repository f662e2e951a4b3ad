// Destination column types: the mapping from a source column to the type one destination engine receives,
// and the binary collation clause that token-like character columns get on MySQL, MariaDB and SQL Server.
// Everything here is pure: no connection, no state, no failure.
#pragma once

#include <string>
#include <string_view>

#include "domain/types.hpp"
#include "driver/driver.hpp"

namespace cvx::ddl {

// The destination type of `col` on engine `sgbd` ("neon" and "supabase" map as "postgresql"; an unknown or
// empty name takes the generic column). The column is taken by value and the caller's copy never changes.
// An HFSQL catalogue name or code replaces the column's type, length, precision and scale first. A type the
// rows do not name is mapped by what the source adapter read of it (a SQLite column's affinity, else the kind
// of value its engine gives); an integer the source holds wider than its family's row (any SQLite integer, an
// unsigned INT or BIGINT) takes the wider type. Types the rules produce are upper case; a source type no rule
// maps comes back byte for byte (SQLite: "TEXT"), and TypeIsMapped says so.
std::string MapColumnType(const domain::SGBDType& sgbd, driver::ColumnInfo col);

// False when no rule maps the column's type: MapColumnType would hand the source's text to CREATE TABLE.
bool TypeIsMapped(const domain::SGBDType& sgbd, const driver::ColumnInfo& col);

// True exactly where MapColumnType gives a bounded DECIMAL(p,s) to an exact number whose precision is unknown
// (0 or less after the catalogue step): every dialect but PostgreSQL ("NUMERIC"), Oracle ("NUMBER") and SQLite
// ("NUMERIC"). MySQL and MariaDB get DECIMAL(65,30), SQL Server and HFSQL DECIMAL(38,10), Firebird
// DECIMAL(18,4) (a known scale is kept within the engine's limit); a value that does not fit may be refused.
bool DecimalPrecisionUnknown(const domain::SGBDType& sgbd, const driver::ColumnInfo& col);

// " COLLATE utf8mb4_bin" when `sgbd` is exactly "mysql" or "mariadb", the column name holds a token word
// (jti, token, secret, apikey, hash, nonce; "_", "-" and blanks ignored, any case) and `mappedType` is a
// character type (VARCHAR, CHAR, TINYTEXT, TEXT, MEDIUMTEXT, LONGTEXT); otherwise "".
std::string MySQLColumnCollation(const domain::SGBDType& sgbd, std::string_view columnName,
                                 std::string_view mappedType);

// MySQLColumnCollation on "mysql" and "mariadb"; on "sqlserver" " COLLATE Latin1_General_100_BIN2" for a
// token-like name whose type has a bounded length (NVARCHAR(, VARCHAR(, NCHAR( or CHAR(, never (MAX));
// "" on every other engine. The clause starts with a blank: append it right after the type.
std::string SQLServerColumnCollation(const domain::SGBDType& sgbd, std::string_view columnName,
                                     std::string_view mappedType);
// The same for "sqlserver".
std::string SQLServerColumnCollation(std::string_view columnName, std::string_view mappedType);

}  // namespace cvx::ddl
