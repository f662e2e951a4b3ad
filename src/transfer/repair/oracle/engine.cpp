/*
 * Plans and words the structure changes for an Oracle destination. PlanColumn and
 * PlanAutoIncrement compare the expected schema with the facts read from the dictionary and answer
 * with nothing, a skipped step that may carry a manual script, or, for a column, a ready ALTER
 * TABLE. PrimaryKeyChange and IndexChange write the key statements, and Compose gathers the
 * accepted changes, in the order given, with their risks. When a statement fails, ClassifyError
 * tells a refusal by the server from an outcome that stays unknown. The engine holds no state of
 * its own: what it needs arrives in the table context, whose destination also answers the queries
 * made while planning.
 */
#include "transfer/repair/oracle/engine.hpp"

#include <algorithm>
#include <set>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "ddl/indexes.hpp"
#include "ddl/types.hpp"
#include "sql/errors.hpp"
#include "transfer/repair/detail/names.hpp"

namespace cvx::transfer {
namespace {

// These French texts are shown to the user: they become the SkipReason of a skipped step, except
// kEngineRisk, which ExtraRisks returns for the whole plan.
constexpr std::string_view kGenerated = "la colonne est calculée par la destination : l'application ne la modifie pas";
constexpr std::string_view kInForeignKey =
    "la colonne fait partie d'une relation (clé étrangère) : changer son type est refusé par la destination";
constexpr std::string_view kInConstraint =
    "la colonne fait partie d'une clé primaire ou d'une contrainte d'unicité : changer son type est refusé par la "
    "destination";
constexpr std::string_view kCheckUnread =
    "les contraintes de contrôle de la table n'ont pas pu être lues : par prudence, l'application ne modifie pas "
    "cette colonne seule";
constexpr std::string_view kCheck =
    "une contrainte de contrôle (CHECK) porte sur cette colonne : changer son type est refusé par la destination";
constexpr std::string_view kFilled =
    "Oracle ne change le type d'une colonne que si elle ne contient aucune valeur. Sur une colonne remplie, il faut "
    "copier les valeurs dans une nouvelle colonne puis remplacer l'ancienne : cela écrit chaque ligne et ne peut pas "
    "être annulé, l'application ne le fait pas seule. Le script complet est donné dans le SQL manuel.";
constexpr std::string_view kNoIdentity =
    "Oracle ne sait pas transformer une colonne existante en colonne d'identité, et l'application ne reconstruit pas "
    "la table seule. Le SQL manuel donne à la colonne la même numérotation automatique avec une séquence (Oracle 12c "
    "ou plus récent).";
constexpr std::string_view kNotANumber = "la colonne n'est pas un nombre : l'application ne la numérote pas seule";
constexpr std::string_view kEngineRisk =
    "Oracle valide chaque instruction de structure aussitôt : il n'existe pas de retour arrière automatique. Si une "
    "instruction est refusée, celles de la même table qui l'ont précédée restent appliquées (l'application le dit). "
    "Chaque instruction du plan ne fait que ce que la destination n'a pas encore : relancer l'aperçu après un refus "
    "montre ce qu'il reste à faire, sans rien refaire de ce qui est déjà en place. Les étapes marquées « manuelles » "
    "ne sont jamais exécutées par l'application.";

// Data types that can neither carry a key nor be indexed whole (besides every type starting with "xmltype").
const std::set<std::string, std::less<>> kNonKeyableTypes = {"clob",     "nclob", "blob",   "long",
                                                             "long raw", "bfile", "xmltype"};

// ORA numbers that mean the connection or the instance was lost.
const std::set<std::int64_t> kConnectionLostCodes = {22,    28,    31,    1012,  1033,  1034,  1089,
                                                     1090,  1092,  3113,  3114,  3135,  3136,  12170,
                                                     12514, 12541, 12543, 12545, 12547, 12560, 12571};

// The one Oracle value handed to the ddl naming helpers, built on first use.
const domain::SGBDType& oracleSGBD() {
  static const domain::SGBDType t(domain::SGBDType::Oracle);
  return t;
}

// The table as statements name it.
std::string tableRef(const repairTableCtx& t) {
  // Goes through the facts so that the statement carries the dictionary's spelling. The quoted
  // names are case-sensitive, so the spelling as asked could name a table that does not exist.
  auto f = oracleFactsOf(t);
  return oracleQualify(f.owner, f.table);
}

// Takes the step by value and gives it back, so a caller can still attach ManualSQL to the result.
RepairStep skipped(RepairStep step, std::string_view reason) {
  step.Skipped = true;
  step.SkipReason = std::string(reason);
  return step;
}

// Why the column's type must not be changed by the program, or "" when nothing stands in the way.
std::string floatBlocker(const repairTableCtx& t, const repairColumnFact& column, const oracleFacts& facts) {
  // The first reason found wins. The tests on facts already in memory come before the CHECK
  // lookup, which queries the database and so runs only when those found nothing. Locked,
  // fkColumns and constraintColumns are looked up with the lower-cased name.
  const std::string key = unicode::to_lower(column.name);
  if (auto it = t.table.Locked.find(key); it != t.table.Locked.end()) return it->second;
  if (!column.generated.empty()) return std::string(kGenerated);
  if (t.facts.fkColumns.contains(key)) return std::string(kInForeignKey);
  if (facts.constraintColumns.contains(key)) return std::string(kInConstraint);
  auto mentioned = t.dest->checkMentions(t.ctx, t.table.Namespace, t.table.Name, column.name);
  // A failed read becomes a reason to leave the column alone rather than an error, so the rest of
  // the plan can go on.
  if (!mentioned) return std::string(kCheckUnread);
  if (*mentioned) return std::string(kCheck);
  // Dependents are recorded for the table, not per column, so one view or trigger blocks the
  // change even if it does not use this column. The names are listed as "V_A, V_B".
  if (!facts.dependents.empty()) {
    std::string names;
    for (const auto& d : facts.dependents) names += (names.empty() ? "" : ", ") + d;
    return "des vues ou des déclencheurs dépendent de la table (" + names +
           ") : par prudence, l'application ne change pas le type d'une de ses colonnes seule";
  }
  return "";
}

// The number of non-NULL values of the column; 1 when the destination cannot count them.
Result<std::int64_t> oracleColumnPopulated(const repairTableCtx& t, const repairColumnFact& column) {
  // Counting non-NULL values is not part of the general destination contract, so it is asked for
  // through the extra interface.
  auto* counter = dynamic_cast<oracleNonNullCounter*>(t.dest);
  // Without a counter the column is taken as filled, which leads PlanColumn to the manual script
  // instead of a statement Oracle might refuse.
  if (!counter) return 1;
  return counter->oracleNonNullCount(t.ctx, t.table.Namespace, t.table.Name, column.name);
}

class oracleRepairEngine final : public repairEngine, public repairIndexNamer {
 public:
  std::string ID() const override { return "oracle"; }
  RepairSupport Support() const override { return {true, ""}; }
  // Statements one by one: Oracle commits each structure change at once.
  repairApplyPolicy ApplyPolicy() const override { return {false}; }
  // Refused when the chain holds the server's ODBC record with an ORA number above 0 that does not say the
  // connection was lost, and the error is no bad connection, cancellation or time-out. Else uncertain.
  repairErrorClass ClassifyError(const Error& err) const override;
  Result<repairComposition> Compose(const repairTableCtx& t, const std::vector<repairChange>& changes) const override;
  std::vector<std::string> ExtraRisks(const std::vector<plannedRepairTable>& tables) const override;
  repairChange IndexChange(const repairTableCtx& t, const std::string& name, bool unique,
                           const std::vector<std::string>& columns) const override;
  std::string IndexName(const driver::IndexInfo& index) const override;
  std::string IndexNameForTable(std::string_view table, const driver::IndexInfo& index) const override;
  bool IsPrimaryIndex(const repairIndexFact& index) const override { return index.primary; }
  bool NonKeyable(const repairColumnFact& column) const override;
  std::unique_ptr<repairDestination> Open(std::shared_ptr<sql::DB> db) const override;
  // Always skipped, never a change.
  Result<std::pair<std::vector<RepairStep>, std::optional<repairChange>>> PlanAutoIncrement(
      const repairTableCtx& t) const override;
  Result<std::optional<repairColumnPlan>> PlanColumn(const repairTableCtx& t, const driver::ColumnInfo& expected,
                                                     const repairColumnFact& actual) const override;
  repairChange PrimaryKeyChange(const repairTableCtx& t, const std::vector<std::string>& columns) const override;
  std::string Qualify(std::string_view ns, std::string_view table) const override { return oracleQualify(ns, table); }
  std::string Quote(std::string_view identifier) const override { return oracleQuote(identifier); }
  // Planning again shows what is left because the planners answer with nothing for what is in
  // place: once a column is BINARY_DOUBLE its dataType is no longer "number", and PlanColumn
  // returns no plan for it.
  Result<std::int64_t> Verify(const Context& ctx, repairDestination& dest, const RepairInput& in) const override {
    return verifyByReplan(ctx, dest, in);
  }
};

}  // namespace

oracleFacts oracleFactsOf(const repairTableCtx& t) {
  // The variant may hold another alternative or a null pointer, and both tests are needed before
  // reading it. The fallback uses the names as asked, with no dependents and no constraint
  // columns, so it cannot show that a change is blocked.
  if (const auto* p = std::get_if<std::shared_ptr<const oracleFacts>>(&t.facts.engine); p && *p) return **p;
  return {.owner = t.table.Namespace, .table = t.table.Name};
}

// ---- scripts ----

std::string oracleFloatManualScript(const repairTableCtx& t, const repairColumnFact& column) {
  const auto facts = oracleFactsOf(t);
  const std::string T = oracleQualify(facts.owner, facts.table);
  const std::string C = oracleQuote(column.name);
  // The suffix is added before quoting so that it lands inside the quotes: PRIX gives "PRIX__CVX".
  const std::string N = oracleQuote(column.name + "__CVX");
  // The order protects the data: the old column stays until the copy has been compared and
  // committed. Adding a column commits by itself in Oracle, so a ROLLBACK at the check undoes the
  // UPDATE and leaves the new, empty column behind. After DROP COLUMN the old values are gone, and
  // the rename gives the new column the old name.
  std::vector<std::string> lines = {
      "-- Conversion de la colonne " + CommentText(column.name) + " (" + CommentText(column.columnType) +
          ") en BINARY_DOUBLE par copie dans une nouvelle colonne.",
      "-- NON ANNULABLE : chaque ligne est écrite puis l'ancienne colonne est supprimée. Faites une sauvegarde de la "
      "table avant, et exécutez ce script hors période d'activité.",
      "-- Les valeurs sont recopiées telles quelles (le nombre décimal devient un nombre à virgule flottante). La "
      "nouvelle colonne passe en fin de table.",
      "ALTER TABLE " + T + " ADD (" + N + " BINARY_DOUBLE);",
      "UPDATE " + T + " SET " + N + " = " + C + ";",
      "-- Contrôle : cette requête doit renvoyer 0 avant de continuer ; sinon, annulez avec ROLLBACK.",
      "SELECT COUNT(*) FROM " + T + " WHERE (" + C + " IS NULL AND " + N + " IS NOT NULL) OR (" + C +
          " IS NOT NULL AND " + N + " IS NULL) OR " + C + " <> " + N + ";",
      "COMMIT;",
      "-- Point de non-retour : la suppression de l'ancienne colonne supprime aussi les index qui la portent.",
      "ALTER TABLE " + T + " DROP COLUMN " + C + ";",
      "ALTER TABLE " + T + " RENAME COLUMN " + N + " TO " + C + ";",
  };
  std::string clause;
  if (column.hasDefault) {
    const std::string trimmed(unicode::trim_space(column.defaultValue));
    // A plain number is put back as it is: "0" gives DEFAULT 0. Anything else is left to the user
    // as a comment line, since an expression written for the old type may not suit the new one.
    if (auto number = bareNumericDefault(trimmed)) {
      clause = " DEFAULT " + *number;
    } else {
      lines.push_back("-- La valeur par défaut d'origine (" + CommentText(trimmed) +
                      ") n'est pas un nombre simple : remettez-la vous-même.");
    }
  }
  // NOT NULL comes back only after the copy, because Oracle refuses to add a mandatory column
  // without a default to a table that has rows. With the default 0 the statement ends in MODIFY
  // ("PRIX" DEFAULT 0 NOT NULL).
  if (!column.nullable) clause += " NOT NULL";
  if (!clause.empty()) lines.push_back("ALTER TABLE " + T + " MODIFY (" + C + clause + ");");
  lines.push_back(
      "-- Recréez aussi à la main toute clé ou tout index fondé sur une expression qui portait cette colonne.");
  for (const auto& index : t.facts.indexes) {
    // Primary keys and expression indexes cannot be rebuilt from a column list as a plain CREATE
    // INDEX, so the comment line added just before asks the user to recreate them by hand.
    if (index.primary || index.ext.contains("expression")) continue;
    // Dropping the column also drops each index containing it, even as one key part among several,
    // so one matching column is enough for the index to be written again in full.
    bool lists = std::any_of(index.columns.begin(), index.columns.end(),
                             [&](const std::string& c) { return unicode::equal_fold(c, column.name); });
    if (!lists) continue;
    lines.push_back("CREATE " + std::string(index.unique ? "UNIQUE INDEX" : "INDEX") + " " +
                    oracleQualify(facts.owner, index.name) + " ON " + T + " (" + oracleQuoteList(index.columns) + ");");
  }
  return join(lines, "\n");
}

std::string oracleIdentityManualScript(const repairTableCtx& t, const repairColumnFact& column) {
  const auto facts = oracleFactsOf(t);
  const std::string T = oracleQualify(facts.owner, facts.table);
  const std::string C = oracleQuote(column.name);
  // For table ORDERS and column ID the base name is ORDERS_ID_SEQ, passed through the index name
  // shortener. It is upper-cased before being quoted, and the sequence is placed in the table's
  // own schema.
  const std::string S = oracleQualify(
      facts.owner, unicode::to_upper(ddl::ShortenIndexName(oracleSGBD(), facts.table + "_" + column.name + "_SEQ")));
  // The name is used twice in the script: inside a quoted PL/SQL string, where an apostrophe has
  // to be doubled, and directly in the ALTER TABLE, which takes the undoubled form.
  std::string literalS;
  for (char c : S) literalS += c == '\'' ? std::string("''") : std::string(1, c);
  // CREATE SEQUENCE takes a literal start value, so the script computes it first and builds the
  // statement as text: a largest value of 41 gives START WITH 42, and an empty table gives 1
  // through NVL. DEFAULT ON NULL also numbers rows inserted with an explicit NULL and makes the
  // column mandatory, which is why no NULL may be present beforehand.
  const std::vector<std::string> lines = {
      "-- Numérotation automatique de la colonne " + CommentText(column.name) +
          " : une séquence démarre après la plus grande valeur et sert de valeur par défaut.",
      "-- La colonne ne doit contenir aucune valeur vide (NULL). Aucune ligne n'est modifiée.",
      "DECLARE",
      "  next_value NUMBER;",
      "BEGIN",
      "  SELECT NVL(MAX(" + C + "), 0) + 1 INTO next_value FROM " + T + ";",
      "  EXECUTE IMMEDIATE 'CREATE SEQUENCE " + literalS + " START WITH ' || next_value || ' INCREMENT BY 1';",
      "END;",
      "/",
      "ALTER TABLE " + T + " MODIFY (" + C + " DEFAULT ON NULL " + S + ".NEXTVAL);",
  };
  return join(lines, "\n");
}

// ---- engine ----

repairErrorClass oracleRepairEngine::ClassifyError(const Error& err) const {
  constexpr auto uncertain = repairErrorClass::repairUncertain;
  // Checked before the server's record, because a cancelled or broken call may have reached the
  // server, whatever else the error chain contains.
  if (is(err, sql::ErrBadConn()) || is(err, Canceled()) || is(err, DeadlineExceeded())) return uncertain;
  const auto* record = as<sql::EngineError>(err);
  // A refusal needs proof from the server: an ODBC record with a positive number. An error raised
  // elsewhere, or one without a number, says nothing about whether the statement took effect.
  if (!record || record->engine != "odbc" || record->number <= 0) return uncertain;
  // With number 942, an unknown table, the statement was refused. With 3113, a lost connection, it
  // may have been carried out before the link broke, so the result stays uncertain.
  if (kConnectionLostCodes.contains(record->number)) return uncertain;
  return repairErrorClass::repairRefused;
}

bool oracleRepairEngine::NonKeyable(const repairColumnFact& column) const {
  // The set holds lower-case names, which matches dataType as the catalogue reader stores it. The
  // prefix test also takes in types whose name goes on after "xmltype".
  return kNonKeyableTypes.contains(column.dataType) || column.dataType.starts_with("xmltype");
}

std::string oracleRepairEngine::IndexName(const driver::IndexInfo& index) const {
  // Upper-casing matters because the name is later quoted: Oracle folds unquoted names to upper
  // case, so a person can then name the index without quotes.
  return unicode::to_upper(ddl::ShortenIndexName(oracleSGBD(), index.Name));
}

std::string oracleRepairEngine::IndexNameForTable(std::string_view table, const driver::IndexInfo& index) const {
  return unicode::to_upper(ddl::IndexNameForTable(oracleSGBD(), table, index.Name));
}

// Each call gives a new destination with an empty resolution cache, so earlier answers about the
// same tables are not carried over.
std::unique_ptr<repairDestination> oracleRepairEngine::Open(std::shared_ptr<sql::DB> db) const {
  return std::make_unique<oracleRepairDestination>(std::move(db));
}

Result<std::optional<repairColumnPlan>> oracleRepairEngine::PlanColumn(const repairTableCtx& t,
                                                                       const driver::ColumnInfo& expected,
                                                                       const repairColumnFact& actual) const {
  const std::string expectedType = ddl::MapColumnType(t.sgbd, expected);
  // Concerns a column expected as BINARY_DOUBLE that is now a NUMBER with a precision:
  // NUMBER(10,2) goes on, while a plain NUMBER, which has no parenthesis, is left as it is and
  // gives no plan.
  if (!unicode::equal_fold(unicode::trim_space(expectedType), "BINARY_DOUBLE") || actual.dataType != "number" ||
      actual.columnType.find('(') == std::string::npos)
    return std::optional<repairColumnPlan>{};

  repairColumnPlan plan{.step = {.Table = t.table.SourceName,
                                 .Column = actual.name,
                                 .Kind = "float",
                                 .From = actual.columnType,
                                 .To = "BINARY_DOUBLE"}};
  const auto facts = oracleFactsOf(t);
  // A blocked column gets the reason without a manual script, and its rows are not counted.
  if (auto reason = floatBlocker(t, actual, facts); !reason.empty()) {
    plan.step = skipped(std::move(plan.step), reason);
    return std::optional<repairColumnPlan>(std::move(plan));
  }
  auto populated = oracleColumnPopulated(t, actual);
  // Unlike an unreadable CHECK, a failed count ends the planning with an error.
  if (!populated) return fail(populated.error());
  // Oracle refuses to change the type of a column that holds values, so the user gets the copy
  // script instead. Rows whose value is NULL do not stand in the way.
  if (*populated > 0) {
    plan.step = skipped(std::move(plan.step), kFilled);
    plan.step.ManualSQL = oracleFloatManualScript(t, actual);
    return std::optional<repairColumnPlan>(std::move(plan));
  }
  // Reached when the column holds no value, so the type can be changed in place with nothing to
  // convert. The step is left unskipped and travels with the change.
  plan.change = repairChange{"float", repairChangeClass::repairColumnChange,
                             "ALTER TABLE " + tableRef(t) + " MODIFY (" + oracleQuote(actual.name) + " BINARY_DOUBLE)"};
  return std::optional<repairColumnPlan>(std::move(plan));
}

repairChange oracleRepairEngine::PrimaryKeyChange(const repairTableCtx& t,
                                                  const std::vector<std::string>& columns) const {
  // The constraint is left unnamed, so Oracle makes up a name for it and for the index behind it.
  return {"primary_key", repairChangeClass::repairKeyChange,
          "ALTER TABLE " + tableRef(t) + " ADD PRIMARY KEY (" + oracleQuoteList(columns) + ")"};
}

repairChange oracleRepairEngine::IndexChange(const repairTableCtx& t, const std::string& name, bool unique,
                                             const std::vector<std::string>& columns) const {
  // Primary key columns cannot hold NULL, even where the column fact still says nullable, so they
  // are kept out of the condition built below.
  std::set<std::string> primaryColumns;
  for (const auto& index : t.effective)
    if (index.primary)
      for (const auto& c : index.columns) primaryColumns.insert(unicode::to_lower(c));

  std::vector<std::string> nullable;
  for (const auto& c : columns) {
    // A column unknown to the destination's facts is treated as not nullable and adds nothing to
    // the condition.
    auto it = t.byName.find(unicode::to_lower(c));
    if (it != t.byName.end() && it->second.nullable && !primaryColumns.contains(unicode::to_lower(c)))
      nullable.push_back(it->second.name);
  }

  std::string condition;
  // Oracle leaves a row out of an index only when its whole key is NULL, so two rows (1, NULL)
  // would collide in a composite unique index. The condition avoids this by turning the whole key
  // to NULL. A single column needs no such help, and a non-unique index has nothing to collide.
  if (unique && columns.size() > 1) {
    for (const auto& c : nullable) condition += (condition.empty() ? "" : " AND ") + oracleQuote(c) + " IS NOT NULL";
  }
  std::string keys;
  for (const auto& c : columns) {
    if (!keys.empty()) keys += ", ";
    // With A mandatory and B nullable, both parts test B: CASE WHEN "B" IS NOT NULL THEN "A" END,
    // then the same with THEN "B". The row (1, NULL) gives (NULL, NULL) and is not indexed, while
    // (1, 2) keeps its key. The condition must be the same on each part.
    keys += condition.empty() ? oracleQuote(c) : "CASE WHEN " + condition + " THEN " + oracleQuote(c) + " END";
  }
  const auto facts = oracleFactsOf(t);
  // Classed as a key change even when the index is not unique, because building it locks the table
  // as well; Compose uses the class to add its warning.
  return {"index", repairChangeClass::repairKeyChange,
          "CREATE " + std::string(unique ? "UNIQUE INDEX" : "INDEX") + " " + oracleQualify(facts.owner, name) + " ON " +
              tableRef(t) + " (" + keys + ")"};
}

Result<std::pair<std::vector<RepairStep>, std::optional<repairChange>>> oracleRepairEngine::PlanAutoIncrement(
    const repairTableCtx& t) const {
  using answer = std::pair<std::vector<RepairStep>, std::optional<repairChange>>;
  if (!t.table.Schema || !t.table.Schema->Columns) return answer{};
  const auto& columns = *t.table.Schema->Columns;
  // The first column marked as auto-incremented is the one handled.
  auto target = std::find_if(columns.begin(), columns.end(), [](const driver::ColumnInfo& c) { return c.IsAutoIncr; });
  if (target == columns.end()) return answer{};
  auto fact = t.byName.find(unicode::to_lower(target->Name));
  // A column the destination does not have gives no step here.
  if (fact == t.byName.end()) return answer{};
  const repairColumnFact& column = fact->second;
  // A default that draws from a sequence counts as numbered already. That is what the manual
  // script leaves behind, so the step disappears from the next plan once the script has been run.
  if (column.identity || unicode::to_upper(column.defaultValue).find(".NEXTVAL") != std::string::npos) return answer{};

  RepairStep step{.Table = t.table.SourceName,
                  .Column = column.name,
                  .Kind = "auto_increment",
                  .From = column.columnType,
                  .To = "IDENTITY"};
  // The script relies on MAX plus one, which has a meaning for numbers alone; other types get the
  // reason without any SQL.
  if (column.dataType == "number") {
    step = skipped(std::move(step), kNoIdentity);
    step.ManualSQL = oracleIdentityManualScript(t, column);
  } else {
    step = skipped(std::move(step), kNotANumber);
  }
  return answer{{std::move(step)}, std::nullopt};
}

Result<repairComposition> oracleRepairEngine::Compose(const repairTableCtx& t,
                                                      const std::vector<repairChange>& changes) const {
  repairComposition out;
  bool keys = false;
  for (const auto& c : changes) {
    // The order of the changes is kept as received, since the statements are committed one after
    // the other and a later one may depend on an earlier one.
    out.statements.push_back(c.sql);
    // One key or index among the changes is enough for the locking warning to be added, once for
    // the table.
    keys = keys || c.class_ == repairChangeClass::repairKeyChange;
  }
  std::string line = TableSubject(t.table.SourceName, t.facts.rows);
  line += sprintf(" : %d instruction(s) de structure, validées une par une par Oracle.", out.statements.size());
  if (keys) line += " La création d'une clé ou d'un index verrouille la table en écriture le temps de sa construction.";
  out.risks.push_back(std::move(line));
  return out;
}

std::vector<std::string> oracleRepairEngine::ExtraRisks(const std::vector<plannedRepairTable>&) const {
  // The same warning is returned whatever the planned tables are, because the lack of rollback
  // comes from Oracle and not from the plan.
  return {std::string(kEngineRisk)};
}

// A single shared instance, created on first use. Sharing it is possible because the engine has no
// fields and its methods are const.
std::shared_ptr<const repairEngine> GetOracleRepairEngine() {
  static const auto engine = std::make_shared<const oracleRepairEngine>();
  return engine;
}

}  // namespace cvx::transfer
