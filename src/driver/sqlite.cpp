// The SQLite adapter: one database file (or the process's shared in-memory database) behind a pool of one
// connection.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "driver/adapters.hpp"
#include "driver/namespace.hpp"
#include "driver/sql_adapter.hpp"
#include "sql/for_each_row.hpp"
#include "sql/sqlite/sqlite.hpp"

namespace cvx::driver {

namespace {

constexpr std::string_view kMemory = ":memory:";

// An absolute path is only cleaned; a relative one is first joined to the working directory, so
// with /srv as that directory "data/../x.db" becomes "/srv/x.db". It fails only when the working
// directory cannot be read.
Result<std::string> absolute_path(std::string_view p) {
  if (!p.empty() && p.front() == '/') return cleanPath(p);
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return fail(Error(sprintf("getwd: %s", std::strerror(errno))));
  return cleanPath(std::string(buf) + "/" + std::string(p));
}

// Expects the output of absolute_path. "/srv/x.db" gives "/srv"; for "/x.db" the only slash is at
// 0, and cutting there would leave an empty string, so the root is returned.
std::string parent_dir(const std::string& abs) {
  auto slash = abs.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return abs.substr(0, slash);
}

}  // namespace

// The order of the tests decides, as in SQLite's own rules: the first matching fragment wins.
// "VARCHAR(20)" is TEXT and "DECIMAL(12,2)" falls through to NUMERIC, while "FLOATING POINT" is
// INTEGER because POINT contains INT. A column declared without a type gets BLOB.
std::string SQLiteAffinity(std::string_view declared) {
  const std::string t = unicode::to_upper(declared);
  auto has = [&](std::string_view w) { return t.find(w) != std::string::npos; };
  if (has("INT")) return "INTEGER";
  if (has("CHAR") || has("CLOB") || has("TEXT")) return "TEXT";
  if (has("BLOB") || unicode::trim_space(t).empty()) return "BLOB";
  if (has("REAL") || has("FLOA") || has("DOUB")) return "REAL";
  return "NUMERIC";
}

namespace {

// Values are read as they are stored; a NUMERIC column (dates, decimals, booleans) is read as its text.
std::string sqliteTypeToGoType(std::string_view affinity) {
  if (affinity == "INTEGER") return "int64";
  if (affinity == "REAL") return "float64";
  if (affinity == "BLOB") return "[]byte";
  return "string";
}

// The sizes written in a declared type: a length for character and binary types (VARCHAR(20), CHAR(3)), a
// precision and scale for exact numbers (DECIMAL(12,2), NUMERIC(9)). Anything else, or a malformed list, leaves
// the column's sizes at 0.
void readDeclaredSizes(ColumnInfo& c) {
  std::string t = unicode::to_upper(c.DataType);
  const auto open = t.find('(');
  // The search starts at the opening parenthesis, so an earlier ")" is not taken for its partner.
  // The 0 only gives find a valid start when there is none, and the next line then returns.
  const auto close = t.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return;
  std::vector<std::int64_t> sizes;
  std::string_view inside = std::string_view(t).substr(open + 1, close - open - 1);
  // Takes one comma-separated number per turn. For "DECIMAL(12, 2)" the inside is "12, 2": the
  // first turn stores 12 and leaves " 2", the second trims that and stores 2. Without a comma,
  // substr takes the whole rest and the loop ends after storing it, so sizes holds at least one
  // number afterwards.
  while (true) {
    auto comma = inside.find(',');
    std::string_view part = unicode::trim_space(inside.substr(0, comma));
    std::int64_t n = 0;
    // At most nine digits keep n below one billion, far from overflow. An empty part, as in
    // "(12,)", drops the whole list; c has not been touched yet, so no half-read sizes remain.
    if (part.empty() || part.size() > 9) return;
    for (char ch : part) {
      if (ch < '0' || ch > '9') return;
      n = n * 10 + (ch - '0');
    }
    sizes.push_back(n);
    if (comma == std::string_view::npos) break;
    inside.remove_prefix(comma + 1);
  }
  // Only the text before the parenthesis names the type.
  const std::string_view base = std::string_view(t).substr(0, open);
  auto has = [&](std::string_view w) { return base.find(w) != std::string_view::npos; };
  if (sizes.size() == 1 && (has("CHAR") || has("BINARY") || has("TEXT") || has("CLOB"))) {
    c.MaxLength = sizes[0];
  } else if (sizes.size() <= 2 && (has("DEC") || has("NUM"))) {
    c.Precision = sizes[0];
    // A single number is a precision without decimals: NUMERIC(9) gives precision 9 and scale 0.
    c.Scale = sizes.size() == 2 ? sizes[1] : 0;
  }
}

// One row of the index list, kept until the columns of each index are queried; markRowidAlias also
// needs the complete list.
struct sqliteIndexMeta {
  std::string name;
  bool unique = false;
  bool isPrimary = false;
};

// The whole name has to match, in either case: SQLite makes a rowid alias of INTEGER but not of
// INT or BIGINT, although these have the same affinity.
bool isIntegerTypeName(std::string_view t) { return ascii_iequals(t, "integer"); }

// A lone primary-key column declared INTEGER is the table's rowid, which numbers new rows. SQLite keeps no index
// for it; where it does list the key as an index (WITHOUT ROWID, or INTEGER PRIMARY KEY DESC), it is a plain key.
void markRowidAlias(std::vector<ColumnInfo>& columns, const std::vector<sqliteIndexMeta>& indexes) {
  if (std::ranges::any_of(indexes, [](const sqliteIndexMeta& m) { return m.isPrimary; })) return;
  ColumnInfo* key = nullptr;
  for (auto& c : columns) {
    if (!c.IsPrimaryKey) continue;
    // A second key column means a composite key, which is no rowid alias.
    if (key) return;
    key = &c;
  }
  if (key && isIntegerTypeName(key->DataType)) key->IsAutoIncr = true;
}

// Connect fills db and path; until then, and again after Close, the methods that query fail with
// the "not connected" error.
class sqliteDriver final : public Driver,
                           public NamespaceCapabilitiesProvider,
                           public TargetObjectInspector,
                           public TargetObjectSchemaInspector {
 public:
  ~sqliteDriver() override { (void)sqliteDriver::Close(); }  // nobody is left to hear a failed close
  // Can be called repeatedly: without a pool it succeeds at once. The pool is dropped even when
  // closing it fails, so the error is reported once and a second call returns success. path keeps
  // its value.
  Result<void> Close() override {
    if (!db) return {};
    auto r = db->close();
    db.reset();
    return r;
  }

  Result<void> Connect(const Context& ctx, const ConnectionConfig& config) override {
    std::string_view trimmed = unicode::trim_space(config.Database);
    if (trimmed.empty()) return fail(Error("sqlite: file path is required"));
    // The file would be opened under the name cut at the NUL byte.
    if (trimmed.find('\0') != std::string_view::npos) return fail(Error("sqlite: file path holds a NUL byte"));
    // For the in-memory database abs keeps the text ":memory:", which ListDatabases later returns
    // as the name; for a file it is replaced by the absolute path below.
    std::string abs(trimmed);
    sql::SqliteOptions options;
    if (trimmed == kMemory) {
      // With a shared cache, connections of this process that open this URI reach the same
      // in-memory database. SQLite interprets the text only when URI handling is on, hence the
      // flag below.
      options.filename = "file::memory:?cache=shared";
      options.uri = true;
      // SQLite leaves foreign keys unenforced unless a connection turns them on, and without a
      // busy timeout it reports a locked database at once; 5000 is in milliseconds.
      options.pragmas = {"busy_timeout(5000)", "foreign_keys(1)"};
    } else {
      auto a = absolute_path(trimmed);
      if (!a) return fail(errorf("sqlite: resolve file path: %w", a.error()));
      abs = *a;
      std::string parent = parent_dir(abs);
      // The directory is checked for both modes before the open, so a wrong path is reported with
      // the system's reason. The database file itself may be missing when writing is allowed.
      struct stat st {};
      if (::stat(parent.c_str(), &st) != 0)
        return fail(errorf("sqlite: parent directory is not accessible: %w",
                           Error(sprintf("stat %s: %s", parent, std::strerror(errno)))));
      if (!S_ISDIR(st.st_mode)) return fail(Error(sprintf("sqlite: parent path is not a directory: %s", parent)));
      // The path is handed over as a file name, never as a data source text, so no character of it can add a
      // setting or be read as a URI.
      options.filename = abs;
      if (config.ReadOnly) {
        // Read as it is: no file made, no journal mode switched, nothing written to it.
        if (::stat(abs.c_str(), &st) != 0)
          return fail(Error(
              sprintf("sqlite: database file %s does not exist or cannot be read: %s", abs, std::strerror(errno))));
        // stat follows symbolic links, so a link to a regular file passes while a directory or a
        // device is refused.
        if (!S_ISREG(st.st_mode)) return fail(Error(sprintf("sqlite: database path is not a file: %s", abs)));
        options.read_only = true;
        options.pragmas = {"busy_timeout(5000)"};
      } else {
        // WAL mode is recorded in the database file and stays in force after this connection
        // closes, so connecting in writable mode can change the file even if no statement is run.
        options.pragmas = {"busy_timeout(5000)", "journal_mode(WAL)", "foreign_keys(1)"};
      }
    }
    auto pool = sql::DB::open_connector(sql::sqlite_connector(std::move(options)));
    // All work goes through a single connection, and the pool limits in config are not consulted.
    // Keeping it idle rather than closing it also matters in memory, where the database vanishes
    // with its last connection.
    pool->set_max_open_conns(1);
    pool->set_max_idle_conns(1);
    if (auto r = pool->ping(ctx); !r) {
      (void)pool->close();  // the ping's error is the one reported
      return fail(errorf("sqlite: ping: %w", r.error()));
    }
    // Reached only after a successful ping, so a failed Connect leaves db and path as they were.
    db = std::move(pool);
    path = std::move(abs);
    return {};
  }

  std::shared_ptr<sql::DB> DB() override { return db; }

  Result<void> ExecBatch(const Context& ctx, const std::vector<std::string>& statements) override {
    if (!db) return fail(notConnected());
    // The bare "%w" formats and the pass-through callback return errors without adding a prefix or
    // the statement's position.
    return execBatchInTransaction(ctx, *db, statements, "%w", "%w", [](size_t, const Error& e) { return e; });
  }

  Result<sql::ExecResult> ExecSQL(const Context& ctx, std::string_view statement) override {
    if (!db) return fail(notConnected());
    return db->exec(ctx, statement);
  }

  // The order of the steps matters: the columns come first because they show whether the table
  // exists, then the index list, which the rowid check needs together with the key flags, then
  // each index's columns, and last the foreign keys. A failure at any step returns the error and
  // no partial schema.
  Result<TableSchema> GetTableSchema(const Context& ctx, std::string_view table) override {
    if (!db) return fail(notConnected());
    TableSchema schema;
    schema.Name = std::string(table);

    // Columns.
    {
      auto rows =
          db->query(ctx, "SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid",
                    {std::string(table)});
      if (!rows) return fail(errorf("sqlite: columns for %q: %w", table, rows.error()));
      std::vector<ColumnInfo> columns;
      // The parameters match the selected columns by position; cid serves only for the ordering
      // and stays unnamed. A change to the SELECT has to be made here too.
      auto read = [&](std::int64_t, std::string name, std::string type, std::int64_t notnull,
                      std::optional<std::string> dflt, std::int64_t pk) {
        ColumnInfo c;
        c.Name = std::move(name);
        c.DataType = std::move(type);
        c.Affinity = SQLiteAffinity(c.DataType);
        c.GoType = sqliteTypeToGoType(c.Affinity);
        // Reads c.DataType, so it has to come after that assignment.
        readDeclaredSizes(c);
        c.IsNullable = notnull == 0;
        // pk is the column's position in the primary key, counted from 1, or 0 outside it: a key
        // over two columns gives 1 and 2, and both are marked.
        c.IsPrimaryKey = pk > 0;
        c.DefaultValue = std::move(dflt);
        columns.push_back(std::move(c));
      };
      CVX_TRY(sql::for_each_row(*rows, read));
      if (columns.empty()) return fail(Error(sprintf("sqlite: no such table: %s", table)));
      schema.Columns = std::move(columns);
    }

    // Indexes, then the columns of each.
    std::vector<sqliteIndexMeta> metas;
    {
      auto rows = db->query(ctx, "SELECT seq, name, \"unique\", origin, partial FROM pragma_index_list(?)",
                            {std::string(table)});
      if (!rows) return fail(errorf("sqlite: indexes for %q: %w", table, rows.error()));
      auto read = [&](std::int64_t, std::string name, std::int64_t unique, const std::string& origin, std::int64_t) {
        sqliteIndexMeta m;
        m.name = std::move(name);
        m.unique = unique != 0;
        // The origin is "pk" for a primary key's index, "u" for a UNIQUE constraint and "c" for
        // CREATE INDEX.
        m.isPrimary = origin == "pk";
        metas.push_back(std::move(m));
      };
      CVX_TRY(sql::for_each_row(*rows, read));
    }
    markRowidAlias(*schema.Columns, metas);
    std::vector<IndexInfo> indexes;
    for (const auto& m : metas) {
      // The index list's row set has gone out of scope by now, which matters with a pool of one
      // connection. seqno order keeps the columns in their order within the index.
      auto rows = CVX_TRY(db->query(ctx, "SELECT name FROM pragma_index_info(?) ORDER BY seqno", {m.name}));
      auto read = [&](const std::string& col) { addIndexRow(indexes, m.name, m.unique, m.isPrimary, col); };
      CVX_TRY(sql::for_each_row(rows, read));
    }
    // A table without indexes leaves the field unset rather than holding an empty list; the
    // foreign keys below do the same.
    if (!indexes.empty()) schema.Indexes = std::move(indexes);

    // Foreign keys, grouped by id in ascending order.
    {
      auto rows = db->query(ctx,
                            "SELECT id, seq, \"table\", \"from\", \"to\", on_update, on_delete, match FROM "
                            "pragma_foreign_key_list(?) ORDER BY id, seq",
                            {std::string(table)});
      if (!rows) return fail(errorf("sqlite: foreign keys for %q: %w", table, rows.error()));
      std::vector<ForeignKeyInfo> keys;
      auto read = [&](std::int64_t id, std::int64_t, std::string parent, std::string from, std::string to,
                      std::string onUpdate, std::string onDelete, const std::string&) {
        addForeignKeyRow(keys, sprintf("fk_%s_%d", table, id), std::move(from), std::move(parent), std::move(to),
                         std::move(onUpdate), std::move(onDelete));
      };
      CVX_TRY(sql::for_each_row(*rows, read));
      // addForeignKeyRow does not set the child table, so it is filled in once the keys are
      // complete.
      for (auto& fk : keys) fk.ChildTable = std::string(table);
      if (!keys.empty()) schema.ForeignKeys = std::move(keys);
    }
    return schema;
  }

  Result<std::vector<std::string>> ListDatabases(const Context& ctx) override {
    // Ping also covers the unconnected case, so path is returned only while the database answers.
    CVX_TRY(Ping(ctx));
    return std::vector<std::string>{path};
  }

  // The database argument is ignored, since a connection serves one file.
  Result<std::vector<std::string>> ListTables(const Context& ctx, std::string_view) override {
    if (!db) return fail(notConnected());
    // The underscore is escaped: unescaped, "sqlite_%" would also hide a user table such as SQLiteData.
    auto rows =
        db->query(ctx,
                  "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
                  "ORDER BY name");
    if (!rows) return fail(errorf("sqlite: list tables: %w", rows.error()));
    std::vector<std::string> names;
    auto read = [&](std::string name) { names.push_back(std::move(name)); };
    CVX_TRY(sql::for_each_row(*rows, read));
    return names;
  }

  Result<void> Ping(const Context& ctx) override {
    if (!db) return fail(notConnected());
    return db->ping(ctx);
  }

  std::string QuoteIdentifier(std::string_view name) const override {
    std::string out = "\"";
    for (char c : name) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
    return out;
  }

  domain::SGBDType SGBDType() const override { return domain::SGBDType(domain::SGBDType::SQLite); }

  Result<std::unique_ptr<RowIterator>> StreamRows(const Context& ctx, std::string_view query) override {
    if (!db) return fail(notConnected());
    auto rows = CVX_TRY(db->query(ctx, query));
    return NewSQLRowIterator(std::move(rows));
  }

  Result<bool> TableExists(const Context& ctx, std::string_view table) override {
    if (!db) return fail(notConnected());
    std::int64_t exists = 0;
    // EXISTS yields one row either way, so a missing table reads as 0 and not as a missing row.
    // Views do not count as tables here.
    CVX_TRY(db->query_row(ctx, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?)",
                          {std::string(table)})
                .scan(&exists));
    return exists != 0;
  }

  target::NamespaceCapabilities NamespaceCapabilities() const override { return BuiltinCapabilities("sqlite"); }

  Result<bool> TargetTableExists(const Context& ctx, const target::ObjectRef& ref) override {
    return targetObjectExists(ctx, db, ref, "sqlite");
  }

  Result<TableSchema> GetTargetTableSchema(const Context& ctx, const target::ObjectRef& ref) override {
    // Rendering serves only as a check of the reference: its text is discarded and its error
    // returned. The lookup then uses the bare name.
    CVX_TRY(target::RenderObject(ref, target::Dialect("sqlite")));
    return GetTableSchema(ctx, ref.Name());
  }

 private:
  static Error notConnected() { return Error("sqlite: not connected"); }

  std::shared_ptr<sql::DB> db;
  // The absolute, cleaned file path, or ":memory:"; set together with db.
  std::string path;
};

}  // namespace

std::unique_ptr<Driver> newSQLiteDriver() { return std::make_unique<sqliteDriver>(); }

}  // namespace cvx::driver
