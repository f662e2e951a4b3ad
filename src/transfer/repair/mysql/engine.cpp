#include "transfer/repair/mysql/engine.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "ddl/indexes.hpp"
#include "ddl/types.hpp"
#include "sql/for_each_row.hpp"
#include "transfer/repair/mysql/catalogue.hpp"
#include "transfer/repair/detail/index_rows.hpp"
#include "transfer/repair/detail/names.hpp"

namespace cvx::transfer {
namespace {

constexpr std::array<std::string_view, 9> mysqlNonKeyableTypes = {
    "tinytext", "text", "mediumtext", "longtext", "tinyblob", "blob", "mediumblob", "longblob", "json"};
constexpr std::array<std::string_view, 6> mysqlCollatableTypes = {"char", "varchar",    "tinytext",
                                                                  "text", "mediumtext", "longtext"};

constexpr std::string_view kTableQuery =
    "SELECT COUNT(*), COALESCE(MAX(TABLE_ROWS), -1) FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
    "COALESCE(NULLIF(?, ''), DATABASE()) AND TABLE_NAME = ?";
constexpr std::string_view kColumnsQuery =
    "SELECT COLUMN_NAME, COLUMN_TYPE, DATA_TYPE, COALESCE(CHARACTER_SET_NAME, ''), COALESCE(COLLATION_NAME, ''), "
    "IS_NULLABLE, COLUMN_DEFAULT, COLUMN_COMMENT, EXTRA, GENERATION_EXPRESSION FROM information_schema.COLUMNS "
    "WHERE TABLE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION";
constexpr std::string_view kIndexesQuery =
    "SELECT INDEX_NAME, COLUMN_NAME, NON_UNIQUE FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = "
    "COALESCE(NULLIF(?, ''), DATABASE()) AND TABLE_NAME = ? ORDER BY INDEX_NAME, SEQ_IN_INDEX";
constexpr std::string_view kForeignKeyColumnsQuery =
    "SELECT COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = COALESCE(NULLIF(?, ''), "
    "DATABASE()) AND TABLE_NAME = ? AND REFERENCED_TABLE_NAME IS NOT NULL\n"
    "\t\tUNION SELECT REFERENCED_COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE WHERE REFERENCED_TABLE_SCHEMA "
    "= COALESCE(NULLIF(?, ''), DATABASE()) AND REFERENCED_TABLE_NAME = ?";

constexpr std::string_view kSessionSettings = "SELECT @@SESSION.sql_mode, @@SESSION.lock_wait_timeout";
// Modes every repair statement runs with: an existing 0 keeps its value when the column becomes
// auto-incremented, and a value the new type cannot hold is refused instead of being changed.
constexpr std::array<std::string_view, 2> kRepairModes = {"NO_AUTO_VALUE_ON_ZERO", "STRICT_TRANS_TABLES"};

constexpr std::string_view kBlockedAttributes =
    "la colonne porte un commentaire, une valeur générée, une mise à jour automatique ou est invisible : la "
    "modifier le ferait perdre, l'application ne le fait pas seule";
constexpr std::string_view kChecksUnreadable =
    "les contraintes de contrôle de la table n'ont pas pu être lues : par prudence, l'application ne modifie pas "
    "cette colonne seule";
constexpr std::string_view kCheckMentions =
    "une contrainte de contrôle (CHECK) porte sur cette colonne : la modifier la supprimerait, l'application ne le "
    "fait pas seule";
constexpr std::string_view kHasDefault = "la colonne a une valeur par défaut : l'application ne la recopie pas seule";

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// The reason of the Locked map for the column, if any.
std::string lockedReason(const repairTableCtx& t, const repairColumnFact& f) {
  auto it = t.table.Locked.find(unicode::to_lower(f.name));
  return it == t.table.Locked.end() ? "" : it->second;
}

bool inForeignKey(const repairTableCtx& t, const repairColumnFact& f) {
  return t.facts.fkColumns.contains(unicode::to_lower(f.name));
}

RepairStep skipped(RepairStep step, std::string reason) {
  step.Skipped = true;
  step.SkipReason = std::move(reason);
  return step;
}

// Why the float step must be skipped (the first reason that applies); empty when it runs.
std::string floatSkipReason(const repairTableCtx& t, const repairColumnFact& f, bool bareDefault) {
  if (auto locked = lockedReason(t, f); !locked.empty()) return locked;
  if (inForeignKey(t, f))
    return "la colonne fait partie d'une relation (clé étrangère) : changer son type est refusé par la destination";
  if (auto blocker = modifyBlocker(t, f); !blocker.empty()) return blocker;
  if (f.hasDefault && !bareDefault)
    return "la valeur par défaut de la colonne n'est pas un nombre simple : l'application ne la recopie pas seule";
  return "";
}

// Why the collation step must be skipped; empty when it runs.
std::string collationSkipReason(const repairTableCtx& t, const repairColumnFact& f) {
  if (auto locked = lockedReason(t, f); !locked.empty()) return locked;
  if (inForeignKey(t, f))
    return "la colonne fait partie d'une relation (clé étrangère) : changer son interclassement est refusé par la "
           "destination";
  if (auto blocker = modifyBlocker(t, f); !blocker.empty()) return blocker;
  if (f.hasDefault) return std::string(kHasDefault);
  return "";
}

// Why the auto-number step must be skipped; empty when it runs. The Locked reasons do not apply here.
Result<std::string> autoIncrementSkipReason(const repairTableCtx& t, const repairColumnFact& f) {
  if (!parseIntegerColumn(f.columnType))
    return std::string("la colonne n'est pas un entier simple : l'application ne la change pas seule");
  for (const auto& other : t.facts.columns)
    if (other.name != f.name && other.extra.find("auto_increment") != std::string::npos)
      return "la colonne « " + other.name + " » est déjà auto-incrémentée : une table n'en porte qu'une";
  if (f.hasDefault) return std::string(kHasDefault);
  if (!t.indexLeadsWith(f.name))
    return std::string(
        "aucune clé de la destination ne commence par cette colonne (la clé primaire n'a pas pu être créée ou ne la "
        "place pas en premier)");
  if (auto blocker = modifyBlocker(t, f); !blocker.empty()) return blocker;
  if (f.nullable) {
    auto n = t.dest->nullCount(t.ctx, t.table.Namespace, t.table.Name, f.name);
    if (!n) return fail(n.error());
    if (*n > 0)
      return sprintf(
          "la colonne contient %d valeur(s) vide(s) (NULL) : l'auto-incrément les remplacerait, l'application ne "
          "modifie aucune ligne",
          *n);
  }
  return std::string();
}

std::optional<repairColumnPlan> planFloat(const repairTableCtx& t, const repairColumnFact& f) {
  RepairStep step{.Table = t.table.SourceName, .Column = f.name, .Kind = "float", .From = f.columnType, .To = "double"};
  auto bare = f.hasDefault ? bareNumericDefault(f.defaultValue) : std::nullopt;
  if (auto reason = floatSkipReason(t, f, bare.has_value()); !reason.empty())
    return repairColumnPlan{skipped(std::move(step), std::move(reason)), std::nullopt};
  std::string clause = "MODIFY COLUMN " + quoteMySQLName(f.name) + " DOUBLE";
  if (!f.nullable) clause += " NOT NULL";
  if (bare) clause += " DEFAULT " + *bare;
  return repairColumnPlan{std::move(step), repairChange{"float", repairChangeClass::repairColumnChange, clause}};
}

std::optional<repairColumnPlan> planCollation(const repairTableCtx& t, const repairColumnFact& f) {
  RepairStep step{.Table = t.table.SourceName,
                  .Column = f.name,
                  .Kind = "collation",
                  .From = f.collation.empty() ? "(par défaut)" : f.collation,
                  .To = "utf8mb4_bin"};
  if (auto reason = collationSkipReason(t, f); !reason.empty())
    return repairColumnPlan{skipped(std::move(step), std::move(reason)), std::nullopt};
  std::string clause =
      "MODIFY COLUMN " + quoteMySQLName(f.name) + " " + f.columnType + " CHARACTER SET utf8mb4 COLLATE utf8mb4_bin";
  if (!f.nullable) clause += " NOT NULL";
  return repairColumnPlan{std::move(step), repairChange{"collation", repairChangeClass::repairColumnChange, clause}};
}

// The session's sql_mode with the repair modes added; the flags are the server's own words.
Result<std::string> repairSQLMode(std::string_view current) {
  for (char c : current)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != ',')
      return fail(errorf("mysql: unexpected sql_mode %q", std::string(current)));
  std::vector<std::string> flags;
  std::size_t start = 0;
  while (start <= current.size()) {
    auto end = current.find(',', start);
    if (end == std::string_view::npos) end = current.size();
    if (end > start) flags.emplace_back(current.substr(start, end - start));
    start = end + 1;
  }
  for (auto mode : kRepairModes)
    if (std::find(flags.begin(), flags.end(), mode) == flags.end()) flags.emplace_back(mode);
  return join(flags, ",");
}

class mysqlRepairEngine final : public repairEngine {
 public:
  std::string ID() const override { return "mysql"; }
  RepairSupport Support() const override { return {true, ""}; }
  repairApplyPolicy ApplyPolicy() const override { return {.TransactionalDDL = false}; }
  // Refused when the error chain holds a server error of MySQL or MariaDB (not a client error, not a lost
  // connection); every other error, a cancelled or expired context included, is uncertain.
  repairErrorClass ClassifyError(const Error& err) const override;
  Result<repairComposition> Compose(const repairTableCtx& t, const std::vector<repairChange>& changes) const override;
  std::vector<std::string> ExtraRisks(const std::vector<plannedRepairTable>&) const override { return {}; }
  repairChange IndexChange(const repairTableCtx& t, const std::string& name, bool unique,
                           const std::vector<std::string>& columns) const override;
  std::string IndexName(const driver::IndexInfo& index) const override;
  bool IsPrimaryIndex(const repairIndexFact& index) const override;
  bool NonKeyable(const repairColumnFact& column) const override;
  std::unique_ptr<repairDestination> Open(std::shared_ptr<sql::DB> db) const override;
  Result<std::pair<std::vector<RepairStep>, std::optional<repairChange>>> PlanAutoIncrement(
      const repairTableCtx& t) const override;
  Result<std::optional<repairColumnPlan>> PlanColumn(const repairTableCtx& t, const driver::ColumnInfo& expected,
                                                     const repairColumnFact& actual) const override;
  repairChange PrimaryKeyChange(const repairTableCtx& t, const std::vector<std::string>& columns) const override;
  std::string Qualify(std::string_view ns, std::string_view table) const override;
  std::string Quote(std::string_view identifier) const override;
  Result<std::int64_t> Verify(const Context& ctx, repairDestination& dest, const RepairInput& in) const override;
};

}  // namespace

std::string quotedMySQLNames(const std::vector<std::string>& names) { return QuotedNames(names, quoteMySQLName); }

bool hasColumnDefault(const std::optional<std::string>& columnDefault) {
  return columnDefault && *columnDefault != "NULL";
}

std::string modifyBlocker(const repairTableCtx& t, const repairColumnFact& column) {
  const auto& extra = column.extra;
  if (!column.comment.empty() || !column.generated.empty() || extra.find("generated") != std::string::npos ||
      extra.find("invisible") != std::string::npos || extra.find("on update") != std::string::npos)
    return std::string(kBlockedAttributes);
  auto mentioned = t.dest->checkMentions(t.ctx, t.table.Namespace, t.table.Name, column.name);
  if (!mentioned) return std::string(kChecksUnreadable);
  if (*mentioned) return std::string(kCheckMentions);
  return "";
}

// ---- destination ----

Result<bool> sqlRepairDestination::checkMentions(const Context& ctx, const std::string& ns, const std::string& table,
                                                 const std::string& column) {
  return columnCheckMentions(ctx, *db_, ns, table, column);
}

Result<bool> sqlRepairDestination::isNotUnique(const Context& ctx, const std::string& ns, const std::string& table,
                                               const std::vector<std::string>& columns, uniqueKind kind) {
  std::string qualified = qualifiedMySQLTable(ns, table);
  std::string names = quotedMySQLNames(columns);
  if (kind == uniqueKind::primaryKey) {
    std::int64_t all = 0, distinct = 0;
    auto r =
        db_->query_row(ctx, "SELECT COUNT(*), COUNT(DISTINCT " + names + ") FROM " + qualified).scan(&all, &distinct);
    if (!r) return fail(wrap(r.error(), "mysql: count distinct key values"));
    return all != distinct;
  }
  std::string notNull = ColumnConditions(columns, " IS NOT NULL", " AND ", quoteMySQLName);
  std::int64_t duplicates = 0;
  auto r = db_->query_row(ctx, "SELECT COUNT(*) FROM (SELECT 1 FROM " + qualified + " WHERE " + notNull + " GROUP BY " +
                                   names + " HAVING COUNT(*) > 1) d")
               .scan(&duplicates);
  if (!r) return fail(wrap(r.error(), "mysql: count duplicate values"));
  return duplicates > 0;
}

Result<std::int64_t> sqlRepairDestination::nullCount(const Context& ctx, const std::string& ns,
                                                     const std::string& table, const std::string& column) {
  std::int64_t n = 0;
  auto r = db_->query_row(ctx, "SELECT COUNT(*) FROM " + qualifiedMySQLTable(ns, table) + " WHERE " +
                                   quoteMySQLName(column) + " IS NULL")
               .scan(&n);
  if (!r) return fail(wrap(r.error(), "mysql: count NULL values"));
  return n;
}

Result<std::unique_ptr<repairSession>> sqlRepairDestination::session(const Context& ctx) {
  auto conn = db_->conn(ctx);
  if (!conn) return fail(wrap(conn.error(), "mysql: repair session"));
  std::string mode;
  std::int64_t lockWait = 0;
  if (auto r = conn->query_row(ctx, kSessionSettings).scan(&mode, &lockWait); !r) {
    (void)conn->close();  // the read's error is the one reported
    return fail(wrap(r.error(), "mysql: repair session"));
  }
  auto repairMode = repairSQLMode(mode);
  if (!repairMode) {
    (void)conn->close();  // nothing was set on the connection
    return fail(repairMode.error());
  }
  // Closing restores what the session found; a failed restore discards the connection.
  auto session = std::make_unique<sqlRepairSession>(
      std::move(*conn), std::vector<std::string>{sprintf("SET SESSION lock_wait_timeout = %d", lockWait),
                                                 "SET SESSION sql_mode = '" + mode + "'"});
  for (const auto& stmt : {sprintf("SET SESSION lock_wait_timeout = %d", repairLockTimeoutSeconds),
                           "SET SESSION sql_mode = '" + *repairMode + "'"}) {
    if (auto r = session->exec(ctx, stmt); !r) {
      session->close();
      return fail(wrap(r.error(), "mysql: repair session"));
    }
  }
  return std::unique_ptr<repairSession>(std::move(session));
}

Result<repairTableFacts> sqlRepairDestination::tableFacts(const Context& ctx, const std::string& ns,
                                                          const std::string& table) {
  repairTableFacts facts;
  std::int64_t count = 0;
  if (auto r = db_->query_row(ctx, kTableQuery, {ns, table}).scan(&count, &facts.rows); !r)
    return fail(wrap(r.error(), "mysql: read table"));
  if (count == 0) return facts;
  facts.exists = true;
  CVX_TRY(readColumns(ctx, ns, table, facts));
  CVX_TRY(readIndexes(ctx, ns, table, facts));
  CVX_TRY(readForeignKeyColumns(ctx, ns, table, facts));
  return facts;
}

Result<void> sqlRepairDestination::readColumns(const Context& ctx, const std::string& ns, const std::string& table,
                                               repairTableFacts& facts) {
  auto rows = db_->query(ctx, kColumnsQuery, {ns, table});
  if (!rows) return fail(wrap(rows.error(), "mysql: read columns"));
  auto read = [&](std::string name, std::string columnType, const std::string& dataType, std::string charset,
                  std::string collation, const std::string& nullable, std::optional<std::string> def,
                  std::optional<std::string> comment, const std::optional<std::string>& extra,
                  std::optional<std::string> generated) {
    repairColumnFact f;
    f.name = std::move(name);
    f.columnType = std::move(columnType);
    f.dataType = unicode::to_lower(dataType);
    f.charset = std::move(charset);
    f.collation = std::move(collation);
    f.nullable = unicode::equal_fold(nullable, "YES");
    f.hasDefault = hasColumnDefault(def);
    if (def) f.defaultValue = std::move(*def);
    f.comment = comment.value_or("");
    f.extra = unicode::to_lower(extra.value_or(""));
    f.generated = generated.value_or("");
    facts.columns.push_back(std::move(f));
  };
  return sql::for_each_row(*rows, read, {.scan = "mysql: scan column", .iterate = "mysql: read columns"});
}

Result<void> sqlRepairDestination::readIndexes(const Context& ctx, const std::string& ns, const std::string& table,
                                               repairTableFacts& facts) {
  auto rows = db_->query(ctx, kIndexesQuery, {ns, table});
  if (!rows) return fail(wrap(rows.error(), "mysql: read indexes"));
  repairIndexRows grouped(facts.indexes);
  auto read = [&](const std::string& name, std::optional<std::string> column, std::int64_t nonUnique) {
    auto& index = grouped.fact(name, [&] { return repairIndexFact{.name = name, .unique = nonUnique == 0}; });
    // An expression key part has no column name.
    index.columns.push_back(column.value_or(""));
  };
  return sql::for_each_row(*rows, read, {.scan = "mysql: scan index", .iterate = "mysql: read indexes"});
}

Result<void> sqlRepairDestination::readForeignKeyColumns(const Context& ctx, const std::string& ns,
                                                         const std::string& table, repairTableFacts& facts) {
  auto rows = db_->query(ctx, kForeignKeyColumnsQuery, {ns, table, ns, table});
  if (!rows) return fail(wrap(rows.error(), "mysql: read foreign keys"));
  auto read = [&](const std::optional<std::string>& column) {
    if (column) facts.fkColumns.insert(unicode::to_lower(*column));
  };
  return sql::for_each_row(*rows, read, {.scan = "mysql: scan foreign key", .iterate = "mysql: read foreign keys"});
}

// ---- engine ----

repairErrorClass mysqlRepairEngine::ClassifyError(const Error& err) const {
  if (is(err, Canceled()) || is(err, DeadlineExceeded()) || is(err, sql::ErrBadConn()))
    return repairErrorClass::repairUncertain;
  const auto* e = as<sql::EngineError>(err);
  if (!e || e->engine != "mysql" || e->bad_connection) return repairErrorClass::repairUncertain;
  // 2000 to 2999 are the client library's own errors (lost connection, server gone, ...).
  if (e->number <= 0 || (e->number >= 2000 && e->number <= 2999)) return repairErrorClass::repairUncertain;
  return repairErrorClass::repairRefused;
}

Result<repairComposition> mysqlRepairEngine::Compose(const repairTableCtx& t,
                                                     const std::vector<repairChange>& changes) const {
  repairComposition out;
  std::vector<const repairChange*> ordered;
  for (auto cls : {repairChangeClass::repairColumnChange, repairChangeClass::repairKeyChange})
    for (const auto& c : changes)
      if (c.class_ == cls) ordered.push_back(&c);
  if (ordered.empty()) return out;
  std::string stmt = "ALTER TABLE " + qualifiedMySQLTable(t.table.Namespace, t.table.Name) + " ";
  for (std::size_t i = 0; i < ordered.size(); ++i) stmt += (i > 0 ? ", " : "") + ordered[i]->sql;
  out.statements.push_back(std::move(stmt));
  std::string risk = TableSubject(t.table.SourceName, t.facts.rows);
  risk += " est reconstruite par la destination : elle est verrouillée en écriture pendant l'opération.";
  out.risks.push_back(std::move(risk));
  return out;
}

repairChange mysqlRepairEngine::IndexChange(const repairTableCtx&, const std::string& name, bool unique,
                                            const std::vector<std::string>& columns) const {
  return {"index", repairChangeClass::repairKeyChange,
          std::string("ADD ") + (unique ? "UNIQUE INDEX" : "INDEX") + " " + quoteMySQLName(name) + " (" +
              quotedMySQLNames(columns) + ")"};
}

std::string mysqlRepairEngine::IndexName(const driver::IndexInfo& index) const {
  return ddl::ShortenMySQLIdentifier(index.Name);
}

bool mysqlRepairEngine::IsPrimaryIndex(const repairIndexFact& index) const {
  return index.primary || unicode::equal_fold(index.name, "PRIMARY");
}

bool mysqlRepairEngine::NonKeyable(const repairColumnFact& column) const {
  return contains(mysqlNonKeyableTypes, column.dataType);
}

std::unique_ptr<repairDestination> mysqlRepairEngine::Open(std::shared_ptr<sql::DB> db) const {
  return std::make_unique<sqlRepairDestination>(std::move(db));
}

Result<std::pair<std::vector<RepairStep>, std::optional<repairChange>>> mysqlRepairEngine::PlanAutoIncrement(
    const repairTableCtx& t) const {
  std::pair<std::vector<RepairStep>, std::optional<repairChange>> out;
  if (!t.table.Schema || !t.table.Schema->Columns) return out;
  const auto& columns = *t.table.Schema->Columns;
  auto expected = std::find_if(columns.begin(), columns.end(), [](const auto& c) { return c.IsAutoIncr; });
  if (expected == columns.end()) return out;
  auto found = t.byName.find(unicode::to_lower(expected->Name));
  if (found == t.byName.end()) return out;
  const repairColumnFact& f = found->second;
  if (f.extra.find("auto_increment") != std::string::npos) return out;

  RepairStep step{.Table = t.table.SourceName,
                  .Column = f.name,
                  .Kind = "auto_increment",
                  .From = f.columnType,
                  .To = f.columnType + " AUTO_INCREMENT"};
  auto reason = autoIncrementSkipReason(t, f);
  if (!reason) return fail(reason.error());
  if (!reason->empty()) {
    out.first.push_back(skipped(std::move(step), std::move(*reason)));
    return out;
  }
  out.first.push_back(std::move(step));
  out.second =
      repairChange{"auto_increment", repairChangeClass::repairColumnChange,
                   "MODIFY COLUMN " + quoteMySQLName(f.name) + " " + f.columnType + " NOT NULL AUTO_INCREMENT"};
  return out;
}

Result<std::optional<repairColumnPlan>> mysqlRepairEngine::PlanColumn(const repairTableCtx& t,
                                                                      const driver::ColumnInfo& expected,
                                                                      const repairColumnFact& actual) const {
  std::string mapped = ddl::MapColumnType(t.sgbd, expected);
  if (unicode::equal_fold(unicode::trim_space(mapped), "DOUBLE") &&
      (actual.dataType == "decimal" || actual.dataType == "numeric"))
    return planFloat(t, actual);
  if (!ddl::MySQLColumnCollation(t.sgbd, expected.Name, mapped).empty() &&
      contains(mysqlCollatableTypes, actual.dataType) && !unicode::equal_fold(actual.collation, "utf8mb4_bin"))
    return planCollation(t, actual);
  return std::optional<repairColumnPlan>();
}

repairChange mysqlRepairEngine::PrimaryKeyChange(const repairTableCtx&, const std::vector<std::string>& columns) const {
  return {"primary_key", repairChangeClass::repairKeyChange, "ADD PRIMARY KEY (" + quotedMySQLNames(columns) + ")"};
}

std::string mysqlRepairEngine::Qualify(std::string_view ns, std::string_view table) const {
  return qualifiedMySQLTable(ns, table);
}

std::string mysqlRepairEngine::Quote(std::string_view identifier) const { return quoteMySQLName(identifier); }

Result<std::int64_t> mysqlRepairEngine::Verify(const Context& ctx, repairDestination& dest,
                                               const RepairInput& in) const {
  return verifyByReplan(ctx, dest, in);
}

std::shared_ptr<const repairEngine> GetMySQLRepairEngine() {
  static const auto engine = std::make_shared<const mysqlRepairEngine>();
  return engine;
}

}  // namespace cvx::transfer
