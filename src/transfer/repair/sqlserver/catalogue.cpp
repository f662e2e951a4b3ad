/*
 * Reads a SQL Server table's structure from the sys catalogue views and turns it into the facts
 * the repair planner compares, plus a record of what depends on each column. tableFacts resolves
 * the object id once and hands it to the queries that follow. Columns are read first, because the
 * CHECK, computed-column, view and statistics passes look them up by name or id. The data checks
 * count offending rows in the table itself. Sessions take one connection, set a lock wait and
 * XACT_ABORT on it, and undo both on close.
 */
#include "transfer/repair/sqlserver/catalogue.hpp"

#include <algorithm>
#include <set>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "driver/sql_adapter.hpp"
#include "sql/for_each_row.hpp"
#include "transfer/repair/detail/names.hpp"

namespace cvx::transfer {
namespace {

// NULLIF turns an empty schema name into NULL, so COALESCE falls back to SCHEMA_NAME(), the
// caller's default schema. Views are not in sys.tables, so a view of that name counts as no table.
constexpr std::string_view kObjectID =
    "SELECT t.object_id FROM sys.tables t JOIN sys.schemas s ON s.schema_id = t.schema_id WHERE s.name = "
    "COALESCE(NULLIF(@p1, N''), SCHEMA_NAME()) AND t.name = @p2";
// Index id 0 is the heap and 1 the clustered index. A table has one or the other, so the sum over
// its partitions counts each row once and secondary indexes add nothing.
constexpr std::string_view kRowEstimate =
    "SELECT SUM(row_count) FROM sys.dm_db_partition_stats WHERE object_id = @p1 AND index_id IN (0, 1)";
// The select order must match the scan in readColumns. The left join keeps columns without a
// default: their constraint name comes back empty and their definition NULL, and it is the NULL
// that columnFact tests.
const std::string& columnsQuery() {
  static const std::string q = CatalogueLines({
      "SELECT c.column_id, c.name, TYPE_NAME(c.system_type_id), TYPE_NAME(c.user_type_id), c.max_length, "
      "c.precision, c.scale,",
      "COALESCE(c.collation_name, N''), c.is_nullable, c.is_identity, c.is_computed, c.is_sparse, c.is_rowguidcol, "
      "c.is_filestream, c.is_column_set,",
      "COALESCE(dc.name, N''), dc.definition",
      "FROM sys.columns c LEFT JOIN sys.default_constraints dc ON dc.parent_object_id = c.object_id AND "
      "dc.parent_column_id = c.column_id",
      "WHERE c.object_id = @p1 ORDER BY c.column_id",
  });
  return q;
}
// One compressed partition is enough to list the index.
constexpr std::string_view kCompressed =
    "SELECT DISTINCT index_id FROM sys.partitions WHERE object_id = @p1 AND data_compression > 0";
// Gives one row per index column, with an index's rows together and its key columns in key order,
// which readIndexes relies on when it appends them. Index id 0, the heap, is no index and is left
// out. The select order must match the scan in readIndexes.
const std::string& indexesQuery() {
  static const std::string q = CatalogueLines({
      "SELECT i.index_id, i.name, i.type, i.is_unique, i.is_primary_key, i.is_unique_constraint, i.is_disabled, "
      "i.is_hypothetical,",
      "COALESCE(i.filter_definition, N''), i.fill_factor, i.is_padded, i.ignore_dup_key, i.allow_row_locks, "
      "i.allow_page_locks, COALESCE(ds.type, N'FG'),",
      "c.name, ic.key_ordinal, ic.is_descending_key, ic.is_included_column",
      "FROM sys.indexes i",
      "JOIN sys.index_columns ic ON ic.object_id = i.object_id AND ic.index_id = i.index_id",
      "JOIN sys.columns c ON c.object_id = ic.object_id AND c.column_id = ic.column_id",
      "LEFT JOIN sys.data_spaces ds ON ds.data_space_id = i.data_space_id",
      "WHERE i.object_id = @p1 AND i.index_id > 0 AND i.name IS NOT NULL",
      "ORDER BY i.index_id, ic.is_included_column, ic.key_ordinal, ic.index_column_id",
  });
  return q;
}
// Covers both directions: this table's columns that reference another table, and those that other
// tables reference. UNION drops a column found on both sides.
const std::string& foreignKeyColumnsQuery() {
  static const std::string q = CatalogueLines({
      "SELECT c.name FROM sys.foreign_key_columns fk JOIN sys.columns c ON c.object_id = fk.parent_object_id AND "
      "c.column_id = fk.parent_column_id WHERE fk.parent_object_id = @p1",
      "UNION SELECT c.name FROM sys.foreign_key_columns fk JOIN sys.columns c ON c.object_id = "
      "fk.referenced_object_id AND c.column_id = fk.referenced_column_id WHERE fk.referenced_object_id = @p1",
  });
  return q;
}
constexpr std::string_view kCheckDefinitions =
    "SELECT definition FROM sys.check_constraints WHERE parent_object_id = @p1";
constexpr std::string_view kComputedDefinitions = "SELECT definition FROM sys.computed_columns WHERE object_id = @p1";
// Finds columns that schema-bound views and functions use. Minor id 0 stands for the table as a
// whole and names no column, so it is left out, as are the table's references to itself. CHECK
// constraints are objects of another type and are read through their definitions instead.
constexpr std::string_view kSchemaBoundColumns =
    "SELECT DISTINCT referenced_minor_id FROM sys.sql_expression_dependencies WHERE referenced_id = @p1 AND "
    "is_schema_bound_reference = 1 AND referenced_minor_id > 0 AND referencing_id <> referenced_id AND EXISTS "
    "(SELECT 1 FROM sys.objects o WHERE o.object_id = referencing_id AND o.type IN ('V', 'FN', 'IF', 'TF'))";
// Only statistics a user created count: SQL Server drops its automatic ones itself when a column
// is altered, whereas user-created ones block the change.
constexpr std::string_view kStatisticColumns =
    "SELECT DISTINCT sc.column_id FROM sys.stats s JOIN sys.stats_columns sc ON sc.object_id = s.object_id AND "
    "sc.stats_id = s.stats_id WHERE s.object_id = @p1 AND s.user_created = 1";

constexpr std::string_view kComputedReason = "la colonne est calculée : l'application ne la modifie pas";
constexpr std::string_view kPropertyReason =
    "la colonne est éparse, ROWGUIDCOL, FILESTREAM ou un jeu de colonnes : la modifier ferait perdre cette "
    "propriété, l'application ne le fait pas seule";

// A vector, not Args: Args only views its arguments, which must outlive the call.
std::vector<sql::Arg> byObject(std::int64_t id) { return {sql::named("p1", id)}; }

// Runs a one-column query and hands each value to fn; a failed query, read or close is returned unchanged.
template <class T, class Fn>
Result<void> eachValue(sql::DB& db, const Context& ctx, std::string_view query, std::int64_t id, Fn&& fn) {
  auto rows = db.query(ctx, query, byObject(id));
  if (!rows) return fail(rows.error());
  return sql::for_each_row(*rows, [&](T value) { fn(std::move(value)); });
}

// One row of the columns query.
struct columnRow {
  // maxLength is in bytes, with -1 for the MAX types. The optionals are the values the query may
  // return as NULL: the two type names and the default's definition.
  std::int64_t id = 0, maxLength = 0, precision = 0, scale = 0;
  std::string name, collation, defaultName;
  std::optional<std::string> systemType, declaredType, defaultDefinition;
  bool nullable = false, identity = false, computed = false, sparse = false, rowguid = false, filestream = false,
       columnSet = false;
};

// Turns one catalogue row into a column fact. What has no field of its own goes into ext:
// "norestate", "max", "default_name", and "special", which holds the French reason for leaving the
// column alone. An nvarchar column of 100 bytes gets dataType "nvarchar" and columnType
// "nvarchar(50)".
repairColumnFact columnFact(const columnRow& r) {
  // CLR types (geography, geometry, hierarchyid) have no system type of their own: their declared name stands
  // for both.
  std::string declared = r.declaredType.value_or("");
  std::string system = r.systemType.value_or(declared);

  repairColumnFact c;
  c.name = r.name;
  c.dataType = unicode::to_lower(system);
  c.nullable = r.nullable;
  c.identity = r.identity;
  c.collation = r.collation;
  auto [text, restatable] = sqlServerTypeText(system, r.maxLength, r.precision, r.scale);
  c.columnType = text;
  if (!restatable) c.ext["norestate"] = "1";
  // The catalogue also reports -1 for xml, so an xml column carries this mark together with
  // "norestate".
  if (r.maxLength < 0) c.ext["max"] = "1";
  // A default is a named constraint in SQL Server and can only be dropped by that name, so the
  // name is kept next to the definition.
  if (r.defaultDefinition) {
    c.hasDefault = true;
    c.defaultValue = *r.defaultDefinition;
    c.ext["default_name"] = r.defaultName;
  }
  // The first reason that applies is the one kept. "computed" is a marker here, not the expression
  // itself.
  if (r.computed) {
    c.generated = "computed";
    c.ext["special"] = std::string(kComputedReason);
  } else if (!unicode::equal_fold(declared, system)) {
    // An alias type keeps the name of its base type as system type, so the two names differ. A CLR
    // type does not come here, because both names are equal for it; it carries "norestate"
    // instead.
    c.ext["special"] =
        "la colonne a un type défini par l'utilisateur (« " + declared + " ») : l'application ne le remplace pas";
  } else if (r.sparse || r.rowguid || r.filestream || r.columnSet) {
    c.ext["special"] = std::string(kPropertyReason);
  }
  return c;
}

// The table's columns in column id order, and their names by column id.
Result<void> readColumns(sql::DB& db, const Context& ctx, std::int64_t oid, std::vector<repairColumnFact>& out,
                         std::map<std::int64_t, std::string>& nameByID) {
  auto rows = db.query(ctx, columnsQuery(), byObject(oid));
  if (!rows) return fail(rows.error());
  while (rows->next()) {
    columnRow r;
    auto scanned = rows->scan(&r.id, &r.name, &r.systemType, &r.declaredType, &r.maxLength, &r.precision, &r.scale,
                              &r.collation, &r.nullable, &r.identity, &r.computed, &r.sparse, &r.rowguid, &r.filestream,
                              &r.columnSet, &r.defaultName, &r.defaultDefinition);
    if (!scanned) {
      (void)rows->close();  // the read error is the one reported
      return scanned;
    }
    // Column ids can have gaps after a column was dropped, so a position in the list cannot stand
    // in for the id.
    nameByID[r.id] = r.name;
    out.push_back(columnFact(r));
  }
  // next() also returns false when reading fails, so without this check a truncated column list
  // would pass for a complete one.
  CVX_TRY(rows->err());
  return rows->close();
}

}  // namespace

// ---- quoting and texts ----

std::string sqlServerQuote(std::string_view name) { return driver::quoteBracketed(name); }

std::string sqlServerQualified(std::string_view ns, std::string_view table) {
  return QualifiedName(ns, table, sqlServerQuote);
}

std::string sqlServerQuotedList(const std::vector<std::string>& columns) {
  return QuotedNames(columns, sqlServerQuote);
}

// The order of the tests decides the name: a primary key is also unique and often clustered, so it
// must be caught first. recreatable comes last, so a unique or filtered index is named as such
// even when it is not recreatable.
std::string sqlServerIndexDef::kind() const {
  if (primary) return "la clé primaire";
  if (constraint) return "la contrainte d'unicité";
  if (clustered) return "l'index cluster";
  if (unique) return "l'index unique";
  if (!filter.empty()) return "l'index filtré";
  if (recreatable) return "l'index";
  return "l'index particulier (partitionné, compressé, désactivé ou aux options spéciales)";
}

// Writes the type as it would stand in a column definition, from the catalogue's numbers. The
// second value tells whether that text is enough to restate the column. "decimal" with precision
// 18 and scale 2 gives "decimal(18,2)" and true.
std::pair<std::string, bool> sqlServerTypeText(std::string_view typeName, std::int64_t maxLength,
                                               std::int64_t precision, std::int64_t scale) {
  static const std::set<std::string, std::less<>> bare = {
      "bit",  "int",   "tinyint",    "smallint", "bigint",        "real",
      "date", "money", "smallmoney", "datetime", "smalldatetime", "uniqueidentifier"};
  std::string name = unicode::to_lower(typeName);
  if (bare.contains(name)) return {name, true};
  if (name == "float") {
    // 53 is the default precision of float, so "float" and "float(53)" are one type and get one
    // spelling; otherwise comparing texts would show a difference that does not exist. A precision
    // of 0 is treated as not given.
    if (precision == 53 || precision == 0) return {name, true};
    return {sprintf("float(%d)", precision), true};
  }
  if (name == "decimal" || name == "numeric") return {sprintf("%s(%d,%d)", name, precision, scale), true};
  bool narrow = name == "char" || name == "varchar" || name == "binary" || name == "varbinary";
  bool wide = name == "nchar" || name == "nvarchar";
  if (narrow || wide) {
    if (maxLength < 0) return {name + "(MAX)", true};
    // Lengths come in bytes and the N types use two per character: 100 gives "nvarchar(50)" but
    // "varchar(100)".
    return {sprintf("%s(%d)", name, wide ? maxLength / 2 : maxLength), true};
  }
  if (name == "time" || name == "datetime2" || name == "datetimeoffset") return {sprintf("%s(%d)", name, scale), true};
  // Types not listed above, such as xml, keep their bare name, and false warns that it may not
  // describe the column fully.
  return {name, false};
}

// SQL Server stores definitions with column names in brackets. Searching for the brackets too
// keeps the column id from matching "[order_id]". Case is ignored on both sides.
bool sqlServerMentions(std::string_view definition, std::string_view column) {
  return unicode::to_lower(definition).find("[" + unicode::to_lower(column) + "]") != std::string::npos;
}

// ---- session ----

sqlServerSession::sqlServerSession(sql::Conn conn)
    : inner_(std::move(conn), {"SET XACT_ABORT OFF", "SET LOCK_TIMEOUT -1"}) {}

// The resets handed to inner_ restore the server's defaults for what session() changed: XACT_ABORT
// OFF, and LOCK_TIMEOUT -1, which waits without limit.
void sqlServerSession::close() { inner_.close(); }

Result<void> sqlServerSession::exec(const Context& ctx, const std::string& statement) {
  return inner_.exec(ctx, statement);
}

Result<void> sqlServerSession::begin(const Context& ctx) { return inner_.begin(ctx); }

Result<void> sqlServerSession::commit(const Context& ctx) {
  if (!inner_.inTransaction()) return fail("no transaction to commit");
  return inner_.commit(ctx);
}

Result<void> sqlServerSession::rollback(const Context& ctx) {
  // Having nothing to roll back counts as success here, unlike in SQLRepairSession, so a caller
  // may roll back after a failed begin, or after a commit that has already dropped the
  // transaction.
  if (!inner_.inTransaction()) return {};
  return inner_.rollback(ctx);
}

// ---- destination ----

Result<std::unique_ptr<repairSession>> sqlServerDestination::session(const Context& ctx) {
  // The settings belong to the connection, so they and the later statements must use this same
  // one; calls on the pool could each get another.
  auto conn = db_->conn(ctx);
  if (!conn) return fail(conn.error());
  // LOCK_TIMEOUT is in milliseconds, so 60 seconds become 60000. With XACT_ABORT ON a run-time
  // error rolls back the whole transaction instead of only the failed statement.
  for (const std::string& setting :
       {sprintf("SET LOCK_TIMEOUT %d", repairLockTimeoutSeconds * 1000), std::string("SET XACT_ABORT ON")}) {
    if (auto r = conn->exec(ctx, setting); !r) {
      // A setting may have been half applied: the connection is discarded rather than given back as it is.
      (void)conn->raw([](sql::DriverConn&) -> Result<void> { return fail(sql::ErrBadConn()); });  // wanted failure
      (void)conn->close();  // the setting's error is the one reported
      return fail(r.error());
    }
  }
  // From here the session owns the connection, and its close() runs the resets.
  return std::unique_ptr<repairSession>(std::make_unique<sqlServerSession>(std::move(*conn)));
}

Result<std::optional<std::int64_t>> sqlServerDestination::objectID(const Context& ctx, const std::string& ns,
                                                                   const std::string& table) {
  std::int64_t id = 0;
  auto r = db_->query_row(ctx, kObjectID, {sql::named("p1", ns), sql::named("p2", table)}).scan(&id);
  if (!r) {
    // No row is an answer, not a failure: the empty optional lets callers tell a missing table
    // from a query that went wrong.
    if (is(r.error(), sql::ErrNoRows())) return std::optional<std::int64_t>{};
    return fail(r.error());
  }
  return std::optional<std::int64_t>{id};
}

Result<repairTableFacts> sqlServerDestination::tableFacts(const Context& ctx, const std::string& ns,
                                                          const std::string& table) {
  repairTableFacts facts;
  auto id = objectID(ctx, ns, table);
  if (!id) return fail(id.error());
  if (!*id) return facts;
  const std::int64_t oid = **id;
  facts.exists = true;
  auto extras = std::make_shared<sqlServerFactsExt>();
  // facts holds a read-only pointer to the same record that extras goes on filling, so everything
  // added below shows up in facts as well.
  facts.engine = std::shared_ptr<const sqlServerFactsExt>(extras);

  // A missing permission on the statistics view, or no statistics, leaves the estimate unknown.
  std::optional<std::int64_t> estimate;
  if (db_->query_row(ctx, kRowEstimate, byObject(oid)).scan(&estimate) && estimate) facts.rows = *estimate;

  std::map<std::int64_t, std::string> nameByID;
  CVX_TRY(readColumns(*db_, ctx, oid, facts.columns, nameByID));

  // Creates the column's entry on first use. A column without an entry is one for which no
  // dependency was found.
  auto depsOf = [&](const std::string& column) -> sqlServerColumnDeps& {
    return extras->deps[unicode::to_lower(column)];
  };
  CVX_TRY(readIndexes(ctx, oid, facts, *extras, depsOf));

  CVX_TRY(eachValue<std::string>(*db_, ctx, foreignKeyColumnsQuery(), oid,
                                 [&](std::string name) { facts.fkColumns.insert(unicode::to_lower(name)); }));

  // These definitions are plain text, so each is searched for every column's name, and one may
  // mark several: "([qty]>(0) AND [price]>(0))" marks qty and price. The member pointer picks the
  // flag to set. A NULL definition is skipped.
  auto markMentions = [&](std::string_view query, bool sqlServerColumnDeps::*flag) {
    return eachValue<std::optional<std::string>>(*db_, ctx, query, oid, [&](std::optional<std::string> definition) {
      if (!definition) return;
      for (const auto& c : facts.columns)
        if (sqlServerMentions(*definition, c.name)) depsOf(c.name).*flag = true;
    });
  };
  CVX_TRY(markMentions(kCheckDefinitions, &sqlServerColumnDeps::check));
  CVX_TRY(markMentions(kComputedDefinitions, &sqlServerColumnDeps::computed));

  // These queries return column ids, so no text search is needed. An id that readColumns did not
  // see is ignored.
  auto markIDs = [&](std::string_view query, bool sqlServerColumnDeps::*flag) {
    return eachValue<std::int64_t>(*db_, ctx, query, oid, [&](std::int64_t columnID) {
      if (auto it = nameByID.find(columnID); it != nameByID.end()) depsOf(it->second).*flag = true;
    });
  };
  CVX_TRY(markIDs(kSchemaBoundColumns, &sqlServerColumnDeps::view));
  CVX_TRY(markIDs(kStatisticColumns, &sqlServerColumnDeps::stat));
  return facts;
}

// Works in two passes: the rows are first gathered into one definition per index in extras, then
// each definition with key columns becomes an index fact. deps records on the way which indexes
// touch each column.
Result<void> sqlServerDestination::readIndexes(const Context& ctx, std::int64_t objectId, repairTableFacts& facts,
                                               sqlServerFactsExt& extras, const depsLookup& deps) {
  // Must be complete before the main loop, which needs it to decide whether an index is
  // recreatable.
  std::set<std::int64_t> compressed;
  CVX_TRY(eachValue<std::int64_t>(*db_, ctx, kCompressed, objectId,
                                  [&](std::int64_t indexID) { compressed.insert(indexID); }));

  auto rows = db_->query(ctx, indexesQuery(), byObject(objectId));
  if (!rows) return fail(rows.error());
  std::vector<std::string> order;
  while (rows->next()) {
    std::int64_t indexID = 0, type = 0, fillFactor = 0, keyOrdinal = 0;
    std::string name, filter, dataSpace, column;
    bool unique = false, primary = false, uniqueConstraint = false, disabled = false, hypothetical = false,
         padded = false, ignoreDupKey = false, rowLocks = false, pageLocks = false, descending = false,
         included = false;
    auto scanned = rows->scan(&indexID, &name, &type, &unique, &primary, &uniqueConstraint, &disabled, &hypothetical,
                              &filter, &fillFactor, &padded, &ignoreDupKey, &rowLocks, &pageLocks, &dataSpace, &column,
                              &keyOrdinal, &descending, &included);
    if (!scanned) {
      (void)rows->close();  // the read error is the one reported
      return scanned;
    }
    std::string key = unicode::to_lower(name);
    // The index's own values repeat on each of its rows, so they are taken from the first one
    // only; later rows just add columns.
    auto [it, first] = extras.indexDefs.try_emplace(key);
    sqlServerIndexDef& def = it->second;
    if (first) {
      def.name = name;
      def.clustered = type == 1;
      def.unique = unique;
      def.primary = primary;
      def.constraint = uniqueConstraint;
      def.filter = filter;
      // True only for a plain nonclustered index (type 2) with default options, on a filegroup
      // rather than a partition scheme. The definition keeps none of those options, so an index
      // rebuilt from it would lose any that were set.
      def.recreatable = type == 2 && !primary && !uniqueConstraint && !disabled && !hypothetical && fillFactor == 0 &&
                        !padded && !ignoreDupKey && rowLocks && pageLocks && unicode::equal_fold(dataSpace, "FG") &&
                        !compressed.contains(indexID);
      // Remembers the order of the query, by index id, for the facts built after the loop.
      order.push_back(key);
    }
    // A key ordinal of 0 means the column is not part of the key, as with a columnstore column or
    // a partitioning column the server added, so it joins the includes even when not flagged as
    // included.
    if (keyOrdinal < 1 || included) def.includes.push_back(column);
    else def.keys.push_back({column, descending});
    // Included columns are recorded like key columns, since either ties the index to the column.
    auto& columnIndexes = deps(column).indexes;
    if (std::find(columnIndexes.begin(), columnIndexes.end(), key) == columnIndexes.end()) columnIndexes.push_back(key);
  }
  CVX_TRY(rows->err());
  CVX_TRY(rows->close());

  for (const auto& key : order) {
    const auto& def = extras.indexDefs.at(key);
    if (def.keys.empty()) continue;  // a columnstore index, say: a dependency, not a key
    repairIndexFact f{.name = def.name, .unique = def.unique, .primary = def.primary};
    for (const auto& k : def.keys) f.columns.push_back(k.column);
    if (def.clustered) f.ext["clustered"] = "1";
    if (!def.filter.empty()) f.ext["filter"] = def.filter;
    facts.indexes.push_back(std::move(f));
  }
  return {};
}

// ---- data checks ----

Result<bool> sqlServerDestination::isNotUnique(const Context& ctx, const std::string& ns, const std::string& table,
                                               const std::vector<std::string>& columns, uniqueKind kind) {
  // One query counts the offences, and an empty table gives 0. For a unique index, rows with a
  // NULL in any of the columns are set aside, then each group of two or more counts one. For a
  // primary key, rows with any NULL are added to the duplicate groups: (1,NULL), (1,2), (1,2)
  // gives 1 + 1 = 2, so not unique.
  const std::string qualified = sqlServerQualified(ns, table);
  const std::string list = sqlServerQuotedList(columns);
  std::string query;
  if (kind == uniqueKind::uniqueIndex)
    query = "SELECT COUNT(*) FROM (SELECT 1 AS one FROM " + qualified + " WHERE " +
            ColumnConditions(columns, " IS NOT NULL", " AND ", sqlServerQuote) + " GROUP BY " + list +
            " HAVING COUNT(*) > 1) d";
  else
    query = "SELECT (SELECT COUNT(*) FROM " + qualified + " WHERE " +
            ColumnConditions(columns, " IS NULL", " OR ", sqlServerQuote) +
            ") + (SELECT COUNT(*) FROM (SELECT 1 AS one FROM " + qualified + " GROUP BY " + list +
            " HAVING COUNT(*) > 1) d)";
  auto n = QueryCount(*db_, ctx, query);
  if (!n) return fail(n.error());
  return *n > 0;
}

Result<std::int64_t> sqlServerDestination::nullCount(const Context& ctx, const std::string& ns,
                                                     const std::string& table, const std::string& column) {
  // Existence is not checked first: a missing table makes the query fail and comes back as an
  // error, where checkMentions answers false.
  return QueryCount(
      *db_, ctx,
      "SELECT COUNT(*) FROM " + sqlServerQualified(ns, table) + " WHERE " + sqlServerQuote(column) + " IS NULL");
}

Result<bool> sqlServerDestination::checkMentions(const Context& ctx, const std::string& ns, const std::string& table,
                                                 const std::string& column) {
  auto id = objectID(ctx, ns, table);
  if (!id) return fail(id.error());
  if (!*id) return false;
  auto rows = db_->query(ctx, kCheckDefinitions, byObject(**id));
  if (!rows) return fail(rows.error());
  bool found = false;
  // found is tested first, so no further row is fetched once a definition mentions the column.
  while (!found && rows->next()) {
    std::optional<std::string> definition;
    if (auto r = rows->scan(&definition); !r) {
      (void)rows->close();  // the read error is the one reported
      return fail(r.error());
    }
    found = definition && sqlServerMentions(*definition, column);
  }
  // Checked before answering, because a read that broke off would otherwise look like "no CHECK
  // mentions it".
  CVX_TRY(rows->err());
  (void)rows->close();  // the answer is known; closing early only releases the connection
  return found;
}

}  // namespace cvx::transfer
