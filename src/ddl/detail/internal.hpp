// Helpers shared by the files of the package (and its tests); not part of its interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "ddl/ddl.hpp"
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

// What every generator shares: the engine name it was made for, the identifier quoting of that name, and the
// statements most engines write alike (a generator overrides those its engine writes otherwise).
class baseDDLGenerator : public DDLGenerator {
 public:
  explicit baseDDLGenerator(domain::SGBDType engine) : sgbd(std::move(engine)) {}
  std::string MapColumnType(const driver::ColumnInfo& col) const override { return ddl::MapColumnType(sgbd, col); }
  // TRUNCATE TABLE on the table as object writes it.
  Result<std::string> TruncateTable(const target::ObjectRef& ref) const override;
  // Nothing around the load, once the table renders.
  Result<std::vector<std::string>> PreTransferSQL(const target::ObjectRef& ref,
                                                  const driver::TableSchema* schema) const override;
  Result<std::vector<std::string>> PostTransferSQL(const target::ObjectRef& ref,
                                                   const driver::TableSchema* schema) const override;

 protected:
  // The table as the generator's statements write it.
  virtual Result<std::string> object(const target::ObjectRef& ref) const = 0;
  std::string quoteIdentifier(std::string_view name) const;
  std::string quoteAll(std::span<const std::string> names) const;  // quoted, joined with ", "
  // The mapped type of a column, refused (naming the column) when it does not read as one type.
  Result<std::string> columnType(const driver::ColumnInfo& col) const;

  const domain::SGBDType sgbd;
};

// The schema's columns; "ddl: schema is nil or has no columns" when there are none.
Result<std::span<const driver::ColumnInfo>> schemaColumns(const driver::TableSchema* schema);
// The members of an index (none when absent).
std::span<const std::string> indexColumns(const driver::IndexInfo& idx);
// A default is present and holds more than white space.
bool hasDefaultText(const std::optional<std::string>& value);
// " DEFAULT <text>" for a non-empty text that reads as one expression, else "".
std::string defaultClause(std::string_view text);
// A single-quoted SQL string literal, inner single quotes doubled.
std::string sqlStringLiteral(std::string_view text);

std::string normalizePostgresDefault(std::string_view value, const driver::ColumnInfo& col);
std::string sanitizeOracleDefault(std::string_view value);
bool shouldOracleEmitNotNull(const driver::ColumnInfo& col, std::string_view mappedType);
Result<void> validateFirebirdIdentifier(std::string_view name);
Result<void> validateFirebirdSchemaIdentifiers(const driver::TableSchema& schema);
std::string normalizeFirebirdDefault(std::string_view value);
// A normalised Firebird default fitted to the column type (numbers on BOOLEAN become TRUE/FALSE or nothing).
std::string firebirdColumnDefault(std::string normalized, std::string_view mappedType);
bool isFirebirdQuotedStringDefault(std::string_view text);
bool isFirebirdNumericDefault(std::string_view text);
std::vector<std::string> quoteSQLiteComponents(std::span<const std::string> names);
std::string sqliteForeignKeyAction(std::string_view action);

std::shared_ptr<const DDLGenerator> newPostgresDDLGenerator(domain::SGBDType sgbd);
std::shared_ptr<const DDLGenerator> newMySQLDDLGenerator(domain::SGBDType sgbd);
std::shared_ptr<const DDLGenerator> newSQLServerDDLGenerator();
std::shared_ptr<const DDLGenerator> newOracleDDLGenerator();
std::shared_ptr<const DDLGenerator> newFirebirdDDLGenerator();
std::shared_ptr<const DDLGenerator> newSQLiteDDLGenerator();
std::shared_ptr<const DDLGenerator> newHFSQLDDLGenerator();

}  // namespace cvx::ddl
