// The Oracle adapter: one service reached through Oracle's ODBC driver, described from the ALL_ dictionary
// views for one owner (by default the connection user).
#include <algorithm>
#include <cctype>
#include <cstdint>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "driver/sql_adapter.hpp"
#include "driver/namespace.hpp"
#include "driver/odbc_engine_base.hpp"
#include "sql/for_each_row.hpp"

namespace cvx::driver {

namespace {

constexpr odbcEngineTexts kTexts{
    .label = "oracle",
    .open = "open",
    .exec = "exec",
    .begin = "begin tx",
    .batchStatement = "exec batch stmt",
    .commit = "commit",
};

constexpr std::string_view kDatabaseName = "SELECT name FROM v$database";
constexpr std::string_view kListTables = "SELECT table_name FROM all_tables WHERE owner = :1 ORDER BY table_name";
// Owner and name are compared exactly, so the caller must settle the spelling first. ALL_TABLES
// holds no views, so a view counts as missing for TableExists and for both schema readers.
constexpr std::string_view kTableExists = "SELECT COUNT(*) FROM all_tables WHERE owner = :1 AND table_name = :2";
constexpr std::string_view kColumns =
    "SELECT column_name, data_type, nullable, data_length, data_precision, data_scale, data_default FROM "
    "all_tab_columns "
    "WHERE owner = :1 AND table_name = :2 ORDER BY column_id";
constexpr std::string_view kPrimaryKey =
    "SELECT cc.column_name FROM all_constraints c JOIN all_cons_columns cc ON c.owner = cc.owner AND c.constraint_name "
    "= "
    "cc.constraint_name WHERE c.owner = :1 AND c.table_name = :2 AND c.constraint_type = 'P'";
// An index counts as primary when a primary key constraint of the same owner bears its name. The
// left join keeps the other indexes, and the CASE gives them 'N' instead of a null.
constexpr std::string_view kIndexes =
    "SELECT i.index_name, i.uniqueness, CASE WHEN c.constraint_type = 'P' THEN 'Y' ELSE 'N' END as is_primary FROM "
    "all_indexes i LEFT JOIN all_constraints c ON i.owner = c.owner AND i.index_name = c.constraint_name AND "
    "c.constraint_type = 'P' WHERE i.owner = :1 AND i.table_name = :2 ORDER BY i.index_name";
constexpr std::string_view kIndexColumns =
    "SELECT column_name FROM all_ind_columns WHERE index_owner = :1 AND index_name = :2 ORDER BY column_position";
// Joining on position pairs each child column with its own parent column: a key (a, b) onto (x, y)
// gives the rows a-x and b-y, where the constraint names alone would give four.
constexpr std::string_view kForeignKeys =
    "SELECT c.constraint_name, cc.column_name, rc.table_name, rcc.column_name FROM all_constraints c JOIN "
    "all_cons_columns "
    "cc ON c.owner=cc.owner AND c.constraint_name=cc.constraint_name JOIN all_constraints rc ON rc.owner=c.r_owner AND "
    "rc.constraint_name=c.r_constraint_name JOIN all_cons_columns rcc ON rcc.owner=rc.owner AND "
    "rcc.constraint_name=rc.constraint_name AND rcc.position=cc.position WHERE c.owner=:1 AND c.table_name=:2 AND "
    "c.constraint_type='R' ORDER BY c.constraint_name, cc.position";
constexpr std::string_view kListNamespaces = "SELECT username FROM all_users WHERE oracle_maintained = 'N'";
constexpr std::string_view kVersion =
    "SELECT version FROM product_component_version\n\tWHERE product LIKE 'Oracle Database%' AND ROWNUM = 1";

struct indexMeta {
  std::string name;
  bool isUnique = false;
  bool isPrimary = false;
};

// Dictionary names of unquoted identifiers are upper case: a name is tried as given, then upper-cased.
std::vector<std::string> nameCandidates(std::string_view name) {
  // The caller's spelling comes first, so the result is never empty: "orders" gives orders and
  // ORDERS, while "ORDERS" gives one entry and saves a second identical query.
  std::vector<std::string> out{std::string(name)};
  std::string upper = unicode::to_upper(name);
  if (upper != out.front()) out.push_back(std::move(upper));
  return out;
}

// The methods here that query test db first, and the private readers rely on that and dereference
// it untested. Two spellings of a table name are in play: the caller's, for messages and the
// returned schema's Name, and the dictionary's, for the bind values.
class oracleDriver final : public odbcEngineDriver,
                           public NamespaceLister,
                           public OracleIdentifierLimitProvider,
                           public TargetObjectSchemaInspector {
 public:
  explicit oracleDriver(odbcEngineSource source)
      : odbcEngineDriver(std::move(source), markerStyle::ColonNumber, "oracle", kTexts) {}

  Result<void> Connect(const Context& ctx, const ConnectionConfig& config) override {
    std::string odbcDriver = source.odbcDriver.empty() ? oracleODBCDriver() : source.odbcDriver;
    std::string connectionString = oracleConnectionString(config, odbcDriver);
    Result<void> r;
    if (config.TimeoutSec > 0) {
      auto [limited, release] = with_timeout(ctx, std::chrono::seconds(config.TimeoutSec));
      r = open(limited, config, connectionString);
      // The time limit covers the opening alone, so it is released on success and failure alike,
      // before r is looked at. Later queries run under the context of their own caller.
      release();
    } else {
      r = open(ctx, config, connectionString);
    }
    // The dictionary keeps an unquoted user name in upper case, so a login of scott must look up
    // the owner SCOTT. A failed opening leaves the previous value as it was.
    if (r) username = unicode::to_upper(config.Username);
    return r;
  }

  Result<std::vector<std::string>> ListDatabases(const Context& ctx) override {
    if (!db) return fail(notConnected());
    std::string name;
    // Reading v$database needs a privilege that ordinary accounts often lack, so a failure of this
    // query falls back to the configured name and is not reported. Either way the list has exactly
    // one entry.
    if (!db->query_row(ctx, kDatabaseName).scan(&name)) return std::vector<std::string>{cfg.Database};
    return std::vector<std::string>{name};
  }

  Result<std::vector<std::string>> ListTables(const Context& ctx, std::string_view owner) override {
    if (!db) return fail(notConnected());
    std::vector<std::string> owners = owner.empty() ? std::vector<std::string>{username} : nameCandidates(owner);
    std::vector<std::string> tables;
    for (const auto& o : owners) {
      tables = CVX_TRY(readTextColumn(db->query(ctx, kListTables, {o}), "oracle", "list tables", "scan table name"));
      // The first spelling that owns tables wins, and the lists are never merged. An unknown owner
      // and an owner without tables both end as an empty list, not as an error.
      if (!tables.empty()) break;
    }
    return tables;
  }

  Result<TableSchema> GetTableSchema(const Context& ctx, std::string_view table) override {
    if (!db) return fail(notConnected());
    // Two layers come back: the outer one fails when the query failed, the inner one is empty when
    // no spelling matched. Both must be tested before the double dereference below.
    auto stored = findTable(ctx, username, nameCandidates(table));
    if (!stored) return fail(failure("resolve table %q: %w", table, stored.error()));
    if (!*stored) return fail(failure("table %q does not exist", table));
    return getTableSchemaForOwner(ctx, username, **stored, table);
  }

  Result<TableSchema> GetTargetTableSchema(const Context& ctx, const target::ObjectRef& ref) override {
    if (!db) return fail(notConnected());
    // Rendering serves here as a check of the reference: its text is dropped and only an error
    // matters. It runs before any query is sent.
    if (auto r = target::RenderObject(ref, target::Dialect("oracle")); !r)
      return fail(failure("target schema: %w", r.error()));
    // Destination tables are created quoted: their names are looked up exactly.
    auto stored = findTable(ctx, ref.Namespace(), {ref.Name()});
    if (!stored) return fail(failure("resolve table %q: %w", ref.Name(), stored.error()));
    if (!*stored) return fail(failure("table %q does not exist", ref.Name()));
    return getTableSchemaForOwner(ctx, ref.Namespace(), ref.Name(), ref.Name());
  }

  Result<bool> TableExists(const Context& ctx, std::string_view table) override {
    if (!db) return fail(notConnected());
    auto stored = findTable(ctx, username, nameCandidates(table));
    if (!stored) return fail(failure("table exists: %w", stored.error()));
    return stored->has_value();
  }

  std::string QuoteIdentifier(std::string_view name) const override { return quoteDoubling(name, '"'); }

  domain::SGBDType SGBDType() const override { return domain::SGBDType(domain::SGBDType::Oracle); }

  target::NamespaceCapabilities NamespaceCapabilities() const override { return BuiltinCapabilities("oracle"); }

  Result<NamespacePage> ListNamespaces(const Context& ctx, const NamespacePageRequest& request) override {
    if (!db) return fail(notConnected());
    auto queryer = PoolQueryer(db);
    return ListNamespacePage(ctx, *queryer, "oracle", kListNamespaces, request, nullptr);
  }

  Result<std::int64_t> OracleIdentifierLimit(const Context& ctx) override {
    if (!db) return fail(notConnected());
    std::string version;
    if (auto r = db->query_row(ctx, kVersion).scan(&version); !r)
      return fail(failure("resolve identifier limit: %w", r.error()));
    return oracleIdentifierLimitFromVersion(version);
  }

 private:
  // The first candidate name the owner has a table of; nullopt when none.
  Result<std::optional<std::string>> findTable(const Context& ctx, std::string_view owner,
                                               const std::vector<std::string>& candidates) {
    // The order matters: when an owner has both emp and EMP, a request for emp finds the exact
    // match before the upper-cased one is tried.
    for (const auto& name : candidates) {
      std::int64_t count = 0;
      CVX_TRY(db->query_row(ctx, kTableExists, {owner, name}).scan(&count));
      if (count > 0) return name;
    }
    return std::nullopt;
  }

  Result<TableSchema> getTableSchemaForOwner(const Context& ctx, std::string_view owner, std::string_view table,
                                             std::string_view name) {
    TableSchema schema;
    schema.Name = std::string(name);
    auto columns = CVX_TRY(getColumns(ctx, owner, table));
    auto primaryKey = CVX_TRY(getPrimaryKeyColumns(ctx, owner, table));
    // The key columns come from the same dictionary in the same spelling, so a plain comparison is
    // enough. The marks have to be set before the move below takes the columns away.
    for (auto& c : columns)
      if (std::find(primaryKey.begin(), primaryKey.end(), c.Name) != primaryKey.end()) c.IsPrimaryKey = true;
    if (!columns.empty()) schema.Columns = std::move(columns);
    auto indexes = CVX_TRY(getIndexes(ctx, owner, table));
    if (!indexes.empty()) schema.Indexes = std::move(indexes);
    schema.ForeignKeys = CVX_TRY(getForeignKeys(ctx, owner, table));
    return schema;
  }

  Result<std::vector<ColumnInfo>> getColumns(const Context& ctx, std::string_view owner, std::string_view table) {
    auto rows = db->query(ctx, kColumns, {owner, table});
    if (!rows) return fail(failure("get columns: %w", rows.error()));
    std::vector<ColumnInfo> columns;
    // Precision, scale and default are optional because the dictionary leaves them null for many
    // columns. A null precision becomes 0, which oracleTypeToGoType takes as undeclared.
    auto read = [&](std::string name, std::string type, const std::string& nullable, std::int64_t maxLength,
                    std::optional<std::int64_t> precision, std::optional<std::int64_t> scale,
                    const std::optional<std::string>& dflt) {
      ColumnInfo c;
      c.Name = std::move(name);
      c.DataType = std::move(type);
      c.MaxLength = maxLength;
      c.IsNullable = nullable == "Y";
      c.Precision = precision.value_or(0);
      c.Scale = scale.value_or(0);
      // Precision and Scale must be set before this call. NUMBER(10,2) gives float64, NUMBER(10)
      // gives int64, and a bare NUMBER, whose precision is null, gives decimal.
      c.GoType = oracleTypeToGoType(c.DataType, c.Precision, c.Scale);
      // The dictionary keeps the default as it was written in the DDL, with any trailing blank or
      // line break, hence the trim. Without a default the field stays unset.
      if (dflt) c.DefaultValue = std::string(unicode::trim_space(*dflt));
      columns.push_back(std::move(c));
    };
    if (auto r = sql::for_each_row(*rows, read, {.scan = prefix("scan column")}); !r) return fail(r.error());
    return columns;
  }

  Result<std::vector<std::string>> getPrimaryKeyColumns(const Context& ctx, std::string_view owner,
                                                        std::string_view table) {
    return readTextColumn(db->query(ctx, kPrimaryKey, {owner, table}), "oracle", "get primary key", "scan pk column");
  }

  Result<std::vector<IndexInfo>> getIndexes(const Context& ctx, std::string_view owner, std::string_view table) {
    std::vector<indexMeta> metas;
    {
      // The inner block destroys this result set before the loop below sends one more query for
      // each index.
      auto rows = db->query(ctx, kIndexes, {owner, table});
      if (!rows) return fail(failure("get indexes: %w", rows.error()));
      auto read = [&](std::string name, const std::string& uniqueness, const std::string& primary) {
        indexMeta m;
        m.name = std::move(name);
        m.isUnique = uniqueness == "UNIQUE";
        m.isPrimary = primary == "Y";
        metas.push_back(std::move(m));
      };
      if (auto r = sql::for_each_row(*rows, read, {.scan = prefix("scan index")}); !r) return fail(r.error());
    }
    std::vector<IndexInfo> indexes;
    for (auto& m : metas) {
      IndexInfo idx;
      idx.Name = m.name;
      idx.IsUnique = m.isUnique;
      idx.IsPrimary = m.isPrimary;
      idx.Columns = CVX_TRY(getIndexColumns(ctx, owner, m.name));
      indexes.push_back(std::move(idx));
    }
    return indexes;
  }

  Result<std::vector<std::string>> getIndexColumns(const Context& ctx, std::string_view owner, std::string_view index) {
    return readTextColumn(db->query(ctx, kIndexColumns, {owner, index}), "oracle", "get index columns",
                          "scan index column");
  }

  Result<std::vector<ForeignKeyInfo>> getForeignKeys(const Context& ctx, std::string_view owner,
                                                     std::string_view table) {
    auto rows = db->query(ctx, kForeignKeys, {owner, table});
    if (!rows) return fail(failure("get foreign keys: %w", rows.error()));
    std::vector<ForeignKeyInfo> keys;
    auto read = [&](const std::string& name, std::string column, std::string referencedTable,
                    std::string referencedColumn) {
      addForeignKeyRow(keys, name, std::move(column), std::move(referencedTable), std::move(referencedColumn), {}, {});
    };
    if (auto r = sql::for_each_row(*rows, read,
                                   {.scan = prefix("scan foreign key"), .iterate = prefix("iterate foreign keys")});
        !r)
      return fail(r.error());
    return keys;
  }

  std::string username;
};

}  // namespace

// An unlisted type falls through to string. Prefix tests are used where the dictionary may put
// more after the name, as in TIMESTAMP(6) WITH TIME ZONE.
std::string oracleTypeToGoType(std::string_view typeName, std::int64_t precision, std::int64_t scale) {
  std::string t = unicode::to_upper(typeName);
  if (t == "NUMBER") {
    // Scale comes first: NUMBER(*,2) has no declared precision but still gives float64. A negative
    // scale, as in NUMBER(5,-2), means whole numbers and goes on to the precision test, which
    // gives int64.
    if (scale > 0) return "float64";
    // Without a declared precision a NUMBER holds any decimal value, beyond what int64 can carry.
    return precision == 0 ? "decimal" : "int64";
  }
  if (t == "FLOAT" || t == "BINARY_FLOAT" || t == "BINARY_DOUBLE") return "float64";
  if (t == "INTEGER" || t == "SMALLINT") return "int64";
  // LONG is compared whole so that LONG RAW passes on to the binary test below; the VARCHAR prefix
  // takes in VARCHAR2.
  if (t.starts_with("VARCHAR") || t == "NVARCHAR2" || t == "CHAR" || t == "NCHAR" || t == "CLOB" || t == "NCLOB" ||
      t == "LONG" || t == "ROWID" || t == "UROWID")
    return "string";
  if (t == "DATE" || t.starts_with("TIMESTAMP")) return "time.Time";
  if (t == "BLOB" || t == "LONG RAW" || t.starts_with("RAW")) return "[]byte";
  return "string";
}

// The limit is 128 from 12.2 on, and 30 before it or when the text cannot be read: 19.0.0.0.0 and
// 12.2.0.1.0 give 128, 12.1.0.2.0 and 11.2.0.4.0 give 30. The lower value is the fallback because
// a name of that length fits under both limits.
std::int64_t oracleIdentifierLimitFromVersion(std::string_view version) {
  std::string_view v = unicode::trim_space(version);
  auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  // The first run of digits, optionally followed by a point and a second run.
  auto readRun = [&](size_t& i, std::optional<std::int64_t>& out) {
    std::int64_t n = 0;
    bool overflow = false;
    for (; i < v.size() && digit(v[i]); ++i) {
      // With n at most (INT64_MAX - 9) / 10, n * 10 + 9 still fits, so the step below cannot
      // overflow. After an overflow the loop still runs on, leaving i past the digits, and out
      // stays empty as the sign of failure.
      if (n > (INT64_MAX - 9) / 10) overflow = true;
      if (!overflow) n = n * 10 + (v[i] - '0');
    }
    if (!overflow) out = n;
  };
  size_t i = 0;
  while (i < v.size() && !digit(v[i])) ++i;
  if (i == v.size()) return 30;
  std::optional<std::int64_t> major, minor;
  readRun(i, major);
  if (!major) return 30;
  // The first test keeps both v[i] and v[i + 1] within the text. For "12" or "12." minor stays
  // empty and the result is 30, since the release could be 12.1.
  if (i + 1 < v.size() && v[i] == '.' && digit(v[i + 1])) {
    ++i;
    readRun(i, minor);
    if (!minor) return 30;
  }
  if (*major > 12 || (*major == 12 && minor && *minor > 1)) return 128;
  return 30;
}

std::unique_ptr<Driver> newOracleDriver(odbcEngineSource source) {
  return std::make_unique<oracleDriver>(std::move(source));
}

}  // namespace cvx::driver
