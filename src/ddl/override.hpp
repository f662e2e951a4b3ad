// User type overrides: a generator that writes the destination table with the types a transfer schema
// chose for some of its columns, the normalisation of a user-entered type for one destination, and the
// predicate telling whether a type already carries its own identity clause.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"
#include "ddl/ddl.hpp"
#include "domain/transfer_schema.hpp"
#include "domain/types.hpp"
#include "driver/driver.hpp"

namespace cvx::ddl {

// The spelling of a user-entered type that the destination `sgbd` accepts ("neon" and "supabase" read as
// "postgresql"). The first rule that applies, on the type trimmed and lower-cased:
//  1. SQLite: the SQLite mapping of a column of that type ("INTEGER", "REAL", "NUMERIC", "BLOB", "TEXT",
//     "BOOLEAN" for tinyint(1));
//  2. tinyint(1): "TINYINT(1)" on MySQL/MariaDB, "NUMBER(1)" on Oracle, "BIT" on SQL Server, else "BOOLEAN";
//  3. tinyint: "NUMBER(3)" on Oracle, "SMALLINT" on Firebird and PostgreSQL, "TINYINT" on SQL Server;
//     elsewhere the type as written;
//  4. Oracle, a type holding auto_increment: the type as written with its first upper-case
//     "AUTO_INCREMENT" removed (nothing else changed);
//  5. Oracle: boolean/bool -> "NUMBER(1)", datetime -> "TIMESTAMP", text/mediumtext/longtext -> "CLOB";
//  6. Firebird: character large types and nvarchar(...) / varchar(max) -> "BLOB SUB_TYPE TEXT", binary
//     types -> "BLOB";
//  7. otherwise the type exactly as written (not trimmed, case kept).
// Never fails: a type it does not know goes to the destination as written. Whether the result may reach a
// statement is IsSingleTypeText's call (ddl.hpp), which NewOverrideDDLGenerator applies.
std::string NormalizeOverrideType(std::string_view type, const domain::SGBDType& sgbd);

// True when `type` already carries an identity form of the dialect of `sgbd` (any letter case): the serial
// family or GENERATED ... AS IDENTITY on PostgreSQL (neon, supabase), IDENTITY on SQL Server,
// GENERATED ... AS IDENTITY on Oracle and Firebird, AUTO_INCREMENT on MySQL and MariaDB. A generator adds
// its own identity clause only when this is false. Always false on SQLite and unknown engines.
bool TypeCarriesIdentity(const domain::SGBDType& sgbd, std::string_view type);

// Whether the override generator writes NOT NULL for `col` typed `chosenType` on `sgbd`: Oracle never for a
// nullable column, always for a non-nullable key, otherwise only when the type is not an Oracle text type;
// SQL Server and Firebird for every key column (even one marked nullable) and every non-nullable column;
// other engines for every non-nullable column.
bool shouldEmitNotNull(const domain::SGBDType& sgbd, std::string_view chosenType, const driver::ColumnInfo& col);

// A generator writing CREATE TABLE with the overridden column types and handing every other operation to
// the generator it wraps. Overrides are keyed by lower(table) "." lower(column) (Unicode lower-casing, no
// trimming): CreateTable looks them up under the schema's Name, MapColumnType under the table name given
// at construction. On SQLite the wrapped generator writes the table from a copy of the schema whose
// overridden columns carry the override type. Defaults go through the dialect's own default rules (Firebird's
// normaliser, written before NOT NULL as Firebird requires) and are left out unless they read as one
// expression (IsSingleDefaultExpression).
class OverrideDDLGenerator final : public DDLGenerator {
 public:
  Result<std::vector<std::string>> CreateIndexes(const target::ObjectRef& ref,
                                                 std::span<const driver::IndexInfo> indexes) const override;
  Result<std::string> CreateTable(const target::ObjectRef& ref, const driver::TableSchema* schema) const override;
  std::string MapColumnType(const driver::ColumnInfo& col) const override;
  Result<std::vector<std::string>> PostTransferSQL(const target::ObjectRef& ref,
                                                   const driver::TableSchema* schema) const override;
  Result<std::vector<std::string>> PreTransferSQL(const target::ObjectRef& ref,
                                                  const driver::TableSchema* schema) const override;
  Result<std::string> TruncateTable(const target::ObjectRef& ref) const override;
  // The catalogue and drop forms of the wrapped generator.
  std::optional<CatalogQuery> DependentsQuery(const target::ObjectRef& ref) const override {
    return wrapped->DependentsQuery(ref);
  }
  Result<CatalogQuery> ColumnsQuery(const target::ObjectRef& ref) const override { return wrapped->ColumnsQuery(ref); }
  std::string CatalogSchema(const target::ObjectRef& ref) const override { return wrapped->CatalogSchema(ref); }
  bool FoldsTableNameCase() const override { return wrapped->FoldsTableNameCase(); }
  ForeignKeyChecksSQL ForeignKeyChecks() const override { return wrapped->ForeignKeyChecks(); }
  Result<DropForm> RecreateDrop(const target::ObjectRef& ref, std::string_view table) const override {
    return wrapped->RecreateDrop(ref, table);
  }
  Result<std::vector<std::string>> ResetDrop(const target::ObjectRef& ref, std::string_view table) const override {
    return wrapped->ResetDrop(ref, table);
  }

 private:
  friend Result<std::shared_ptr<const OverrideDDLGenerator>> NewOverrideDDLGenerator(
      std::shared_ptr<const DDLGenerator> wrapped, std::span<const domain::ColumnTypeMapping> mappings,
      std::string_view tableName, const domain::SGBDType& destSGBD);
  OverrideDDLGenerator() = default;

  const std::string* lookupOverride(std::string_view table, std::string_view column) const;
  std::string quoteIdentifier(std::string_view name) const;
  const domain::SGBDType& sgbdType() const { return destSGBD; }
  // The identity clause of the destination, with its leading blank.
  std::string autoIncrementClause() const;

  std::shared_ptr<const DDLGenerator> wrapped;
  std::unordered_map<std::string, std::string> overrides;  // override key -> normalised type
  std::string tableName;
  domain::SGBDType destSGBD;
};

// The override generator for one table. Fails with "ddl override: wrapped generator is nil", with
// "ddl override: %w" around ddlDialect's error for an engine it does not accept (hfsql included), and with
// "ddl override: invalid target type %q for %s.%s" for a mapping whose type, as written or normalised, does
// not read as one type (IsSingleTypeText). Later mappings with the same key replace earlier ones.
Result<std::shared_ptr<const OverrideDDLGenerator>> NewOverrideDDLGenerator(
    std::shared_ptr<const DDLGenerator> wrapped, std::span<const domain::ColumnTypeMapping> mappings,
    std::string_view tableName, const domain::SGBDType& destSGBD);

}  // namespace cvx::ddl
