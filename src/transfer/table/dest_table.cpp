#include "transfer/table/detail/dest_table.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "ddl/override.hpp"
#include "driver/capabilities.hpp"
#include "driver/namespace.hpp"
#include "transfer/table/writer.hpp"

namespace cvx::transfer {

namespace detail {

Result<std::vector<std::vector<std::string>>> QueryTexts(const Context& ctx, PinnedConn& conn, std::string_view query,
                                                         sql::Args args, size_t columns) {
  auto tx = conn.Begin(ctx);
  if (!tx) return fail(tx.error());
  std::vector<std::vector<std::string>> out;
  Result<void> status;
  if (auto rows = tx->query(ctx, query, args); !rows) {
    status = fail(rows.error());
  } else {
    std::vector<std::string> row(columns);
    std::vector<sql::Dest> dest;
    for (auto& s : row) dest.emplace_back(&s);
    while (status && rows->next()) {
      if (status = rows->scan(dest); status) out.push_back(row);
    }
    if (status) status = rows->err();
    (void)rows->close();  // the rows are read; a failure to close changes nothing
  }
  (void)tx->rollback();  // the transaction only read
  if (!status) return fail(status.error());
  return out;
}

}  // namespace detail

namespace {

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The schema a dependent query reports for a reference: none on SQLite and Firebird, the database on
// MySQL/MariaDB, the namespace elsewhere.
std::string RefSchema(const target::ObjectRef& ref, std::string_view sgbd) {
  if (sgbd == "sqlite" || sgbd == "firebird") return "";
  if (isMySQLFamily(sgbd)) return ref.Namespace().empty() ? ref.Catalog() : ref.Namespace();
  return ref.Namespace();
}

// Each query lists (schema, name, kind) of the objects depending on the table, the table itself left out.
// PostgreSQL: tables whose foreign keys reference it, tables inheriting from it, views reading it.
constexpr std::string_view kPostgresDependents =
    "WITH t AS (SELECT c.oid FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = $1 AND c.relname = $2) "
    "SELECT n.nspname, c.relname, 'table' FROM pg_catalog.pg_constraint k JOIN t ON k.confrelid = t.oid "
    "JOIN pg_catalog.pg_class c ON c.oid = k.conrelid JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE k.contype = 'f' AND k.conrelid <> t.oid "
    "UNION SELECT n.nspname, c.relname, 'table' FROM pg_catalog.pg_inherits i JOIN t ON i.inhparent = t.oid "
    "JOIN pg_catalog.pg_class c ON c.oid = i.inhrelid JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE NOT c.relispartition "
    "UNION SELECT n.nspname, v.relname, 'view' FROM pg_catalog.pg_depend d JOIN t ON d.refobjid = t.oid "
    "JOIN pg_catalog.pg_rewrite r ON r.oid = d.objid JOIN pg_catalog.pg_class v ON v.oid = r.ev_class "
    "JOIN pg_catalog.pg_namespace n ON n.oid = v.relnamespace "
    "WHERE d.classid = 'pg_catalog.pg_rewrite'::regclass AND d.refclassid = 'pg_catalog.pg_class'::regclass "
    "AND v.oid <> t.oid ORDER BY 1, 2";
constexpr std::string_view kMySQLDependents =
    "SELECT DISTINCT TABLE_SCHEMA, TABLE_NAME, 'table' FROM information_schema.KEY_COLUMN_USAGE "
    "WHERE REFERENCED_TABLE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) AND REFERENCED_TABLE_NAME = ? "
    "AND NOT (TABLE_SCHEMA = REFERENCED_TABLE_SCHEMA AND TABLE_NAME = REFERENCED_TABLE_NAME) ORDER BY 1, 2";
constexpr std::string_view kSQLiteDependents =
    "SELECT DISTINCT '', m.name, 'table' FROM sqlite_master m, pragma_foreign_key_list(m.name) f "
    "WHERE m.type = 'table' AND lower(f.\"table\") = lower(?) AND lower(m.name) <> lower(?) ORDER BY 2";
constexpr std::string_view kFirebirdDependents =
    "SELECT DISTINCT '', TRIM(child_c.RDB$RELATION_NAME), 'table' FROM RDB$RELATION_CONSTRAINTS child_c "
    "JOIN RDB$REF_CONSTRAINTS ref ON ref.RDB$CONSTRAINT_NAME = child_c.RDB$CONSTRAINT_NAME "
    "JOIN RDB$RELATION_CONSTRAINTS parent_c ON parent_c.RDB$CONSTRAINT_NAME = ref.RDB$CONST_NAME_UQ "
    "WHERE child_c.RDB$CONSTRAINT_TYPE = 'FOREIGN KEY' AND TRIM(parent_c.RDB$RELATION_NAME) = ? "
    "AND TRIM(child_c.RDB$RELATION_NAME) <> ? ORDER BY 2";
constexpr std::string_view kOracleDependents =
    "SELECT DISTINCT c.owner, c.table_name, 'table' FROM all_constraints c JOIN all_constraints p "
    "ON p.owner = c.r_owner AND p.constraint_name = c.r_constraint_name "
    "WHERE c.constraint_type = 'R' AND p.owner = :1 AND p.table_name = :2 "
    "AND NOT (c.owner = p.owner AND c.table_name = p.table_name) ORDER BY 1, 2";
// SQL Server: tables whose foreign keys reference it.
constexpr std::string_view kSQLServerDependents =
    "SELECT DISTINCT cs.name, ct.name, 'table' FROM sys.foreign_keys fk "
    "JOIN sys.tables pt ON pt.object_id = fk.referenced_object_id JOIN sys.schemas ps ON ps.schema_id = pt.schema_id "
    "JOIN sys.tables ct ON ct.object_id = fk.parent_object_id JOIN sys.schemas cs ON cs.schema_id = ct.schema_id "
    "WHERE ps.name = @schema AND pt.name = @table AND fk.parent_object_id <> fk.referenced_object_id ORDER BY 1, 2";

// The current column names of the table, in order, one query per dialect.
Result<std::vector<std::string>> ExistingColumns(const Context& ctx, PinnedConn& conn, std::string_view sgbd,
                                                 const target::ObjectRef& ref) {
  std::string_view query;
  std::vector<sql::Arg> args;
  const std::string schema = RefSchema(ref, sgbd);
  if (isPostgresFamily(sgbd)) {
    query =
        "SELECT column_name, '' FROM information_schema.columns WHERE table_schema = $1 AND table_name = $2 "
        "ORDER BY ordinal_position";
    args = {schema, ref.Name()};
  } else if (isMySQLFamily(sgbd)) {
    query =
        "SELECT COLUMN_NAME, '' FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = COALESCE(NULLIF(?, ''), "
        "DATABASE()) AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION";
    args = {schema, ref.Name()};
  } else if (sgbd == "sqlite") {
    query = "SELECT name, '' FROM pragma_table_info(?) ORDER BY cid";
    args = {ref.Name()};
  } else if (sgbd == "firebird") {
    query =
        "SELECT TRIM(RDB$FIELD_NAME), '' FROM RDB$RELATION_FIELDS WHERE TRIM(RDB$RELATION_NAME) = ? "
        "ORDER BY RDB$FIELD_POSITION";
    args = {ref.Name()};
  } else if (sgbd == "oracle") {
    query = "SELECT column_name, '' FROM all_tab_columns WHERE owner = :1 AND table_name = :2 ORDER BY column_id";
    args = {schema, ref.Name()};
  } else if (sgbd == "sqlserver") {
    query =
        "SELECT c.name, '' FROM sys.columns c JOIN sys.tables t ON t.object_id = c.object_id JOIN sys.schemas s ON "
        "s.schema_id = t.schema_id WHERE s.name = @schema AND t.name = @table ORDER BY c.column_id";
    args = {sql::named("schema", schema), sql::named("table", ref.Name())};
  } else {
    return fail(errorf("read columns of %s: unsupported target SGBD %q", ref.Name(), sgbd));
  }
  auto rows = detail::QueryTexts(ctx, conn, query, args, 2);
  if (!rows) return fail(errorf("read columns of %s: %w", ref.Name(), rows.error()));
  std::vector<std::string> out;
  for (auto& r : *rows) out.push_back(std::move(r[0]));
  return out;
}

// The same column names, letter case aside, in any order.
bool SameColumnNames(std::vector<std::string> existing, const driver::TableSchema& target) {
  std::vector<std::string> wanted;
  if (target.Columns)
    for (const auto& c : *target.Columns) wanted.push_back(unicode::to_lower(c.Name));
  for (auto& n : existing) n = unicode::to_lower(n);
  std::sort(existing.begin(), existing.end());
  std::sort(wanted.begin(), wanted.end());
  return existing == wanted;
}

// Runs a statement on the pinned connection; a failure comes back as a ddlError carrying it.
Result<void> Run(const Context& ctx, PinnedConn& conn, const std::string& statement) {
  if (auto r = conn.ExecSQL(ctx, statement); !r) return fail(r.error());
  return {};
}

// Sets the foreign-key switch of SQLite or MySQL/MariaDB back on when the step ends, whatever the way.
class ForeignKeySwitch {
 public:
  ForeignKeySwitch(PinnedConn& conn, std::string_view sgbd) : conn_(conn), sgbd_(sgbd) {}
  ~ForeignKeySwitch() {
    if (!off_) return;
    std::string_view on = sgbd_ == "sqlite" ? "PRAGMA foreign_keys=ON" : "SET FOREIGN_KEY_CHECKS = 1";
    // A failure is left to the connection's release, which sets the switch again or discards it.
    (void)conn_.ExecSQL(Context::background(), on);
  }
  void off() { off_ = true; }

 private:
  PinnedConn& conn_;
  std::string sgbd_;
  bool off_ = false;
};

// The drop of an existing table, with its cascade form and the emptying fallback. `emptied` tells that the
// table was emptied and kept instead.
Result<void> DropExisting(const TableStep& s, const Context& ctx, PinnedConn& conn, std::string_view sgbd,
                          const std::string& rendered, const driver::TableSchema& target, const logging::Logger& log,
                          TableResult& result, bool& emptied) {
  if (sgbd == "firebird") {
    std::string name = resolveFirebirdRelationName(ctx, &s.DestDriver, s.TargetObject.Name());
    auto block = firebirdDropForeignKeysSQL(s.TargetObject);
    if (!block) return fail(block.error());
    if (auto r = Run(ctx, conn, *block); !r)
      return fail(
          newDDLError(*block, errorf("drop Firebird foreign keys for %s before recreate: %w", name, r.error())));
    std::string drop = "DROP TABLE " + rendered;
    if (auto r = Run(ctx, conn, drop); !r)
      return fail(newDDLError(
          drop, errorf("drop Firebird table %s (possibly still referenced after FK cleanup): %w", name, r.error())));
    log.Info("dropped existing destination table for recreation", "table", s.TableName);
    return {};
  }
  const bool oracle = sgbd == "oracle";
  std::string drop = oracle ? "DROP TABLE " + rendered + " PURGE" : "DROP TABLE IF EXISTS " + rendered;
  if (auto r = Run(ctx, conn, drop); !r) {
    std::string cascade = oracle ? "DROP TABLE " + rendered + " CASCADE CONSTRAINTS PURGE"
                                 : "DROP TABLE IF EXISTS " + rendered + " CASCADE";
    auto c = Run(ctx, conn, cascade);
    if (!c) {
      log.Warn("DROP TABLE failed, falling back to TRUNCATE", "table", s.TableName, "drop_sql", drop, "cascade_sql",
               cascade, "error", c.error());
      // Emptying keeps the old structure: only a table whose columns are those of the target may stay.
      auto existing = ExistingColumns(ctx, conn, sgbd, s.TargetObject);
      if (!existing) return fail(existing.error());
      if (!SameColumnNames(std::move(*existing), target))
        return fail(errorf("table %s cannot be recreated and its columns differ", s.TableName));
      auto truncate = s.DDLGen->TruncateTable(s.TargetObject);
      if (!truncate) return fail(truncate.error());
      if (auto t = Run(ctx, conn, *truncate); !t) {
        log.Error("TRUNCATE TABLE failed", "table", s.TableName, "sql", *truncate, "error", t.error());
        return fail(newDDLError(*truncate, errorf("truncate table %s: %w", s.TableName, t.error())));
      }
      addTableNote(result, NoteKind::DestinationTable,
                   "La table cible n'a pas pu être recréée : vidée, elle garde sa structure et ses types.", false);
      emptied = true;
      return {};
    }
  }
  log.Info("dropped existing destination table for recreation", "table", s.TableName);
  return {};
}

// CREATE TABLE met a Firebird table that still exists: its foreign keys and the table go, then the CREATE
// runs again. The outcome of that second CREATE is returned as it is.
Result<void> RecoverFirebirdAlreadyExists(const TableStep& s, const Context& ctx, PinnedConn& conn,
                                          const std::string& rendered, const std::string& create, const Error& failure,
                                          const logging::Logger& log) {
  std::string name = resolveFirebirdRelationName(ctx, &s.DestDriver, s.TargetObject.Name());
  // The table appeared after the existence check: its dependents were never looked at.
  if (auto r = CheckOutsideDependents(ctx, conn, s.TargetObject, s.PlanTables); !r)
    return fail(newDDLError(create, r.error()));
  auto block = firebirdDropForeignKeysSQL(s.TargetObject);
  if (!block) return fail(newDDLError(create, block.error()));
  if (auto r = Run(ctx, conn, *block); !r) {
    log.Error("CREATE TABLE already-exists recovery FK drop failed", "table", s.TableName, "error", r.error());
    return fail(newDDLError(create, errorf("execute CREATE TABLE for %s: %w (drop FKs after already-exists failed: %v)",
                                           s.TableName, failure, r.error())));
  }
  std::string drop = "DROP TABLE " + rendered;
  if (auto r = Run(ctx, conn, drop); !r) {
    log.Error("CREATE TABLE already-exists recovery DROP failed", "table", s.TableName, "drop_sql", drop, "error",
              r.error());
    return fail(newDDLError(create, errorf("execute CREATE TABLE for %s: %w (drop after already-exists failed: %v)",
                                           s.TableName, failure, r.error())));
  }
  log.Info("dropped Firebird table after CREATE already-exists race", "table", name);
  auto again = Run(ctx, conn, create);
  if (!again && isRetryableMetadataLockError(again.error()))
    return execSQLWithMetadataRetry(s, ctx, create, again.error());
  return again;
}

Result<void> CreateDestinationTable(const TableStep& s, const Context& ctx, PinnedConn& conn, std::string_view sgbd,
                                    const ddl::DDLGenerator& gen, const std::string& rendered,
                                    const driver::TableSchema& target, const logging::Logger& log) {
  auto create = gen.CreateTable(s.TargetObject, &target);
  if (!create) return fail(errorf("generate CREATE TABLE: %w", create.error()));
  auto r = Run(ctx, conn, *create);
  if (!r && isRetryableMetadataLockError(r.error())) r = execSQLWithMetadataRetry(s, ctx, *create, r.error());
  if (!r && sgbd == "firebird" && isFirebirdTableAlreadyExistsError(r.error())) {
    r = RecoverFirebirdAlreadyExists(s, ctx, conn, rendered, *create, r.error(), log);
    if (!r && as<ddlError>(r.error())) return r;  // the recovery's own failure, already reported
  }
  if (!r) {
    log.Error("CREATE TABLE failed", "table", s.TableName, "sql", *create, "error", r.error());
    return fail(newDDLError(*create, errorf("execute CREATE TABLE for %s: %w", s.TableName, r.error())));
  }
  log.Info("created destination table", "table", s.TableName);
  return {};
}

// A note for each default that the generator leaves out because it is not one expression.
void NoteDroppedDefaults(const driver::TableSchema& target, TableResult& result) {
  if (!target.Columns) return;
  for (const auto& c : *target.Columns) {
    if (!c.DefaultValue || c.IsAutoIncr) continue;
    std::string_view text = unicode::trim_space(*c.DefaultValue);
    if (text.empty() || ddl::IsSingleDefaultExpression(text)) continue;
    addTableNote(result, NoteKind::DestinationTable,
                 sprintf("Valeur par défaut de « %s » non reprise : ce n'est pas une expression unique.", c.Name),
                 false);
  }
}

void CreateIndexesBeforeLoad(const TableStep& s, const Context& ctx, PinnedConn& conn, const ddl::DDLGenerator& gen,
                             const driver::TableSchema& target, const logging::Logger& log) {
  if (!s.Options.PreserveIndexes || !target.Indexes) return;
  std::vector<driver::IndexInfo> before;
  for (const auto& idx : *target.Indexes)
    if (!idx.AfterLoad) before.push_back(idx);
  if (before.empty()) return;
  auto statements = gen.CreateIndexes(s.TargetObject, before);
  if (!statements) {
    log.Warn("failed to generate indexes", "table", s.TableName, "error", statements.error());
    return;
  }
  for (const std::string& statement : *statements) {
    auto r = Run(ctx, conn, statement);
    if (!r && isRetryableMetadataLockError(r.error())) r = execSQLWithMetadataRetry(s, ctx, statement, r.error());
    if (!r) log.Warn("failed to create index", "table", s.TableName, "sql", statement, "error", r.error());
  }
}

}  // namespace

std::vector<domain::ColumnTypeMapping> filterValidMappings(const TableStep& s,
                                                           std::span<const domain::ColumnTypeMapping> mappings,
                                                           const driver::TableSchema& source,
                                                           const logging::Logger& logger) {
  std::set<std::string, std::less<>> columns;
  if (source.Columns)
    for (const auto& c : *source.Columns) columns.insert(c.Name);
  std::vector<domain::ColumnTypeMapping> out;
  for (const auto& m : mappings) {
    if ((m.TableName != s.TableName && m.TableName != source.Name) || columns.contains(m.ColumnName)) {
      out.push_back(m);
      continue;
    }
    logger.Warn("transfer schema references non-existent column, skipping mapping", "table", s.TableName, "column",
                m.ColumnName, "target_type", m.TargetType);
  }
  return out;
}

std::vector<domain::ColumnTypeMapping> projectTypeMappings(std::span<const domain::ColumnTypeMapping> mappings,
                                                           const ColumnTransformPlan& plan) {
  std::vector<domain::ColumnTypeMapping> out;
  for (const auto& m : mappings) {
    if (plan.IsOmitted(m.ColumnName)) continue;
    domain::ColumnTypeMapping projected = m;
    projected.ColumnName = plan.TargetColumnName(m.ColumnName);
    out.push_back(std::move(projected));
  }
  return out;
}

bool isRetryableMetadataLockError(const Error& err) {
  std::string t = LowerASCII(err.text());
  return Contains(t, "deadlock") || Contains(t, "update conflicts with concurrent update") ||
         Contains(t, "lock conflict") || Contains(t, "concurrent transaction");
}

bool isFirebirdTableAlreadyExistsError(const Error& err) {
  std::string t = LowerASCII(err.text());
  if (Contains(t, "already exists") && Contains(t, "table")) return true;
  if (Contains(t, "rdb$relations") &&
      (Contains(t, "rdb$index_0") || Contains(t, "unique key") || Contains(t, "primary or unique")))
    return true;
  return Contains(t, "rdb$relation_name") && Contains(t, "violation");
}

Result<void> execSQLWithMetadataRetry(const TableStep& s, const Context& ctx, std::string_view statement, Error first) {
  PinnedConn* conn = CVX_TRY(s.conn());
  Error last = std::move(first);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (ctx.wait_for(std::chrono::milliseconds(150 * attempt))) return fail(errorf("%w: %v", *ctx.err(), last));
    auto r = conn->ExecSQL(ctx, statement);
    if (r) return {};
    last = r.error();
    if (!isRetryableMetadataLockError(last)) break;
  }
  return fail(last);
}

std::string resolveFirebirdRelationName(const Context& ctx, driver::Driver* dest, std::string_view table) {
  if (!dest || table.empty()) return std::string(table);
  auto schema = dest->GetTableSchema(ctx, table);
  if (!schema) return std::string(table);
  std::string_view name = unicode::trim_space(schema->Name);
  return name.empty() ? std::string(table) : std::string(name);
}

Result<std::string> firebirdDropForeignKeysSQL(const target::ObjectRef& ref) {
  CVX_TRY(target::ValidateObjectRef(ref));
  std::string n;
  for (char c : ref.Name()) {
    if (c == '\'') n += '\'';
    n += c;
  }
  // Names are compared exactly: an upper-cased match could reach another table ("Orders" and "ORDERS").
  const std::string lines[] = {
      "EXECUTE BLOCK AS",
      "DECLARE VARIABLE cname VARCHAR(63);",
      "DECLARE VARIABLE rname VARCHAR(63);",
      "BEGIN",
      "  FOR",
      "    SELECT DISTINCT TRIM(child_c.RDB$CONSTRAINT_NAME), TRIM(child_c.RDB$RELATION_NAME)",
      "    FROM RDB$RELATION_CONSTRAINTS child_c",
      "    JOIN RDB$REF_CONSTRAINTS ref ON ref.RDB$CONSTRAINT_NAME = child_c.RDB$CONSTRAINT_NAME",
      "    JOIN RDB$RELATION_CONSTRAINTS parent_c ON parent_c.RDB$CONSTRAINT_NAME = ref.RDB$CONST_NAME_UQ",
      "    WHERE child_c.RDB$CONSTRAINT_TYPE = 'FOREIGN KEY'",
      "      AND (",
      "        TRIM(parent_c.RDB$RELATION_NAME) = '" + n + "'",
      "        OR TRIM(child_c.RDB$RELATION_NAME) = '" + n + "'",
      "      )",
      "    INTO :cname, :rname",
      "  DO",
      "  BEGIN",
      "    EXECUTE STATEMENT 'ALTER TABLE \"' || REPLACE(TRIM(:rname), '\"', '\"\"') || '\" DROP CONSTRAINT \"' || "
      "REPLACE(TRIM(:cname), '\"', '\"\"') || '\"';",
      "  END",
      "END",
  };
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

Result<std::vector<std::string>> OutsideDependents(const Context& ctx, PinnedConn& conn, const target::ObjectRef& table,
                                                   std::span<const target::ObjectRef> planTables) {
  const std::string& sgbd = conn.sgbd();
  const std::string schema = RefSchema(table, sgbd);
  std::string_view query;
  std::vector<sql::Arg> args;
  if (isPostgresFamily(sgbd)) {
    query = kPostgresDependents;
    args = {schema, table.Name()};
  } else if (isMySQLFamily(sgbd)) {
    query = kMySQLDependents;
    args = {schema, table.Name()};
  } else if (sgbd == "sqlite") {
    query = kSQLiteDependents;
    args = {table.Name(), table.Name()};
  } else if (sgbd == "firebird") {
    query = kFirebirdDependents;
    args = {table.Name(), table.Name()};
  } else if (sgbd == "oracle") {
    query = kOracleDependents;
    args = {schema, table.Name()};
  } else if (sgbd == "sqlserver") {
    query = kSQLServerDependents;
    args = {sql::named("schema", schema), sql::named("table", table.Name())};
  } else {
    return std::vector<std::string>{};
  }
  auto rows = detail::QueryTexts(ctx, conn, query, args, 3);
  if (!rows) return fail(errorf("list dependents of %s: %w", table.Name(), rows.error()));

  auto inPlan = [&](const std::vector<std::string>& row) {
    for (const auto& ref : planTables) {
      if (RefSchema(ref, sgbd) != row[0]) continue;
      // SQLite compares table names without regard to ASCII case; the others as stored.
      if (sgbd == "sqlite" ? LowerASCII(ref.Name()) == LowerASCII(row[1]) : ref.Name() == row[1]) return true;
    }
    return false;
  };
  std::vector<std::string> out;
  for (const auto& row : *rows) {
    if (row[2] == "table" && inPlan(row)) continue;
    std::string name = row[0].empty() ? row[1] : row[0] + "." + row[1];
    out.push_back(row[2] == "view" ? "view " + name : name);
  }
  return out;
}

Result<void> CheckOutsideDependents(const Context& ctx, PinnedConn& conn, const target::ObjectRef& table,
                                    std::span<const target::ObjectRef> planTables) {
  auto outside = CVX_TRY(OutsideDependents(ctx, conn, table, planTables));
  if (outside.empty()) return {};
  std::string list;
  for (const auto& n : outside) list += (list.empty() ? "" : ", ") + n;
  return fail(errorf("table %s is referenced by tables this transfer does not recreate: %s", table.Name(), list));
}

Result<void> ensureDestinationTable(const TableStep& s, const Context& ctx, const driver::TableSchema& source,
                                    const driver::TableSchema& target, const domain::TransferSchema* schema,
                                    const ColumnTransformPlan* plan, TableResult& result) {
  const logging::Logger& log = s.Logger;
  PinnedConn* conn = CVX_TRY(s.conn());
  const std::string sgbd = s.sgbd();

  // Type overrides: only CREATE TABLE and CREATE INDEX of this step use them.
  std::shared_ptr<const ddl::DDLGenerator> gen = s.DDLGen;
  if (schema && schema->ColumnMappings) {
    auto mappings = filterValidMappings(s, *schema->ColumnMappings, source, log);
    if (plan) mappings = projectTypeMappings(mappings, *plan);
    if (!mappings.empty()) {
      auto over = ddl::NewOverrideDDLGenerator(s.DDLGen, mappings, s.SourceTableName, s.DestDriver.SGBDType());
      if (!over) return fail(over.error());
      gen = *over;
    }
  }

  if (!driver::Capability<driver::TargetObjectInspector>(s.DestDriver))
    return fail(errorf("destination driver %q does not support qualified target inspection", sgbd));
  auto dialect = CVX_TRY(targetDialect(sgbd));
  auto exists = driver::targetObjectExists(
      [&](std::string_view query, sql::Args args) { return conn->QueryRow(ctx, query, args); }, s.TargetObject,
      dialect);
  if (!exists) return fail(errorf("check table exists: %w", exists.error()));
  auto rendered = target::RenderObject(s.TargetObject, target::Dialect(dialect));
  if (!rendered) return fail(errorf("render destination table: %w", rendered.error()));

  ForeignKeySwitch fkSwitch(*conn, sgbd);
  if (*exists) {
    // Nothing outside the run is dropped, emptied or left unchecked against the reloaded table.
    CVX_TRY(CheckOutsideDependents(ctx, *conn, s.TargetObject, s.PlanTables));
    if (sgbd == "sqlite") {
      if (auto r = conn->ExecSQL(ctx, "PRAGMA foreign_keys=OFF"); !r)
        return fail(errorf("disable SQLite foreign keys before table recreation: %w", r.error()));
      fkSwitch.off();
    } else if (isMySQLFamily(sgbd)) {
      fkSwitch.off();
      // The drop below reports what matters when the switch is refused.
      (void)conn->ExecSQL(ctx, "SET FOREIGN_KEY_CHECKS = 0");
    }
    bool emptied = false;
    CVX_TRY(DropExisting(s, ctx, *conn, sgbd, *rendered, target, log, result, emptied));
    if (emptied) return {};
  }

  CVX_TRY(CreateDestinationTable(s, ctx, *conn, sgbd, *gen, *rendered, target, log));
  NoteDroppedDefaults(target, result);
  CreateIndexesBeforeLoad(s, ctx, *conn, *gen, target, log);
  return {};
}

}  // namespace cvx::transfer
