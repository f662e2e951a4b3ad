/*
 * Reads Oracle's dictionary views and the tables themselves to tell the repair what a destination
 * table looks like. Each lookup goes through resolve first, which turns the names as asked into
 * the dictionary's spelling and caches the answer, because the views are queried with bound,
 * case-sensitive values. tableFacts then runs its queries in a fixed order: constraints come
 * before indexes, since the index names the constraints record are what keeps an index from being
 * listed twice. The data probes build their SQL from the same resolved names, quoted, while
 * session hands out a separate connection with a lock time-out set.
 */
#include "transfer/repair/oracle/catalogue.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "driver/sql_adapter.hpp"
#include "sql/errors.hpp"
#include "sql/for_each_row.hpp"
#include "transfer/repair/detail/index_rows.hpp"
#include "transfer/repair/detail/names.hpp"

namespace cvx::transfer {
namespace {

constexpr std::string_view kCurrentSchema = "SELECT SYS_CONTEXT('USERENV', 'CURRENT_SCHEMA') FROM DUAL";
// A missing table gives no row, while a table without gathered statistics gives a row holding
// NULL. resolve relies on that difference: the first moves on to the next candidate, the second
// counts as found with -1 rows.
constexpr std::string_view kNumRows = "SELECT NUM_ROWS FROM ALL_TABLES WHERE OWNER = :1 AND TABLE_NAME = :2";

// The text is joined once, on first use, and returned by reference from a function-local static,
// as in the other query functions below. HIDDEN_COLUMN = 'NO' keeps out the system columns Oracle
// adds, for example behind an index on an expression.
const std::string& columnsQuery() {
  static const std::string q = CatalogueLines({
      "SELECT COLUMN_NAME, DATA_TYPE, DATA_PRECISION, DATA_SCALE, NULLABLE, DATA_DEFAULT, VIRTUAL_COLUMN, "
      "IDENTITY_COLUMN",
      "FROM ALL_TAB_COLS WHERE OWNER = :1 AND TABLE_NAME = :2 AND HIDDEN_COLUMN = 'NO' ORDER BY COLUMN_ID",
  });
  return q;
}
// The ordering by constraint name and then POSITION matters: readConstraints appends columns as
// the rows arrive, so a key on (B, A) must come back as B, then A.
const std::string& constraintsQuery() {
  static const std::string q = CatalogueLines({
      "SELECT c.CONSTRAINT_NAME, c.CONSTRAINT_TYPE, c.INDEX_NAME, cc.COLUMN_NAME",
      "FROM ALL_CONSTRAINTS c JOIN ALL_CONS_COLUMNS cc ON cc.OWNER = c.OWNER AND cc.CONSTRAINT_NAME = "
      "c.CONSTRAINT_NAME",
      "WHERE c.OWNER = :1 AND c.TABLE_NAME = :2 AND c.CONSTRAINT_TYPE IN ('P', 'U') ORDER BY c.CONSTRAINT_NAME, "
      "cc.POSITION",
  });
  return q;
}
// The LEFT JOIN keeps plain key columns, whose COLUMN_EXPRESSION is then NULL. The filter is on
// TABLE_OWNER rather than the index owner, so an index held in another schema is read as well.
const std::string& indexesQuery() {
  static const std::string q = CatalogueLines({
      "SELECT i.INDEX_NAME, i.UNIQUENESS, c.COLUMN_NAME, e.COLUMN_EXPRESSION",
      "FROM ALL_INDEXES i JOIN ALL_IND_COLUMNS c ON c.INDEX_OWNER = i.OWNER AND c.INDEX_NAME = i.INDEX_NAME",
      "LEFT JOIN ALL_IND_EXPRESSIONS e ON e.INDEX_OWNER = c.INDEX_OWNER AND e.INDEX_NAME = c.INDEX_NAME AND "
      "e.COLUMN_POSITION = c.COLUMN_POSITION",
      "WHERE i.TABLE_OWNER = :1 AND i.TABLE_NAME = :2 AND i.INDEX_TYPE <> 'LOB' AND i.DROPPED = 'NO'",
      "ORDER BY i.INDEX_NAME, c.COLUMN_POSITION",
  });
  return q;
}
// Covers both ends of a relation: the first half finds this table's own foreign key columns, the
// second finds its key columns that another table's foreign key refers to. Each half binds owner
// and table again, which is why the query needs four values; UNION drops the repeats.
const std::string& foreignKeyColumnsQuery() {
  static const std::string q = CatalogueLines({
      "SELECT cc.COLUMN_NAME FROM ALL_CONSTRAINTS c JOIN ALL_CONS_COLUMNS cc ON cc.OWNER = c.OWNER AND "
      "cc.CONSTRAINT_NAME = c.CONSTRAINT_NAME",
      "WHERE c.OWNER = :1 AND c.TABLE_NAME = :2 AND c.CONSTRAINT_TYPE = 'R'",
      "UNION",
      "SELECT cc.COLUMN_NAME FROM ALL_CONSTRAINTS r JOIN ALL_CONSTRAINTS p ON p.OWNER = r.R_OWNER AND "
      "p.CONSTRAINT_NAME = r.R_CONSTRAINT_NAME",
      "JOIN ALL_CONS_COLUMNS cc ON cc.OWNER = p.OWNER AND cc.CONSTRAINT_NAME = p.CONSTRAINT_NAME",
      "WHERE r.CONSTRAINT_TYPE = 'R' AND p.OWNER = :3 AND p.TABLE_NAME = :4",
  });
  return q;
}
// Views and triggers live in two different dictionary views, so owner and table are bound once for
// each half, four values in total.
const std::string& dependentsQuery() {
  static const std::string q = CatalogueLines({
      "SELECT NAME FROM ALL_DEPENDENCIES WHERE REFERENCED_OWNER = :1 AND REFERENCED_NAME = :2 AND REFERENCED_TYPE "
      "= 'TABLE' AND TYPE IN ('VIEW', 'MATERIALIZED VIEW')",
      "UNION SELECT TRIGGER_NAME FROM ALL_TRIGGERS WHERE TABLE_OWNER = :3 AND TABLE_NAME = :4",
  });
  return q;
}
// Value :3 is the exact condition text of a NOT NULL column, left out so that a plain NOT NULL
// does not count as a CHECK on the column. The condition is upper-cased before matching because
// the pattern in :4 is built in upper case.
const std::string& checkQuery() {
  static const std::string q = CatalogueLines({
      "SELECT COUNT(*) FROM ALL_CONSTRAINTS WHERE OWNER = :1 AND TABLE_NAME = :2 AND CONSTRAINT_TYPE = 'C'",
      "AND SEARCH_CONDITION_VC IS NOT NULL AND SEARCH_CONDITION_VC <> :3 AND REGEXP_LIKE(UPPER(SEARCH_CONDITION_VC), "
      ":4)",
  });
  return q;
}

// A statement prefix: session appends the waiting time in seconds, and the session constructor
// appends 0 for the reset, which makes structure statements fail at once on a locked table.
constexpr std::string_view kLockTimeout = "ALTER SESSION SET DDL_LOCK_TIMEOUT = ";

// An absent value counts as no.
bool isYes(const std::optional<std::string>& v) { return v && unicode::equal_fold(*v, "YES"); }

// Runs a catalogue query bound to owner and table (twice when `twice`) and hands each row to fn.
template <class Fn>
Result<void> eachRow(sql::DB& db, const Context& ctx, std::string_view query, const oracleTableRef& ref, bool twice,
                     Fn&& fn) {
  // The order of the values must follow the markers :1, :2 and then :3, :4. A query that repeats
  // the pair in its second half needs `twice`, or two markers stay without a value.
  std::vector<sql::Arg> args = {ref.owner, ref.table};
  if (twice) args.insert(args.end(), {ref.owner, ref.table});
  auto rows = CVX_TRY(db.query(ctx, query, args));
  // The parameters of fn line up with the query's select list, so a column added to or moved in a
  // query needs the same change in its lambda. Parameters that may receive NULL are optionals.
  return sql::for_each_row(rows, std::forward<Fn>(fn));
}

// Turns one dictionary row into a fact with two forms of the type: for NUMBER with precision 10
// and scale 2, columnType is "NUMBER(10,2)" and dataType is "number". The engine compares dataType
// with lower-case names and looks for the parenthesis in columnType.
repairColumnFact columnFact(std::string name, const std::string& dataType, std::optional<std::int64_t> precision,
                            std::optional<std::int64_t> scale, const std::optional<std::string>& nullable,
                            const std::optional<std::string>& dataDefault, const std::optional<std::string>& isVirtual,
                            const std::optional<std::string>& isIdentity) {
  repairColumnFact c;
  c.name = std::move(name);
  c.columnType = oracleType(dataType, precision, scale);
  c.dataType = unicode::to_lower(dataType);
  // "Y" in any case means nullable; a NULL answer is taken as not nullable.
  c.nullable = nullable && unicode::equal_fold(*nullable, "Y");
  // Oracle keeps the default as the text that was typed, so surrounding spaces are trimmed: "0 "
  // becomes "0". A default reset with DEFAULT NULL leaves the word NULL behind, which is the same
  // as having no default.
  if (dataDefault) {
    auto d = unicode::trim_space(*dataDefault);
    if (!d.empty() && !unicode::equal_fold(d, "NULL")) {
      c.hasDefault = true;
      c.defaultValue = std::string(d);
    }
  }
  if (isYes(isVirtual)) c.generated = "virtual";
  c.identity = isYes(isIdentity);
  return c;
}

// Primary-key and unique constraints, one fact each in order of first appearance. Records the constraints'
// index names (lower-cased) and the constrained columns.
Result<void> readConstraints(sql::DB& db, const Context& ctx, const oracleTableRef& ref, repairTableFacts& facts,
                             oracleFacts& extras, std::set<std::string>& constraintIndexes) {
  // The facts are gathered straight into facts.indexes, one per constraint name, with each further
  // row of the same constraint adding a column.
  repairIndexRows grouped(facts.indexes);
  return eachRow(db, ctx, constraintsQuery(), ref, false,
                 [&](const std::string& constraint, const std::string& type, const std::optional<std::string>& index,
                     std::string column) {
                   auto& fact = grouped.fact(constraint, [&] {
                     // Both kinds read here enforce uniqueness, so unique is always true and the
                     // type 'P' alone sets primary. Without a recorded index name the constraint's
                     // own name stands in.
                     repairIndexFact f{.name = index.value_or(constraint), .unique = true, .primary = type == "P"};
                     f.ext["constraint"] = "1";
                     // Lower-cased here because readIndexes lower-cases the names it looks up; the
                     // two must stay alike for the duplicate check to work.
                     if (index) constraintIndexes.insert(unicode::to_lower(*index));
                     return f;
                   });
                   // Has to come before the next statement, which moves the column name away.
                   extras.constraintColumns.insert(unicode::to_lower(column));
                   fact.columns.push_back(std::move(column));
                 });
}

// The indexes that back no constraint, after the constraint facts.
Result<void> readIndexes(sql::DB& db, const Context& ctx, const oracleTableRef& ref, repairTableFacts& facts,
                         const std::set<std::string>& constraintIndexes) {
  repairIndexRows grouped(facts.indexes);
  return eachRow(db, ctx, indexesQuery(), ref, false,
                 [&](const std::string& name, const std::optional<std::string>& uniqueness,
                     std::optional<std::string> column, std::optional<std::string> expression) {
                   // An index that backs a primary key or unique constraint is already listed as
                   // that constraint's fact, so listing it again would give two facts for one
                   // index.
                   if (constraintIndexes.contains(unicode::to_lower(name))) return;
                   auto& f = grouped.fact(name, [&] {
                     bool unique = uniqueness && unicode::equal_fold(*uniqueness, "UNIQUE");
                     return repairIndexFact{.name = name, .unique = unique};
                   });
                   // For an expression the dictionary's column name is a system-made one, so the
                   // name is taken from the expression text. When no single column can be read
                   // from it, an empty name is stored, which keeps the number and order of key
                   // parts intact. The "expression" mark tells the manual script that the column
                   // list does not fully describe the index.
                   if (expression) {
                     f.columns.push_back(oracleExpressionColumn(*expression));
                     f.ext["expression"] = "1";
                   } else {
                     f.columns.push_back(column.value_or(""));
                   }
                 });
}

}  // namespace

// ---- identifiers and texts ----

std::string oracleQuote(std::string_view name) { return driver::quoteDoubling(name, '"'); }

std::string oracleQualify(std::string_view owner, std::string_view name) {
  return QualifiedName(owner, name, oracleQuote);
}

std::string oracleQuoteList(const std::vector<std::string>& names) { return QuotedNames(names, oracleQuote); }

// NUMBER with precision 10 and scale 0 or NULL gives "NUMBER(10)", and with scale 2 gives
// "NUMBER(10,2)". Without a precision it stays "NUMBER" whatever the scale, and other types never
// get a length: a VARCHAR2 column reads "VARCHAR2".
std::string oracleType(std::string_view dataType, std::optional<std::int64_t> precision,
                       std::optional<std::int64_t> scale) {
  std::string type = unicode::to_upper(dataType);
  if (type != "NUMBER" || !precision) return type;
  if (scale && *scale != 0) return sprintf("NUMBER(%d,%d)", *precision, *scale);
  return sprintf("NUMBER(%d)", *precision);
}

std::string oracleExpressionColumn(std::string_view expression) {
  // Matches the form IndexChange builds for composite unique indexes, so CASE WHEN "B" IS NOT NULL
  // THEN "A" END reads back as A. The flags ignore case and let the match span lines, and the END
  // must close the text, so a CASE with an ELSE branch does not match.
  static const RE2 caseWhen(R"re((?is)THEN\s+"((?:[^"]|"")+)"\s+END\s*$)re");
  // A descending key column is stored by Oracle as an expression made of just the quoted name,
  // which this pattern picks up.
  static const RE2 quotedName(R"re(^\s*"((?:[^"]|"")+)"\s*$)re");
  std::string name;
  const re2::StringPiece text(expression.data(), expression.size());
  if (!RE2::PartialMatch(text, caseWhen, &name) && !RE2::PartialMatch(text, quotedName, &name)) return "";
  std::string out;
  // The patterns accept quotes inside the name only in pairs, and the loop keeps the first of each
  // pair: A""B becomes A"B.
  for (std::size_t i = 0; i < name.size(); ++i) {
    out += name[i];
    if (name[i] == '"' && i + 1 < name.size() && name[i + 1] == '"') ++i;
  }
  return out;
}

// For the column prix the pattern is (^|[^A-Z0-9_$#])PRIX($|[^A-Z0-9_$#]). It finds "PRIX" > 0 but
// not PRIX_HT > 0, because the underscore is an identifier character and cannot be the boundary.
std::string oracleCheckPattern(std::string_view column) {
  constexpr std::string_view special = "\\.+*?()|[]{}^$";
  std::string out = "(^|[^A-Z0-9_$#])";
  for (char c : unicode::to_upper(column)) {
    // Oracle names may hold characters with a meaning in patterns, above all the dollar sign: A$B
    // must become A\$B to match itself.
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out + "($|[^A-Z0-9_$#])";
}

// ---- session ----

oracleRepairSession::oracleRepairSession(sql::Conn conn)
    : sqlRepairSession(std::move(conn), {std::string(kLockTimeout) + "0"}) {}

// ---- destination ----

Result<std::unique_ptr<repairSession>> oracleRepairDestination::session(const Context& ctx) {
  auto conn = db_->conn(ctx);
  if (!conn) return fail(conn.error());
  // The time-out is set before the connection is wrapped, so a session that is handed out already
  // has it in force. On failure no session owns the connection yet, so it has to be closed here.
  if (auto r = conn->exec(ctx, sprintf("%s%d", kLockTimeout, repairLockTimeoutSeconds)); !r) {
    (void)conn->close();  // the setting's error is the one reported
    return fail(r.error());
  }
  return std::unique_ptr<repairSession>(std::make_unique<oracleRepairSession>(std::move(*conn)));
}

Result<std::string> oracleRepairDestination::currentSchema(const Context& ctx) {
  std::string schema;
  CVX_TRY(db_->query_row(ctx, kCurrentSchema).scan(&schema));
  return schema;
}

Result<oracleTableRef> oracleRepairDestination::resolve(const Context& ctx, const std::string& owner,
                                                        const std::string& table) {
  // The NUL between the two parts keeps different pairs apart: without it, owner AB with table C
  // and owner A with table BC would share a key.
  std::string key = owner + '\0' + table;
  if (auto it = resolved_.find(key); it != resolved_.end()) return it->second;

  std::vector<std::string> owners;
  // An empty owner gives a single candidate, the current schema as the database reports it, so no
  // upper-cased variant is added.
  if (owner.empty()) {
    owners.push_back(CVX_TRY(currentSchema(ctx)));
  } else {
    owners.push_back(owner);
    if (auto u = unicode::to_upper(owner); u != owner) owners.push_back(u);
  }
  std::vector<std::string> tables = {table};
  if (auto u = unicode::to_upper(table); u != table) tables.push_back(u);

  // The owner changes slowest: for app and users the order is app.users, app.USERS, APP.users,
  // APP.USERS. Trying the exact spelling first lets a table created with a quoted mixed-case name
  // win over its upper-case namesake.
  for (const auto& o : owners) {
    for (const auto& t : tables) {
      std::optional<std::int64_t> rows;
      auto r = db_->query_row(ctx, kNumRows, {o, t}).scan(&rows);
      if (!r) {
        // An empty answer is the one outcome that leads to the next candidate. Any other error
        // ends the search before anything is cached, so a later call asks again.
        if (is(r.error(), sql::ErrNoRows())) continue;
        return fail(r.error());
      }
      oracleTableRef ref{.owner = o, .table = t, .rows = rows.value_or(-1), .found = true};
      resolved_[key] = ref;
      return ref;
    }
  }
  // The miss is remembered too, so a table created after this point stays unknown to this
  // destination value.
  resolved_[key] = oracleTableRef{};
  return oracleTableRef{};
}

// For the probes a missing table is an error, since there is nothing to count; tableFacts and
// checkMentions treat it as an ordinary answer instead.
Result<std::string> oracleRepairDestination::qualified(const Context& ctx, const std::string& owner,
                                                       const std::string& table) {
  auto ref = CVX_TRY(resolve(ctx, owner, table));
  if (!ref.found) return fail("oracle repair: table not found");
  return oracleQualify(ref.owner, ref.table);
}

Result<repairTableFacts> oracleRepairDestination::tableFacts(const Context& ctx, const std::string& owner,
                                                             const std::string& table) {
  repairTableFacts facts;
  auto ref = resolve(ctx, owner, table);
  if (!ref) return fail(ref.error());
  // A missing table is reported as facts without the exists mark, not as a failure.
  if (!ref->found) return facts;
  facts.exists = true;
  facts.rows = ref->rows;
  // Filled while the queries run, then handed over as a pointer to const at the end, so copies of
  // the facts can share it unchanged.
  auto extras = std::make_shared<oracleFacts>();
  extras->owner = ref->owner;
  extras->table = ref->table;

  CVX_TRY(eachRow(*db_, ctx, columnsQuery(), *ref, false,
                  [&](std::string name, std::string dataType, std::optional<std::int64_t> precision,
                      std::optional<std::int64_t> scale, std::optional<std::string> nullable,
                      std::optional<std::string> dataDefault, std::optional<std::string> isVirtual,
                      std::optional<std::string> isIdentity) {
                    facts.columns.push_back(columnFact(std::move(name), dataType, precision, scale, nullable,
                                                       dataDefault, isVirtual, isIdentity));
                  }));

  // Carries the index names from readConstraints to readIndexes, so these two calls cannot be
  // swapped.
  std::set<std::string> constraintIndexes;
  CVX_TRY(readConstraints(*db_, ctx, *ref, facts, *extras, constraintIndexes));
  CVX_TRY(readIndexes(*db_, ctx, *ref, facts, constraintIndexes));
  CVX_TRY(eachRow(*db_, ctx, foreignKeyColumnsQuery(), *ref, true,
                  [&](std::string column) { facts.fkColumns.insert(unicode::to_lower(column)); }));
  CVX_TRY(eachRow(*db_, ctx, dependentsQuery(), *ref, true,
                  [&](std::string name) { extras->dependents.push_back(std::move(name)); }));
  // Sorting here gives an order that does not depend on the database's language settings; the
  // names end up in a message shown to the user.
  std::sort(extras->dependents.begin(), extras->dependents.end());

  facts.engine = std::shared_ptr<const oracleFacts>(std::move(extras));
  return facts;
}

// ---- probes ----

Result<bool> oracleRepairDestination::isNotUnique(const Context& ctx, const std::string& owner,
                                                  const std::string& table, const std::vector<std::string>& columns,
                                                  uniqueKind kind) {
  auto t = CVX_TRY(qualified(ctx, owner, table));
  // A primary key allows no NULL in any of its columns, so one NULL is enough to rule it out,
  // hence the OR. For the other kind NULLs are no obstacle and this query is skipped.
  if (kind == uniqueKind::primaryKey) {
    auto nulls = CVX_TRY(QueryCount(
        *db_, ctx,
        "SELECT COUNT(*) FROM " + t + " WHERE " + ColumnConditions(columns, " IS NULL", " OR ", oracleQuote)));
    if (nulls > 0) return true;
  }
  // Counts groups of equal keys, not rows, among rows where each listed column has a value. Two
  // rows (1, 2) make one group and the answer is true; two rows (1, NULL) are ignored, in line
  // with the condition IndexChange puts on nullable columns of a composite unique index.
  auto dups = CVX_TRY(QueryCount(*db_, ctx,
                                 "SELECT COUNT(*) FROM (SELECT 1 FROM " + t + " WHERE " +
                                     ColumnConditions(columns, " IS NOT NULL", " AND ", oracleQuote) + " GROUP BY " +
                                     oracleQuoteList(columns) + " HAVING COUNT(*) > 1)"));
  return dups > 0;
}

Result<std::int64_t> oracleRepairDestination::nullCount(const Context& ctx, const std::string& owner,
                                                        const std::string& table, const std::string& column) {
  auto t = CVX_TRY(qualified(ctx, owner, table));
  // Oracle stores an empty character string as NULL, so such values are counted here too.
  return QueryCount(*db_, ctx, "SELECT COUNT(*) FROM " + t + " WHERE " + oracleQuote(column) + " IS NULL");
}

Result<std::int64_t> oracleRepairDestination::oracleNonNullCount(const Context& ctx, const std::string& owner,
                                                                 const std::string& table, const std::string& column) {
  auto t = CVX_TRY(qualified(ctx, owner, table));
  // COUNT of a column skips NULLs, so 0 means either an empty table or a column holding no value
  // in any row.
  return QueryCount(*db_, ctx, "SELECT COUNT(" + oracleQuote(column) + ") FROM " + t);
}

Result<bool> oracleRepairDestination::checkMentions(const Context& ctx, const std::string& owner,
                                                    const std::string& table, const std::string& column) {
  // Uses resolve rather than qualified because the names are bound as values here, which calls for
  // the plain dictionary spelling without quotes.
  auto ref = resolve(ctx, owner, table);
  if (!ref) return fail(ref.error());
  if (!ref->found) return false;
  std::int64_t n = 0;
  // For a column PRICE the third value is "PRICE" IS NOT NULL with the quotes included. It is
  // compared case for case, so the column must be given as the dictionary spells it; the pattern
  // does not depend on the case.
  CVX_TRY(db_->query_row(ctx, checkQuery(),
                         {ref->owner, ref->table, oracleQuote(column) + " IS NOT NULL", oracleCheckPattern(column)})
              .scan(&n));
  return n > 0;
}

}  // namespace cvx::transfer
