/*
 * Retypes integer columns of a MySQL or MariaDB child table so that a foreign key refused for
 * their size or sign can be created. Planning reads the catalogue facts of both tables, gives up
 * with a reason when anything else stands in the way, and otherwise collects steps, checks,
 * statements and a hash of those statements. Applying plans again from the current state and runs
 * the statements only if the checks pass and the hash equals the caller's. It then reads the
 * foreign keys back, and only that reading marks the outcome as verified.
 */
#include "transfer/repair/fk_alignment.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <span>
#include <utility>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "ddl/ddl.hpp"
#include "sql/for_each_row.hpp"
#include "sql/sql.hpp"
#include "transfer/repair/mysql_fk_precheck.hpp"
#include "transfer/repair/repair.hpp"
#include "transfer/repair/mysql/engine.hpp"
#include "transfer/repair/detail/names.hpp"

namespace cvx::transfer {
namespace {

// An empty namespace parameter falls back to the connection's current database through COALESCE
// and NULLIF; the other catalogue queries here do the same.
constexpr std::string_view kColumnAttributes =
    "SELECT IS_NULLABLE, COLUMN_DEFAULT, COLUMN_COMMENT, EXTRA, GENERATION_EXPRESSION FROM information_schema.COLUMNS "
    "WHERE TABLE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) AND TABLE_NAME = ? AND COLUMN_NAME = ?";
// Only keys that stay within one schema are read. The ordering makes the columns of a key arrive
// in key order, which foreignKeyExists needs for its comparison.
constexpr std::string_view kForeignKeyColumns =
    "SELECT CONSTRAINT_NAME, COLUMN_NAME, REFERENCED_COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE WHERE "
    "TABLE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) AND TABLE_NAME = ? AND REFERENCED_TABLE_SCHEMA = "
    "TABLE_SCHEMA AND REFERENCED_TABLE_NAME = ? ORDER BY CONSTRAINT_NAME, ORDINAL_POSITION";
// Counts the name over the whole schema, not just on the child table.
constexpr std::string_view kForeignKeyName =
    "SELECT COUNT(*) FROM information_schema.TABLE_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = COALESCE(NULLIF(?, ''), "
    "DATABASE()) AND CONSTRAINT_NAME = ? AND CONSTRAINT_TYPE = 'FOREIGN KEY'";
// TABLE_ROWS can be an estimate, so it serves the wording of a risk and decides nothing.
constexpr std::string_view kTableRows =
    "SELECT TABLE_ROWS FROM information_schema.TABLES WHERE TABLE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) AND "
    "TABLE_NAME = ?";

constexpr std::string_view kNotMySQL =
    "La correction guidée n'existe que pour une destination MySQL ou MariaDB : créez la relation avec les outils de "
    "votre destination.";
constexpr std::string_view kIncomplete =
    "La relation enregistrée est incomplète : elle ne peut pas être corrigée automatiquement.";
constexpr std::string_view kNoStatement =
    "La relation enregistrée est incomplète : elle ne peut pas être créée automatiquement.";
constexpr std::string_view kCatalogLabel =
    "Une fois les types alignés, la destination devrait accepter la relation (types compatibles, index présent : "
    "contrôle fait sur le catalogue)";
constexpr std::string_view kOrphansLabel = "Chaque valeur de la colonne existe dans la table référencée";
constexpr std::string_view kNameFreeLabel = "Le nom de la relation n'est pas déjà utilisé dans la destination";
constexpr std::string_view kNoValueChanged =
    "Aucune valeur n'est modifiée : seule la taille ou le signe de la colonne change.";
constexpr std::string_view kClosingRisk =
    "L'application ne modifie aucune ligne de vos données. Elle lit seulement ce qu'il faut pour les contrôles "
    "(comptages et quelques valeurs en exemple), puis n'exécute que les instructions listées dans les détails "
    "techniques.";

// Used for each failure that is not classified as a plain refusal, because the statement may or
// may not have taken effect.
constexpr std::string_view kUncertain =
    "L'état de la destination est incertain : la connexion s'est interrompue ou le délai a été dépassé pendant "
    "l'opération. Cliquez sur « Revoir l'aperçu » pour voir l'état réel avant de continuer.";
// The claim that nothing changed holds because all columns are retyped by a single ALTER TABLE.
constexpr std::string_view kColumnRefused =
    "La destination a refusé le changement de type de la colonne : rien n'a été modifié.";
// The column change is already in place at this point. A new plan finds equal types, skips the
// columns and contains the key alone.
constexpr std::string_view kConstraintRefused =
    "Les colonnes sont alignées, mais la destination a refusé la création de la relation. Relisez l'aperçu : il "
    "proposera seulement la relation.";
constexpr std::string_view kVerificationUnreadable =
    "Les instructions ont été exécutées, mais la destination n'a pas pu être relue pour le vérifier : l'anomalie "
    "reste à traiter. Cliquez sur « Revoir l'aperçu » pour voir l'état réel.";
constexpr std::string_view kVerificationMissing =
    "Les instructions ont été exécutées, mais la relation n'apparaît pas dans la destination à la relecture : "
    "l'anomalie reste à traiter. Cliquez sur « Revoir l'aperçu » pour voir l'état réel.";

// An unsupported relation is an ordinary plan with a reason, not an error; errors are kept for
// reads that failed.
AlignmentPlan unsupportedPlan(std::string reason) {
  AlignmentPlan p;
  p.Reason = std::move(reason);
  return p;
}

// The pairs (child column, referenced column) of the input, lower-cased, in key order.
std::vector<std::pair<std::string, std::string>> loweredPairs(const AlignmentInput& in) {
  std::vector<std::pair<std::string, std::string>> out;
  // Lower-casing both sides makes the comparison ignore case, as MySQL does for column names. The
  // loop stops at the shorter list.
  for (std::size_t i = 0; i < in.Columns.size() && i < in.ReferencedColumns.size(); ++i)
    out.emplace_back(unicode::to_lower(in.Columns[i]), unicode::to_lower(in.ReferencedColumns[i]));
  return out;
}

// Refusal text or nothing for one retyped column; errors of the catalogue reads are returned.
Result<std::optional<std::string>> columnBlocker(const Context& ctx, sql::DB& db, const AlignmentInput& in,
                                                 const std::string& column, const columnAttributes& attrs) {
  // MODIFY COLUMN replaces the whole column definition, and alignmentModifySQL writes back only
  // type, nullability and default, so a column with other attributes is refused. The searched
  // words are lower case because readColumnAttributes lowers extra. MySQL's DEFAULT_GENERATED also
  // contains "generated", so expression defaults stop here too.
  if (!attrs.comment.empty() || !attrs.generation.empty() || attrs.extra.find("auto_increment") != std::string::npos ||
      attrs.extra.find("generated") != std::string::npos || attrs.extra.find("invisible") != std::string::npos)
    return std::optional<std::string>(
        sprintf("« %s.%s » porte un commentaire, une valeur générée, un auto-incrément ou est invisible : changer son "
                "type le ferait perdre, l'application ne le fait pas seule.",
                in.ChildTable, column));
  // A failed read of the CHECK constraints becomes a refusal with its own text instead of an
  // error, so the caller still gets a plan that explains itself.
  auto mentioned = columnCheckMentions(ctx, db, in.Namespace, in.ChildTable, column);
  if (!mentioned)
    return std::optional<std::string>(
        sprintf("Les contraintes de contrôle de « %s » n'ont pas pu être lues : par prudence, l'application ne change "
                "pas le type de « %s.%s » seule.",
                in.ChildTable, in.ChildTable, column));
  if (*mentioned)
    return std::optional<std::string>(
        sprintf("Une contrainte de contrôle (CHECK) de « %s » porte sur « %s » : changer le type de la colonne la "
                "supprimerait, l'application ne le fait pas seule.",
                in.ChildTable, column));
  // The default is later written into the statement without quotes, so only bare integers pass: 0
  // and -12 are accepted, 1.5 and uuid() are not.
  if (attrs.hasDefault && !isIntegerLiteral(attrs.defaultValue))
    return std::optional<std::string>(
        sprintf("« %s.%s » a une valeur par défaut qui n'est pas un entier simple : l'application ne la recopie pas "
                "seule.",
                in.ChildTable, column));
  // The empty optional inside a successful result means that nothing blocks the column.
  return std::optional<std::string>();
}

}  // namespace

// ---- data model ----

bool AlignmentInput::valid() const {
  // Equal, non-empty column lists are what let the planner index both lists together and
  // countOrphans take the first element of each.
  return !ChildTable.empty() && !ReferencedTable.empty() && !Columns.empty() &&
         Columns.size() == ReferencedColumns.size();
}

// Puts the input in the form that both the refusal analysis and the statement generator take, so
// the two judge the same key.
driver::ForeignKeyInfo AlignmentInput::foreignKeyOf() const {
  driver::ForeignKeyInfo fk;
  fk.Name = KeyName;
  fk.Columns = Columns;
  fk.ReferencedTable = ReferencedTable;
  fk.ReferencedColumns = ReferencedColumns;
  fk.OnDelete = OnDelete;
  fk.OnUpdate = OnUpdate;
  return fk;
}

json::Json AlignmentStep::to_json() const {
  json::Json j = json::Json::object();
  json::put(j, "table", Table);
  json::put(j, "column", Column);
  json::put(j, "from_type", FromType);
  json::put(j, "to_type", ToType);
  return j;
}

json::Json AlignmentCheck::to_json() const {
  json::Json j = json::Json::object();
  json::put(j, "code", Code);
  json::put(j, "label", Label);
  json::put(j, "ok", OK);
  json::put_omitempty(j, "detail", Detail);
  return j;
}

json::Json AlignmentPlan::to_json() const {
  json::Json j = json::Json::object();
  json::put(j, "supported", Supported);
  json::put_omitempty(j, "reason", Reason);
  json::put(j, "already_done", AlreadyDone);
  json::put(j, "steps", Steps);
  json::put(j, "checks", Checks);
  json::put(j, "risks", Risks);
  json::put(j, "statements", Statements);
  json::put(j, "can_apply", CanApply);
  json::put(j, "hash", Hash);
  return j;
}

// Failure fields are written only when set, while executed and verified are always present, so a
// reader can tell how far a failed application went.
json::Json AlignmentOutcome::to_json() const {
  json::Json j = json::Json::object();
  json::put(j, "action", Action);
  json::put(j, "executed", Executed);
  json::put_omitempty(j, "failed_step", FailedStep);
  json::put_omitempty(j, "failure", Failure);
  json::put_omitempty(j, "unknown", Unknown);
  json::put(j, "verified", Verified);
  return j;
}

// One object is built on first use and handed out by reference, so each call returns the same
// error.
const Error& ErrAlignmentPlanChanged() {
  static const Error err("foreign key alignment plan changed");
  return err;
}

const Error& ErrAlignmentNotApplicable() {
  static const Error err("foreign key alignment is not applicable");
  return err;
}

// ---- decisions and statements ----

integerAlignmentDecision decideIntegerAlignment(const integerColumn& child, const integerColumn& referenced) {
  integerAlignmentDecision d;
  // With equal signs the referenced type needs at least the same width: INT to BIGINT is allowed
  // (8 >= 4 bytes), BIGINT to INT is refused.
  if (child.unsigned_ == referenced.unsigned_) {
    d.allowed = referenced.bytes >= child.bytes;
  } else if (child.unsigned_) {
    // A signed type of equal width holds only half of the unsigned range, so the width must be
    // strictly greater: INT UNSIGNED reaches 4294967295, which fits BIGINT but not INT.
    d.allowed = referenced.bytes > child.bytes;
  } else {
    // An unsigned type of equal width holds every non-negative value of the signed one. INT to INT
    // UNSIGNED is thus allowed, on condition that the planner finds no negative row.
    d.allowed = referenced.bytes >= child.bytes;
    d.needsNoNegativeCheck = d.allowed;
  }
  if (!d.allowed)
    d.refusal = sprintf(
        "la colonne enfant (%s) peut contenir des valeurs que la colonne référencée (%s) ne peut pas contenir : "
        "l'application ne réduit jamais une colonne, et ne modifie pas la colonne référencée",
        child.sql(), referenced.sql());
  return d;
}

// Puts all columns into one ALTER TABLE, so they change together or not at all. A column that is
// not nullable and has default 0 gets its new type followed by NOT NULL DEFAULT 0. The list must
// not be empty, or the statement would have no action.
std::string alignmentModifySQL(const std::string& ns, const std::string& table,
                               const std::vector<alignedColumn>& columns) {
  std::string out = "ALTER TABLE " + qualifiedMySQLTable(ns, table) + " ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& c = columns[i];
    if (i > 0) out += ", ";
    out += "MODIFY COLUMN " + quoteMySQLName(c.name) + " " + c.to.sql();
    if (!c.nullable) out += " NOT NULL";
    // Inserted as raw text, which relies on columnBlocker having accepted only integer literals.
    if (!c.defaultValue.empty()) out += " DEFAULT " + c.defaultValue;
  }
  return out;
}

// Accepts an optional minus and then at least one digit: "-5" passes, while "-", "+5" and an empty
// text do not. The cast is needed because isdigit is undefined for negative char values.
bool isIntegerLiteral(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// ---- catalogue reads ----

Result<columnAttributes> readColumnAttributes(const Context& ctx, sql::DB& db, const std::string& ns,
                                              const std::string& table, const std::string& column) {
  // Read as optionals because catalogue columns such as the default can be NULL.
  std::optional<std::string> nullable, def, comment, extra, generation;
  if (auto r = db.query_row(ctx, kColumnAttributes, {ns, table, column})
                   .scan(&nullable, &def, &comment, &extra, &generation);
      !r)
    return fail(wrap(r.error(), "mysql: read column attributes"));
  columnAttributes a;
  a.nullable = unicode::equal_fold(nullable.value_or(""), "YES");
  a.hasDefault = hasColumnDefault(def);
  if (a.hasDefault) a.defaultValue = *def;
  a.comment = comment.value_or("");
  // columnBlocker searches this text with lower-case words and would miss MySQL's upper-case
  // spellings otherwise.
  a.extra = unicode::to_lower(extra.value_or(""));
  a.generation = generation.value_or("");
  return a;
}

// Matches on the column pairs alone; the name and the delete and update rules are not compared. It
// serves twice, to detect a relation that is already there and to confirm one just created.
Result<bool> foreignKeyExists(const Context& ctx, sql::DB& db, const AlignmentInput& in) {
  auto rows = db.query(ctx, kForeignKeyColumns, {in.Namespace, in.ChildTable, in.ReferencedTable});
  if (!rows) return fail(wrap(rows.error(), "mysql: read foreign keys"));
  // Rows are grouped by constraint name, since several keys may link the same two tables.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> keys;
  auto read = [&](const std::string& name, const std::optional<std::string>& column,
                  const std::optional<std::string>& referenced) {
    keys[name].emplace_back(unicode::to_lower(column.value_or("")), unicode::to_lower(referenced.value_or("")));
  };
  if (auto r =
          sql::for_each_row(*rows, read, {.scan = "mysql: scan foreign key", .iterate = "mysql: read foreign keys"});
      !r)
    return fail(r.error());
  auto wanted = loweredPairs(in);
  // The pairs must agree in number and order: a key on (a, b) is not found by an input listing (b,
  // a).
  return std::any_of(keys.begin(), keys.end(), [&](const auto& k) { return k.second == wanted; });
}

Result<bool> foreignKeyNameTaken(const Context& ctx, sql::DB& db, const AlignmentInput& in) {
  // A key without a name cannot clash with an existing one, so no query is made.
  if (in.KeyName.empty()) return false;
  std::int64_t count = 0;
  if (auto r = db.query_row(ctx, kForeignKeyName, {in.Namespace, in.KeyName}).scan(&count); !r)
    return fail(wrap(r.error(), "mysql: read constraint names"));
  return count > 0;
}

// Counts child rows without a matching parent through a left join. A row with a NULL in any key
// column is left out, because MySQL does not check such a row against the parent.
Result<orphanRows> countOrphans(const Context& ctx, sql::DB& db, const AlignmentInput& in) {
  std::string join, notNull;
  for (std::size_t i = 0; i < in.Columns.size() && i < in.ReferencedColumns.size(); ++i) {
    join += (i > 0 ? " AND " : "") + ("c." + quoteMySQLName(in.Columns[i])) + " = p." +
            quoteMySQLName(in.ReferencedColumns[i]);
    notNull += (i > 0 ? " AND " : "") + ("c." + quoteMySQLName(in.Columns[i])) + " IS NOT NULL";
  }
  // Testing the first referenced column is enough: the join's equality never matches a NULL, so
  // that column is NULL only where no parent row was found.
  std::string part = " FROM " + qualifiedMySQLTable(in.Namespace, in.ChildTable) + " c LEFT JOIN " +
                     qualifiedMySQLTable(in.Namespace, in.ReferencedTable) + " p ON " + join + " WHERE " + notNull +
                     " AND p." + quoteMySQLName(in.ReferencedColumns.at(0)) + " IS NULL";
  orphanRows out;
  if (auto r = db.query_row(ctx, "SELECT COUNT(*)" + part).scan(&out.count); !r)
    return fail(wrap(r.error(), "mysql: count orphan rows"));
  if (out.count == 0) return out;
  // The examples only illustrate the count: without them the count still stands.
  auto rows = db.query(ctx, "SELECT DISTINCT c." + quoteMySQLName(in.Columns.at(0)) + part + " LIMIT 5");
  if (!rows) return out;
  while (rows->next()) {
    std::optional<std::string> value;
    if (rows->scan(&value) && value) out.examples.push_back(std::move(*value));
  }
  (void)rows->close();  // a failed end only drops the remaining examples
  return out;
}

// ---- planning ----

Result<AlignmentPlan> PlanForeignKeyAlignment(const Context& ctx, std::shared_ptr<sql::DB> db,
                                              const AlignmentInput& in) {
  std::string_view sgbd = in.SGBD;
  // Decided before any query, so another kind of destination is never read.
  if (sgbd != domain::SGBDType::MySQL && sgbd != domain::SGBDType::MariaDB)
    return unsupportedPlan(std::string(kNotMySQL));
  if (!in.valid()) return unsupportedPlan(std::string(kIncomplete));

  auto child = readMySQLTableFacts(ctx, *db, in.Namespace, in.ChildTable);
  if (!child) return fail(child.error());
  auto parent = readMySQLTableFacts(ctx, *db, in.Namespace, in.ReferencedTable);
  if (!parent) return fail(parent.error());
  if (!child->exists)
    return unsupportedPlan(sprintf("La table « %s » n'existe plus dans la destination.", in.ChildTable));
  if (!parent->exists)
    return unsupportedPlan(sprintf(
        "La table référencée « %s » n'existe pas dans la destination : transférez-la d'abord.", in.ReferencedTable));

  // Comes before the type analysis, so an existing relation is reported as done instead of being
  // examined for mismatches. The hash of such a plan is that of an empty statement list.
  auto exists = foreignKeyExists(ctx, *db, in);
  if (!exists) return fail(exists.error());
  if (*exists) {
    AlignmentPlan done;
    done.Supported = true;
    done.AlreadyDone = true;
    done.CanApply = true;
    done.Hash = alignmentPlanHash({});
    return done;
  }

  const driver::ForeignKeyInfo key = in.foreignKeyOf();
  // Only integer_mismatch can be cured here. A single reason of another kind refuses the whole
  // relation, since retyping the columns would not make it acceptable.
  auto reasons = explainForeignKeyRefusalReasons(in.ChildTable, *child, in.ReferencedTable, *parent, key);
  std::vector<fkReason> others;
  for (const auto& r : reasons)
    if (r.code != "integer_mismatch") others.push_back(r);
  if (!others.empty())
    return unsupportedPlan(
        "Cette relation n'a pas une simple différence de taille ou de signe entre entiers, l'application ne la "
        "corrige pas seule : " +
        fkReasonTexts(others) + ".");

  AlignmentPlan plan;
  // A working copy of the child's facts that receives the new types below, so the refusal analysis
  // can be repeated on the future state before anything is changed.
  fkTableFacts aligned = *child;
  std::vector<alignedColumn> columns;
  for (std::size_t i = 0; i < in.Columns.size(); ++i) {
    const std::string& column = in.Columns[i];
    auto c = child->columns.find(unicode::to_lower(column));
    auto p = parent->columns.find(unicode::to_lower(in.ReferencedColumns[i]));
    if (c == child->columns.end() || p == parent->columns.end()) return unsupportedPlan(std::string(kIncomplete));
    const fkColumnFact& cf = c->second;
    const fkColumnFact& pf = p->second;
    // A pair that already agrees is left out of the ALTER. In a key of two columns where one
    // differs, a single MODIFY is produced; if none differs, the plan holds just the key.
    if (integerSignature(cf.columnType) == integerSignature(pf.columnType)) continue;
    auto from = parseIntegerColumn(cf.columnType);
    auto to = parseIntegerColumn(pf.columnType);
    if (!from || !to)
      return unsupportedPlan(
          sprintf("Le type de « %s.%s » (%s) ou de « %s.%s » (%s) n'est pas géré par la correction automatique.",
                  in.ChildTable, column, cf.columnType, in.ReferencedTable, in.ReferencedColumns[i], pf.columnType));
    auto decision = decideIntegerAlignment(*from, *to);
    if (!decision.allowed) return unsupportedPlan(sprintf("« %s.%s » : %s.", in.ChildTable, column, decision.refusal));
    auto attrs = readColumnAttributes(ctx, *db, in.Namespace, in.ChildTable, column);
    if (!attrs) return fail(attrs.error());
    auto blocker = columnBlocker(ctx, *db, in, column, *attrs);
    if (!blocker) return fail(blocker.error());
    if (*blocker) return unsupportedPlan(std::move(**blocker));

    // Negative values do not make the plan unsupported. They fail a check, so the caller still
    // sees the full plan with CanApply false and the number of rows concerned.
    if (decision.needsNoNegativeCheck) {
      std::int64_t negatives = 0;
      if (auto r = db->query_row(ctx, "SELECT COUNT(*) FROM " + qualifiedMySQLTable(in.Namespace, in.ChildTable) +
                                          " WHERE " + quoteMySQLName(column) + " < 0")
                       .scan(&negatives);
          !r)
        return fail(wrap(r.error(), "mysql: count negative values"));
      plan.Checks.push_back({.Code = "no_negative_values",
                             .Label = sprintf("Aucune valeur négative dans « %s.%s » (nécessaire pour passer à %s)",
                                              in.ChildTable, column, to->sql()),
                             .OK = negatives == 0,
                             .Detail = sprintf("%d valeur(s) négative(s)", negatives)});
    } else {
      plan.Checks.push_back({.Code = "lossless",
                             .Label = sprintf("« %s.%s » passe de %s à %s sans perte de valeur", in.ChildTable, column,
                                              cf.columnType, to->sql()),
                             .OK = true});
    }
    plan.Steps.push_back({.Table = in.ChildTable, .Column = column, .FromType = cf.columnType, .ToType = to->sql()});
    // The original nullability and default travel with the new type, because MODIFY COLUMN would
    // drop them if they were not restated.
    columns.push_back({.name = column, .to = *to, .nullable = attrs->nullable, .defaultValue = attrs->defaultValue});
    // The map key found above is reused, so the existing entry is overwritten and no second one
    // appears under another spelling.
    fkColumnFact& copy = aligned.columns[c->first];
    copy.columnType = pf.columnType;
    copy.dataType = pf.dataType;
    copy.charset.clear();
    copy.collation.clear();
  }

  aligned.exists = true;
  // Any remaining reason, of whatever code, now ends the plan. This is why the catalogue check
  // added after it can be marked as passed without a further test.
  if (auto again = explainForeignKeyRefusalReasons(in.ChildTable, aligned, in.ReferencedTable, *parent, key);
      !again.empty())
    return unsupportedPlan("Même avec les colonnes alignées, la destination refuserait encore la relation : " +
                           fkReasonTexts(again) + ".");
  plan.Checks.push_back({.Code = "catalog", .Label = std::string(kCatalogLabel), .OK = true});

  // Runs while the columns still have their old types; the comparison is by value, so integers of
  // different size or sign can be joined.
  auto orphans = countOrphans(ctx, *db, in);
  if (!orphans) return fail(orphans.error());
  AlignmentCheck orphanCheck{.Code = "orphans", .Label = std::string(kOrphansLabel), .OK = orphans->count == 0};
  if (orphans->count > 0) {
    orphanCheck.Detail =
        sprintf("%d ligne(s) de « %s » n'ont pas de parent correspondant", orphans->count, in.ChildTable);
    // With 3 orphan rows holding 7 and 9, the detail gives the count 3 and then "(par exemple 7,
    // 9)".
    if (!orphans->examples.empty()) orphanCheck.Detail += " (par exemple " + join(orphans->examples, ", ") + ")";
  }
  plan.Checks.push_back(std::move(orphanCheck));

  auto taken = foreignKeyNameTaken(ctx, *db, in);
  if (!taken) return fail(taken.error());
  plan.Checks.push_back({.Code = "name_free",
                         .Label = std::string(kNameFreeLabel),
                         .OK = !*taken,
                         .Detail = *taken ? sprintf("une relation nommée « %s » existe déjà", in.KeyName) : ""});

  // When no column needs retyping, both the ALTER and its two risk texts are left out.
  if (!columns.empty()) {
    plan.Statements.push_back(alignmentModifySQL(in.Namespace, in.ChildTable, columns));
    std::optional<std::int64_t> estimate;
    if (auto r = db->query_row(ctx, kTableRows, {in.Namespace, in.ChildTable}).scan(&estimate); !r)
      estimate.reset();  // the estimate only adds to the risk's text
    std::string risk = "La table « " + in.ChildTable + " »";
    if (estimate) risk += sprintf(" (environ %d lignes)", *estimate);
    plan.Risks.push_back(risk + " est verrouillée en écriture pendant le changement de type.");
    plan.Risks.emplace_back(kNoValueChanged);
  }

  auto keyStatements =
      ddl::GenerateForeignKeyStatementsInNamespace(in.SGBD, in.Namespace, in.ChildTable, std::span(&key, 1));
  if (keyStatements.empty()) return unsupportedPlan(std::string(kNoStatement));
  // The key must come after the column change, which it depends on. ApplyForeignKeyAlignment also
  // takes the last statement to be the constraint when it names the failed step.
  plan.Statements.insert(plan.Statements.end(), keyStatements.begin(), keyStatements.end());

  plan.Risks.emplace_back(kClosingRisk);
  // Covers the statements only, so a different row estimate or check result does not by itself
  // invalidate a preview the caller has already seen.
  plan.Hash = alignmentPlanHash(plan.Statements);
  plan.Supported = true;
  // One failed check withholds the application but leaves the plan supported.
  plan.CanApply = std::all_of(plan.Checks.begin(), plan.Checks.end(), [](const auto& c) { return c.OK; });
  return plan;
}

// ---- application ----

AlignmentApplication ApplyForeignKeyAlignment(const Context& ctx, std::shared_ptr<sql::DB> db, const AlignmentInput& in,
                                              const std::string& hash, const AlignmentRefusedFunc& onRefused) {
  AlignmentApplication out;
  // The plan is made afresh and not taken from the caller, so the decision rests on the
  // destination as it is now.
  auto plan = PlanForeignKeyAlignment(ctx, db, in);
  if (!plan) {
    out.error = plan.error();
    return out;
  }
  // Stored before the tests below, so the caller receives the current plan even when it is
  // refused.
  out.plan = std::move(*plan);
  // Tested before the hash: if the relation has appeared since the preview, this is a success with
  // nothing executed, whatever hash was passed.
  if (out.plan.AlreadyDone) {
    out.outcome.Action = "already_done";
    out.outcome.Verified = true;
    return out;
  }
  if (!out.plan.Supported || !out.plan.CanApply) {
    out.error = ErrAlignmentNotApplicable();
    return out;
  }
  // The caller agreed to a given list of statements; if the new plan would run others, nothing is
  // executed.
  if (out.plan.Hash != hash) {
    out.error = ErrAlignmentPlanChanged();
    return out;
  }

  // The lock wait and a strict sql_mode (a value the new type cannot hold is refused, never cut) stay on this
  // connection; closing the session restores them or discards it.
  sqlRepairDestination dest(db);
  auto session = dest.session(ctx);
  if (!session) {
    out.error = session.error();
    return out;
  }
  // Closes the session on each way out of the function. The success path also closes it by hand
  // earlier, so close() must accept a second call.
  struct Closer {
    repairSession& s;
    ~Closer() { s.close(); }
  } closer{**session};

  AlignmentOutcome outcome;
  outcome.Action = "aligned";
  const auto& statements = out.plan.Statements;
  // Stops at the first failure without undoing earlier statements, since MySQL commits each ALTER
  // TABLE on its own. Executed then lists what remains in place.
  for (std::size_t i = 0; i < statements.size(); ++i) {
    // With two statements, index 0 is "column" and index 1 "constraint"; a single statement is
    // "constraint".
    std::string step = i + 1 < statements.size() ? "column" : "constraint";
    auto r = (*session)->exec(ctx, statements[i]);
    if (r) {
      outcome.Executed.push_back(statements[i]);
      continue;
    }
    // The callback is the only one to receive the raw error; the outcome carries a prepared text.
    if (onRefused) onRefused(step, r.error());
    outcome.FailedStep = step;
    // Only a refusal shows that the statement had no effect. For any other class, such as a lost
    // connection, the result is marked unknown.
    if (GetMySQLRepairEngine()->ClassifyError(r.error()) != repairErrorClass::repairRefused) {
      outcome.Unknown = true;
      outcome.Failure = std::string(kUncertain);
    } else {
      outcome.Failure = std::string(step == "column" ? kColumnRefused : kConstraintRefused);
    }
    // A failed statement is reported in the outcome and leaves error unset, unlike the exits
    // before execution.
    out.outcome = std::move(outcome);
    return out;
  }

  // The connection goes back before the verification, which reads through the pool.
  (*session)->close();
  // A failed or negative reading does not hide what was run: Executed stays filled, Verified is
  // not set, and the failed step is "verification".
  auto verified = foreignKeyExists(ctx, *db, in);
  if (!verified) {
    outcome.FailedStep = "verification";
    outcome.Failure = std::string(kVerificationUnreadable);
  } else if (!*verified) {
    outcome.FailedStep = "verification";
    outcome.Failure = std::string(kVerificationMissing);
  } else {
    outcome.Verified = true;
  }
  out.outcome = std::move(outcome);
  return out;
}

}  // namespace cvx::transfer
