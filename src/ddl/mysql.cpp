// MySQL and MariaDB (also every engine name no other generator claims).
#include "convert/text.hpp"
#include "ddl/detail/internal.hpp"

namespace cvx::ddl {

namespace {

// Writes the MySQL and MariaDB statements for creating, loading and dropping a table, and the
// catalog queries about it. The public methods give whole statements or queries with their
// parameters; the private overrides supply the pieces that differ from the base generator.
// PreTransferSQL and PostTransferSQL form a pair around the load, and the second must run to undo
// the first. The engine kept in `sgbd` selects the quoting dialect, the collation and whether
// foreign-key switches are offered.
class mysqlDDLGenerator final : public baseDDLGenerator {
 public:
  explicit mysqlDDLGenerator(domain::SGBDType engine)
      : baseDDLGenerator(std::move(engine),
                         {.createTable = "CREATE TABLE IF NOT EXISTS ",
                          .tableSuffix = " DEFAULT CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"}) {}

  // FOREIGN_KEY_CHECKS belongs to the session, so these statements must run on the connection that
  // loads the rows. A reference that cannot be rendered gives an error and no statements.
  Result<std::vector<std::string>> PreTransferSQL(const target::ObjectRef& ref,
                                                  const driver::TableSchema*) const override {
    auto obj = object(ref);
    if (!obj) return fail(obj.error());
    return std::vector<std::string>{"SET FOREIGN_KEY_CHECKS = 0", "ALTER TABLE " + *obj + " DISABLE KEYS"};
  }

  // Undoes PreTransferSQL in reverse order: indexes are enabled again before foreign-key checks
  // return.
  Result<std::vector<std::string>> PostTransferSQL(const target::ObjectRef& ref,
                                                   const driver::TableSchema*) const override {
    auto obj = object(ref);
    if (!obj) return fail(obj.error());
    return std::vector<std::string>{"ALTER TABLE " + *obj + " ENABLE KEYS", "SET FOREIGN_KEY_CHECKS = 1"};
  }

  // In MySQL a schema is a database, so either part of the reference may name it. When both are
  // empty, the queries below fall back to DATABASE().
  std::string CatalogSchema(const target::ObjectRef& ref) const override {
    return ref.Namespace().empty() ? ref.Catalog() : ref.Namespace();
  }

  // Finds the tables whose foreign keys point at this one, leaving out the table itself. DISTINCT
  // is needed because the catalog holds one row per key column.
  std::optional<CatalogQuery> DependentsQuery(const target::ObjectRef& ref) const override {
    return CatalogQuery{
        "SELECT DISTINCT TABLE_SCHEMA, TABLE_NAME, 'table' FROM information_schema.KEY_COLUMN_USAGE "
        "WHERE REFERENCED_TABLE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) AND REFERENCED_TABLE_NAME = ? "
        "AND NOT (TABLE_SCHEMA = REFERENCED_TABLE_SCHEMA AND TABLE_NAME = REFERENCED_TABLE_NAME) ORDER BY 1, 2",
        {CatalogSchema(ref), ref.Name()}};
  }

  Result<CatalogQuery> ColumnsQuery(const target::ObjectRef& ref) const override {
    return CatalogQuery{
        "SELECT COLUMN_NAME, '' FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = COALESCE(NULLIF(?, ''), "
        "DATABASE()) AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
        {CatalogSchema(ref), ref.Name()}};
  }

  // `table` goes into the statement as it stands, so the caller must pass it already quoted.
  Result<std::vector<std::string>> ResetDrop(const target::ObjectRef&, std::string_view table) const override {
    return std::vector<std::string>{"DROP TABLE IF EXISTS " + std::string(table)};
  }

  // Engines outside the MySQL family can also reach this generator; they get an empty pair.
  ForeignKeyChecksSQL ForeignKeyChecks() const override {
    if (!sgbd.IsMySQLFamily()) return {};
    return {"SET FOREIGN_KEY_CHECKS = 0", "SET FOREIGN_KEY_CHECKS = 1"};
  }

 private:
  Identity identityClause(const driver::ColumnInfo&, std::string_view, size_t) const override {
    return {" AUTO_INCREMENT"};
  }
  std::string columnSuffix(const driver::ColumnInfo& col, std::string_view type) const override {
    return MySQLColumnCollation(sgbd, col.Name, type);
  }
  // `schema.Columns` is read without a test, so it must be set.
  Result<std::vector<std::string>> tableConstraints(const driver::TableSchema& schema) const override {
    if (auto key = mysqlIdentityKey(*schema.Columns, sgbd)) return std::vector<std::string>{"  " + *key};
    return std::vector<std::string>{};
  }
  // MySQL index names are local to their table, so the name is only shortened and takes no table
  // prefix.
  Result<std::string> indexName(const target::ObjectRef&, const driver::IndexInfo& idx,
                                std::span<const std::string>) const override {
    return ShortenMySQLIdentifier(idx.Name);
  }
  Result<std::string> object(const target::ObjectRef& ref) const override {
    return renderObject(
        ref, target::Dialect(sgbd == domain::SGBDType::MariaDB ? target::Dialect::MariaDB : target::Dialect::MySQL));
  }
};

}  // namespace

// MySQL requires an AUTO_INCREMENT column to lead some key. With primary key columns tenant then
// id, and id the identity, the primary key starts with tenant, so this returns a separate KEY on
// id. If id comes first, or there is no identity or no primary key, nothing is returned.
std::optional<std::string> mysqlIdentityKey(std::span<const driver::ColumnInfo> columns, const domain::SGBDType& sgbd) {
  const driver::ColumnInfo* identity = nullptr;
  const driver::ColumnInfo* firstKey = nullptr;
  for (const driver::ColumnInfo& c : columns) {
    if (c.IsAutoIncr && !identity) identity = &c;
    if (c.IsPrimaryKey && !firstKey) firstKey = &c;
  }
  if (!identity || !firstKey || firstKey->Name == identity->Name) return std::nullopt;
  return "KEY (" + convert::QuoteIdentifier(identity->Name, sgbd.str()) + ")";
}

std::shared_ptr<const DDLGenerator> newMySQLDDLGenerator(domain::SGBDType sgbd) {
  return std::make_shared<const mysqlDDLGenerator>(std::move(sgbd));
}

}  // namespace cvx::ddl
