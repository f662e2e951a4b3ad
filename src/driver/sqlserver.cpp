// The SQL Server adapter: one database reached through an ODBC driver for SQL Server (FreeTDS or the
// vendor's), described from INFORMATION_SCHEMA and the sys catalogue views.
#include <algorithm>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "driver/sql_adapter.hpp"
#include "driver/namespace.hpp"
#include "driver/odbc_engine_base.hpp"
#include "sql/for_each_row.hpp"

namespace cvx::driver {

namespace {

// The wording of each step in error messages, handed to the base class by the constructor.
constexpr odbcEngineTexts kTexts{
    .label = "sqlserver",
    .open = "open connection",
    .exec = "exec sql",
    .begin = "begin transaction",
    .batchStatement = "exec batch statement",
    .commit = "commit transaction",
};

// Databases in another state, such as restoring or offline, cannot be queried and are left out.
constexpr std::string_view kListDatabases = "SELECT name FROM sys.databases WHERE state_desc = 'ONLINE' ORDER BY name";
// BASE TABLE leaves out views. INFORMATION_SCHEMA describes the current database only, so any
// other name in @db gives an empty list.
constexpr std::string_view kListTables =
    "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_TYPE = 'BASE TABLE' AND TABLE_CATALOG = @db ORDER BY "
    "TABLE_NAME";
// Tables are looked up in the connection's default schema, the one unqualified names resolve to.
constexpr std::string_view kTableExists =
    "SELECT COUNT(1) FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_TYPE = 'BASE TABLE' AND TABLE_SCHEMA = SCHEMA_NAME() "
    "AND "
    "TABLE_NAME = @table";
// Called without an argument, SCHEMA_NAME returns the caller's default schema. GetTableSchema
// binds the result as @schema and so shares the catalogue queries with GetTargetTableSchema.
constexpr std::string_view kDefaultSchema = "SELECT SCHEMA_NAME()";
constexpr std::string_view kTableInSchema =
    "SELECT COUNT(1) FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_TYPE = 'BASE TABLE' AND TABLE_SCHEMA = @schema AND "
    "TABLE_NAME = @table";
// Rows come in the table's column order, and the select list has to match the parameters of the
// lambda that reads it.
constexpr std::string_view kColumns =
    "SELECT c.COLUMN_NAME, c.DATA_TYPE, c.IS_NULLABLE, c.CHARACTER_MAXIMUM_LENGTH, c.NUMERIC_PRECISION, "
    "c.NUMERIC_SCALE, "
    "c.COLUMN_DEFAULT FROM INFORMATION_SCHEMA.COLUMNS c WHERE c.TABLE_SCHEMA = @schema AND c.TABLE_NAME = @table ORDER "
    "BY "
    "c.ORDINAL_POSITION";
// INFORMATION_SCHEMA.COLUMNS does not tell which columns are identity columns, so they need a
// query of their own.
constexpr std::string_view kIdentityColumns =
    "SELECT c.name FROM sys.identity_columns c INNER JOIN sys.tables t ON c.object_id = t.object_id INNER JOIN "
    "sys.schemas s ON s.schema_id = t.schema_id WHERE s.name = @schema AND t.name = @table";
// One row per index and column. A table without a clustered index has an entry in sys.indexes with
// a NULL name, the heap itself, which the last condition removes.
constexpr std::string_view kIndexes =
    "SELECT i.name AS index_name, i.is_unique, i.is_primary_key, COL_NAME(ic.object_id, ic.column_id) AS column_name "
    "FROM "
    "sys.indexes i INNER JOIN sys.index_columns ic ON i.object_id = ic.object_id AND i.index_id = ic.index_id INNER "
    "JOIN "
    "sys.tables t ON i.object_id = t.object_id INNER JOIN sys.schemas s ON s.schema_id = t.schema_id WHERE s.name = "
    "@schema AND t.name = @table AND i.name IS NOT NULL ORDER BY i.name, ic.key_ordinal";
// One row per column pair: child column, parent table, parent column. Sorting by
// constraint_column_id within a key keeps the pairs of a composite key in their declared order, as
// addForeignKeyRow appends them in the order received.
constexpr std::string_view kForeignKeys =
    "SELECT fk.name, pc.name, rt.name, rc.name FROM sys.foreign_keys fk JOIN sys.foreign_key_columns fkc ON "
    "fk.object_id=fkc.constraint_object_id JOIN sys.tables pt ON pt.object_id=fk.parent_object_id JOIN sys.schemas ps "
    "ON "
    "ps.schema_id=pt.schema_id JOIN sys.columns pc ON pc.object_id=pt.object_id AND pc.column_id=fkc.parent_column_id "
    "JOIN sys.tables rt ON rt.object_id=fk.referenced_object_id JOIN sys.columns rc ON rc.object_id=rt.object_id AND "
    "rc.column_id=fkc.referenced_column_id WHERE ps.name=@schema AND pt.name=@table ORDER BY fk.name, "
    "fkc.constraint_column_id";

// Unfiltered: ListNamespaces passes isSystemSchema along with it.
constexpr std::string_view kListNamespaces = "SELECT name FROM sys.schemas";
// Reads the default schema recorded for the current database user. The column can be NULL, which
// is why ResolveDefaultNamespace scans into an optional.
constexpr std::string_view kDefaultNamespace =
    "SELECT default_schema_name\n\tFROM sys.database_principals\n\tWHERE name = USER_NAME()";
// The brackets make the underscore literal. In LIKE a bare _ stands for any one character, so
// 'db_%' would also match "dbo" and hide the usual default schema. The excluded names are the ones
// isSystemSchema tests for, so the two have to change together.
constexpr std::string_view kNamespaceExists =
    "SELECT CASE WHEN EXISTS (\n\tSELECT 1 FROM sys.schemas\n\tWHERE name = @name\n\t  AND name NOT IN ('sys', "
    "'INFORMATION_SCHEMA', 'guest')\n\t  AND name NOT LIKE 'db[_]%'\n) THEN CAST(1 AS bit) ELSE CAST(0 AS bit) END";
// HAS_PERMS_BY_NAME returns NULL when the name is not valid; NULL = 1 is not true, so such a
// schema falls to the ELSE branch and answers 0. Either permission is enough.
constexpr std::string_view kCanUseNamespace =
    "SELECT CASE WHEN\n\tHAS_PERMS_BY_NAME(@name, 'SCHEMA', 'SELECT') = 1\n\tOR HAS_PERMS_BY_NAME(@name, 'SCHEMA', "
    "'CONTROL') = 1\n\tTHEN CAST(1 AS bit) ELSE CAST(0 AS bit) END";
// Returns the name as the catalogue stores it. The comparison follows the database's collation, so
// where that ignores case, "DBO" finds "dbo".
constexpr std::string_view kNamespaceIdentity = "SELECT name FROM sys.schemas WHERE name = @name";

// Ignores case. The prefix includes the underscore, so "db_owner" is a system schema and "dbo" is
// not.
bool isSystemSchema(std::string_view name) {
  std::string lower = unicode::to_lower(name);
  return lower == "sys" || lower == "information_schema" || lower == "guest" || lower.starts_with("db_");
}

// The pool, the connection source and the error helpers come from the base class; this class adds
// the catalogue queries and the schema rules. Methods that query check db first, so before Connect
// they return the "not connected" error.
class sqlserverDriver final : public odbcEngineDriver,
                              public NamespaceLister,
                              public DefaultNamespaceResolver,
                              public NamespaceIdentityResolver,
                              public NamespaceInspector,
                              public TargetObjectSchemaInspector {
 public:
  // The queries here mark their parameters as @name, which is what AtName and the sql::named
  // arguments go with.
  explicit sqlserverDriver(odbcEngineSource source)
      : odbcEngineDriver(std::move(source), markerStyle::AtName, "sqlserver", kTexts) {}

  Result<void> Connect(const Context& ctx, const ConnectionConfig& config) override {
    // A driver name given in the source takes precedence; otherwise sqlserverODBCDriver supplies
    // one. The connection string is built for that driver, so the choice has to come first.
    std::string odbcDriver = source.odbcDriver.empty() ? sqlserverODBCDriver() : source.odbcDriver;
    return open(ctx, config, sqlserverConnectionString(config, odbcDriver));
  }

  Result<std::vector<std::string>> ListDatabases(const Context& ctx) override {
    if (!db) return fail(notConnected());
    // The query's result is passed on unchecked, since readTextColumn takes the failure as well as
    // the rows; the texts name the step that failed.
    return readTextColumn(db->query(ctx, kListDatabases), "sqlserver", "list databases", "scan database name");
  }

  Result<std::vector<std::string>> ListTables(const Context& ctx, std::string_view database) override {
    if (!db) return fail(notConnected());
    return readTextColumn(db->query(ctx, kListTables, {sql::named("db", database)}), "sqlserver", "list tables",
                          "scan table name");
  }

  Result<TableSchema> GetTableSchema(const Context& ctx, std::string_view table) override {
    if (!db) return fail(notConnected());
    // SCHEMA_NAME can return NULL, which a plain string could not represent. NULL and empty both
    // stop here, as either would make the later lookup report a missing table instead of the real
    // cause.
    std::optional<std::string> schema;
    if (auto r = db->query_row(ctx, kDefaultSchema).scan(&schema); !r)
      return fail(failure("resolve default schema: %w", r.error()));
    if (!schema || schema->empty()) return fail(failure("default schema is empty"));
    return getTableSchemaInNamespace(ctx, *schema, table);
  }

  Result<TableSchema> GetTargetTableSchema(const Context& ctx, const target::ObjectRef& ref) override {
    if (!db) return fail(notConnected());
    // Rendering only validates the reference and its text is not used: namespace and name go to
    // the queries as bound values, not as part of the SQL.
    if (auto r = target::RenderObject(ref, target::Dialect("sqlserver")); !r)
      return fail(failure("target schema: %w", r.error()));
    return getTableSchemaInNamespace(ctx, ref.Namespace(), ref.Name());
  }

  Result<bool> TableExists(const Context& ctx, std::string_view table) override {
    if (!db) return fail(notConnected());
    std::int64_t count = 0;
    // COUNT returns a row even when nothing matches, so a missing table gives 0 and not a scan
    // error.
    if (auto r = db->query_row(ctx, kTableExists, {sql::named("table", table)}).scan(&count); !r)
      return fail(failure("table exists: %w", r.error()));
    return count > 0;
  }

  // Only the closing bracket needs doubling: a]b becomes [a]]b], and an opening bracket inside
  // stays as it is.
  std::string QuoteIdentifier(std::string_view name) const override { return quoteBracketed(name); }

  domain::SGBDType SGBDType() const override { return domain::SGBDType(domain::SGBDType::SQLServer); }

  target::NamespaceCapabilities NamespaceCapabilities() const override { return BuiltinCapabilities("sqlserver"); }

  Result<NamespacePage> ListNamespaces(const Context& ctx, const NamespacePageRequest& request) override {
    if (!db) return fail(notConnected());
    auto queryer = PoolQueryer(db);
    // The system-schema test travels with the query, so paging and filtering are both done in
    // ListNamespacePage.
    return ListNamespacePage(ctx, *queryer, "sqlserver", kListNamespaces, request, isSystemSchema);
  }

  Result<std::string> ResolveDefaultNamespace(const Context& ctx) override {
    if (!db) return fail(notConnected());
    std::optional<std::string> name;
    if (auto r = db->query_row(ctx, kDefaultNamespace).scan(&name); !r)
      return fail(failure("resolve default namespace: %w", r.error()));
    // A name of blanks only counts as empty, but a name that passes is returned untrimmed, exactly
    // as the server gave it.
    if (!name || unicode::trim_space(*name).empty()) return fail(failure("default namespace is empty"));
    // A reserved default is an error rather than a result, in line with CanUseNamespace, which
    // refuses the same schemas.
    if (isSystemSchema(*name)) return fail(failure("default namespace %q is reserved", *name));
    return *name;
  }

  Result<std::vector<std::string>> ResolveNamespaceIdentity(const Context& ctx, std::string_view name) override {
    if (!db) return fail(notConnected());
    return readTextColumn(db->query(ctx, kNamespaceIdentity, {sql::named("name", name)}), "sqlserver",
                          "resolve namespace identity", "scan namespace identity", "iterate namespace identity");
  }

  Result<bool> CanUseNamespace(const Context& ctx, std::string_view name) override {
    if (!db) return fail(notConnected());
    // System schemas are refused without asking the server, even if the user holds permissions on
    // them.
    if (isSystemSchema(name)) return false;
    return namespaceCheck(ctx, kCanUseNamespace, "check usage of", name);
  }

  Result<bool> NamespaceExists(const Context& ctx, std::string_view name) override {
    if (!db) return fail(notConnected());
    return namespaceCheck(ctx, kNamespaceExists, "inspect", name);
  }

 private:
  // Shared by the two yes/no questions. Each query is a bare CASE that returns one bit, so there
  // is a row to scan for unknown names too. The verb goes into the error: "inspect" gives "inspect
  // namespace: ..." followed by the cause.
  Result<bool> namespaceCheck(const Context& ctx, std::string_view query, std::string_view verb,
                              std::string_view name) {
    bool answer = false;
    if (auto r = db->query_row(ctx, query, {sql::named("name", name)}).scan(&answer); !r)
      return fail(failure("%s namespace: %w", verb, r.error()));
    return answer;
  }

  // Builds the whole record for one schema and table. The columns have to be read before the
  // identity query, which marks them, and both columns and indexes before the primary-key step. An
  // error at any step discards what was gathered.
  Result<TableSchema> getTableSchemaInNamespace(const Context& ctx, std::string_view schemaName,
                                                std::string_view table) {
    // The five queries below share these two values, so they all describe the same table.
    const std::vector<sql::Arg> args{sql::named("schema", schemaName), sql::named("table", table)};

    std::int64_t found = 0;
    if (auto r = db->query_row(ctx, kTableInSchema, args).scan(&found); !r)
      return fail(failure("resolve table %q: %w", table, r.error()));
    // Checked first because the catalogue queries return no rows, and no error, for an unknown
    // table; without this the caller would get an empty schema.
    if (found == 0) return fail(failure("table %q does not exist", table));

    TableSchema schema;
    schema.Name = std::string(table);

    {
      auto rows = db->query(ctx, kColumns, args);
      if (!rows) return fail(failure("get columns: %w", rows.error()));
      using OptInt = std::optional<std::int64_t>;
      // The sizes are optional because the catalogue gives NULL where they do not apply. For
      // nvarchar(50) the length is 50 and precision and scale become 0; for decimal(12,2) the
      // length becomes 0, precision is 12 and scale 2.
      auto read = [&](std::string name, std::string type, const std::string& nullable, OptInt maxLength,
                      OptInt precision, OptInt scale, std::optional<std::string> dflt) {
        ColumnInfo c;
        c.Name = std::move(name);
        c.DataType = std::move(type);
        c.DefaultValue = std::move(dflt);
        c.GoType = sqlserverTypeToGoType(c.DataType);
        c.IsNullable = unicode::equal_fold(nullable, "YES");
        // Types declared with (max) are reported as -1, which is kept, so the value can be
        // negative.
        c.MaxLength = maxLength.value_or(0);
        c.Precision = precision.value_or(0);
        c.Scale = scale.value_or(0);
        // Created with the first row, so the field stays unset when no column is returned.
        if (!schema.Columns) schema.Columns.emplace();
        schema.Columns->push_back(std::move(c));
      };
      if (auto r =
              sql::for_each_row(*rows, read, {.scan = prefix("scan column"), .iterate = prefix("iterate columns")});
          !r)
        return fail(r.error());
    }

    {
      auto rows = db->query(ctx, kIdentityColumns, args);
      if (!rows) return fail(failure("get identity columns: %w", rows.error()));
      // Matches by exact name; both queries read the name from the same catalogue, so the spelling
      // agrees. The unset case has to be tested before the loop dereferences the list.
      auto read = [&](const std::string& name) {
        if (schema.Columns)
          for (auto& c : *schema.Columns)
            if (c.Name == name) c.IsAutoIncr = true;
      };
      if (auto r = sql::for_each_row(
              *rows, read, {.scan = prefix("scan identity column"), .iterate = prefix("iterate identity columns")});
          !r)
        return fail(r.error());
    }

    {
      auto rows = db->query(ctx, kIndexes, args);
      if (!rows) return fail(failure("get indexes: %w", rows.error()));
      // Rows of one index repeat its name and flags; addIndexRow takes the flags from the first
      // and only the column from the others.
      auto read = [&](const std::string& name, bool unique, bool primary, const std::string& column) {
        if (!schema.Indexes) schema.Indexes.emplace();
        addIndexRow(*schema.Indexes, name, unique, primary, column);
      };
      if (auto r = sql::for_each_row(*rows, read, {.scan = prefix("scan index"), .iterate = prefix("iterate indexes")});
          !r)
        return fail(r.error());
    }

    // Key membership is derived from the primary index, as the column query does not report it.
    // For a primary index over (a, b) both columns are marked.
    markPrimaryKeyColumns(schema);

    // Set even when the table has no foreign keys, so it then holds an empty list, unlike Columns
    // and Indexes, which stay unset without rows.
    schema.ForeignKeys = CVX_TRY(fetchForeignKeys(ctx, args));
    return schema;
  }

  Result<std::vector<ForeignKeyInfo>> fetchForeignKeys(const Context& ctx, const std::vector<sql::Arg>& args) {
    auto rows = db->query(ctx, kForeignKeys, args);
    if (!rows) return fail(failure("get foreign keys: %w", rows.error()));
    std::vector<ForeignKeyInfo> keys;
    auto read = [&](const std::string& name, std::string column, std::string referencedTable,
                    std::string referencedColumn) {
      // The query does not select the update and delete actions, so both are passed empty.
      // Constraint names are unique within a schema, so grouping by name does not merge two keys.
      addForeignKeyRow(keys, name, std::move(column), std::move(referencedTable), std::move(referencedColumn), {}, {});
    };
    if (auto r = sql::for_each_row(*rows, read,
                                   {.scan = prefix("scan foreign key"), .iterate = prefix("iterate foreign keys")});
        !r)
      return fail(r.error());
    return keys;
  }
};

}  // namespace

// Expects the bare type name as DATA_TYPE gives it: the comparison is exact after lower-casing, so
// "decimal" gives float64 while "decimal(12,2)" would fall through to string. Types not listed,
// such as nvarchar or uniqueidentifier, are read as string.
std::string sqlserverTypeToGoType(std::string_view typeName) {
  std::string t = unicode::to_lower(typeName);
  if (t == "bit") return "bool";
  if (t == "int" || t == "bigint" || t == "smallint" || t == "tinyint") return "int64";
  if (t == "real" || t == "float" || t == "money" || t == "smallmoney" || t == "decimal" || t == "numeric")
    return "float64";
  if (t == "image" || t == "binary" || t == "varbinary") return "[]byte";
  if (t == "date" || t == "time" || t == "datetime" || t == "datetime2" || t == "smalldatetime" ||
      t == "datetimeoffset")
    return "time.Time";
  return "string";
}

// The driver is returned unconnected and owns the source; Connect has to be called before any
// query.
std::unique_ptr<Driver> newSQLServerDriver(odbcEngineSource source) {
  return std::make_unique<sqlserverDriver>(std::move(source));
}

}  // namespace cvx::driver
