// Helpers shared by the files of the package (and its tests); not part of its interface.
#pragma once

#include <optional>
#include <span>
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

// What every generator shares: the engine name it was made for, the identifier quoting of that name, the
// skeletons of CREATE TABLE and CREATE INDEX with hooks for what each engine writes otherwise, and the
// statements most engines write alike (a generator overrides those its engine writes otherwise).
class baseDDLGenerator : public DDLGenerator {
 public:
  // The fixed parts of an engine's CREATE TABLE and CREATE INDEX.
  struct Form {
    std::string_view createTable = "CREATE TABLE ";
    std::string_view tableSuffix;       // after the closing parenthesis
    bool firstIdentityOnly = true;      // only the first auto-increment column is the identity
    bool identityIsKey = true;          // without a primary key, the identity column is the key
    bool defaultBeforeNotNull = false;  // DEFAULT is written before NOT NULL
    bool indexIfNotExists = false;      // CREATE INDEX IF NOT EXISTS
    bool skipEmptyIndexes = false;      // an index without members writes nothing
    bool emptyWithDelete = false;       // DELETE FROM empties the table, not TRUNCATE TABLE
  };

  baseDDLGenerator(domain::SGBDType engine, Form f) : sgbd(std::move(engine)), form(f) {}
  std::string MapColumnType(const driver::ColumnInfo& col) const override { return ddl::MapColumnType(sgbd, col); }
  Result<std::string> CreateTable(const target::ObjectRef& ref, const driver::TableSchema* schema) const override;
  Result<std::vector<std::string>> CreateIndexes(const target::ObjectRef& ref,
                                                 std::span<const driver::IndexInfo> indexes) const override;
  // TRUNCATE TABLE (or DELETE FROM) on the table as object writes it.
  Result<std::string> TruncateTable(const target::ObjectRef& ref) const override;
  // Nothing around the load, once the table renders.
  Result<std::vector<std::string>> PreTransferSQL(const target::ObjectRef& ref,
                                                  const driver::TableSchema* schema) const override;
  Result<std::vector<std::string>> PostTransferSQL(const target::ObjectRef& ref,
                                                   const driver::TableSchema* schema) const override;
  // No dependents query, no columns query, no reset drop; the namespace as schema; names matched exactly;
  // DROP TABLE IF EXISTS, then its CASCADE form.
  std::optional<CatalogQuery> DependentsQuery(const target::ObjectRef&) const override { return std::nullopt; }
  Result<CatalogQuery> ColumnsQuery(const target::ObjectRef& ref) const override;
  std::string CatalogSchema(const target::ObjectRef& ref) const override { return ref.Namespace(); }
  bool FoldsTableNameCase() const override { return false; }
  Result<DropForm> RecreateDrop(const target::ObjectRef& ref, std::string_view table) const override;
  Result<std::vector<std::string>> ResetDrop(const target::ObjectRef& ref, std::string_view table) const override;
  // No foreign-key switch.
  ForeignKeyChecksSQL ForeignKeyChecks() const override { return {}; }

 protected:
  // What an identity column adds after its type; `key` when the clause declares the primary key itself.
  struct Identity {
    std::string clause;
    bool key = false;
  };

  // The table as the generator's statements write it.
  virtual Result<std::string> object(const target::ObjectRef& ref) const = 0;
  // Checks made on the schema before anything is written.
  virtual Result<void> checkSchema(const driver::TableSchema&) const { return {}; }
  // The identity clause of an auto-increment column; `keyCount` is the number of primary-key columns.
  virtual Identity identityClause(const driver::ColumnInfo& col, std::string_view type, size_t keyCount) const = 0;
  // What follows a column's type (a collation).
  virtual std::string columnSuffix(const driver::ColumnInfo&, std::string_view) const { return ""; }
  virtual bool notNull(const driver::ColumnInfo& col, std::string_view) const { return !col.IsNullable; }
  // The column's DEFAULT clause, "" for none.
  virtual std::string columnDefault(const driver::ColumnInfo& col, std::string_view type) const;
  virtual std::string primaryKeyClause(const driver::TableSchema& schema, std::span<const std::string> keys) const;
  // Elements after the primary key (SQLite's foreign keys).
  virtual Result<std::vector<std::string>> tableConstraints(const driver::TableSchema&) const {
    return std::vector<std::string>{};
  }
  // The unquoted name of an index; fails when the engine cannot hold one of its members.
  virtual Result<std::string> indexName(const target::ObjectRef& ref, const driver::IndexInfo& idx,
                                        std::span<const std::string> members) const;
  // The parenthesised list of an index.
  virtual std::string indexMembers(const driver::IndexInfo&, std::span<const std::string> members) const {
    return quoteAll(members);
  }
  // What follows the member list (a filter).
  virtual std::string indexSuffix(const driver::IndexInfo&) const { return ""; }

  std::string quoteIdentifier(std::string_view name) const;
  std::string quoteAll(std::span<const std::string> names) const;  // quoted, joined with ", "
  // The mapped type of a column, refused (naming the column) when it does not read as one type.
  Result<std::string> columnType(const driver::ColumnInfo& col) const;
  // "<a> IS NOT NULL AND <b> IS NOT NULL" over the nullable members of a unique index; "" when none.
  std::string nullableMembersCondition(const driver::IndexInfo& idx) const;

  const domain::SGBDType sgbd;
  const Form form;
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
// The "KEY (<column>)" element a MySQL or MariaDB table needs for its first AUTO_INCREMENT column when a primary
// key exists that the column does not lead (the server takes one only at the head of some key); none otherwise.
std::optional<std::string> mysqlIdentityKey(std::span<const driver::ColumnInfo> columns, const domain::SGBDType& sgbd);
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
