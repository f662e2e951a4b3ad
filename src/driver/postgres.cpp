// The PostgreSQL adapter, also for the managed offerings neon and supabase.
#include <cctype>
#include <map>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "driver/adapters.hpp"
#include "driver/sql_adapter.hpp"
#include "driver/namespace.hpp"
#include "sql/for_each_row.hpp"
#include "sql/postgres/postgres.hpp"

using cvx::unicode::to_lower;
using cvx::unicode::to_upper;
using cvx::unicode::trim_space;

namespace cvx::driver {

namespace {

// The system CA bundle against which neon's certificate is verified.
constexpr const char* kSystemCABundle = "/etc/ssl/certs/ca-certificates.crt";

// The keys hold both the short catalogue names and the long names of information_schema, so int4
// and integer both give int64. Case is ignored, and a type not listed, such as uuid, jsonb or
// character varying, is carried as string.
std::string mapPostgresType(std::string_view data_type) {
  static const std::map<std::string, std::string, std::less<>> kinds = {{"int", "int64"},
                                                                        {"int2", "int64"},
                                                                        {"int4", "int64"},
                                                                        {"int8", "int64"},
                                                                        {"smallint", "int64"},
                                                                        {"integer", "int64"},
                                                                        {"bigint", "int64"},
                                                                        {"serial", "int64"},
                                                                        {"bigserial", "int64"},
                                                                        {"smallserial", "int64"},
                                                                        {"real", "float64"},
                                                                        {"float4", "float64"},
                                                                        {"float8", "float64"},
                                                                        {"double precision", "float64"},
                                                                        {"numeric", "float64"},
                                                                        {"decimal", "float64"},
                                                                        {"money", "float64"},
                                                                        {"bool", "bool"},
                                                                        {"boolean", "bool"},
                                                                        {"bytea", "[]byte"},
                                                                        {"date", "time.Time"},
                                                                        {"time", "time.Time"},
                                                                        {"timetz", "time.Time"},
                                                                        {"timestamp", "time.Time"},
                                                                        {"timestamptz", "time.Time"},
                                                                        {"time with time zone", "time.Time"},
                                                                        {"time without time zone", "time.Time"},
                                                                        {"timestamp with time zone", "time.Time"},
                                                                        {"timestamp without time zone", "time.Time"}};
  auto it = kinds.find(ascii_lower(data_type));
  return it == kinds.end() ? "string" : it->second;
}

// The underscore counts: pg_toast and PG_Temp are reserved, pgdata is an ordinary schema. One test
// serves the listing, the default namespace and CanUseNamespace; NamespaceExists has its own in
// SQL.
bool isPostgresSystemNamespace(std::string_view name) {
  std::string l = to_lower(name);
  return l == "information_schema" || l.starts_with("pg_");
}

// The order of the selected columns is the parameter order of the reader in fetchColumns, so the
// two must change together. Sorting by ordinal_position keeps the columns in table order.
constexpr std::string_view kColumnsQuery =
    "SELECT c.column_name, c.data_type, c.is_nullable, c.character_maximum_length, c.numeric_precision, "
    "c.numeric_scale, c.column_default, c.is_identity FROM information_schema.columns c WHERE c.table_schema = $1 AND "
    "c.table_name = $2 ORDER BY c.ordinal_position";

// One row per key position of each index, read from the catalogue's attribute numbers: a column key gives
// the column's own name, an expression key the expression's text. INCLUDE columns are not keys.
constexpr std::string_view kIndexesQuery =
    "SELECT ci.relname, ix.indisunique, ix.indisprimary, "
    "CASE WHEN k.attnum <> 0 THEN a.attname::text ELSE pg_get_indexdef(ix.indexrelid, k.ord::int, true) END "
    "FROM pg_index ix "
    "JOIN pg_class ci ON ci.oid = ix.indexrelid "
    "JOIN pg_class t ON t.oid = ix.indrelid "
    "JOIN pg_namespace n ON n.oid = t.relnamespace "
    "CROSS JOIN LATERAL unnest(ix.indkey::int2[]) WITH ORDINALITY AS k(attnum, ord) "
    "LEFT JOIN pg_attribute a ON a.attrelid = ix.indrelid AND a.attnum = k.attnum "
    "WHERE n.nspname = $1 AND t.relname = $2 AND k.ord <= ix.indnkeyatts "
    "ORDER BY ci.relname, k.ord";

// One row per key position of each foreign key whose parent table is in the same schema.
constexpr std::string_view kForeignKeysQuery =
    "SELECT c.conname::text, ca.attname::text, pt.relname::text, pa.attname::text, "
    "CASE c.confupdtype WHEN 'a' THEN 'NO ACTION' WHEN 'r' THEN 'RESTRICT' WHEN 'c' THEN 'CASCADE' "
    "WHEN 'n' THEN 'SET NULL' WHEN 'd' THEN 'SET DEFAULT' END, "
    "CASE c.confdeltype WHEN 'a' THEN 'NO ACTION' WHEN 'r' THEN 'RESTRICT' WHEN 'c' THEN 'CASCADE' "
    "WHEN 'n' THEN 'SET NULL' WHEN 'd' THEN 'SET DEFAULT' END "
    "FROM pg_constraint c "
    "JOIN pg_class t ON t.oid = c.conrelid "
    "JOIN pg_namespace n ON n.oid = t.relnamespace "
    "JOIN pg_class pt ON pt.oid = c.confrelid "
    "CROSS JOIN LATERAL unnest(c.conkey, c.confkey) WITH ORDINALITY AS k(child, parent, ord) "
    "JOIN pg_attribute ca ON ca.attrelid = c.conrelid AND ca.attnum = k.child "
    "JOIN pg_attribute pa ON pa.attrelid = c.confrelid AND pa.attnum = k.parent "
    "WHERE c.contype = 'f' AND n.nspname = $1 AND t.relname = $2 AND pt.relnamespace = t.relnamespace "
    "ORDER BY c.conname, k.ord";

// Tables, partitioned tables, views, materialized views and foreign tables: relations with columns.
constexpr std::string_view kRelationExistsQuery =
    "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = $1 AND c.relname = $2 AND c.relkind IN ('r', 'p', 'v', 'm', 'f'))";

// Connect fills db, and the methods that run a query themselves test it first; the private
// fetchers and scanBool count on their caller for that. The plain table methods work on the schema
// public, while the target and namespace methods are told which schema to look at. The three
// engines share all of this and differ in the TLS mode that Connect asks for and in the type that
// SGBDType reports.
class postgresDriver final : public Driver,
                             public NamespaceCapabilitiesProvider,
                             public NamespaceLister,
                             public DefaultNamespaceResolver,
                             public NamespaceInspector,
                             public TargetObjectInspector,
                             public TargetObjectSchemaInspector {
 public:
  explicit postgresDriver(std::string_view sgbd_type) : sgbdType(sgbd_type) {}
  ~postgresDriver() override { (void)postgresDriver::Close(); }  // nobody is left to hear a failed close

  // db stays set after a close, so the destructor calls close on the same pool again, and the null
  // tests elsewhere tell only whether a Connect ever succeeded, not whether the pool is still
  // open.
  Result<void> Close() override {
    if (!db) return {};
    return db->close();
  }

  Result<void> Connect(const Context& ctx, const ConnectionConfig& config) override {
    // Zero means not set: port 0 becomes 5432 and timeout 0 becomes 5 seconds. The timeout has to
    // be filled in, since libpq waits without limit when connect_timeout is absent or 0.
    int port = config.Port == 0 ? 5432 : config.Port;
    int timeout = config.TimeoutSec == 0 ? 5 : config.TimeoutSec;
    // The settings go in as separate keyword and value pairs, not as one text, so a password with
    // blanks or quotes needs no escaping here.
    sql::PostgresKeywords kw = {{"host", config.Host.empty() ? "localhost" : config.Host},
                                {"port", std::to_string(port)},
                                {"user", config.Username},
                                {"password", config.Password},
                                {"connect_timeout", std::to_string(timeout)}};
    // Without a dbname, libpq takes the user name as the database name.
    if (!config.Database.empty()) kw.emplace_back("dbname", config.Database);
    // The choice follows config.SGBDType, whereas SGBDType() answers from the value given to the
    // constructor, so whoever opens a connection has to give both the same engine. ConnectSaved
    // takes both from the same connection.
    if (config.SGBDType == domain::SGBDType::Neon) {
      // neon serves a publicly trusted certificate: verify it and the host name.
      kw.emplace_back("sslmode", "verify-full");
      kw.emplace_back("sslrootcert", kSystemCABundle);
    } else if (config.SGBDType == domain::SGBDType::Supabase) {
      // libpq's require verifies the server against a root certificate when one is configured.
      kw.emplace_back("sslmode", "require");
    } else {
      // prefer tries TLS first and goes on without it when the server offers none, so a plain
      // local server can still be reached.
      kw.emplace_back("sslmode", "prefer");
    }
    auto pool = sql::DB::open_connector(sql::postgres_connector(std::move(kw)));
    applyPoolLimits(*pool, config);
    // The pool stays in a local variable until the server has answered, so a failed Connect leaves
    // db as it was, and a new driver goes on reporting that it is not connected.
    if (auto r = pool->ping(ctx); !r) {
      (void)pool->close();  // the ping's error is the one reported
      return fail(errorf("postgres: ping: %w", r.error()));
    }
    db = std::move(pool);
    return {};
  }

  // The caller shares ownership, so the pool object may outlive this driver, but the driver's
  // destructor closes it all the same.
  std::shared_ptr<sql::DB> DB() override { return db; }

  Result<void> Ping(const Context& ctx) override {
    if (!db) return fail(notConnected());
    return db->ping(ctx);
  }

  Result<std::vector<std::string>> ListDatabases(const Context& ctx) override {
    return listNames(ctx, "SELECT datname FROM pg_database WHERE datistemplate = false ORDER BY datname",
                     "postgres: list databases", "postgres: scan database");
  }

  // The namespace argument has no name because it is ignored: the list is that of public whatever
  // the caller passes. BASE TABLE leaves out views.
  Result<std::vector<std::string>> ListTables(const Context& ctx, std::string_view) override {
    return listNames(ctx,
                     "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' AND "
                     "table_type = 'BASE TABLE' ORDER BY table_name",
                     "postgres: list tables", "postgres: scan table");
  }

  Result<TableSchema> GetTableSchema(const Context& ctx, std::string_view table) override {
    return getTableSchemaInNamespace(ctx, "public", table);
  }

  Result<TableSchema> GetTargetTableSchema(const Context& ctx, const target::ObjectRef& ref) override {
    // Called only to check the reference; the rendered text is dropped. The queries bind the
    // namespace and the name as values, so these need no quoting.
    if (auto r = target::RenderObject(ref, target::Dialect(target::Dialect::PostgreSQL)); !r)
      return fail(errorf("postgres: target schema: %w", r.error()));
    return getTableSchemaInNamespace(ctx, ref.Namespace(), ref.Name());
  }

  Result<bool> TableExists(const Context& ctx, std::string_view table) override {
    if (!db) return fail(notConnected());
    bool exists = false;
    // Unlike ListTables this does not ask for BASE TABLE, so a view in public also counts as
    // existing. The name is compared as it stands: PostgreSQL folds unquoted names to lower case,
    // so a table created as Orders without quotes is found only as orders.
    auto r = db->query_row(ctx,
                           "SELECT EXISTS ( SELECT 1 FROM information_schema.tables WHERE table_schema = 'public' "
                           "AND table_name = $1 )",
                           {std::string(table)})
                 .scan(&exists);
    if (!r) return fail(errorf("postgres: table exists: %w", r.error()));
    return exists;
  }

  Result<std::unique_ptr<RowIterator>> StreamRows(const Context& ctx, std::string_view query) override {
    return streamPool(ctx, db, "postgres", query);
  }

  Result<sql::ExecResult> ExecSQL(const Context& ctx, std::string_view statement) override {
    if (!db) return fail(notConnected());
    return db->exec(ctx, statement);
  }

  Result<void> ExecBatch(const Context& ctx, const std::vector<std::string>& statements) override {
    if (!db) return fail(notConnected());
    // The unnamed size_t is not put into the message, so the error tells the cause without a
    // statement number.
    return execBatchInTransaction(ctx, *db, statements, "postgres: begin tx: %w", "postgres: commit: %w",
                                  [](size_t, const Error& e) { return errorf("postgres: exec batch: %w", e); });
  }

  std::string QuoteIdentifier(std::string_view name) const override { return quoteDoubling(name, '"'); }

  domain::SGBDType SGBDType() const override {
    // Only the two managed engines are reported by their own type; whatever else the constructor
    // was given is reported as PostgreSQL.
    if (sgbdType == domain::SGBDType::Neon || sgbdType == domain::SGBDType::Supabase) return sgbdType;
    return domain::SGBDType(domain::SGBDType::PostgreSQL);
  }

  // ---- namespaces ----

  target::NamespaceCapabilities NamespaceCapabilities() const override {
    return BuiltinCapabilities(target::Dialect::PostgreSQL);
  }

  Result<NamespacePage> ListNamespaces(const Context& ctx, const NamespacePageRequest& request) override {
    if (!db) return fail(notConnected());
    auto q = PoolQueryer(db);
    return ListNamespacePage(ctx, *q, "postgres", "SELECT schema_name FROM information_schema.schemata", request,
                             isPostgresSystemNamespace);
  }

  Result<std::string> ResolveDefaultNamespace(const Context& ctx) override {
    if (!db) return fail(notConnected());
    // current_schema() is null when no schema of the search path exists, hence the optional.
    std::optional<std::string> name;
    const sql::Dest dest[] = {sql::Dest(&name)};
    if (auto r = RowScanner(db->query_row(ctx, "SELECT current_schema()"))->Scan(dest); !r)
      return fail(errorf("postgres: resolve default namespace: %w", r.error()));
    if (!name || trim_space(*name).empty()) return fail(Error("postgres: default namespace is empty"));
    // With a search path of just pg_catalog the server answers pg_catalog, which is refused here
    // rather than handed out as the place for user tables.
    if (isPostgresSystemNamespace(*name)) return fail(errorf("postgres: default namespace %q is reserved", *name));
    return *name;
  }

  Result<bool> NamespaceExists(const Context& ctx, std::string_view name) override {
    if (!db) return fail(notConnected());
    return scanBool(ctx,
                    "SELECT EXISTS (SELECT 1 FROM information_schema.schemata WHERE schema_name = $1 "
                    "AND schema_name <> 'information_schema' AND left(schema_name, 3) <> 'pg_')",
                    name, "inspect");
  }

  Result<bool> CanUseNamespace(const Context& ctx, std::string_view name) override {
    if (!db) return fail(notConnected());
    // A system schema is refused without a query. For other names the server raises an error, not
    // false, when the schema does not exist, so NamespaceExists is the question to ask first.
    if (isPostgresSystemNamespace(name)) return false;
    return scanBool(ctx, "SELECT has_schema_privilege(current_user, $1, 'USAGE')", name, "check usage of");
  }

  Result<bool> TargetTableExists(const Context& ctx, const target::ObjectRef& ref) override {
    return targetObjectExists(ctx, db, ref, target::Dialect::PostgreSQL);
  }

 private:
  static Error notConnected() { return Error("postgres: not connected"); }

  // Runs a query of one parameter that gives one boolean. The verb completes the error text:
  // "check usage of" gives "postgres: check usage of namespace: ...". The caller must have tested
  // db.
  Result<bool> scanBool(const Context& ctx, std::string_view query, std::string_view name, std::string_view verb) {
    bool out = false;
    const sql::Dest dest[] = {sql::Dest(&out)};
    if (auto r = RowScanner(db->query_row(ctx, query, {std::string(name)}))->Scan(dest); !r)
      return fail(errorf("postgres: %s namespace: %w", verb, r.error()));
    return out;
  }

  // Serves queries that give one text column. A failed query and a failed row get different
  // prefixes, so the message shows which step stopped; no rows give an empty list.
  Result<std::vector<std::string>> listNames(const Context& ctx, std::string_view query, std::string_view query_prefix,
                                             std::string_view scan_prefix) {
    if (!db) return fail(notConnected());
    auto rows = db->query(ctx, query);
    if (!rows) return fail(rows.error().wrap(query_prefix));
    std::vector<std::string> names;
    if (auto r = sql::for_each_row(*rows, [&](std::string name) { names.push_back(std::move(name)); },
                                   {.scan = scan_prefix});
        !r)
      return fail(r.error());
    return names;
  }

  Result<TableSchema> getTableSchemaInNamespace(const Context& ctx, std::string_view schema, std::string_view table) {
    if (!db) return fail(notConnected());
    // Decided by the catalogue, not by an empty column list: a table may have no columns.
    bool exists = false;
    // Both values are bound and compared exactly. The relation kinds accepted are wider than those
    // of ListTables, so the schema of a view can be read too.
    if (auto r = db->query_row(ctx, kRelationExistsQuery, {std::string(schema), std::string(table)}).scan(&exists); !r)
      return fail(errorf("postgres: table exists: %w", r.error()));
    if (!exists) return fail(errorf("postgres: table %q does not exist", table));

    TableSchema ts;
    ts.Name = std::string(table);
    CVX_TRY(fetchColumns(ctx, schema, table, ts));
    CVX_TRY(fetchIndexes(ctx, schema, table, ts));
    CVX_TRY(fetchForeignKeys(ctx, schema, table, ts));
    // The helper is given ts alone and no query here asks for the key columns, so the marks can
    // only come from what the fetches stored: it has to run after the columns and the indexes are
    // in.
    markPrimaryKeyColumns(ts);
    return ts;
  }

  Result<void> fetchColumns(const Context& ctx, std::string_view schema, std::string_view table, TableSchema& ts) {
    auto rows = db->query(ctx, kColumnsQuery, {std::string(schema), std::string(table)});
    if (!rows) return fail(errorf("postgres: fetch columns: %w", rows.error()));
    std::vector<ColumnInfo> cols;
    using OptInt = std::optional<std::int64_t>;
    // The parameters follow the select order of kColumnsQuery. The numeric limits are null where
    // the type has none: varchar(50) gives a MaxLength of 50 while text gives 0, and numeric(10,2)
    // gives a precision of 10 and a scale of 2.
    auto read = [&](std::string name, std::string type, const std::string& nullable, OptInt maxlen, OptInt precision,
                    OptInt scale, std::optional<std::string> def, std::optional<std::string> identity) {
      ColumnInfo c;
      c.Name = std::move(name);
      c.DataType = std::move(type);
      c.IsNullable = nullable == "YES";
      c.MaxLength = maxlen.value_or(0);
      c.Precision = precision.value_or(0);
      c.Scale = scale.value_or(0);
      // Copied and not moved, because def is read again just below.
      c.DefaultValue = def;
      // A serial column numbers through its sequence default, an identity column (GENERATED ... AS IDENTITY) by itself.
      c.IsAutoIncr = (def && def->starts_with("nextval(")) || identity == "YES";
      // information_schema reports an array as ARRAY and an enum as USER-DEFINED; neither is in
      // the map, so both become string.
      c.GoType = mapPostgresType(c.DataType);
      cols.push_back(std::move(c));
    };
    if (auto r = sql::for_each_row(*rows, read, {.scan = "postgres: scan column"}); !r) return fail(r.error());
    if (!cols.empty()) ts.Columns = std::move(cols);
    return {};
  }

  Result<void> fetchIndexes(const Context& ctx, std::string_view schema, std::string_view table, TableSchema& ts) {
    auto rows = db->query(ctx, kIndexesQuery, {std::string(schema), std::string(table)});
    if (!rows) return fail(errorf("postgres: fetch indexes: %w", rows.error()));
    std::vector<IndexInfo> out;
    // Rows come sorted by index name and key position: a unique index on (a, b) arrives as two
    // rows with the same name and flags, a before b, and addIndexRow is called once for each. The
    // order of the key columns rests on that sorting.
    auto read = [&](const std::string& name, bool unique, bool primary, const std::string& column) {
      addIndexRow(out, name, unique, primary, column);
    };
    if (auto r = sql::for_each_row(*rows, read, {.scan = "postgres: scan index"}); !r) return fail(r.error());
    if (!out.empty()) ts.Indexes = std::move(out);
    return {};
  }

  Result<void> fetchForeignKeys(const Context& ctx, std::string_view schema, std::string_view table, TableSchema& ts) {
    auto rows = db->query(ctx, kForeignKeysQuery, {std::string(schema), std::string(table)});
    if (!rows) return fail(errorf("postgres: fetch foreign keys: %w", rows.error()));
    std::vector<ForeignKeyInfo> out;
    // The query unnests both key arrays in step, so a key (a, b) onto (x, y) arrives as the rows
    // a-x and b-y. Plain strings suffice for the actions because the CASE expressions name each of
    // the five codes that pg_constraint uses; a code they did not name would arrive as null.
    auto read = [&](const std::string& name, std::string child, std::string parent_table, std::string parent,
                    std::string on_update, std::string on_delete) {
      addForeignKeyRow(out, name, std::move(child), std::move(parent_table), std::move(parent), std::move(on_update),
                       std::move(on_delete));
    };
    if (auto r = sql::for_each_row(*rows, read,
                                   {.scan = "postgres: scan foreign key", .iterate = "postgres: iterate foreign keys"});
        !r)
      return fail(r.error());
    ts.ForeignKeys = std::move(out);
    return {};
  }

  std::shared_ptr<sql::DB> db;
  domain::SGBDType sgbdType;
};

}  // namespace

// The result holds no pool yet: Connect has to succeed before anything can be queried.
std::unique_ptr<Driver> newPostgresDriver(std::string_view sgbd_type) {
  return std::make_unique<postgresDriver>(sgbd_type);
}

}  // namespace cvx::driver
