// Helpers shared by the files of the package (and its tests); not part of its interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "domain/types.hpp"
#include "driver/driver.hpp"

namespace cvx::ddl {

// Small text helpers.
std::string_view trimSpace(std::string_view s);
std::string upperTrim(std::string_view s);
bool hasAnyPrefix(std::string_view s, std::initializer_list<std::string_view> prefixes);
bool containsAny(std::string_view s, std::initializer_list<std::string_view> parts);
bool isOneOf(std::string_view s, std::initializer_list<std::string_view> words);
std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep);

// "neon" and "supabase" become "postgresql"; any other name stays as given.
std::string engineDialect(std::string_view sgbd);

// Type mapping pieces, each for one dialect as engineDialect gives it.
std::string normalizeSourceType(std::string_view dataType);
std::string stripFrenchAccents(std::string_view text);
bool isBooleanTinyInt(std::string_view dataType);
std::string mapBoolean(std::string_view dialect);
std::string mapInt(std::string_view dialect);
std::string mapBigInt(std::string_view dialect);
std::string mapFloat(std::string_view dialect);
std::string mapDecimal(std::string_view dialect, const driver::ColumnInfo& col);
std::string mapMoney(std::string_view dialect, const driver::ColumnInfo& col);
std::string mapVarchar(std::string_view dialect, const driver::ColumnInfo& col);
std::string mapChar(std::string_view dialect, const driver::ColumnInfo& col);
std::string mapText(std::string_view dialect);
std::string mapJSON(std::string_view dialect);
std::string mapBlob(std::string_view dialect);
std::string mapUUID(std::string_view dialect);
std::string mapDate(std::string_view dialect);
std::string mapTime(std::string_view dialect);
std::string mapDatetime(std::string_view dialect);
std::string mapSQLiteType(std::string_view category);

// Oracle character types (the ones its generator leaves without NOT NULL).
bool isOracleTextType(std::string_view mappedType);

bool isCaseSensitiveTokenName(std::string_view columnName);
bool isCharacterColumnType(std::string_view mappedType);

// A name of more than n bytes: its longest valid UTF-8 prefix within n - 9 bytes, "_" and 8 hex digits.
std::string shortenToBytes(std::string_view name, size_t n);

// The quoting of generated statements.
std::string quoteIdentifiers(const std::vector<std::string>& names, std::string_view sgbd);
std::string quoteForeignKeyTable(std::string_view table, std::string_view sgbd);
std::string quoteForeignKeyTableInNamespace(std::string_view ns, std::string_view table, std::string_view sgbd);
std::string referentialActionClause(std::string_view sgbd, std::string_view action);
std::string firebirdUniqueName(std::string_view name);

}  // namespace cvx::ddl
