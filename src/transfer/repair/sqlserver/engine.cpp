/*
 * Plans and writes the SQL Server statements that bring an existing table in line with the
 * expected structure, or gives the French reason why a column is left alone. PlanColumn,
 * PrimaryKeyChange and IndexChange each return a change whose sql text is a list of
 * "phase:statement" parts; Compose merges those lists for one table, drops duplicates and orders
 * them by phase. The phases are 0 drop indexes, 1 change column types, 2 make key columns NOT
 * NULL, 3 add the primary key, 4 create new indexes, 5 recreate the dropped ones. sqlServerAssess
 * decides whether a column can be altered and which indexes must step aside. Columns have to be
 * planned before the key, because the key's statements reuse the types recorded in plannedTypes.
 */
#include "transfer/repair/sqlserver/engine.hpp"

#include <algorithm>
#include <set>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "ddl/indexes.hpp"
#include "ddl/types.hpp"
#include "driver/sql_adapter.hpp"
#include "sql/errors.hpp"
#include "transfer/repair/detail/names.hpp"

namespace cvx::transfer {
namespace {

// Target of every collation change planned here. A BIN2 collation compares code points, so values
// that differ only by case or accent count as different.
constexpr std::string_view kBinaryCollation = "Latin1_General_100_BIN2";
// The suffix of every dependency reason.
constexpr std::string_view kRefuses =
    "SQL Server refuse de la modifier tant que cet objet existe et l'application ne le supprime pas seule";
constexpr std::string_view kNoRestate =
    "le type de la colonne ne peut pas être répété à l'identique : l'application ne la modifie pas seule";
constexpr std::string_view kIdentityRebuild =
    "SQL Server ne sait pas ajouter IDENTITY à une colonne existante : il faut reconstruire la table (nouvelle table "
    "avec IDENTITY, copie des lignes, remplacement). L'application ne le fait pas seule : le script est donné dans "
    "les détails, à relire et à exécuter vous-même après une sauvegarde.";
constexpr std::string_view kNotSimpleInteger =
    "la colonne n'est pas un entier simple : l'application ne la change pas seule";

// Matched exactly against the data type name, so the names have to stay in lower case. The (max)
// types are not listed because NonKeyable detects them separately.
const std::set<std::string, std::less<>> kNonKeyableTypes = {"text",        "ntext",     "image",   "xml",
                                                             "sql_variant", "geography", "geometry"};
const std::set<std::string, std::less<>> kCollatableTypes = {"char", "varchar", "nchar", "nvarchar"};
// Only these types get a rebuild script from PlanAutoIncrement; another type, such as decimal,
// gets kNotSimpleInteger instead.
const std::set<std::string, std::less<>> kIdentityTypes = {"tinyint", "smallint", "int", "bigint"};

const domain::SGBDType& sqlserverType() {
  static const domain::SGBDType t(domain::SGBDType::SQLServer);
  return t;
}

const sqlServerFactsExt& sqlServerExtOf(const repairTableFacts& facts) {
  return facts.engineFacts<sqlServerFactsExt>();
}

// The presence of the key is what counts, not its value: an empty "norestate" entry still forbids
// repeating the type.
bool canRestate(const repairColumnFact& c) { return !c.ext.contains("norestate"); }

// A missing key and an empty value give the same answer, so callers can treat "" as "not set".
std::string extValue(const std::map<std::string, std::string>& ext, const std::string& key) {
  auto it = ext.find(key);
  return it == ext.end() ? std::string() : it->second;
}

// ALTER COLUMN without COLLATE puts a character column back on the database's default collation,
// so the current one has to be repeated whenever the type is restated.
std::string collationPart(const repairColumnFact& c) {
  if (kCollatableTypes.contains(c.dataType) && !c.collation.empty()) return " COLLATE " + c.collation;
  return "";
}

// For example varchar(50) with collation French_CI_AS gives "varchar(50) COLLATE French_CI_AS",
// while an int gives just "int".
std::string sqlServerColumnSpec(const repairColumnFact& c) { return c.columnType + collationPart(c); }

// Written out in every ALTER COLUMN: when it is left off, SQL Server makes the column nullable,
// which would silently lose an existing NOT NULL.
std::string sqlServerNullability(bool nullable) { return nullable ? " NULL" : " NOT NULL"; }

std::string qualifiedTable(const repairTableCtx& t) { return sqlServerQualified(t.table.Namespace, t.table.Name); }

// The type goes in as given and may already carry its COLLATE clause; only the table and column
// names are quoted here.
std::string alterColumn(const repairTableCtx& t, const std::string& column, const std::string& type, bool nullable) {
  return "ALTER TABLE " + qualifiedTable(t) + " ALTER COLUMN " + sqlServerQuote(column) + " " + type +
         sqlServerNullability(nullable);
}

// Compose recognises this text by its "DROP INDEX " prefix and its " ON table" suffix to name the
// index in the risks, so a change of wording has to be made in both places.
std::string dropIndexSQL(const repairTableCtx& t, const sqlServerIndexDef& def) {
  return "DROP INDEX " + sqlServerQuote(def.name) + " ON " + qualifiedTable(t);
}

// Phase-"0" drops and phase-"5" re-creations, in the order of the definitions.
std::pair<std::vector<std::string>, std::vector<std::string>> dropAndRecreate(
    const repairTableCtx& t, const std::vector<sqlServerIndexDef>& defs) {
  // Both lists are flat, a phase followed by its statement, as sqlServerParts expects. Elements
  // must therefore be added two at a time, or every later pair would shift.
  std::vector<std::string> drops, creates;
  for (const auto& def : defs) {
    drops.insert(drops.end(), {"0", dropIndexSQL(t, def)});
    creates.insert(creates.end(), {"5", sqlServerCreateIndexSQL(qualifiedTable(t), def)});
  }
  return {drops, creates};
}

// Returns the reason recorded for a locked column, or "" when it is free. Locked is looked up by
// lower-cased column name.
std::string lockedReason(const repairTableCtx& t, const repairColumnFact& c) {
  auto it = t.table.Locked.find(unicode::to_lower(c.name));
  return it == t.table.Locked.end() ? std::string() : it->second;
}

// A column change whose parts are the drops, the ALTER and the re-creations.
repairChange columnChange(const repairTableCtx& t, std::string kind, const repairColumnFact& c, const std::string& type,
                          const std::vector<sqlServerIndexDef>& defs) {
  auto [drops, creates] = dropAndRecreate(t, defs);
  std::vector<std::string> parts = drops;
  // The nullability is repeated unchanged, even for a future key column: turning it into NOT NULL
  // is left to phase 2 in PrimaryKeyChange.
  parts.insert(parts.end(), {"1", alterColumn(t, c.name, type, c.nullable)});
  parts.insert(parts.end(), creates.begin(), creates.end());
  // PrimaryKeyChange reads this entry when it restates the column as NOT NULL. Without it, phase 2
  // would put back the type that phase 1 has just replaced.
  t.plannedTypes[unicode::to_lower(c.name)] = type;  // the type after its phase-"1" change
  return {std::move(kind), repairChangeClass::repairColumnChange, sqlServerParts(parts)};
}

// Also used by the rebuild script, so a key without a usable name gets the same one in both
// places: table orders gives PK_orders, shortened if the name limit requires it.
std::string primaryKeyName(const repairTableCtx& t) {
  return ddl::ShortenIndexName(sqlserverType(), "PK_" + t.table.Name);
}

// Holds no data members, which lets one constant instance serve all callers. State for a table
// travels in the repairTableCtx passed to each call.
class sqlServerRepairEngine final : public repairEngine, public repairPrimaryKeyBlocker {
 public:
  std::string ID() const override { return "sqlserver"; }
  RepairSupport Support() const override { return {true, ""}; }
  // Each table's statements in one transaction, run with XACT_ABORT ON.
  repairApplyPolicy ApplyPolicy() const override { return {true}; }
  // Refused when the chain holds the server's own error record: an ODBC record with a native error above 0,
  // a SQLSTATE neither of class 08 nor HYT00/HYT01, and no bad connection or ended context. Else uncertain.
  repairErrorClass ClassifyError(const Error& err) const override;
  Result<repairComposition> Compose(const repairTableCtx& t, const std::vector<repairChange>& changes) const override;
  // Nothing to add across tables: Compose already attaches the risks to each table's own
  // composition.
  std::vector<std::string> ExtraRisks(const std::vector<plannedRepairTable>&) const override { return {}; }
  repairChange IndexChange(const repairTableCtx& t, const std::string& name, bool unique,
                           const std::vector<std::string>& columns) const override;
  std::string IndexName(const driver::IndexInfo& index) const override;
  bool IsPrimaryIndex(const repairIndexFact& index) const override { return index.primary; }
  bool NonKeyable(const repairColumnFact& column) const override;
  std::unique_ptr<repairDestination> Open(std::shared_ptr<sql::DB> db) const override;
  Result<std::pair<std::vector<RepairStep>, std::optional<repairChange>>> PlanAutoIncrement(
      const repairTableCtx& t) const override;
  Result<std::optional<repairColumnPlan>> PlanColumn(const repairTableCtx& t, const driver::ColumnInfo& expected,
                                                     const repairColumnFact& actual) const override;
  repairChange PrimaryKeyChange(const repairTableCtx& t, const std::vector<std::string>& columns) const override;
  std::string Qualify(std::string_view ns, std::string_view table) const override {
    return sqlServerQualified(ns, table);
  }
  std::string Quote(std::string_view identifier) const override { return sqlServerQuote(identifier); }
  Result<std::int64_t> Verify(const Context& ctx, repairDestination& dest, const RepairInput& in) const override {
    return verifyByReplan(ctx, dest, in);
  }

  std::string PrimaryKeyBlocker(const repairTableCtx& t, const std::vector<std::string>& columns) const override;
};

}  // namespace

// Packs the pairs into one string: {"0", "DROP a", "1", "ALTER b"} becomes "0:DROP a", a NUL, then
// "1:ALTER b". A phase must not contain a colon, since Compose cuts at the first one, and a
// statement must not contain a NUL. An odd element at the end is ignored.
std::string sqlServerParts(const std::vector<std::string>& phaseThenStatement) {
  std::string out;
  for (std::size_t i = 0; i + 1 < phaseThenStatement.size(); i += 2) {
    // Appended as a character on purpose: the string literal "\0" would count as empty and add no
    // separator.
    if (!out.empty()) out += '\0';
    out += phaseThenStatement[i] + ":" + phaseThenStatement[i + 1];
  }
  return out;
}

// Key b descending and included column c on [dbo].[t] give "CREATE INDEX [IX_b] ON [dbo].[t] ([b]
// DESC) INCLUDE ([c])". Key order and direction are kept because they are part of the index's
// identity.
std::string sqlServerCreateIndexSQL(const std::string& qualifiedTable, const sqlServerIndexDef& def) {
  std::string keys;
  for (const auto& k : def.keys) {
    if (!keys.empty()) keys += ", ";
    keys += sqlServerQuote(k.column);
    if (k.desc) keys += " DESC";
  }
  std::string out = std::string("CREATE ") + (def.unique ? "UNIQUE " : "") + "INDEX " + sqlServerQuote(def.name) +
                    " ON " + qualifiedTable + " (" + keys + ")";
  if (!def.includes.empty()) out += " INCLUDE (" + sqlServerQuotedList(def.includes) + ")";
  // The predicate is SQL text already, so it is inserted as it stands and not quoted.
  if (!def.filter.empty()) out += " WHERE " + def.filter;
  return out;
}

// Returns either a reason to refuse, with no definitions, or an empty reason with the indexes to
// drop and recreate around the ALTER. The callers use mode 0 for the change to float, 1 for a
// collation change and 2 for making a key column NOT NULL. The first obstacle found ends the
// search, so the order of the tests decides which reason the user reads.
std::pair<std::string, std::vector<sqlServerIndexDef>> sqlServerAssess(const sqlServerFactsExt& extras, int mode,
                                                                       bool inForeignKey,
                                                                       const repairColumnFact& column) {
  const std::string refuses(kRefuses);
  if (auto special = extValue(column.ext, "special"); !special.empty()) return {special, {}};
  static const sqlServerColumnDeps none;
  auto it = extras.deps.find(unicode::to_lower(column.name));
  const sqlServerColumnDeps& deps = it == extras.deps.end() ? none : it->second;
  if (deps.computed) return {"une colonne calculée utilise cette colonne : " + refuses, {}};
  if (deps.view) return {"une vue liée au schéma (SCHEMABINDING) utilise cette colonne : " + refuses, {}};
  // Mode 2 passes these two tests: a CHECK constraint or a foreign key on the column does not stop
  // it from being made NOT NULL.
  if (mode == 0 || mode == 1) {
    if (deps.check) return {"une contrainte de contrôle (CHECK) porte sur cette colonne : " + refuses, {}};
    if (inForeignKey) return {"la colonne fait partie d'une relation (clé étrangère) : " + refuses, {}};
  }
  if (deps.stat) return {"une statistique créée à la main porte sur cette colonne : " + refuses, {}};
  // Only mode 0 moves the column to another data type, which SQL Server refuses while a DEFAULT
  // constraint is bound to it.
  if (mode == 0 && column.hasDefault)
    return {"la colonne a une valeur par défaut (contrainte DEFAULT) : " + refuses, {}};
  std::vector<sqlServerIndexDef> defs;
  for (const auto& name : deps.indexes) {
    // An index known to depend on the column but without a definition is a refusal, since it could
    // be dropped but not rebuilt.
    auto def = extras.indexDefs.find(name);
    if (def == extras.indexDefs.end())
      return {sprintf("un index « %s » dépend de cette colonne et n'a pas pu être lu : %s", unicode::to_lower(name),
                      refuses),
              {}};
    // Mode 0 is stricter than the others: a recreatable unique index blocks a change to float but
    // is dropped and rebuilt for a collation change. Distinct decimals can round to the same
    // float, and a unique index could then no longer be built.
    std::string remedy;
    if (mode == 0 && !def->second.plain())
      remedy =
          "l'application ne sait supprimer puis recréer à l'identique qu'un index simple (ni unique, ni filtré, "
          "ni cluster)";
    else if (mode != 0 && !def->second.recreatable)
      remedy = "l'application ne sait pas le supprimer puis le recréer à l'identique";
    if (!remedy.empty())
      return {sprintf("%s « %s » dépend de cette colonne : %s", def->second.kind(), def->second.name, remedy), {}};
    defs.push_back(def->second);
  }
  return {"", std::move(defs)};
}

// Only an answer that surely came from the server counts as refused. Native error 2627 with
// SQLSTATE 23000 is refused, while the same number with 08S01 stays uncertain because the
// connection failed and the outcome is unknown.
repairErrorClass sqlServerRepairEngine::ClassifyError(const Error& err) const {
  constexpr auto uncertain = repairErrorClass::repairUncertain;
  if (is(err, sql::ErrBadConn()) || is(err, Canceled()) || is(err, DeadlineExceeded())) return uncertain;
  const auto* record = as<sql::EngineError>(err);
  if (!record || record->engine != "odbc" || record->bad_connection || record->number <= 0) return uncertain;
  if (record->sqlstate.starts_with("08") || record->sqlstate == "HYT00" || record->sqlstate == "HYT01")
    return uncertain;
  return repairErrorClass::repairRefused;
}

// Three signs are accepted, and one is enough: the type name, a non-empty "max" mark, or "(max)"
// in any case in the full type, as in varchar(max).
bool sqlServerRepairEngine::NonKeyable(const repairColumnFact& column) const {
  return kNonKeyableTypes.contains(column.dataType) || !extValue(column.ext, "max").empty() ||
         unicode::to_upper(column.columnType).find("(MAX)") != std::string::npos;
}

std::string sqlServerRepairEngine::IndexName(const driver::IndexInfo& index) const {
  return ddl::ShortenIndexName(sqlserverType(), index.Name);
}

std::unique_ptr<repairDestination> sqlServerRepairEngine::Open(std::shared_ptr<sql::DB> db) const {
  return std::make_unique<sqlServerDestination>(std::move(db));
}

// Knows two repairs, decimal to float and a non-binary collation to a binary one, and tries them
// in that order, so a column gets at most one. No value means there is nothing to do; a plan
// without a change means the repair is needed but skipped, with its reason in the step.
Result<std::optional<repairColumnPlan>> sqlServerRepairEngine::PlanColumn(const repairTableCtx& t,
                                                                          const driver::ColumnInfo& expected,
                                                                          const repairColumnFact& actual) const {
  const std::string expectedType = ddl::MapColumnType(t.sgbd, expected);
  const std::string locked = lockedReason(t, actual);
  const bool inForeignKey = t.facts.fkColumns.contains(unicode::to_lower(actual.name));
  const auto& extras = sqlServerExtOf(t.facts);

  // An expected FLOAT against an actual decimal(10,2) matches here; any other difference of type
  // falls through and is not planned.
  if (unicode::equal_fold(unicode::trim_space(expectedType), "FLOAT") &&
      (actual.dataType == "decimal" || actual.dataType == "numeric")) {
    repairColumnPlan plan{.step = {.Table = t.table.SourceName,
                                   .Column = actual.name,
                                   .Kind = "float",
                                   .From = actual.columnType,
                                   .To = "float"}};
    // A locked column keeps its own reason and is not assessed. canRestate is not asked, because
    // the old type is replaced here and not repeated.
    auto [reason, defs] = locked.empty() ? sqlServerAssess(extras, 0, inForeignKey, actual)
                                         : std::pair<std::string, std::vector<sqlServerIndexDef>>{locked, {}};
    if (!reason.empty()) {
      plan.step.Skipped = true;
      plan.step.SkipReason = reason;
      return std::optional(plan);
    }
    plan.change = columnChange(t, "float", actual, "float", defs);
    return std::optional(plan);
  }

  // The expected collation is only tested for being present. Any actual collation containing
  // "_BIN" is accepted, so both _BIN and _BIN2 columns are left alone, while French_CI_AS or an
  // empty collation leads to a change.
  if (!ddl::SQLServerColumnCollation(expected.Name, expectedType).empty() &&
      kCollatableTypes.contains(actual.dataType) &&
      unicode::to_upper(actual.collation).find("_BIN") == std::string::npos) {
    repairColumnPlan plan{.step = {.Table = t.table.SourceName,
                                   .Column = actual.name,
                                   .Kind = "collation",
                                   .From = actual.collation.empty() ? "(par défaut)" : actual.collation,
                                   .To = std::string(kBinaryCollation)}};
    std::string reason = locked;
    std::vector<sqlServerIndexDef> defs;
    // Unlike the float change, this one repeats the column's type next to the new collation, so a
    // type that cannot be restated stops it.
    if (reason.empty() && !canRestate(actual)) reason = kNoRestate;
    if (reason.empty()) std::tie(reason, defs) = sqlServerAssess(extras, 1, inForeignKey, actual);
    if (!reason.empty()) {
      plan.step.Skipped = true;
      plan.step.SkipReason = reason;
      return std::optional(plan);
    }
    plan.change =
        columnChange(t, "collation", actual, actual.columnType + " COLLATE " + std::string(kBinaryCollation), defs);
    return std::optional(plan);
  }
  return std::optional<repairColumnPlan>{};
}

// Walks the columns exactly as PrimaryKeyChange does and returns the first obstacle, or "" when
// the key can be added. Columns that are unknown or already NOT NULL need no ALTER and so cannot
// block. Keep both loops in step.
std::string sqlServerRepairEngine::PrimaryKeyBlocker(const repairTableCtx& t,
                                                     const std::vector<std::string>& columns) const {
  const auto& extras = sqlServerExtOf(t.facts);
  for (const auto& name : columns) {
    auto it = t.byName.find(unicode::to_lower(name));
    if (it == t.byName.end() || !it->second.nullable) continue;
    if (!canRestate(it->second))
      return sprintf(
          "le type de la colonne « %s » ne peut pas être répété à l'identique pour la rendre NOT NULL : "
          "l'application ne la modifie pas seule",
          name);
    auto reason = sqlServerAssess(extras, 2, t.facts.fkColumns.contains(unicode::to_lower(name)), it->second).first;
    if (!reason.empty())
      return sprintf("la colonne « %s » devrait d'abord devenir NOT NULL, ce que SQL Server refuse : %s", name, reason);
  }
  return "";
}

// Relies on PrimaryKeyBlocker having returned "" for the same columns: it takes only the index
// definitions from sqlServerAssess and does not look at the reason.
repairChange sqlServerRepairEngine::PrimaryKeyChange(const repairTableCtx& t,
                                                     const std::vector<std::string>& columns) const {
  const auto& extras = sqlServerExtOf(t.facts);
  const auto& pending = t.plannedTypes;
  std::vector<std::string> parts, recreations;
  for (const auto& name : columns) {
    auto it = t.byName.find(unicode::to_lower(name));
    if (it == t.byName.end() || !it->second.nullable) continue;
    const auto& fact = it->second;
    auto defs = sqlServerAssess(extras, 2, t.facts.fkColumns.contains(unicode::to_lower(name)), fact).second;
    auto [drops, creates] = dropAndRecreate(t, defs);
    parts.insert(parts.end(), drops.begin(), drops.end());
    recreations.insert(recreations.end(), creates.begin(), creates.end());
    // A column planned from decimal(10,2) to float has to be restated as "float NOT NULL"; using
    // the catalogue type would turn it back into a decimal.
    auto p = pending.find(unicode::to_lower(name));
    std::string type = p != pending.end() ? p->second : sqlServerColumnSpec(fact);
    // Phase 2 falls between the type changes and the key, because SQL Server refuses a primary key
    // on a nullable column.
    parts.insert(parts.end(), {"2", alterColumn(t, fact.name, type, false)});
  }
  // A table can have only one clustered index, so the key is made NONCLUSTERED when one is already
  // there.
  bool clustered = std::any_of(t.facts.indexes.begin(), t.facts.indexes.end(),
                               [](const repairIndexFact& idx) { return extValue(idx.ext, "clustered") == "1"; });
  parts.insert(parts.end(), {"3", "ALTER TABLE " + qualifiedTable(t) + " ADD CONSTRAINT " +
                                      sqlServerQuote(primaryKeyName(t)) + " PRIMARY KEY " +
                                      (clustered ? "NONCLUSTERED " : "") + "(" + sqlServerQuotedList(columns) + ")"});
  parts.insert(parts.end(), recreations.begin(), recreations.end());
  return {"primary_key", repairChangeClass::repairKeyChange, sqlServerParts(parts)};
}

// SQL Server treats NULLs as equal in a unique index, so a second row with NULL would be refused.
// The filter keeps such rows out: unique on nullable a and NOT NULL b gets "WHERE [a] IS NOT
// NULL". With several nullable columns, a row with NULL in one of them is left out of the index.
repairChange sqlServerRepairEngine::IndexChange(const repairTableCtx& t, const std::string& name, bool unique,
                                                const std::vector<std::string>& columns) const {
  std::set<std::string> keyColumns;
  for (const auto& idx : t.effective)
    if (idx.primary)
      for (const auto& c : idx.columns) keyColumns.insert(unicode::to_lower(c));
  std::string conditions;
  for (const auto& c : columns) {
    auto it = t.byName.find(unicode::to_lower(c));
    // Primary key columns need no condition even if they are nullable today, since phase 2 makes
    // them NOT NULL before phase 4 builds this index.
    if (it == t.byName.end() || !it->second.nullable || keyColumns.contains(unicode::to_lower(c))) continue;
    if (!conditions.empty()) conditions += " AND ";
    conditions += sqlServerQuote(c) + " IS NOT NULL";
  }
  std::string statement = std::string("CREATE ") + (unique ? "UNIQUE " : "") + "INDEX " + sqlServerQuote(name) +
                          " ON " + qualifiedTable(t) + " (" + sqlServerQuotedList(columns) + ")";
  if (unique && !conditions.empty()) statement += " WHERE " + conditions;
  return {"index", repairChangeClass::repairKeyChange, sqlServerParts({"4", statement})};
}

// Never returns a change: IDENTITY cannot be added to an existing column, so the answer is either
// empty or one skipped step. It is empty when no auto-increment column is expected, when that
// column is not in the table, or when it is already IDENTITY.
Result<std::pair<std::vector<RepairStep>, std::optional<repairChange>>> sqlServerRepairEngine::PlanAutoIncrement(
    const repairTableCtx& t) const {
  using Answer = std::pair<std::vector<RepairStep>, std::optional<repairChange>>;
  if (!t.table.Schema || !t.table.Schema->Columns) return Answer{};
  const auto& columns = *t.table.Schema->Columns;
  auto wanted = std::find_if(columns.begin(), columns.end(), [](const driver::ColumnInfo& c) { return c.IsAutoIncr; });
  if (wanted == columns.end()) return Answer{};
  auto it = t.byName.find(unicode::to_lower(wanted->Name));
  if (it == t.byName.end() || it->second.identity) return Answer{};
  const auto& fact = it->second;

  RepairStep step{.Table = t.table.SourceName,
                  .Column = fact.name,
                  .Kind = "auto_increment",
                  .From = fact.columnType,
                  .To = fact.columnType + " IDENTITY(1,1)",
                  .Skipped = true};
  // The wanted column is known not to be IDENTITY at this point, so a match is another column, and
  // a table can carry only one.
  auto existing = std::find_if(t.facts.columns.begin(), t.facts.columns.end(),
                               [](const repairColumnFact& c) { return c.identity; });
  if (existing != t.facts.columns.end()) {
    step.SkipReason = sprintf("la colonne « %s » est déjà IDENTITY : une table n'en porte qu'une", existing->name);
  } else if (kIdentityTypes.contains(fact.dataType)) {
    step.SkipReason = kIdentityRebuild;
    step.ManualSQL = sqlServerIdentityScript(t, fact);
  } else {
    step.SkipReason = kNotSimpleInteger;
  }
  return Answer{{step}, std::nullopt};
}

// Builds the text of a full table rebuild for the user to run by hand; nothing here executes it.
// The copy is filled under a temporary name, then takes the place of the original.
std::string sqlServerIdentityScript(const repairTableCtx& t, const repairColumnFact& target) {
  const auto& columns = t.facts.columns;
  // One column that cannot be written back exactly is enough to give no script at all, since the
  // rebuilt table would differ from the original.
  for (const auto& c : columns)
    if (!c.generated.empty() || !canRestate(c) || !extValue(c.ext, "special").empty()) return "";

  const std::string& table = t.table.Name;
  const std::string T = qualifiedTable(t);
  const std::string N = sqlServerQualified(t.table.Namespace, table + "_nouvelle");

  std::vector<std::string> definitions, names, defaults;
  for (const auto& c : columns) {
    const bool isTarget = c.name == target.name;
    std::string def = sqlServerQuote(c.name) + " " + c.columnType;
    // The target is written NOT NULL whatever its present state, because an IDENTITY column cannot
    // be nullable.
    def += isTarget ? " IDENTITY(1,1) NOT NULL" : collationPart(c) + sqlServerNullability(c.nullable);
    definitions.push_back(def);
    names.push_back(c.name);
    // The target's own default is left out: SQL Server does not allow a DEFAULT on an IDENTITY
    // column.
    if (isTarget || !c.hasDefault) continue;
    std::string name = extValue(c.ext, "default_name");
    if (name.empty()) name = "DF_" + table + "_" + c.name;
    // Named against the final table, so these lines have to come after the rename. By then the old
    // table is gone, and its constraint names, unique within a schema, are free to be used again.
    defaults.push_back("ALTER TABLE " + T + " ADD CONSTRAINT " + sqlServerQuote(name) + " DEFAULT " + c.defaultValue +
                       " FOR " + sqlServerQuote(c.name) + ";");
  }
  const std::string list = sqlServerQuotedList(names);
  // sp_rename takes the current name with its schema but the new name without one:
  // dbo.orders_nouvelle becomes orders.
  const std::string renamed =
      t.table.Namespace.empty() ? table + "_nouvelle" : t.table.Namespace + "." + table + "_nouvelle";

  // The order matters. IDENTITY_INSERT must be ON for the copy to keep the existing numbers, and
  // it requires the explicit column list. RESEED then lines the counter up with the highest copied
  // value, so after 42 comes 43. The old table is dropped before the rename because its name must
  // be free.
  std::vector<std::string> out = {
      "-- Reconstruction de " + CommentText(T) +
          " avec une colonne IDENTITY. L'application ne l'exécute pas : à relire et à adapter.",
      "-- Faites une sauvegarde d'abord. La colonne " + CommentText(sqlServerQuote(target.name)) +
          " ne doit contenir ni valeur vide (NULL) ni doublon.",
      "-- Les clés étrangères qui partent de cette table ou y arrivent, les déclencheurs et les droits ne sont pas "
      "recopiés : à recréer vous-même.",
      "BEGIN TRANSACTION;",
      "CREATE TABLE " + N + " (",
      "  " + join(definitions, ",\n  "),
      ");",
      "SET IDENTITY_INSERT " + N + " ON;",
      "INSERT INTO " + N + " (" + list + ") SELECT " + list + " FROM " + T + ";",
      "SET IDENTITY_INSERT " + N + " OFF;",
      "DBCC CHECKIDENT (N" + driver::quoteDoubling(N, '\'') + ", RESEED);",
      "DROP TABLE " + T + ";",
      "EXEC sp_rename N" + driver::quoteDoubling(renamed, '\'') + ", N" + driver::quoteDoubling(table, '\'') + ";",
  };
  const auto& extras = sqlServerExtOf(t.facts);
  // DROP TABLE took the old indexes with it, so they are created again here on the renamed table.
  for (const auto& idx : t.effective) {
    if (idx.primary) {
      // An index called PRIMARY, in any case, is treated like an unnamed one and gets the PK_
      // name.
      std::string name = idx.name.empty() || unicode::equal_fold(idx.name, "PRIMARY") ? primaryKeyName(t) : idx.name;
      out.push_back("ALTER TABLE " + T + " ADD CONSTRAINT " + sqlServerQuote(name) + " PRIMARY KEY (" +
                    sqlServerQuotedList(idx.columns) + ");");
    } else if (auto def = extras.indexDefs.find(unicode::to_lower(idx.name)); def != extras.indexDefs.end()) {
      out.push_back(sqlServerCreateIndexSQL(T, def->second) + ";");
    } else {
      sqlServerIndexDef planned{.name = idx.name, .unique = idx.unique};
      for (const auto& c : idx.columns) planned.keys.push_back({c, false});
      out.push_back(sqlServerCreateIndexSQL(T, planned) + ";");
    }
  }
  out.insert(out.end(), defaults.begin(), defaults.end());
  out.push_back("COMMIT TRANSACTION;");

  std::string script;
  for (const auto& line : out) script += line + "\n";
  return script;
}

// Turns the packed parts of all changes into one ordered statement list, then derives the risks
// from the phases that are really present.
Result<repairComposition> sqlServerRepairEngine::Compose(const repairTableCtx& t,
                                                         const std::vector<repairChange>& changes) const {
  struct part {
    std::string phase;
    std::string statement;
  };
  std::vector<part> parts;
  std::set<std::string> seen;
  for (const auto& change : changes) {
    std::size_t start = 0;
    // The <= lets the last part through and still ends the loop, since start then becomes size +
    // 1. An empty sql yields one empty text, which has no colon and is skipped.
    while (start <= change.sql.size()) {
      std::size_t end = change.sql.find('\0', start);
      if (end == std::string::npos) end = change.sql.size();
      std::string text = change.sql.substr(start, end - start);
      start = end + 1;
      auto colon = text.find(':');
      // Two altered columns covered by the same index both bring its DROP and its CREATE. Only the
      // first copy is kept, as a second DROP of the same index would fail.
      if (colon == std::string::npos || !seen.insert(text).second) continue;
      // Cut at the first colon only, so a statement may contain others.
      parts.push_back({text.substr(0, colon), text.substr(colon + 1)});
    }
  }
  // Stable, so statements of one phase keep the order in which they were planned. Phases are
  // compared as text, which works while they are single digits: "10" would sort before "2".
  std::stable_sort(parts.begin(), parts.end(), [](const part& a, const part& b) { return a.phase < b.phase; });

  repairComposition out;
  bool altersColumns = false, buildsIndexes = false;
  std::vector<std::string> dropped;
  // Has to match what dropIndexSQL writes, including the same qualified table name.
  const std::string dropPrefix = "DROP INDEX ", dropSuffix = " ON " + qualifiedTable(t);
  for (const auto& p : parts) {
    out.statements.push_back(p.statement);
    if (p.phase == "1" || p.phase == "2") altersColumns = true;
    if (p.phase == "3" || p.phase == "4" || p.phase == "5") buildsIndexes = true;
    if (p.phase == "0" && p.statement.starts_with(dropPrefix) && p.statement.ends_with(dropSuffix)) {
      std::string_view name(p.statement);
      // Keeps what lies between prefix and suffix, so "DROP INDEX [IX_a] ON [dbo].[t]" leaves
      // "[IX_a]"; the brackets are then trimmed for display in the risk text.
      name = name.substr(dropPrefix.size(), name.size() - dropPrefix.size() - dropSuffix.size());
      while (!name.empty() && (name.front() == '[' || name.front() == ']')) name.remove_prefix(1);
      while (!name.empty() && (name.back() == '[' || name.back() == ']')) name.remove_suffix(1);
      dropped.emplace_back(name);
    }
  }

  const std::string& S = t.table.SourceName;
  if (altersColumns)
    out.risks.push_back(TableSubject(S, t.facts.rows) +
                        " est verrouillée en modification de structure pendant le changement de type, "
                        "d'interclassement ou de nullité de ses colonnes : ses lectures et ses écritures sont "
                        "bloquées le temps que SQL Server réécrit les colonnes.");
  if (buildsIndexes)
    out.risks.push_back("La construction d'un index ou d'une clé sur la table « " + S +
                        " » bloque les écritures de cette table pendant sa durée (la construction n'est pas faite en "
                        "ligne).");
  if (!dropped.empty()) {
    std::string names;
    for (const auto& n : dropped) names += (names.empty() ? "" : ", ") + n;
    out.risks.push_back("Sur la table « " + S +
                        " », chaque index suivant est supprimé puis recréé à l'identique dans la même transaction "
                        "(SQL Server refuse de modifier une colonne tant qu'il existe) : " +
                        names + ".");
  }
  if (!out.statements.empty())
    out.risks.push_back("Les modifications de la table « " + S +
                        " » sont appliquées en tout ou rien : si l'une est refusée, SQL Server restaure la table "
                        "comme elle était.");
  return out;
}

// The engine is created on the first call and shared from then on; initialisation of a local
// static is thread-safe.
std::shared_ptr<const repairEngine> GetSQLServerRepairEngine() {
  static const auto engine = std::make_shared<const sqlServerRepairEngine>();
  return engine;
}

}  // namespace cvx::transfer
