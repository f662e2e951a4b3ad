// SQL Server.
#include "convert/text.hpp"
#include "ddl/detail/internal.hpp"

namespace cvx::ddl {

namespace {

// Supplies the SQL Server parts of table creation, catalogue lookup and table dropping, as
// overrides of the shared generator. Catalogue queries bind schema and table as named parameters,
// while ResetDrop has to place the table name inside string literals and escapes it first. Column
// collation and index names are delegated to helpers that receive the engine from the base class.
// Primary key and unique index clauses are shaped here to fit the engine's rules on NULL and on
// constraint names.
class sqlserverDDLGenerator final : public baseDDLGenerator {
 public:
  sqlserverDDLGenerator() : baseDDLGenerator(domain::SGBDType(domain::SGBDType::SQLServer), {}) {}

  // Tables whose foreign keys reference it.
  std::optional<CatalogQuery> DependentsQuery(const target::ObjectRef& ref) const override {
    // In sys.foreign_keys the parent is the table that holds the key. If orders refers to
    // customers, asking about customers returns orders. A table that refers to itself is left out.
    return CatalogQuery{
        "SELECT DISTINCT cs.name, ct.name, 'table' FROM sys.foreign_keys fk "
        "JOIN sys.tables pt ON pt.object_id = fk.referenced_object_id JOIN sys.schemas ps ON ps.schema_id = "
        "pt.schema_id "
        "JOIN sys.tables ct ON ct.object_id = fk.parent_object_id JOIN sys.schemas cs ON cs.schema_id = ct.schema_id "
        "WHERE ps.name = @schema AND pt.name = @table AND fk.parent_object_id <> fk.referenced_object_id ORDER BY 1, 2",
        {sql::named("schema", ref.Namespace()), sql::named("table", ref.Name())}};
  }

  Result<CatalogQuery> ColumnsQuery(const target::ObjectRef& ref) const override {
    return CatalogQuery{
        "SELECT c.name, '' FROM sys.columns c JOIN sys.tables t ON t.object_id = c.object_id JOIN sys.schemas s ON "
        "s.schema_id = t.schema_id WHERE s.name = @schema AND t.name = @table ORDER BY c.column_id",
        {sql::named("schema", ref.Namespace()), sql::named("table", ref.Name())}};
  }

  // The foreign keys on or to the table go first, in one batch.
  Result<std::vector<std::string>> ResetDrop(const target::ObjectRef&, std::string_view table) const override {
    // A single quote in the name would otherwise end the literal early.
    const std::string e = convert::escapeSingleQuotesStr(table);  // N'…' literal content
    // SQL Server refuses to drop a table that a foreign key still references, and the constraint
    // names are known only to the catalogue, so the batch builds one ALTER TABLE per key and runs
    // them together. The variable lives only within its batch, so the text must be sent whole. For
    // a missing table OBJECT_ID is NULL, no row matches and nothing is executed.
    std::string batch =
        "DECLARE @sql NVARCHAR(MAX) = N'';\n"
        "SELECT @sql = @sql + N'ALTER TABLE ' + QUOTENAME(OBJECT_SCHEMA_NAME(parent_object_id)) + N'.' + "
        "QUOTENAME(OBJECT_NAME(parent_object_id)) + N' DROP CONSTRAINT ' + QUOTENAME(name) + N';'\n"
        "FROM sys.foreign_keys\n"
        "WHERE parent_object_id = OBJECT_ID(N'" +
        e + "') OR referenced_object_id = OBJECT_ID(N'" + e +
        "');\n"
        "IF LEN(@sql) > 0 EXEC sp_executesql @sql;";
    return std::vector<std::string>{std::move(batch), "DROP TABLE IF EXISTS " + std::string(table)};
  }

 private:
  Identity identityClause(const driver::ColumnInfo&, std::string_view, size_t) const override {
    return {" IDENTITY(1,1)"};
  }
  std::string columnSuffix(const driver::ColumnInfo& col, std::string_view type) const override {
    // A binary collation keeps token-like values that differ only in case distinct.
    return SQLServerColumnCollation(sgbd, col.Name, type);
  }
  bool notNull(const driver::ColumnInfo& col, std::string_view) const override {
    // SQL Server rejects a primary key over nullable columns, so a key column is NOT NULL even
    // when the source reports it as nullable.
    return !col.IsNullable || col.IsPrimaryKey;
  }
  std::string primaryKeyClause(const driver::TableSchema& schema, std::span<const std::string> keys) const override {
    // The table Orders gets the constraint PK_Orders, so the name is predictable rather than
    // generated by the server.
    return "  CONSTRAINT " + quoteIdentifier("PK_" + schema.Name) + " PRIMARY KEY (" + quoteAll(keys) + ")";
  }
  Result<std::string> indexName(const target::ObjectRef&, const driver::IndexInfo& idx,
                                std::span<const std::string>) const override {
    return ShortenIndexName(sgbd, idx.Name);
  }
  // A unique index ignores rows where a nullable member is NULL.
  std::string indexSuffix(const driver::IndexInfo& idx) const override {
    // SQL Server treats two NULLs as duplicates in a unique index, so without the filter a second
    // such row would be refused. An empty condition leaves the index covering every row.
    std::string condition = nullableMembersCondition(idx);
    return condition.empty() ? "" : " WHERE " + condition;
  }
  Result<std::string> object(const target::ObjectRef& ref) const override {
    return renderObject(ref, target::Dialect(target::Dialect::SQLServer));
  }
};

}  // namespace

std::shared_ptr<const DDLGenerator> newSQLServerDDLGenerator() {
  return std::make_shared<const sqlserverDDLGenerator>();
}

}  // namespace cvx::ddl
