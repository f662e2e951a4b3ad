// Destination DDL: the generators that write each destination's CREATE TABLE, CREATE INDEX, emptying and
// load-time statements, the dialect of an engine, the rendering of a destination table reference, the
// foreign-key statements added once every table is loaded, the identity reseed, and the shape checks that
// keep source-catalogue text (types, defaults) inside its clause.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "ddl/indexes.hpp"
#include "ddl/types.hpp"
#include "domain/types.hpp"
#include "driver/driver.hpp"
#include "target/target.hpp"

namespace cvx::ddl {

// The destination dialect of an engine: "neon" and "supabase" give "postgresql"; the seven destination
// names give themselves; anything else ("hfsql" included) fails with "ddl: unsupported target SGBD %q".
Result<target::Dialect> ddlDialect(const domain::SGBDType& sgbd);

// The quoted table name of a reference for `dialect`; fails with "ddl: target object is invalid: %w" for an
// invalid reference and "ddl: render target object: %w" for one made for another dialect.
Result<std::string> renderObject(const target::ObjectRef& ref, const target::Dialect& dialect);

// The ALTER TABLE statements adding `foreignKeys` to `childTable` (in `ns` when not empty), in list order:
// one FOREIGN KEY statement per usable key, followed by a UNIQUE one for a "one_to_one" relation. Keys
// without columns, with a column-count mismatch or without a referenced table are skipped; actions outside
// CASCADE, RESTRICT, SET NULL, NO ACTION and SET DEFAULT are dropped (RESTRICT too on Firebird). Unnamed keys
// are named "FK_<table>_<columns>"; Firebird names are shortened. On Oracle the owner and table names keep
// their case (as renderObject writes them) while constraint and column names are upper case. Nothing on
// "hfsql". Never fails.
std::vector<std::string> GenerateForeignKeyStatementsInNamespace(const domain::SGBDType& sgbd, std::string_view ns,
                                                                 std::string_view childTable,
                                                                 std::span<const driver::ForeignKeyInfo> foreignKeys);

// A catalogue query and the arguments it binds.
struct CatalogQuery {
  std::string_view text;
  std::vector<sql::Arg> args;
};

// How an existing table is dropped before it is created again: `dropKeys` (when not empty) first drops every
// foreign key on or to the table, then `drop`; when `drop` fails, `cascade` (when not empty) is tried.
struct DropForm {
  std::string dropKeys;
  std::string drop;
  std::string cascade;
};

// The session statements turning a connection's foreign-key checks off and back on; both empty where the
// engine has no such switch.
struct ForeignKeyChecksSQL {
  std::string off;
  std::string on;
};

// The statements of one destination engine. Generators only write text: they hold nothing but the engine
// name they were made for, so one generator is shared read-only by every pipeline of a migration.
// Statements carry no closing semicolon (Oracle's PL/SQL blocks end with their own "END;"). Every
// operation taking a reference renders it first and returns the rendering error instead of statements.
class DDLGenerator {
 public:
  virtual ~DDLGenerator() = default;

  // One CREATE [UNIQUE] INDEX per non-primary index, in input order, named by the engine's rules
  // (IndexNameForTable or ShortenIndexName); AfterLoad is not read. SQL Server and Oracle turn
  // NullableColumns of a unique index into their NULL-tolerant forms. Firebird and SQLite skip indexes
  // without columns; Firebird fails, writing nothing, on a member name it cannot hold.
  virtual Result<std::vector<std::string>> CreateIndexes(const target::ObjectRef& ref,
                                                         std::span<const driver::IndexInfo> indexes) const = 0;
  // One CREATE TABLE with every column in schema order and the primary key. Fails with "ddl: schema is nil
  // or has no columns" for a null or empty schema, and naming the column when a type passed through the
  // mapping does not read as one type (IsSingleTypeText). A default that is not one expression
  // (IsSingleDefaultExpression) is left out.
  virtual Result<std::string> CreateTable(const target::ObjectRef& ref, const driver::TableSchema* schema) const = 0;
  // MapColumnType of the generator's engine.
  virtual std::string MapColumnType(const driver::ColumnInfo& col) const = 0;
  // The statements restoring what PreTransferSQL suspended, run after the load on the same connection.
  // Oracle's blocks try every item and then raise one error naming what failed: run every statement and
  // report each failure.
  virtual Result<std::vector<std::string>> PostTransferSQL(const target::ObjectRef& ref,
                                                           const driver::TableSchema* schema) const = 0;
  // The statements suspending triggers, checks or constraints before the load (possibly none). Some are
  // session switches (MySQL's FOREIGN_KEY_CHECKS): the caller runs a table's pre-statements, DDL, load and
  // post-statements on one pinned connection.
  virtual Result<std::vector<std::string>> PreTransferSQL(const target::ObjectRef& ref,
                                                          const driver::TableSchema* schema) const = 0;
  // One statement emptying the table. PostgreSQL's is TRUNCATE ... CASCADE, which also empties every table
  // referencing this one: run it only once every dependent is known to be a table of the run.
  virtual Result<std::string> TruncateTable(const target::ObjectRef& ref) const = 0;

  // The query listing, as (schema, name, kind) rows, the tables ("table") and views ("view") that depend on
  // the table, the table itself left out: through a foreign key everywhere, inheritance and view definitions
  // on PostgreSQL. None where the engine has no such query.
  virtual std::optional<CatalogQuery> DependentsQuery(const target::ObjectRef& ref) const = 0;
  // The query listing the table's current column names (each with one empty text) in order; fails with
  // "unsupported target SGBD %q" where the engine has none.
  virtual Result<CatalogQuery> ColumnsQuery(const target::ObjectRef& ref) const = 0;
  // The schema the catalogue queries give for a table: none on SQLite and Firebird, the database on
  // MySQL/MariaDB, the namespace elsewhere.
  virtual std::string CatalogSchema(const target::ObjectRef& ref) const = 0;
  // Whether the engine's table names match without regard to ASCII case (SQLite).
  virtual bool FoldsTableNameCase() const = 0;
  // The drop of the existing table before it is created again; `table` is the table as the caller rendered it.
  virtual Result<DropForm> RecreateDrop(const target::ObjectRef& ref, std::string_view table) const = 0;
  // The statements dropping the table and whatever foreign keys hold it, for a reset of the destination;
  // fails with "unsupported target SGBD %q" where the engine has none.
  virtual Result<std::vector<std::string>> ResetDrop(const target::ObjectRef& ref, std::string_view table) const = 0;
  // The connection's foreign-key switch: MySQL and MariaDB's FOREIGN_KEY_CHECKS, SQLite's foreign_keys pragma.
  virtual ForeignKeyChecksSQL ForeignKeyChecks() const = 0;
};

// An EXECUTE BLOCK dropping every foreign key whose child or parent is the table, its name compared exactly
// with the stored (trimmed) names.
Result<std::string> FirebirdDropForeignKeysSQL(const target::ObjectRef& ref);

// The generator of an engine name (exact): PostgreSQL for "postgresql", "neon" and "supabase", SQL Server,
// Oracle, Firebird, SQLite and HFSQL for their names, MySQL/MariaDB for every other name. Never fails.
std::shared_ptr<const DDLGenerator> NewDDLGenerator(const domain::SGBDType& sgbd);

// The statement moving the identity generator past the loaded keys: one statement on PostgreSQL (and neon,
// supabase) and SQL Server for the schema's first auto-increment column, none elsewhere or without such a
// column (then the reference is not looked at). Fails only with the rendering errors.
Result<std::vector<std::string>> IdentityReseedSQL(const domain::SGBDType& sgbd, const target::ObjectRef& ref,
                                                   const driver::TableSchema* schema);

// True when a type text written as the source gave it reads as one type: words (double-quoted ones too),
// parenthesised lists (not nested) of numbers, words or "*", quoted literals only inside ENUM(...) or
// SET(...), an optional "[]".
bool IsSingleTypeText(std::string_view type);

// True when a default text reads as one expression: balanced quotes (', " and `, a doubled quote staying
// inside), parentheses and brackets; no backslash anywhere; no ";", "--", "/*" or "#" outside quotes; no
// comma outside all of them.
bool IsSingleDefaultExpression(std::string_view text);

}  // namespace cvx::ddl
