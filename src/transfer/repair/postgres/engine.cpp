// The PostgreSQL repair engine: catalogue reads, probes, planning rules, statements and the session.
#include "transfer/repair/postgres/engine.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "ddl/indexes.hpp"
#include "ddl/types.hpp"
#include "driver/sql_adapter.hpp"
#include "sql/errors.hpp"
#include "sql/for_each_row.hpp"
#include "sql/sql.hpp"
#include "transfer/repair/detail/index_rows.hpp"
#include "transfer/repair/detail/names.hpp"

namespace cvx::transfer {

namespace {

// Used for index names and for the indexable-type test; PlanColumn maps types with the context's
// own t.sgbd instead.
const domain::SGBDType kPostgres{std::string(domain::SGBDType::PostgreSQL)};

// ---- catalogue queries (lines joined by a line feed and two or three tabs) ----

constexpr std::string_view kLocateTable =
    "SELECT c.oid::text, GREATEST(c.reltuples, -1)::bigint FROM pg_class c JOIN pg_namespace n ON n.oid = "
    "c.relnamespace\n\t\t"
    "WHERE n.nspname = COALESCE(NULLIF($1::text, ''), current_schema()) AND c.relname = $2 AND c.relkind IN ('r', "
    "'p')";

// The select list has to stay in step with the parameters of the lambda in readColumns, which
// receives the values by position. pg_attrdef holds the default of an ordinary column as well as
// the expression of a generated one, so attgenerated is read too and tells them apart. The attnum
// and attisdropped tests leave out system columns and the traces of dropped ones.
constexpr std::string_view kPgColumns =
    "SELECT a.attname, format_type(a.atttypid, a.atttypmod), t.typname, NOT a.attnotnull, a.attidentity::text, "
    "a.attgenerated::text,\n\t\t"
    "COALESCE(pg_get_expr(d.adbin, d.adrelid), ''), d.adbin IS NOT NULL, COALESCE(co.collname, ''), COALESCE(NOT "
    "co.collisdeterministic, false)\n\t\t"
    "FROM pg_attribute a JOIN pg_type t ON t.oid = a.atttypid\n\t\t"
    "LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum\n\t\t"
    "LEFT JOIN pg_collation co ON co.oid = a.attcollation\n\t\t"
    "WHERE a.attrelid = $1::text::oid AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum";

// Gives one row per key column, in key order within each index. The indnkeyatts bound cuts off
// INCLUDE columns, which are stored but are no part of the key, and an expression key (attnum 0)
// comes back as an empty name. An index on (a, lower(b)) INCLUDE (c) therefore yields two rows: a,
// then the empty name.
constexpr std::string_view kIndexes =
    "SELECT i.relname, ix.indisprimary, ix.indisunique, ix.indpred IS NOT NULL, CASE WHEN k.attnum = 0 THEN '' "
    "ELSE COALESCE(a.attname, '') END\n\t\t"
    "FROM pg_index ix JOIN pg_class i ON i.oid = ix.indexrelid\n\t\t"
    "CROSS JOIN LATERAL unnest(ix.indkey::int2[]) WITH ORDINALITY AS k(attnum, ord)\n\t\t"
    "LEFT JOIN pg_attribute a ON a.attrelid = ix.indrelid AND a.attnum = k.attnum\n\t\t"
    "WHERE ix.indrelid = $1::text::oid AND k.ord <= ix.indnkeyatts ORDER BY i.relname, k.ord";

// PostgreSQL keeps tables, indexes, sequences and views of a schema in one set of names, so a new
// index can collide with each of these kinds. The table's own indexes are left out because
// kIndexes has already delivered them.
constexpr std::string_view kOtherRelations =
    "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace\n\t\t"
    "WHERE n.nspname = COALESCE(NULLIF($1::text, ''), current_schema()) AND c.relkind IN ('r', 'p', 'i', 'I', 'S', "
    "'v', 'm', 'f', 'c')\n\t\t"
    "AND NOT EXISTS (SELECT 1 FROM pg_index ix WHERE ix.indrelid = $2::text::oid AND ix.indexrelid = c.oid)";

// The first half finds the columns with which this table refers to others (conkey), the second
// those that others refer to (confkey). UNION drops a column that occurs on both sides.
constexpr std::string_view kPgForeignKeyColumns =
    "SELECT a.attname FROM pg_constraint co CROSS JOIN LATERAL unnest(co.conkey) AS k(attnum) JOIN pg_attribute a "
    "ON a.attrelid = co.conrelid AND a.attnum = k.attnum\n\t\t\t"
    "WHERE co.contype = 'f' AND co.conrelid = $1::text::oid\n\t\t\t"
    "UNION SELECT a.attname FROM pg_constraint co CROSS JOIN LATERAL unnest(co.confkey) AS k(attnum) JOIN "
    "pg_attribute a ON a.attrelid = co.confrelid AND a.attnum = k.attnum\n\t\t\t"
    "WHERE co.contype = 'f' AND co.confrelid = $1::text::oid";

// A view is stored as a rewrite rule, so the dependency on a column hangs on pg_rewrite and not on
// the view itself. The ev_class test leaves out rules defined on this very table.
constexpr std::string_view kViewColumns =
    "SELECT DISTINCT a.attname FROM pg_depend d JOIN pg_rewrite r ON r.oid = d.objid JOIN pg_attribute a ON "
    "a.attrelid = d.refobjid AND a.attnum = d.refobjsubid\n\t\t\t"
    "WHERE d.classid = 'pg_rewrite'::regclass AND d.refclassid = 'pg_class'::regclass AND d.refobjid = "
    "$1::text::oid AND d.refobjsubid > 0 AND r.ev_class <> d.refobjid";

// A generated column's expression is a pg_attrdef row that depends on the columns it reads. The
// adnum test leaves out the link between a column and its own default.
constexpr std::string_view kGeneratedDependencies =
    "SELECT DISTINCT a.attname FROM pg_depend d JOIN pg_attrdef ad ON ad.oid = d.objid JOIN pg_attribute a ON "
    "a.attrelid = d.refobjid AND a.attnum = d.refobjsubid\n\t\t\t"
    "WHERE d.classid = 'pg_attrdef'::regclass AND d.refclassid = 'pg_class'::regclass AND d.refobjid = "
    "$1::text::oid AND d.refobjsubid > 0 AND ad.adrelid = d.refobjid AND ad.adnum <> d.refobjsubid";

// ---- names and literals ----

std::string quotePostgresName(std::string_view name) { return driver::quoteDoubling(name, '"'); }

// The ALTER statements, the probes and the setval call all take the table's name from here, so
// they address it in the same way.
std::string qualifiedPostgresTable(std::string_view ns, std::string_view table) {
  return QualifiedName(ns, table, quotePostgresName);
}

std::string quotedPostgresNames(const std::vector<std::string>& columns) {
  return QuotedNames(columns, quotePostgresName);
}

// Doubles the single quotes inside the text, so that a name such as o'clock remains one SQL
// string.
std::string postgresLiteral(std::string_view text) { return driver::quoteDoubling(text, '\''); }

// The comparison is exact and case-sensitive, which suits the lower-case type names of pg_type and
// the upper-case SQLSTATE codes.
bool IsOneOf(std::string_view s, std::span<const std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// Catalogue type names (pg_type.typname).
constexpr std::string_view postgresNonKeyableTypes[] = {"json",    "xml",  "tsvector", "tsquery", "point", "box",
                                                        "polygon", "line", "lseg",     "path",    "circle"};
// The types for which PlanColumn looks at a nondeterministic collation.
constexpr std::string_view postgresCollatableTypes[] = {"varchar", "bpchar", "text"};
// PostgreSQL accepts an identity on smallint, integer and bigint; these are their pg_type names.
constexpr std::string_view postgresIdentityTypes[] = {"int2", "int4", "int8"};
// A statement that ends with one of these states may have been cut short by the server's shutdown,
// so ClassifyError does not count it as a refusal.
constexpr std::string_view kServerGoingAway[] = {"57P01", "57P02", "57P03"};

// The token-name rule of the DDL module: the one that gives MySQL a binary collation for such a column.
bool TokenLikeName(std::string_view name) {
  // The type is fixed to VARCHAR, so the answer depends on the column's name alone; a non-empty
  // collation means yes.
  return !ddl::MySQLColumnCollation(domain::SGBDType("mysql"), name, "VARCHAR").empty();
}

// A NUMERIC default that survives the change to double precision: a simple number, perhaps cast to numeric.
bool pgNumericDefault(std::string_view value) {
  // Just the plain cast is cut off: 0.5::numeric is tested as 0.5, while 0.5::numeric(10,2) keeps
  // its cast when it reaches bareNumericDefault.
  auto v = unicode::trim_space(value);
  if (v.ends_with("::numeric")) v.remove_suffix(std::string_view("::numeric").size());
  return bareNumericDefault(v).has_value();
}

// Packs several statements into the single sql string of a repairChange; Compose splits them
// again. NUL works as the separator because PostgreSQL's SQL text cannot contain it. The length 1
// is given explicitly, since a view built from the bare literal would stop at the NUL and be
// empty.
std::string JoinNul(const std::vector<std::string>& statements) { return join(statements, std::string_view("\0", 1)); }

// ---- session ----

class postgresRepairSession final : public repairTxSession {
 public:
  // Holds one connection until close(), so that begin, exec and commit all reach the same server
  // session.
  explicit postgresRepairSession(sql::Conn conn) : conn_(std::move(conn)) {}
  ~postgresRepairSession() override { close(); }

  // May be called more than once: the destructor calls it again after an explicit close, and
  // closed_ turns the second call into a no-op. An open transaction is rolled back before the
  // connection is given up, so work that was not committed is dropped.
  void close() override {
    if (closed_) return;
    closed_ = true;
    if (tx_) {
      // A failed rollback marks the connection bad, so the pool discards it.
      (void)tx_->rollback();
      tx_.reset();
    }
    (void)conn_.close();  // errors ignored: the session is over
  }

  // Runs inside the open transaction if there is one. Otherwise the statement goes straight to the
  // connection, where it takes effect at once and without the time limits that begin sets.
  Result<void> exec(const Context& ctx, const std::string& statement) override {
    auto r = tx_ ? tx_->exec(ctx, statement) : conn_.exec(ctx, statement);
    if (!r) return fail(r.error());
    return {};
  }

  // The lock wait and the statement time are set inside the transaction, so they end with it.
  Result<void> begin(const Context& ctx) override {
    // A second begin would replace tx_ while the first transaction is still open on the same
    // connection.
    if (tx_) return fail("postgres repair session: a transaction is already open");
    auto tx = conn_.begin(ctx);
    if (!tx) return fail(tx.error());
    // ALTER TABLE waits for the other users of the table, and while it waits, later queries queue
    // up behind it. The lock limit bounds that wait; the statement limit bounds the work itself,
    // such as a rewrite or an index build.
    const std::string settings[] = {sprintf("SET LOCAL lock_timeout = '%ds'", repairLockTimeoutSeconds),
                                    "SET LOCAL statement_timeout = '30min'"};
    for (const auto& setting : settings) {
      if (auto r = tx->exec(ctx, setting); !r) {
        (void)tx->rollback();  // the setting's error is the one reported
        return fail(r.error());
      }
    }
    // Stored after both settings have succeeded. A begin that fails thus leaves tx_ empty, and
    // exec cannot run in a transaction without its limits.
    tx_ = std::move(*tx);
    return {};
  }

  // tx_ is emptied before the commit is sent. Whatever the outcome, a later rollback() or close()
  // finds no transaction and does not try to undo one that is already finished.
  Result<void> commit(const Context&) override {
    if (!tx_) return fail("no transaction to commit");
    auto tx = std::move(*tx_);
    tx_.reset();
    return tx.commit();
  }

  // Without an open transaction this succeeds and does nothing, so a caller may roll back after a
  // failed begin or commit without checking first.
  Result<void> rollback(const Context&) override {
    if (!tx_) return {};
    auto tx = std::move(*tx_);
    tx_.reset();
    return tx.rollback();
  }

 private:
  sql::Conn conn_;
  // Filled between a successful begin and the following commit, rollback or close; exec chooses
  // its path by it.
  std::optional<sql::Tx> tx_;
  bool closed_ = false;
};

// ---- destination ----

class postgresRepairDestination final : public repairDestination {
 public:
  explicit postgresRepairDestination(std::shared_ptr<sql::DB> db) : db_(std::move(db)) {}

  // Answers false without a query. The views and generated columns that use a column are read from
  // pg_depend in tableFacts.
  Result<bool> checkMentions(const Context&, const std::string&, const std::string&, const std::string&) override {
    return false;
  }

  // Tells whether existing rows would make the planned key fail. A unique index lets rows with a
  // NULL in the key repeat, so they are ignored for that kind; for the other kind a single NULL in
  // a key column already counts as a violation. Two rows (1, NULL) give false for a unique index
  // and true otherwise.
  Result<bool> isNotUnique(const Context& ctx, const std::string& ns, const std::string& table,
                           const std::vector<std::string>& columns, uniqueKind kind) override {
    auto qualified = qualifiedPostgresTable(ns, table);
    // GROUP BY puts NULLs into one group, unlike a unique index, so rows with a NULL must be
    // filtered out before counting or they would look like duplicates.
    std::string duplicates = "EXISTS (SELECT 1 FROM " + qualified + " WHERE " +
                             ColumnConditions(columns, " IS NOT NULL", " AND ", quotePostgresName) + " GROUP BY " +
                             quotedPostgresNames(columns) + " HAVING COUNT(*) > 1)";
    std::string query = kind == uniqueKind::uniqueIndex
                            ? "SELECT " + duplicates
                            : "SELECT EXISTS (SELECT 1 FROM " + qualified + " WHERE " +
                                  ColumnConditions(columns, " IS NULL", " OR ", quotePostgresName) + ") OR " +
                                  duplicates;
    bool found = false;
    CVX_TRY(db_->query_row(ctx, query).scan(&found));
    return found;
  }

  // Counts over the real rows instead of using statistics, since a single NULL is enough to make
  // SET NOT NULL fail.
  Result<std::int64_t> nullCount(const Context& ctx, const std::string& ns, const std::string& table,
                                 const std::string& column) override {
    std::int64_t n = 0;
    CVX_TRY(db_->query_row(ctx, "SELECT COUNT(*) FROM " + qualifiedPostgresTable(ns, table) + " WHERE " +
                                    quotePostgresName(column) + " IS NULL")
                .scan(&n));
    return n;
  }

  // Takes a connection out of the pool; it remains with the session until that is closed or
  // destroyed.
  Result<std::unique_ptr<repairSession>> session(const Context& ctx) override {
    auto conn = db_->conn(ctx);
    if (!conn) return fail(conn.error());
    return std::unique_ptr<repairSession>(new postgresRepairSession(std::move(*conn)));
  }

  // Looks up the table's oid first and runs the other catalogue queries against it. A table that
  // is not found is no error: the facts come back with their defaults. Failure of a later read
  // discards everything gathered so far, so a caller does not plan on half a picture.
  Result<repairTableFacts> tableFacts(const Context& ctx, const std::string& ns, const std::string& table) override {
    repairTableFacts facts;
    std::string oid;
    // The row count is the planner's estimate (reltuples), not a count; -1 stands for a table
    // without statistics.
    std::int64_t rows = -1;
    auto located = db_->query_row(ctx, kLocateTable, {ns, table}).scan(&oid, &rows);
    if (!located) {
      if (is(located.error(), sql::ErrNoRows())) return facts;
      return fail(located.error());
    }
    facts.exists = true;
    facts.rows = rows;
    CVX_TRY(readColumns(ctx, oid, facts));
    CVX_TRY(readIndexes(ctx, oid, facts));
    CVX_TRY(readOtherRelations(ctx, ns, oid, facts));
    facts.fkColumns = CVX_TRY(columnNames(ctx, kPgForeignKeyColumns, oid));
    // Facts known to this engine alone travel in a separate object behind facts.engine;
    // FloatSkipReason gets them back through engineFacts.
    auto extras = std::make_shared<postgresFacts>();
    extras->viewColumns = CVX_TRY(columnNames(ctx, kViewColumns, oid));
    extras->generatedDependencies = CVX_TRY(columnNames(ctx, kGeneratedDependencies, oid));
    facts.engine = std::shared_ptr<const postgresFacts>(std::move(extras));
    return facts;
  }

 private:
  // Turns each catalogue row into one column fact, in table order.
  Result<void> readColumns(const Context& ctx, const std::string& oid, repairTableFacts& facts) {
    auto rows = CVX_TRY(db_->query(ctx, kPgColumns, {oid}));
    return sql::for_each_row(rows, [&](std::string name, std::string columnType, std::string dataType, bool nullable,
                                       std::string identity, std::string generatedKind, std::string expression,
                                       bool hasDefault, std::string collation, bool nondeterministic) {
      repairColumnFact c;
      c.name = std::move(name);
      c.columnType = std::move(columnType);
      c.dataType = std::move(dataType);
      c.nullable = nullable;
      // attidentity is an empty string for a column without identity.
      c.identity = !identity.empty();
      if (!generatedKind.empty()) {
        // The expression goes either here or into defaultValue, so a generated column is not
        // mistaken for one with a default.
        c.generated = std::move(expression);
      } else {
        c.hasDefault = hasDefault;
        c.defaultValue = std::move(expression);
      }
      c.collation = std::move(collation);
      // PlanColumn reads this mark to find columns whose collation may treat different spellings
      // as equal.
      if (nondeterministic) c.ext["nondeterministic"] = "1";
      facts.columns.push_back(std::move(c));
    });
  }

  // Gathers the rows of kIndexes into one fact per index. The query's ordering matters: columns
  // are appended as they arrive, and the order of an index's columns is part of what it can serve.
  Result<void> readIndexes(const Context& ctx, const std::string& oid, repairTableFacts& facts) {
    auto rows = CVX_TRY(db_->query(ctx, kIndexes, {oid}));
    repairIndexRows grouped(facts.indexes);
    CVX_TRY(sql::for_each_row(
        rows, [&](const std::string& name, bool primary, bool unique, bool partial, std::string column) {
          // The lambda describes the index from the row at hand; the row's column is then added to
          // the fact that is returned.
          auto& index = grouped.fact(name, [&] {
            repairIndexFact idx{.name = name, .unique = unique, .primary = primary};
            if (partial) idx.ext["partial"] = "1";
            return idx;
          });
          index.columns.push_back(std::move(column));
        }));
    // A partial index never covers a planned one.
    for (auto& idx : facts.indexes) {
      if (!idx.ext.contains("partial")) continue;
      // An empty name matches no real column. The entry itself stays in the list, so the index's
      // name remains known, and its uniqueness is dropped because it holds just for the rows that
      // meet the predicate.
      idx.columns = {""};
      idx.unique = false;
    }
    return {};
  }

  // Every other relation of the namespace bears a name that a new index cannot take.
  Result<void> readOtherRelations(const Context& ctx, const std::string& ns, const std::string& oid,
                                  repairTableFacts& facts) {
    auto rows = CVX_TRY(db_->query(ctx, kOtherRelations, {ns, oid}));
    return sql::for_each_row(rows, [&](std::string name) {
      // The entry carries a name and nothing usable as a key: its one column is the empty name,
      // and the relation mark sets it apart from the table's real indexes.
      facts.indexes.push_back({.name = std::move(name), .columns = {""}, .ext = {{"relation", "1"}}});
    });
  }

  // Names are stored in lower case because FloatSkipReason looks them up with a lower-cased column
  // name; one side cannot change without the other.
  Result<std::set<std::string>> columnNames(const Context& ctx, std::string_view query, const std::string& oid) {
    auto rows = CVX_TRY(db_->query(ctx, query, {oid}));
    std::set<std::string> names;
    CVX_TRY(sql::for_each_row(rows, [&](std::string name) { names.insert(unicode::to_lower(name)); }));
    return names;
  }

  std::shared_ptr<sql::DB> db_;
};

// ---- engine ----

std::string FloatSkipReason(const repairTableCtx& t, const repairColumnFact& fact) {
  // Returns the first obstacle to the type change as the text shown to the user, or an empty
  // string if the change may be planned. A reason already recorded in Locked wins over the
  // catalogue checks. The name is lower-cased to match the sets that tableFacts fills.
  auto name = unicode::to_lower(fact.name);
  if (auto it = t.table.Locked.find(name); it != t.table.Locked.end()) return it->second;
  if (!fact.generated.empty()) return "la colonne est une colonne générée : son type ne se change pas seul";
  if (t.facts.fkColumns.contains(name))
    return "la colonne fait partie d'une relation (clé étrangère) : changer son type est refusé par la destination";
  if (t.facts.engineFacts<postgresFacts>().viewColumns.contains(name))
    return "une vue ou une règle de la destination utilise cette colonne : la destination refuse d'en changer le "
           "type tant que la vue existe, l'application ne la recrée pas seule";
  if (t.facts.engineFacts<postgresFacts>().generatedDependencies.contains(name))
    return "une colonne générée de la table utilise cette colonne : la destination refuse d'en changer le type, "
           "l'application ne modifie pas la colonne générée";
  // The server has to convert an existing default together with the column, so just a plain number
  // is let through; a column without a default passes.
  if (fact.hasDefault && !pgNumericDefault(fact.defaultValue))
    return "la valeur par défaut de la colonne n'est pas un nombre simple : l'application ne la recopie pas seule";
  return "";
}

// Stateless: what the methods need comes in through their arguments. The planning methods return
// steps for the user and repairChange values holding SQL text, Compose orders these and turns them
// into statements, and the session of the destination runs them. The form of a change's sql
// depends on its kind, so the methods that write it and Compose must be changed together.
class postgresRepairEngine final : public repairEngine, public repairIndexNamer {
 public:
  std::string ID() const override { return "postgresql"; }
  RepairSupport Support() const override { return {true, ""}; }
  // PostgreSQL can roll back structure statements, which is what lets a table's changes succeed or
  // fail as one; ExtraRisks promises this to the user.
  repairApplyPolicy ApplyPolicy() const override { return {.TransactionalDDL = true}; }

  // Refused when the server answered with its own error record; uncertain when no SQLSTATE came back at all
  // (a cancelled context, a network failure), for a lost connection and for a server shutting down.
  repairErrorClass ClassifyError(const Error& err) const override {
    // SQLSTATE class 08 covers connection errors. For example, 08006 is uncertain, because the
    // server may have finished the work before the link broke, while 42P07 (the relation already
    // exists) is a clear refusal.
    auto state = ServerState(err);
    if (!state || state->starts_with("08") || IsOneOf(*state, kServerGoingAway))
      return repairErrorClass::repairUncertain;
    return repairErrorClass::repairRefused;
  }

  // Builds the statements for one table and the warnings that go with them. Float changes arrive
  // as bare clauses and are merged; the other kinds arrive as whole statements, perhaps several
  // joined by NUL.
  Result<repairComposition> Compose(const repairTableCtx& t, const std::vector<repairChange>& changes) const override {
    auto sorted = changes;
    const auto& order = repairKindOrder();
    auto rank = [&](const repairChange& c) {
      auto it = order.find(c.kind);
      // A kind missing from the order table is placed after all known ones.
      return it == order.end() ? static_cast<int>(order.size()) : it->second;
    };
    // Stable, so changes of the same kind keep the order in which they were planned.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const repairChange& a, const repairChange& b) { return rank(a) < rank(b); });

    auto qualified = qualifiedPostgresTable(t.table.Namespace, t.table.Name);
    repairComposition out;
    std::set<std::string> kinds;
    std::vector<std::string> clauses;
    // Joins the waiting clauses into one ALTER TABLE. PostgreSQL then rewrites the table once for
    // all its float columns: with a and b waiting, one statement with two ALTER COLUMN clauses
    // comes out instead of two rewrites.
    auto flush = [&] {
      if (clauses.empty()) return;
      out.statements.push_back("ALTER TABLE " + qualified + " " + join(clauses, ", "));
      clauses.clear();
    };
    for (const auto& c : sorted) {
      kinds.insert(c.kind);
      if (c.kind == "float") {
        clauses.push_back(c.sql);
        continue;
      }
      // Clauses collected so far must go out first, or a later statement would overtake the type
      // changes it was sorted behind.
      flush();
      // Splits at each NUL: two joined statements give two entries, and text without a NUL gives
      // one, since substr with npos takes the whole rest.
      std::string_view rest = c.sql;
      while (true) {
        auto nul = rest.find('\0');
        out.statements.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
      }
    }
    // Sends the clauses still waiting when the last change was a float one.
    flush();
    if (out.statements.empty()) return repairComposition{};

    const std::string subject = TableSubject(t.table.SourceName, t.facts.rows);
    // The rewrite warning already announces the same exclusive lock, so the primary key warning is
    // given just when no column type changes.
    if (kinds.contains("float"))
      out.risks.push_back(subject +
                          " est réécrite par la destination : elle est verrouillée en lecture et en écriture (verrou "
                          "ACCESS EXCLUSIVE) pendant toute la réécriture, qui dure d'autant plus longtemps que la "
                          "table est grande.");
    else if (kinds.contains("primary_key"))
      out.risks.push_back(subject +
                          " est verrouillée en lecture et en écriture (verrou ACCESS EXCLUSIVE) pendant la "
                          "construction de la clé primaire.");
    // A plain CREATE INDEX blocks writers but not readers, hence a warning of its own.
    if (kinds.contains("index"))
      out.risks.push_back(subject +
                          " est verrouillée en écriture pendant la construction de ses index (les lectures restent "
                          "possibles).");
    if (kinds.contains("auto_increment"))
      out.risks.push_back("Pour la numérotation automatique de la table « " + t.table.SourceName +
                          " », l'application lit la plus grande valeur de la colonne clé (MAX) afin de placer la "
                          "suite après elle : aucune ligne n'est lue ni modifiée.");
    return out;
  }

  std::vector<std::string> ExtraRisks(const std::vector<plannedRepairTable>& tables) const override {
    if (tables.empty()) return {};
    return {
        "Chaque table est modifiée dans une seule transaction : tout ou rien. Si la destination refuse une "
        "instruction, la table est restaurée telle qu'elle était."};
  }

  repairChange IndexChange(const repairTableCtx& t, const std::string& name, bool unique,
                           const std::vector<std::string>& columns) const override {
    // Built without CONCURRENTLY, which PostgreSQL refuses inside a transaction block. The index
    // name has no schema because an index is created in the schema of its table.
    return {"index", repairChangeClass::repairKeyChange,
            std::string("CREATE ") + (unique ? "UNIQUE INDEX" : "INDEX") + " " + quotePostgresName(name) + " ON " +
                qualifiedPostgresTable(t.table.Namespace, t.table.Name) + " (" + quotedPostgresNames(columns) + ")"};
  }

  std::string IndexName(const driver::IndexInfo& index) const override {
    return ddl::ShortenIndexName(kPostgres, index.Name);
  }

  std::string IndexNameForTable(std::string_view table, const driver::IndexInfo& index) const override {
    // The table's name goes in as well: index names are unique per schema in PostgreSQL, so two
    // tables of one schema cannot both own an index called idx_email.
    return ddl::IndexNameForTable(kPostgres, table, index.Name);
  }

  // Relies on the catalogue's flag, as a PostgreSQL primary key can bear an arbitrary name.
  bool IsPrimaryIndex(const repairIndexFact& index) const override { return index.primary; }

  bool NonKeyable(const repairColumnFact& column) const override {
    // The two tests look at different spellings: dataType is the bare pg_type name, columnType the
    // formatted type with its modifiers, such as numeric(10,2). Failing either one rules the
    // column out.
    return IsOneOf(column.dataType, postgresNonKeyableTypes) || !ddl::MappedTypeIndexable(kPostgres, column.columnType);
  }

  std::unique_ptr<repairDestination> Open(std::shared_ptr<sql::DB> db) const override {
    return std::make_unique<postgresRepairDestination>(std::move(db));
  }

  // Has three outcomes: an empty answer when there is nothing to do, a skipped step with its
  // reason and no change, or a step together with its change. An error is returned when the NULL
  // count cannot be read.
  Result<std::pair<std::vector<RepairStep>, std::optional<repairChange>>> PlanAutoIncrement(
      const repairTableCtx& t) const override {
    using Answer = std::pair<std::vector<RepairStep>, std::optional<repairChange>>;
    static const std::vector<driver::ColumnInfo> noColumns;
    // A missing schema or column list is treated as a table without columns, so nothing is
    // planned.
    const auto& columns = t.table.Schema && t.table.Schema->Columns ? *t.table.Schema->Columns : noColumns;
    auto expected = std::find_if(columns.begin(), columns.end(), [](const auto& c) { return c.IsAutoIncr; });
    if (expected == columns.end()) return Answer{};
    auto found = t.byName.find(unicode::to_lower(expected->Name));
    // A column the destination lacks, or one that is already an identity, needs no step.
    if (found == t.byName.end() || found->second.identity) return Answer{};
    const auto& fact = found->second;

    RepairStep step{.Table = t.table.SourceName,
                    .Column = fact.name,
                    .Kind = "auto_increment",
                    .From = fact.columnType,
                    .To = fact.columnType + " GENERATED BY DEFAULT AS IDENTITY"};
    // Columns of a PostgreSQL primary key are NOT NULL, so a nullable column found in one here
    // belongs to a key still to be added. PrimaryKeyChange then writes the SET NOT NULL, and
    // repeating it here is needless. This depends on the key being run before the numbering,
    // because an identity requires NOT NULL.
    bool keyMember = std::any_of(t.effective.begin(), t.effective.end(), [&](const repairIndexFact& idx) {
      return idx.primary && std::any_of(idx.columns.begin(), idx.columns.end(),
                                        [&](const std::string& c) { return unicode::equal_fold(c, fact.name); });
    });
    bool setNotNull = fact.nullable && !keyMember;

    std::string reason;
    // The checks on known facts come first and the NULL count last, so the table's rows are not
    // scanned when the column is ruled out anyway.
    if (!IsOneOf(fact.dataType, postgresIdentityTypes))
      reason = "la colonne n'est pas un entier (smallint, integer ou bigint) : l'application ne la change pas seule";
    else if (!fact.generated.empty())
      reason = "la colonne est une colonne générée : elle ne peut pas devenir une numérotation automatique";
    else if (fact.hasDefault)
      reason =
          "la colonne a une valeur par défaut (une ancienne numérotation « serial » par exemple) : l'application ne "
          "la supprime pas seule";
    else if (setNotNull) {
      auto nulls = t.dest->nullCount(t.ctx, t.table.Namespace, t.table.Name, fact.name);
      if (!nulls) return fail(nulls.error());
      if (*nulls > 0)
        reason = sprintf(
            "la colonne contient %d valeur(s) vide(s) (NULL) : une numérotation automatique exige NOT NULL et "
            "l'application ne modifie aucune ligne",
            *nulls);
    }
    if (!reason.empty()) {
      step.Skipped = true;
      step.SkipReason = std::move(reason);
      return Answer{{std::move(step)}, std::nullopt};
    }

    auto qualified = qualifiedPostgresTable(t.table.Namespace, t.table.Name);
    auto column = quotePostgresName(fact.name);
    std::vector<std::string> statements;
    // Has to precede the identity, which PostgreSQL refuses on a nullable column.
    if (setNotNull) statements.push_back("ALTER TABLE " + qualified + " ALTER COLUMN " + column + " SET NOT NULL");
    // BY DEFAULT still accepts explicit values in an INSERT, whereas ALWAYS would reject them
    // unless overridden.
    statements.push_back("ALTER TABLE " + qualified + " ALTER COLUMN " + column +
                         " ADD GENERATED BY DEFAULT AS IDENTITY");
    // The table name keeps its quotes (the server parses it as a name); the column name is taken literally.
    statements.push_back("SELECT setval(pg_get_serial_sequence(" + postgresLiteral(qualified) + ", " +
                         postgresLiteral(fact.name) + "), COALESCE((SELECT MAX(" + column + ") FROM " + qualified +
                         "), 0) + 1, false)");
    return Answer{{std::move(step)},
                  repairChange{"auto_increment", repairChangeClass::repairColumnChange, JoinNul(statements)}};
  }

  // Compares the type the DDL module would create with the one found. Two differences are handled:
  // a numeric column that should be double precision, and a nondeterministic collation on a
  // token-like column. For the rest the answer is empty.
  Result<std::optional<repairColumnPlan>> PlanColumn(const repairTableCtx& t, const driver::ColumnInfo& expected,
                                                     const repairColumnFact& fact) const override {
    auto mapped = ddl::MapColumnType(t.sgbd, expected);
    if (unicode::equal_fold(unicode::trim_space(mapped), "DOUBLE PRECISION") && fact.dataType == "numeric") {
      repairColumnPlan plan;
      plan.step = {.Table = t.table.SourceName,
                   .Column = fact.name,
                   .Kind = "float",
                   .From = fact.columnType,
                   .To = "double precision"};
      if (auto reason = FloatSkipReason(t, fact); !reason.empty()) {
        plan.step.Skipped = true;
        plan.step.SkipReason = std::move(reason);
      } else {
        auto column = quotePostgresName(fact.name);
        // This is a clause without ALTER TABLE, as Compose expects for the float kind; on its own
        // it is not a valid statement.
        plan.change =
            repairChange{"float", repairChangeClass::repairColumnChange,
                         "ALTER COLUMN " + column + " TYPE double precision USING " + column + "::double precision"};
      }
      return std::optional<repairColumnPlan>(std::move(plan));
    }
    auto nondeterministic = fact.ext.find("nondeterministic");
    // All the conditions must hold: the mark set by readColumns, a text type, and a name that the
    // token rule recognises.
    if (nondeterministic != fact.ext.end() && nondeterministic->second.starts_with("1") &&
        IsOneOf(fact.dataType, postgresCollatableTypes) && TokenLikeName(expected.Name)) {
      repairColumnPlan plan;
      // This step has no change attached, so nothing is run for it; the user gets ManualSQL
      // instead. That script repeats the current column type because PostgreSQL sets a collation
      // through ALTER COLUMN ... TYPE, which requires one.
      plan.step = {
          .Table = t.table.SourceName,
          .Column = fact.name,
          .Kind = "collation",
          .From = fact.collation,
          .To = "\"C\"",
          .Skipped = true,
          .SkipReason =
              sprintf("la colonne compare sans tenir compte de la casse (collation « %s ») : deux jetons qui ne "
                      "diffèrent que par la casse seraient confondus. PostgreSQL compare normalement en respectant "
                      "la casse ; ce choix est celui de la destination, l'application ne le change pas seule",
                      fact.collation),
          .ManualSQL = "ALTER TABLE " + qualifiedPostgresTable(t.table.Namespace, t.table.Name) + " ALTER COLUMN " +
                       quotePostgresName(fact.name) + " TYPE " + fact.columnType + " COLLATE \"C\""};
      return std::optional<repairColumnPlan>(std::move(plan));
    }
    return std::optional<repairColumnPlan>{};
  }

  // Writes one SET NOT NULL per nullable key column and then the key itself. For (a, b) with just
  // a nullable, the change holds two statements joined by NUL. A column not found in byName gets
  // no SET NOT NULL.
  repairChange PrimaryKeyChange(const repairTableCtx& t, const std::vector<std::string>& columns) const override {
    auto qualified = qualifiedPostgresTable(t.table.Namespace, t.table.Name);
    std::vector<std::string> statements;
    for (const auto& c : columns) {
      auto it = t.byName.find(unicode::to_lower(c));
      if (it != t.byName.end() && it->second.nullable)
        statements.push_back("ALTER TABLE " + qualified + " ALTER COLUMN " + quotePostgresName(c) + " SET NOT NULL");
    }
    statements.push_back("ALTER TABLE " + qualified + " ADD PRIMARY KEY (" + quotedPostgresNames(columns) + ")");
    return {"primary_key", repairChangeClass::repairKeyChange, JoinNul(statements)};
  }

  std::string Qualify(std::string_view ns, std::string_view table) const override {
    return qualifiedPostgresTable(ns, table);
  }
  std::string Quote(std::string_view identifier) const override { return quotePostgresName(identifier); }

  Result<std::int64_t> Verify(const Context& ctx, repairDestination& dest, const RepairInput& in) const override {
    return verifyByReplan(ctx, dest, in);
  }

 private:
  // The SQLSTATE of the first server error record in the chain that carries one.
  static std::optional<std::string> ServerState(const Error& err) {
    // Looks at the error itself, then depth-first through its causes. A record with an empty
    // SQLSTATE is passed over so that a deeper one can still answer; without a result,
    // ClassifyError reports the outcome as uncertain.
    if (const auto* e = as<sql::EngineError>(err); e && !e->sqlstate.empty()) return e->sqlstate;
    for (const auto& cause : err.causes())
      if (auto state = ServerState(cause)) return state;
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<const repairEngine> GetPostgresRepairEngine() {
  // Created on the first call; C++ guarantees that concurrent first calls build it once. Sharing
  // one const object works because the engine has no state.
  static const auto engine = std::make_shared<const postgresRepairEngine>();
  return engine;
}

}  // namespace cvx::transfer
