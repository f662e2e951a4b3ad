// Repair planning and application, the plan hash and the JSON of the repair records.
#include "transfer/repair/repair.hpp"

#include <algorithm>

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/unicode.hpp"
#include "transfer/rules/index_hints.hpp"
#include "transfer/repair/detail/names.hpp"
#include "transfer/rules/transforms.hpp"

namespace cvx::transfer {
namespace {

constexpr std::string_view kLockedReason =
    "le type de cette colonne a été choisi dans le schéma de transfert : l'application ne le change pas seule";
constexpr std::string_view kDecimalWarning =
    "Les valeurs déjà arrondies par une ancienne colonne DECIMAL ne sont pas retrouvées par cette réparation : "
    "seul un nouveau transfert de la table depuis la source rétablit les décimales perdues. Elle évite "
    "seulement de perdre des décimales aux prochains enregistrements.";
constexpr std::string_view kClosingLine =
    "L'application ne modifie, ne supprime et n'ajoute aucune ligne de vos données. Elle lit seulement ce qu'il "
    "faut pour les contrôles (comptages) puis n'exécute que les instructions listées dans les détails "
    "techniques.";
constexpr std::string_view kUncertain =
    "L'état de la destination est incertain : la connexion s'est interrompue ou le délai a été dépassé pendant "
    "l'opération. Cliquez sur « Revoir l'aperçu » pour voir l'état réel avant de continuer.";
constexpr std::string_view kVerifyUnreadable =
    "Les instructions ont été exécutées, mais la destination n'a pas pu être relue pour le vérifier. Cliquez sur "
    "« Revoir l'aperçu » pour voir l'état réel.";
constexpr std::string_view kVerifyIncomplete =
    "Les instructions ont été exécutées, mais la destination ne montre pas encore la structure attendue à la "
    "relecture. Cliquez sur « Revoir l'aperçu » pour voir l'état réel.";

std::string missingColumn(std::string_view name) {
  return "la colonne « " + std::string(name) + " » n'existe pas dans la destination";
}

// A skipped step stays in the plan so that the user sees the reason, but the planners add no
// change for it and applied() filters it out.
void skipStep(RepairStep& step, std::string reason) {
  step.Skipped = true;
  step.SkipReason = std::move(reason);
}

// A wanted unique index needs a unique index of exactly its columns; a non-unique one any index starting so.
bool effectiveCovers(const std::vector<repairIndexFact>& effective, const std::vector<std::string>& wanted,
                     bool unique) {
  for (const auto& idx : effective) {
    // A unique index on (a, b) still allows repeated values of a, so it cannot stand for a wanted
    // unique (a). With equal sizes, the prefix test of indexCovers becomes a full comparison. A
    // wanted non-unique (a) is satisfied by (a, b), unique or not.
    if (unique && (!idx.unique || idx.columns.size() != wanted.size())) continue;
    if (indexCovers(idx.columns, wanted)) return true;
  }
  return false;
}

// Built without reading any table, so it has no steps, statements or hash. applySchemaRepair
// recognises it by Supported being false.
RepairPlan unsupportedPlan(const repairEngineInfo& info, const domain::SGBDType& sgbd) {
  RepairPlan plan;
  plan.Engine = info.ID();
  plan.Supported = false;
  plan.Reason = unsupportedRepairReason(sgbd.str(), info.Support().Missing);
  return plan;
}

}  // namespace

// Reported when the hash handed to applySchemaRepair differs from that of the plan it has just
// rebuilt.
const Error& ErrSchemaRepairPlanChanged() {
  static const Error err("schema repair plan changed");
  return err;
}

const Error& ErrSchemaRepairNotApplicable() {
  static const Error err("schema repair is not applicable");
  return err;
}

// Covers the statements and their order only; a change in steps, skip reasons or risks leaves the
// hash as it was. The separator marks the boundaries: {"A", "B"} is hashed as "A\n;\nB", not as
// "AB".
std::string alignmentPlanHash(const std::vector<std::string>& statements) {
  std::string joined;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (i > 0) joined += "\n;\n";
    joined += statements[i];
  }
  return sha256_hex(joined);
}

// ---- JSON ----

json::Json RepairStep::to_json() const {
  json::Json j = json::Json::object();
  json::put(j, "table", Table);
  json::put_omitempty(j, "column", Column);
  json::put(j, "kind", Kind);
  json::put_omitempty(j, "from", From);
  json::put_omitempty(j, "to", To);
  // `skipped` is written for each step, while the reason and the manual script appear only when
  // they are filled in.
  json::put(j, "skipped", Skipped);
  json::put_omitempty(j, "skipReason", SkipReason);
  json::put_omitempty(j, "manualSql", ManualSQL);
  return j;
}

json::Json RepairPlan::to_json() const {
  json::Json j = json::Json::object();
  json::put_omitempty(j, "engine", Engine);
  json::put(j, "supported", Supported);
  json::put_omitempty(j, "reason", Reason);
  json::put(j, "alreadyDone", AlreadyDone);
  json::put(j, "steps", Steps);
  json::put(j, "statements", Statements);
  json::put(j, "risks", Risks);
  json::put(j, "canApply", CanApply);
  json::put(j, "hash", Hash);
  return j;
}

json::Json RepairOutcome::to_json() const {
  json::Json j = json::Json::object();
  json::put(j, "executed", Executed);
  json::put_omitempty(j, "failedStep", FailedStep);
  json::put_omitempty(j, "failure", Failure);
  json::put_omitempty(j, "unknown", Unknown);
  json::put(j, "verified", Verified);
  json::put(j, "alreadyDone", AlreadyDone);
  return j;
}

// ---- records ----

std::vector<RepairStep> plannedRepairTable::applied() const {
  // Keeps the steps in plan order. applySchemaRepair counts them for Executed, and
  // buildSchemaRepair looks among them for type changes.
  std::vector<RepairStep> out;
  for (const auto& s : steps)
    if (!s.Skipped) out.push_back(s);
  return out;
}

bool repairTableCtx::indexLeadsWith(std::string_view column) const {
  // Searches t.effective, so a key or index planned earlier in the same run counts as much as an
  // existing one. The empty check must precede front(), which is undefined on an empty vector.
  return std::any_of(effective.begin(), effective.end(), [&](const repairIndexFact& idx) {
    return !idx.columns.empty() && unicode::equal_fold(idx.columns.front(), column);
  });
}

bool indexCovers(const std::vector<std::string>& existing, const std::vector<std::string>& wanted) {
  // Only leading columns count, in order and ignoring case: (A, b, c) covers (a, b) but not (b,
  // a). This size test also keeps existing[i] within range. An empty `wanted` would be covered by
  // anything, which is why planIndexes drops indexes without columns first.
  if (existing.size() < wanted.size()) return false;
  for (std::size_t i = 0; i < wanted.size(); ++i)
    if (!unicode::equal_fold(existing[i], wanted[i])) return false;
  return true;
}

// ---- expected schema ----

Result<ExpectedRepair> ExpectedRepairSchema(std::shared_ptr<const driver::TableSchema> source,
                                            const domain::TransferSchema* transfer) {
  ExpectedRepair out;
  // Without a transfer schema the source structure is expected as it is, and no column is locked.
  // A null source passes through as a null schema, which planRepairTable accepts.
  if (!transfer || !source) {
    out.schema = std::move(source);
    return out;
  }
  static const std::vector<domain::IndexHint> noHints;
  const auto& hints = transfer->IndexHints ? *transfer->IndexHints : noHints;
  // Hints go first because they are applied to the source structure; the transformation plan is
  // then built from the hinted schema.
  auto hinted = ApplyIndexHints(source, hints).Schema;
  // Stays null when there are no transformations, and TargetColumnName is then called with a null
  // plan.
  std::shared_ptr<const ColumnTransformPlan> plan;
  out.schema = hinted;
  if (transfer->Transformations) {
    auto built = BuildColumnTransformPlan(hinted, *transfer->Transformations);
    if (!built) return fail(built.error());
    plan = *built;
    out.schema = plan->TargetSchema;
  }
  if (transfer->ColumnMappings) {
    for (const auto& m : *transfer->ColumnMappings) {
      // Mappings of all tables share one list, so those of other tables are passed over. Case and
      // surrounding blanks in the mapping's table name do not matter.
      if (!unicode::equal_fold(unicode::trim_space(m.TableName), hinted->Name)) continue;
      auto name = TargetColumnName(plan.get(), m.ColumnName);
      // The lock is filed under the lower-cased target name, not the source name, because planning
      // compares destination columns. A mapping whose column yields no target name locks nothing.
      if (!name.empty()) out.locked[unicode::to_lower(name)] = std::string(kLockedReason);
    }
  }
  return out;
}

// ---- planning ----

namespace {

// The steps and changes of one kind of change.
struct plannedPart {
  // Can be longer than `changes`, since a skipped step brings no change.
  std::vector<RepairStep> steps;
  std::vector<repairChange> changes;
};

// The destination spellings of a key's columns; skips the step at the first column that is missing or that
// cannot carry a key (`nonKeyable` completes "la colonne « name » est un texte long ou binaire : ").
std::vector<std::string> keyColumns(const repairTableCtx& t, const std::vector<std::string>& names, RepairStep& step,
                                    std::string_view nonKeyable) {
  // When the step gets skipped, the list stops at the offending column and is incomplete, so
  // callers must test step.Skipped before using it.
  std::vector<std::string> out;
  for (const auto& name : names) {
    auto it = t.byName.find(unicode::to_lower(name));
    if (it == t.byName.end()) {
      skipStep(step, missingColumn(name));
      break;
    }
    if (t.engine->NonKeyable(it->second)) {
      skipStep(step, "la colonne « " + name + " » est un texte long ou binaire : " + std::string(nonKeyable));
      break;
    }
    // The catalogue's spelling is kept because the statements need it: an expected "id" found as
    // "ID" yields "ID".
    out.push_back(it->second.name);
  }
  return out;
}

// Type and collation of the columns that exist on both sides.
Result<plannedPart> planColumns(const repairTableCtx& t, const driver::TableSchema& schema) {
  plannedPart out;
  static const std::vector<driver::ColumnInfo> noColumns;
  for (const auto& col : schema.Columns ? *schema.Columns : noColumns) {
    auto it = t.byName.find(unicode::to_lower(col.Name));
    // A column absent from the destination is passed over without a step; it is reported only if a
    // key or index needs it, through keyColumns.
    if (it == t.byName.end()) continue;
    auto planned = CVX_TRY(t.engine->PlanColumn(t, col, it->second));
    // An empty result means the engine has nothing to say about this column. A step can also come
    // without a change, and it is still listed.
    if (!planned) continue;
    out.steps.push_back(planned->step);
    if (planned->change) out.changes.push_back(*planned->change);
  }
  return out;
}

// The expected primary key when the destination has none; a planned key joins t.effective.
Result<plannedPart> planPrimaryKey(repairTableCtx& t, const driver::TableSchema& schema) {
  plannedPart out;
  const auto& engine = *t.engine;
  // The engine decides what counts as a primary index, since this code cannot rely on one name or
  // flag for all destinations.
  bool hasPrimary = std::any_of(t.effective.begin(), t.effective.end(),
                                [&](const repairIndexFact& idx) { return engine.IsPrimaryIndex(idx); });
  auto candidates = expectedPrimaryKey(schema);
  if (candidates.empty() || hasPrimary) return out;

  RepairStep step{.Table = t.table.SourceName, .Column = join(candidates, ", "), .Kind = "primary_key"};
  step.To = "PRIMARY KEY (" + step.Column + ")";
  auto columns = keyColumns(t, candidates, step, "elle ne peut pas porter une clé primaire");
  if (!step.Skipped) {
    // Runs only once all columns are resolved, because it queries the destination with their real
    // names. The uniqueKind tells the destination which rule to check: a primary key refuses NULL
    // as well as duplicates.
    bool dup = CVX_TRY(t.dest->isNotUnique(t.ctx, t.table.Namespace, t.table.Name, columns, uniqueKind::primaryKey));
    if (dup)
      skipStep(step,
               "la colonne contient des doublons ou des valeurs vides (NULL) : une clé primaire serait refusée. "
               "Corrigez ces valeurs dans la destination puis relancez");
  }
  if (!step.Skipped) {
    // An optional interface: an engine that does not implement it has no objection, and neither
    // has one that returns an empty reason.
    if (const auto* blocker = dynamic_cast<const repairPrimaryKeyBlocker*>(&engine)) {
      auto reason = blocker->PrimaryKeyBlocker(t, columns);
      if (!reason.empty()) skipStep(step, std::move(reason));
    }
  }
  if (!step.Skipped) {
    out.changes.push_back(engine.PrimaryKeyChange(t, columns));
    // From here on the planned key counts as existing. A wanted unique index on the same columns
    // is then covered and not planned again, and the numbering step can see the key.
    t.effective.push_back({.name = "PRIMARY", .columns = columns, .unique = true, .primary = true});
  }
  out.steps.push_back(std::move(step));
  return out;
}

// The expected indexes that no destination or planned index covers; planned ones join t.effective.
Result<plannedPart> planIndexes(repairTableCtx& t, const driver::TableSchema& schema) {
  plannedPart out;
  const auto& engine = *t.engine;
  // Lower-cased names of existing and already planned indexes, so that two names differing only in
  // case are treated as a conflict.
  std::set<std::string> taken;
  for (const auto& idx : t.effective) taken.insert(unicode::to_lower(idx.name));
  // Engines that implement this interface build the index name from the table name as well; the
  // others use the index alone.
  const auto* namer = dynamic_cast<const repairIndexNamer*>(&engine);
  static const std::vector<driver::IndexInfo> noIndexes;
  for (const auto& idx : schema.Indexes ? *schema.Indexes : noIndexes) {
    // The primary key belongs to planPrimaryKey; an index without columns cannot be created and
    // would count as covered by any other.
    if (idx.IsPrimary || !idx.Columns || idx.Columns->empty()) continue;
    auto name = namer ? namer->IndexNameForTable(t.table.Name, idx) : engine.IndexName(idx);
    RepairStep step{.Table = t.table.SourceName, .Column = join(*idx.Columns, ", "), .Kind = "index"};
    step.To = std::string(idx.IsUnique ? "UNIQUE INDEX " : "INDEX ") + name + " (" + step.Column + ")";
    auto columns = keyColumns(t, *idx.Columns, step, "elle ne peut pas être indexée entièrement");
    // Must come before the name check: an existing index with the same name and suitable columns
    // is then simply done, instead of being reported as a conflict. A covered index leaves no step
    // at all.
    if (!step.Skipped && effectiveCovers(t.effective, columns, idx.IsUnique)) continue;
    if (!step.Skipped && taken.contains(unicode::to_lower(name)))
      skipStep(step, "un index de même nom mais d'autres colonnes existe déjà dans la destination");
    if (!step.Skipped && idx.IsUnique) {
      // Only a unique index can be refused because of the data, so the query is spared for the
      // others.
      bool dup = CVX_TRY(t.dest->isNotUnique(t.ctx, t.table.Namespace, t.table.Name, columns, uniqueKind::uniqueIndex));
      if (dup)
        skipStep(step,
                 "les valeurs contiennent des doublons : un index unique serait refusé. Corrigez ces valeurs dans la "
                 "destination puis relancez");
    }
    if (!step.Skipped) {
      taken.insert(unicode::to_lower(name));
      out.changes.push_back(engine.IndexChange(t, name, idx.IsUnique, columns));
      // Later entries are compared with this one too. After (a, b) is planned, a wanted non-unique
      // (a) is dropped; in the reverse order both are planned, since (a) does not cover (a, b).
      t.effective.push_back({.name = name, .columns = columns, .unique = idx.IsUnique});
    }
    out.steps.push_back(std::move(step));
  }
  return out;
}

// Automatic numbering, planned by the engine once keys and indexes are known.
Result<plannedPart> planAutoNumbering(const repairTableCtx& t) {
  auto [steps, change] = CVX_TRY(t.engine->PlanAutoIncrement(t));
  plannedPart out{.steps = std::move(steps)};
  // The engine returns at most one numbering change for a table, whatever the number of steps.
  if (change) out.changes.push_back(std::move(*change));
  return out;
}

template <class T>
void append(std::vector<T>& to, std::vector<T>&& from) {
  // Moves the elements out, so `from` must not be read afterwards.
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

Result<plannedRepairResult> planRepairTable(const Context& ctx, const repairEngine& engine, repairDestination& dest,
                                            const domain::SGBDType& sgbd, const RepairTable& table) {
  plannedRepairResult out;
  out.table.table = table;
  auto facts = CVX_TRY(dest.tableFacts(ctx, table.Namespace, table.Name));
  // A missing table is not an error: it gives a risk message and no steps, and the other tables
  // are still planned.
  if (!facts.exists) {
    out.risks.push_back("La table « " + table.SourceName + " » n'existe pas dans la destination : elle est ignorée.");
    return out;
  }
  if (!table.Schema) return out;
  const auto& schema = *table.Schema;

  repairTableCtx t{.ctx = ctx, .dest = &dest, .engine = &engine, .sgbd = sgbd, .table = table};
  t.facts = std::move(facts);
  // Keys are lower-cased for lookups that ignore case. If two columns differ only in case, emplace
  // keeps the first one listed in the facts.
  for (const auto& c : t.facts.columns) t.byName.emplace(unicode::to_lower(c.name), c);

  auto columns = CVX_TRY(planColumns(t, schema));
  // The order of these calls matters. t.effective starts from the existing indexes, planPrimaryKey
  // and planIndexes add what they plan, and planAutoNumbering reads the result. planColumns runs
  // before this line, while t.effective is still empty.
  t.effective = t.facts.indexes;
  auto key = CVX_TRY(planPrimaryKey(t, schema));
  auto indexes = CVX_TRY(planIndexes(t, schema));
  auto autoNumbering = CVX_TRY(planAutoNumbering(t));

  // Steps read column, key, numbering, index; the engine composes changes in column, key, index, numbering.
  auto& steps = out.table.steps;
  steps = std::move(columns.steps);
  append(steps, std::move(key.steps));
  append(steps, std::move(autoNumbering.steps));
  append(steps, std::move(indexes.steps));

  std::vector<repairChange> changes = std::move(columns.changes);
  append(changes, std::move(key.changes));
  append(changes, std::move(indexes.changes));
  append(changes, std::move(autoNumbering.changes));
  // The steps may all be skipped; they are still returned, with no statements, and Compose is not
  // called on an empty list.
  if (changes.empty()) return out;

  auto composed = CVX_TRY(engine.Compose(t, changes));
  out.table.statements = std::move(composed.statements);
  out.risks = std::move(composed.risks);
  return out;
}

Result<builtSchemaRepair> buildSchemaRepair(const Context& ctx, repairDestination* dest, const RepairInput& in) {
  builtSchemaRepair out;
  auto info = repairEngineInfoFor(in.SGBD.str());
  auto engine = std::dynamic_pointer_cast<const repairEngine>(info);
  // Must precede the check on `dest`: openRepairDestination returns nullptr for an unsupported
  // engine, and that has to become a readable plan, not an error.
  if (!engine || !engine->Support().Supported) {
    out.plan = unsupportedPlan(*info, in.SGBD);
    return out;
  }
  if (!dest) return fail(errorf("repair engine %s: no destination opened", engine->ID()));
  auto& plan = out.plan;
  plan.Engine = engine->ID();
  plan.Supported = true;
  bool decimalWarning = false;
  for (const auto& table : in.Tables) {
    auto planned = planRepairTable(ctx, *engine, *dest, in.SGBD, table);
    // One table that cannot be read fails the whole plan, so a partial plan is not shown as if it
    // were complete.
    if (!planned) return fail(planned.error());
    plan.Risks.insert(plan.Risks.end(), planned->risks.begin(), planned->risks.end());
    plan.Steps.insert(plan.Steps.end(), planned->table.steps.begin(), planned->table.steps.end());
    // Risks and steps were copied just above, so a table with nothing to run still shows in the
    // plan but is left out of out.tables. With two tables of 2 and 0 statements, the plan has 2
    // statements and the steps of both, and one table to apply.
    if (planned->table.statements.empty()) continue;
    plan.Statements.insert(plan.Statements.end(), planned->table.statements.begin(), planned->table.statements.end());
    // Only applied steps count: a type change that was skipped must not bring the warning about
    // rounded decimals.
    for (const auto& step : planned->table.applied())
      if (step.Kind == "float") decimalWarning = true;
    out.tables.push_back(std::move(planned->table));
  }
  if (!plan.Statements.empty()) {
    if (decimalWarning) plan.Risks.emplace_back(kDecimalWarning);
    auto extra = engine->ExtraRisks(out.tables);
    plan.Risks.insert(plan.Risks.end(), extra.begin(), extra.end());
    plan.Risks.emplace_back(kClosingLine);
    plan.CanApply = true;
  } else {
    // Means that no statement is left to run. This also holds when every remaining step was
    // skipped or a table is missing, so the steps and risks must be read alongside it.
    plan.AlreadyDone = true;
  }
  plan.Hash = alignmentPlanHash(plan.Statements);
  return out;
}

Result<std::int64_t> verifyByReplan(const Context& ctx, repairDestination& dest, const RepairInput& in) {
  // Plans again from the present state of the destination; zero means nothing is left to do.
  // Skipped steps produce no statements and therefore do not count as remaining.
  auto built = buildSchemaRepair(ctx, &dest, in);
  if (!built) return fail(built.error());
  return static_cast<std::int64_t>(built->plan.Statements.size());
}

Result<RepairPlan> PlanSchemaRepair(const Context& ctx, std::shared_ptr<sql::DB> db, const RepairInput& in) {
  auto dest = openRepairDestination(std::move(db), in.SGBD.str());
  auto built = buildSchemaRepair(ctx, dest.get(), in);
  if (!built) return fail(built.error());
  return std::move(built->plan);
}

// ---- application ----

std::optional<repairRunFailure> runRepairTable(const Context& ctx, repairSession& session, bool transactional,
                                               const std::vector<std::string>& statements) {
  // Without transactional DDL each statement stands by itself, and `partial` tells whether one had
  // already succeeded. If the second of three fails, the first stays applied, the third is not run
  // and `partial` is true; if the first fails, it is false.
  if (!transactional) {
    bool partial = false;
    for (const auto& stmt : statements) {
      if (auto r = session.exec(ctx, stmt); !r) return repairRunFailure{r.error(), partial};
      partial = true;
    }
    return std::nullopt;
  }
  auto* tx = dynamic_cast<repairTxSession*>(&session);
  if (!tx) return repairRunFailure{Error("transactional DDL needs a transactional session"), false};
  if (auto r = tx->begin(ctx); !r) return repairRunFailure{r.error(), false};
  for (const auto& stmt : statements) {
    if (auto r = tx->exec(ctx, stmt); !r) {
      // The rollback must run even when the caller's request was cancelled; the statement's error is the one
      // reported.
      (void)tx->rollback(Context::background());
      return repairRunFailure{r.error(), false};
    }
  }
  // The commit error is passed on like a refused statement; applySchemaRepair then asks
  // ClassifyError whether the state of the destination is uncertain.
  if (auto r = tx->commit(ctx); !r) return repairRunFailure{r.error(), false};
  return std::nullopt;
}

RepairApplication applySchemaRepair(const Context& ctx, repairDestination* dest, const RepairInput& in,
                                    const std::string& hash, const RepairRefusedFunc& onRefused) {
  RepairApplication out;
  // The plan is rebuilt from the destination as it is now, not taken from the caller. What runs
  // further down is therefore this fresh plan, accepted only if its hash equals the one given.
  auto built = buildSchemaRepair(ctx, dest, in);
  if (!built) {
    out.error = built.error();
    return out;
  }
  out.plan = built->plan;
  // Past this test `dest` is not null, because buildSchemaRepair fails for a supported engine
  // without a destination.
  if (!out.plan.Supported) {
    out.error = ErrSchemaRepairNotApplicable();
    return out;
  }
  // Tested before the hash, so repeating a request whose work is already done reports success even
  // though its old hash no longer matches.
  if (out.plan.AlreadyDone) {
    out.outcome.Verified = true;
    out.outcome.AlreadyDone = true;
    return out;
  }
  if (out.plan.Hash != hash) {
    out.error = ErrSchemaRepairPlanChanged();
    return out;
  }
  auto engine = std::dynamic_pointer_cast<const repairEngine>(repairEngineInfoFor(in.SGBD.str()));
  auto opened = dest->session(ctx);
  if (!opened) {
    out.error = opened.error();
    return out;
  }
  std::unique_ptr<repairSession> session = std::move(*opened);
  // Closes the session on every return below. It is declared after `session`, so it is destroyed
  // first, while the object it refers to still exists.
  struct Closer {
    repairSession& s;
    ~Closer() { s.close(); }
  } closer{*session};

  bool transactional = engine->ApplyPolicy().TransactionalDDL;
  // Checked before the first statement, so a mismatch between policy and session ends with nothing
  // executed. runRepairTable repeats the cast for its own use.
  if (transactional && !dynamic_cast<repairTxSession*>(session.get())) {
    out.error =
        errorf("repair engine %s declares transactional DDL but its session cannot begin a transaction", engine->ID());
    return out;
  }

  auto& outcome = out.outcome;
  // A refused table does not stop the loop: the following tables are still tried, and this count
  // shapes the final message.
  int refused = 0;
  bool firstPartial = false;
  for (const auto& table : built->tables) {
    auto failure = runRepairTable(ctx, *session, transactional, table.statements);
    if (!failure) {
      auto applied = table.applied();
      // Counts applied steps, not statements: two steps that the engine composes into one
      // statement add 2.
      outcome.Executed += static_cast<std::int64_t>(applied.size());
      std::string joined;
      for (std::size_t i = 0; i < table.statements.size(); ++i) {
        if (i > 0) joined += ";\n";
        joined += table.statements[i];
      }
      outcome.Tables.push_back({table.table.SourceName, table.table.Namespace, joined, table.statements, applied});
      continue;
    }
    auto cls = engine->ClassifyError(failure->error);
    // Called for uncertain failures as well as plain refusals, with the raw error, because the
    // outcome itself carries only a general message.
    if (onRefused) onRefused(table.table.SourceName, failure->error);
    // Stops at once. With the real state unknown, neither the remaining tables nor the
    // verification are attempted; tables already completed stay in the outcome.
    if (cls == repairErrorClass::repairUncertain) {
      outcome.FailedStep = table.table.SourceName;
      outcome.Unknown = true;
      outcome.Failure = std::string(kUncertain);
      return out;
    }
    // Only the first refusal gives its table name and its partial flag to the message; later ones
    // are merely counted.
    if (refused++ == 0) {
      outcome.FailedStep = table.table.SourceName;
      firstPartial = failure->partial;
    }
  }

  if (refused > 0) {
    if (firstPartial)
      outcome.Failure = "La destination a refusé une modification de la table « " + outcome.FailedStep +
                        " » après en avoir appliqué d'autres : cette destination n'annule pas une modification de "
                        "structure, la table est donc modifiée en partie.";
    else
      outcome.Failure = "La destination a refusé la modification de la table « " + outcome.FailedStep +
                        " » : cette table n'a pas été modifiée.";
    // The first refused table is named in the message, so it is subtracted: three refusals give "2
    // autre(s) table(s)".
    if (refused > 1) outcome.Failure += sprintf(" %d autre(s) table(s) ont aussi été refusées.", refused - 1);
    outcome.Failure += " Les autres tables ont été traitées ; relisez l'aperçu pour voir ce qui reste.";
    return out;
  }

  // Reached only when no table was refused. The result is the amount of work still found, so
  // success needs both a readable destination and a zero.
  auto remaining = engine->Verify(ctx, *dest, in);
  if (!remaining) {
    outcome.FailedStep = "verification";
    outcome.Failure = std::string(kVerifyUnreadable);
  } else if (*remaining == 0) {
    outcome.Verified = true;
  } else {
    outcome.FailedStep = "verification";
    outcome.Failure = std::string(kVerifyIncomplete);
  }
  return out;
}

RepairApplication ApplySchemaRepair(const Context& ctx, std::shared_ptr<sql::DB> db, const RepairInput& in,
                                    const std::string& hash, const RepairRefusedFunc& onRefused) {
  // `dest` owns the opened destination and must outlive the call, which receives only a raw
  // pointer. For an unsupported engine that pointer is null and the call ends with
  // ErrSchemaRepairNotApplicable.
  auto dest = openRepairDestination(std::move(db), in.SGBD.str());
  return applySchemaRepair(ctx, dest.get(), in, hash, onRefused);
}

}  // namespace cvx::transfer
