// The MySQL adapter, also for MariaDB: a catalog (database) plays the part of the namespace.
#include "base/format.hpp"
#include "base/unicode.hpp"
#include "driver/adapters.hpp"
#include "driver/sql_adapter.hpp"
#include "driver/namespace.hpp"
#include "sql/for_each_row.hpp"
#include "sql/mysql/mysql.hpp"

using cvx::unicode::to_lower;
using cvx::unicode::to_upper;
using cvx::unicode::trim_space;

namespace cvx::driver {

namespace {

// Works on prefixes of the lower-cased column type, so lengths and attributes after the name do
// not matter: "varchar(40)" falls through to string. The first match wins, which makes the order
// of the tests part of the mapping.
std::string mysqlTypeToGoType(std::string_view column_type) {
  std::string t = to_lower(column_type);
  auto begins = [&](std::initializer_list<std::string_view> prefixes) {
    for (auto p : prefixes)
      if (t.starts_with(p)) return true;
    return false;
  };
  // Must come before the integer test, whose "tinyint" prefix would also match; "tinyint(4)" goes
  // on to int64.
  if (begins({"tinyint(1)"})) return "bool";
  // The sign is an attribute behind the name, hence a search instead of a prefix: "int(10)
  // unsigned" gives uint64, "int(10)" gives int64.
  if (begins({"tinyint", "smallint", "mediumint", "int", "bigint"}))
    return t.find("unsigned") != std::string::npos ? "uint64" : "int64";
  if (begins({"float", "double", "decimal", "numeric"})) return "float64";
  // Has to precede the "time" test, because "timestamp" also starts with "time".
  if (begins({"date", "datetime", "timestamp"})) return "time.Time";
  // A MySQL TIME can be negative or run past 24 hours, up to 838:59:59, which a time of day cannot
  // express, so it stays text.
  if (begins({"time"})) return "string";
  if (begins({"year"})) return "int64";
  if (begins({"binary", "varbinary", "blob", "tinyblob", "mediumblob", "longblob"})) return "[]byte";
  return "string";
}

// Compares without regard to case, so "MySQL" is reserved too. The same four names are listed in
// kNamespaceExistsQuery; keep both in step.
bool isMySQLSystemNamespace(std::string_view name) {
  std::string l = to_lower(name);
  return l == "information_schema" || l == "mysql" || l == "performance_schema" || l == "sys";
}

// Names in a USE statement cannot be bound as parameters, so they are quoted into the text, with a
// backquote inside the name doubled.
std::string backquote(std::string_view name) { return quoteDoubling(name, '`'); }

// The server's lower_case_table_names decides the comparison: at 0, "Sales" and "sales" are
// different catalogs, otherwise they are the same. Each branch has its own placeholder, so the
// name is bound twice. SELECT EXISTS yields exactly one row, so a missing catalog reads as false
// and not as an empty result.
constexpr std::string_view kNamespaceExistsQuery =
    "SELECT EXISTS (\n\tSELECT 1 FROM information_schema.schemata\n\tWHERE ((@@lower_case_table_names = 0 AND "
    "BINARY schema_name = BINARY ?)\n\t    OR (@@lower_case_table_names <> 0 AND LOWER(schema_name) = "
    "LOWER(?)))\n\t  AND LOWER(schema_name) NOT IN ('information_schema', 'mysql', 'performance_schema', "
    "'sys')\n)";

// Same matching rule, but it returns the spelling stored on the server and does not leave out the
// system schemas.
constexpr std::string_view kNamespaceIdentityQuery =
    "SELECT schema_name FROM information_schema.schemata\n\t\tWHERE (@@lower_case_table_names = 0 AND BINARY "
    "schema_name = BINARY ?)\n\t\t   OR (@@lower_case_table_names <> 0 AND LOWER(schema_name) = LOWER(?))";

// Connect supplies the pool and the configured catalog that the other methods work from; until it
// succeeds db is null, and methods that test it answer "not connected". The type given at
// construction changes only the dialect and what SGBDType reports, not the queries written here.
class mysqlDriver final : public Driver,
                          public NamespaceCapabilitiesProvider,
                          public NamespaceLister,
                          public DefaultNamespaceResolver,
                          public NamespaceIdentityResolver,
                          public NamespaceInspector,
                          public TargetObjectInspector,
                          public TargetObjectSchemaInspector {
 public:
  explicit mysqlDriver(std::string_view sgbd_type) : sgbdType(sgbd_type) {}
  ~mysqlDriver() override { (void)mysqlDriver::Close(); }  // nobody is left to hear a failed close

  // Does nothing before a successful Connect. The pointer is kept afterwards, so the destructor
  // calls close on the same pool again, and holders of the pointer from DB() share the closed
  // pool.
  Result<void> Close() override {
    if (!db) return {};
    return db->close();
  }

  Result<void> Connect(const Context& ctx, const ConnectionConfig& config) override {
    sql::MysqlConfig c;
    c.host = config.Host;
    // Port 0 stands for "not set" and becomes 3306, MySQL's standard port; a timeout of 0 likewise
    // becomes 10 seconds.
    c.port = static_cast<unsigned>(config.Port == 0 ? 3306 : config.Port);
    c.user = config.Username;
    c.password = config.Password;
    c.database = config.Database;
    c.connect_timeout_s = static_cast<unsigned>(config.TimeoutSec == 0 ? 10 : config.TimeoutSec);
    auto pool = sql::DB::open_connector(sql::mysql_connector(std::move(c)));
    applyPoolLimits(*pool, config);
    // The new pool stays local until the server has answered. After a failed ping, db and
    // connectedCatalog still hold what they held before the call.
    if (auto r = pool->ping(ctx); !r) {
      (void)pool->close();  // the ping's error is the one reported
      return fail(errorf("mysql: ping: %w", r.error()));
    }
    db = std::move(pool);
    connectedCatalog = config.Database;
    return {};
  }

  std::shared_ptr<sql::DB> DB() override { return db; }

  Result<void> Ping(const Context& ctx) override {
    if (!db) return fail(notConnected());
    return db->ping(ctx);
  }

  // Returns what the server shows, system schemas included; ListNamespaces is the filtered
  // listing.
  Result<std::vector<std::string>> ListDatabases(const Context& ctx) override {
    if (!db) return fail(notConnected());
    auto rows = db->query(ctx, "SHOW DATABASES");
    if (!rows) return fail(errorf("mysql: list databases: %w", rows.error()));
    return readNames(*rows, "mysql: scan database");
  }

  // USE changes the state of one session, so all statements run on a single connection taken from
  // the pool; through the pool itself, SHOW TABLES could land on a session with another database
  // current.
  Result<std::vector<std::string>> ListTables(const Context& ctx, std::string_view database) override {
    if (!db) return fail(notConnected());
    auto conn = db->conn(ctx);
    if (!conn) return fail(errorf("mysql: list tables: %w", conn.error()));
    bool switched = false;
    // An empty name lists the connection's current database, and then there is nothing to restore.
    if (!database.empty()) {
      if (auto r = conn->exec(ctx, "USE " + backquote(database)); !r)
        return fail(errorf("mysql: use database %q: %w", database, r.error()));
      switched = true;
    }
    // The lambda keeps a failed listing from returning past the restore below, and it ends the
    // life of rows before the next statement is sent on the same connection.
    auto result = [&]() -> Result<std::vector<std::string>> {
      auto rows = conn->query(ctx, "SHOW TABLES");
      if (!rows) return fail(errorf("mysql: list tables: %w", rows.error()));
      return readNames(*rows, "mysql: scan table");
    }();
    // The connection goes back to the pool with the configured database current again; without one to go
    // back to, it is not pooled again.
    if (switched) {
      // Connected to shop and asked for crm, the session runs USE crm, SHOW TABLES, USE shop. A
      // failed restore costs the connection but not the answer: the names already read are still
      // returned.
      bool restored = !connectedCatalog.empty() && conn->exec(ctx, "USE " + backquote(connectedCatalog)).has_value();
      // Marks the connection bad; its own result says only that.
      if (!restored) (void)conn->raw([](sql::DriverConn&) -> Result<void> { return fail(sql::ErrBadConn()); });
    }
    return result;
  }

  Result<TableSchema> GetTableSchema(const Context& ctx, std::string_view table) override {
    if (!db) return fail(notConnected());
    if (connectedCatalog.empty()) return fail(errorf("mysql: no database configured to read table %q", table));
    return getTableSchemaInCatalog(ctx, connectedCatalog, table);
  }

  // The rendered text is thrown away; rendering serves only to reject a reference that is not
  // valid for the dialect. The queries bind catalog and name as parameters.
  Result<TableSchema> GetTargetTableSchema(const Context& ctx, const target::ObjectRef& ref) override {
    if (auto r = target::RenderObject(ref, target::Dialect(dialect())); !r)
      return fail(errorf("mysql: target schema: %w", r.error()));
    return getTableSchemaInCatalog(ctx, ref.Catalog(), ref.Name());
  }

  // DATABASE() is whatever the pooled session has current, which is why ListTables must restore
  // it. With no current database it is NULL, nothing matches, and the answer is false.
  Result<bool> TableExists(const Context& ctx, std::string_view table) override {
    if (!db) return fail(notConnected());
    std::int64_t n = 0;
    auto r = db->query_row(ctx,
                           "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                           "TABLE_NAME = ?",
                           {std::string(table)})
                 .scan(&n);
    if (!r) return fail(errorf("mysql: table exists: %w", r.error()));
    return n > 0;
  }

  Result<std::unique_ptr<RowIterator>> StreamRows(const Context& ctx, std::string_view query) override {
    return streamPool(ctx, db, "mysql", query);
  }

  Result<sql::ExecResult> ExecSQL(const Context& ctx, std::string_view statement) override {
    if (!db) return fail(notConnected());
    auto r = db->exec(ctx, statement);
    if (!r) return fail(errorf("mysql: exec sql: %w", r.error()));
    return r;
  }

  // The index in the error tells which statement failed. MySQL commits implicitly at DDL such as
  // CREATE TABLE, so a rollback does not undo such a statement or those before it.
  Result<void> ExecBatch(const Context& ctx, const std::vector<std::string>& statements) override {
    if (!db) return fail(notConnected());
    return execBatchInTransaction(
        ctx, *db, statements, "mysql: begin tx: %w", "mysql: commit tx: %w",
        [](size_t i, const Error& e) { return errorf("mysql: exec batch statement %d: %w", i, e); });
  }

  std::string QuoteIdentifier(std::string_view name) const override { return backquote(name); }

  domain::SGBDType SGBDType() const override { return sgbdType; }

  // ---- namespaces ----

  target::NamespaceCapabilities NamespaceCapabilities() const override { return BuiltinCapabilities(dialect()); }

  Result<NamespacePage> ListNamespaces(const Context& ctx, const NamespacePageRequest& request) override {
    if (!db) return fail(notConnected());
    auto q = PoolQueryer(db);
    return ListNamespacePage(ctx, *q, "mysql", "SHOW DATABASES", request, isMySQLSystemNamespace);
  }

  // Answers from the stored configuration without a query. Blanks are trimmed only for the
  // emptiness test; the name is returned as configured.
  Result<std::string> ResolveDefaultNamespace(const Context&) override {
    if (!db) return fail(notConnected());
    if (trim_space(connectedCatalog).empty()) return fail(Error("mysql: connection catalog is empty"));
    if (isMySQLSystemNamespace(connectedCatalog))
      return fail(errorf("mysql: connection catalog %q is reserved", connectedCatalog));
    return connectedCatalog;
  }

  // No match gives an empty list, not an error, so callers must tell the two apart.
  Result<std::vector<std::string>> ResolveNamespaceIdentity(const Context& ctx, std::string_view name) override {
    if (!db) return fail(notConnected());
    auto q = PoolQueryer(db);
    auto rows = q->Query(ctx, kNamespaceIdentityQuery, {std::string(name), std::string(name)});
    if (!rows) return fail(errorf("mysql: resolve namespace identity: %w", rows.error()));
    std::vector<std::string> out;
    if (auto r = sql::for_each_row(
            *rows, [&](std::string s) { out.push_back(std::move(s)); },
            {.scan = "mysql: scan namespace identity", .iterate = "mysql: iterate namespace identity"});
        !r)
      return fail(r.error());
    return out;
  }

  Result<bool> NamespaceExists(const Context& ctx, std::string_view name) override {
    return namespaceQuery(ctx, name, "inspect");
  }

  Result<bool> CanUseNamespace(const Context& ctx, std::string_view name) override {
    // A catalog is usable exactly when the connected user can see it.
    return namespaceQuery(ctx, name, "check usage of");
  }

  Result<bool> TargetTableExists(const Context& ctx, const target::ObjectRef& ref) override {
    return targetObjectExists(ctx, db, ref, dialect());
  }

 private:
  static Error notConnected() { return Error("mysql: not connected"); }

  // Only the MariaDB type selects the MariaDB dialect; any other value given at construction
  // counts as MySQL.
  std::string_view dialect() const {
    return sgbdType == domain::SGBDType::MariaDB ? target::Dialect::MariaDB : target::Dialect::MySQL;
  }

  // For results of a single text column; the lambda's parameter is what each row is scanned into.
  static Result<std::vector<std::string>> readNames(sql::Rows& rows, std::string_view scan_prefix) {
    std::vector<std::string> names;
    if (auto r =
            sql::for_each_row(rows, [&](std::string name) { names.push_back(std::move(name)); }, {.scan = scan_prefix});
        !r)
      return fail(r.error());
    return names;
  }

  // Shared by NamespaceExists and CanUseNamespace, which differ only in the verb of the error
  // text. System names are answered false without a query, but only once connected.
  Result<bool> namespaceQuery(const Context& ctx, std::string_view name, std::string_view verb) {
    if (!db) return fail(notConnected());
    if (isMySQLSystemNamespace(name)) return false;
    bool out = false;
    // Holds a pointer to out, so out must be declared first and outlive the scan.
    const sql::Dest dest[] = {sql::Dest(&out)};
    auto row = db->query_row(ctx, kNamespaceExistsQuery, {std::string(name), std::string(name)});
    if (auto r = RowScanner(std::move(row))->Scan(dest); !r)
      return fail(errorf("mysql: %s namespace: %w", verb, r.error()));
    return out;
  }

  // Checks existence, then reads columns, indexes and foreign keys, each with a query of its own
  // on the pool. They share no transaction, so DDL running meanwhile can show in one part and not
  // in another.
  Result<TableSchema> getTableSchemaInCatalog(const Context& ctx, std::string_view catalog, std::string_view table) {
    if (!db) return fail(notConnected());
    const std::string cat(catalog), tab(table);
    // Decided by the catalogue, not by an empty column list.
    std::int64_t n = 0;
    if (auto r = db->query_row(
                       ctx, "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?",
                       {cat, tab})
                     .scan(&n);
        !r)
      return fail(errorf("mysql: table exists: %w", r.error()));
    if (n == 0) return fail(errorf("mysql: table %q does not exist", table));

    TableSchema ts;
    ts.Name = tab;
    {
      auto rows =
          db->query(ctx,
                    "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_KEY, EXTRA, CHARACTER_MAXIMUM_LENGTH, "
                    "NUMERIC_PRECISION, NUMERIC_SCALE, COLUMN_DEFAULT FROM information_schema.COLUMNS WHERE "
                    "TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
                    {cat, tab});
      if (!rows) return fail(errorf("mysql: query columns: %w", rows.error()));
      std::vector<ColumnInfo> cols;
      using OptInt = std::optional<std::int64_t>;
      // The parameters follow the order of the SELECT list, and both must change together. The
      // optional ones take columns that can be NULL: varchar(40) has a length of 40 but no
      // precision or scale.
      auto read = [&](std::string name, std::string type, const std::string& nullable, const std::string& key,
                      const std::string& extra, OptInt maxlen, OptInt precision, OptInt scale,
                      std::optional<std::string> def) {
        ColumnInfo c;
        c.Name = std::move(name);
        // COLUMN_TYPE is the full text, such as "int unsigned" or "tinyint(1)"; the shorter
        // DATA_TYPE would lose what mysqlTypeToGoType looks for.
        c.DataType = std::move(type);
        c.IsNullable = nullable == "YES";
        // Set on every column of a composite primary key, not just the first.
        c.IsPrimaryKey = key == "PRI";
        c.IsAutoIncr = extra.find("auto_increment") != std::string::npos;
        // Reads c.DataType because type was moved from above.
        c.GoType = mysqlTypeToGoType(c.DataType);
        // NULL becomes 0 here and in the two lines below, so 0 also means "does not apply".
        c.MaxLength = maxlen.value_or(0);
        c.Precision = precision.value_or(0);
        c.Scale = scale.value_or(0);
        // Stays optional, so a column without a default differs from one whose default is the
        // empty string.
        c.DefaultValue = std::move(def);
        cols.push_back(std::move(c));
      };
      if (auto r = sql::for_each_row(*rows, read, {.scan = "mysql: scan column", .iterate = "mysql: iterate columns"});
          !r)
        return fail(r.error());
      if (!cols.empty()) ts.Columns = std::move(cols);
    }
    {
      // One row per index column. The ordering keeps the rows of an index together and in key
      // order: (ix, last), (ix, first) describes one index on last, then first.
      auto rows = db->query(ctx,
                            "SELECT INDEX_NAME, COLUMN_NAME, NON_UNIQUE FROM information_schema.STATISTICS WHERE "
                            "TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY INDEX_NAME, SEQ_IN_INDEX",
                            {cat, tab});
      if (!rows) return fail(errorf("mysql: query indexes: %w", rows.error()));
      std::vector<IndexInfo> out;
      auto read = [&](const std::string& name, const std::string& column, std::int64_t non_unique) {
        // NON_UNIQUE is 0 for a unique index, hence the inversion. PRIMARY is the name MySQL gives
        // to every primary key.
        addIndexRow(out, name, non_unique == 0, name == "PRIMARY", column);
      };
      if (auto r = sql::for_each_row(*rows, read, {.scan = "mysql: scan index", .iterate = "mysql: iterate indexes"});
          !r)
        return fail(r.error());
      if (!out.empty()) ts.Indexes = std::move(out);
    }
    CVX_TRY(fetchForeignKeys(ctx, cat, tab, ts));
    return ts;
  }

  // KEY_COLUMN_USAGE supplies the column pairs and REFERENTIAL_CONSTRAINTS the update and delete
  // rules. The first also lists primary and unique keys, which the IS NOT NULL condition drops.
  // Ordering by ORDINAL_POSITION keeps the pairs of a composite key in sequence.
  Result<void> fetchForeignKeys(const Context& ctx, const std::string& catalog, const std::string& table,
                                TableSchema& ts) {
    auto rows = db->query(ctx,
                          "SELECT k.CONSTRAINT_NAME, k.COLUMN_NAME, k.REFERENCED_TABLE_NAME, k.REFERENCED_COLUMN_NAME, "
                          "r.UPDATE_RULE, r.DELETE_RULE FROM information_schema.KEY_COLUMN_USAGE k JOIN "
                          "information_schema.REFERENTIAL_CONSTRAINTS r ON r.CONSTRAINT_SCHEMA=k.CONSTRAINT_SCHEMA AND "
                          "r.CONSTRAINT_NAME=k.CONSTRAINT_NAME WHERE k.CONSTRAINT_SCHEMA=? AND k.TABLE_NAME=? AND "
                          "k.REFERENCED_TABLE_NAME IS NOT NULL ORDER BY k.CONSTRAINT_NAME, k.ORDINAL_POSITION",
                          {catalog, table});
    if (!rows) return fail(errorf("mysql: query foreign keys: %w", rows.error()));
    std::vector<ForeignKeyInfo> out;
    // All six values are strings, so a swapped pair would still compile; the order must be that of
    // the SELECT list, with the parent table between the child and parent columns.
    auto read = [&](const std::string& name, std::string child, std::string parent_table, std::string parent,
                    std::string on_update, std::string on_delete) {
      addForeignKeyRow(out, name, std::move(child), std::move(parent_table), std::move(parent), std::move(on_update),
                       std::move(on_delete));
    };
    if (auto r = sql::for_each_row(*rows, read,
                                   {.scan = "mysql: scan foreign key", .iterate = "mysql: iterate foreign keys"});
        !r)
      return fail(r.error());
    if (!out.empty()) ts.ForeignKeys = std::move(out);
    return {};
  }

  // Shared with callers of DB(), so the pool object can outlive the driver, although the
  // destructor closes it.
  std::shared_ptr<sql::DB> db;
  domain::SGBDType sgbdType;
  // Set by Connect together with db. It may be empty: GetTableSchema and ResolveDefaultNamespace
  // then fail, and ListTables cannot restore a switched connection.
  std::string connectedCatalog;
};

}  // namespace

// The driver comes back unconnected; Connect must succeed before it can query.
std::unique_ptr<Driver> newMySQLDriver(std::string_view sgbd_type) { return std::make_unique<mysqlDriver>(sgbd_type); }

}  // namespace cvx::driver
