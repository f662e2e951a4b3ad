/*
 * Makes the destination table ready to be loaded: an existing table is dropped, or emptied when it
 * cannot be dropped, then the table is created along with the indexes wanted before the load.
 * ensureDestinationTable sets the order: type overrides, existence check, check for dependents
 * outside the run, foreign keys off, drop, create, indexes. The statements go through the step's
 * pinned connection, so the foreign-key switch covers the drop and the creation that follows.
 * Failures of the table itself come back as errors, while a refused index is only recorded in the
 * result. What it returns are the decimal bounds of the columns it created, which is the link with
 * the digit checks.
 */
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

// Reads a whole result set as text inside a transaction of its own. `columns` must equal the
// number of columns the query returns, as it sizes the scan targets.
Result<std::vector<std::vector<std::string>>> QueryTexts(const Context& ctx, PinnedConn& conn, std::string_view query,
                                                         sql::Args args, size_t columns) {
  auto tx = conn.Begin(ctx);
  if (!tx) return fail(tx.error());
  std::vector<std::vector<std::string>> out;
  Result<void> status;
  // `rows` lives only as long as this if/else, so the result set is gone before the rollback
  // below.
  if (auto rows = tx->query(ctx, query, args); !rows) {
    status = fail(rows.error());
  } else {
    std::vector<std::string> row(columns);
    std::vector<sql::Dest> dest;
    // The targets point into the strings of `row`, so that vector must not be resized or moved
    // while scanning. push_back copies it, which lets the same buffer serve for the next row.
    for (auto& s : row) dest.emplace_back(&s);
    while (status && rows->next()) {
      if (status = rows->scan(dest); status) out.push_back(row);
    }
    // The loop also ends when next() stops on a failure; without this check a cut-off result would
    // pass for a complete one.
    if (status) status = rows->err();
    (void)rows->close();  // the rows are read; a failure to close changes nothing
  }
  (void)tx->rollback();  // the transaction only read
  if (!status) return fail(status.error());
  return out;
}

}  // namespace detail

namespace {

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The current column names of the table, in order.
Result<std::vector<std::string>> ExistingColumns(const Context& ctx, PinnedConn& conn, const ddl::DDLGenerator& gen,
                                                 const target::ObjectRef& ref) {
  auto query = gen.ColumnsQuery(ref);
  if (!query) return fail(errorf("read columns of %s: %w", ref.Name(), query.error()));
  auto rows = detail::QueryTexts(ctx, conn, query->text, query->args, 2);
  if (!rows) return fail(errorf("read columns of %s: %w", ref.Name(), rows.error()));
  std::vector<std::string> out;
  // The query gives two values per row; only the first, the name, is kept.
  for (auto& r : *rows) out.push_back(std::move(r[0]));
  return out;
}

// The same column names, letter case aside, in any order.
bool SameColumnNames(std::vector<std::string> existing, const driver::TableSchema& target) {
  // Sorted vectors rather than sets, so the counts must agree as well: {ID, Name} equals {name,
  // id} but not {id}. Types are not compared, and a target without a column list matches only an
  // empty one.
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
  // The error is passed on unwrapped. Callers add the statement with newDDLError, and
  // CreateDestinationTable relies on that difference to tell a failure that is already reported
  // from a bare one.
  if (auto r = conn.ExecSQL(ctx, statement); !r) return fail(r.error());
  return {};
}

// Sets the engine's foreign-key switch back on when the step ends, whatever the way.
class ForeignKeySwitch {
 public:
  ForeignKeySwitch(PinnedConn& conn, std::string on) : conn_(conn), on_(std::move(on)) {}
  // Runs on a background context, so the keys are switched on again even when the step's own
  // context has been cancelled.
  ~ForeignKeySwitch() {
    if (!off_) return;
    // A failure is left to the connection's release, which sets the switch again or discards it.
    (void)conn_.ExecSQL(Context::background(), on_);
  }
  // Sends nothing; it only arms the destructor. The caller runs the "off" statement itself and
  // decides whether to arm before or after it.
  void off() { off_ = true; }

 private:
  PinnedConn& conn_;
  std::string on_;
  bool off_ = false;
};

// What the drop of an existing table works with.
struct DropStep {
  const TableStep& step;
  const Context& ctx;
  PinnedConn& conn;
  const std::string& rendered;  // the table as the statements write it
  const driver::TableSchema& target;
  const logging::Logger& log;
};

// How the existing table went.
struct DropOutcome {
  bool emptied = false;  // emptied and kept instead of dropped
};

// The drop of an existing table in the engine's form: its foreign keys first where the engine drops them
// apart, the cascade form when the plain drop fails, and the emptying fallback when both fail.
Result<DropOutcome> DropExisting(const DropStep& s) {
  const ddl::DropForm form = CVX_TRY(s.step.Run.DDLGen->RecreateDrop(s.step.Table.TargetObject, s.rendered));
  // With a separate statement for the keys there is no second chance: a failure of either
  // statement ends the step, with neither cascade nor emptying tried.
  if (!form.dropKeys.empty()) {
    // Looked up before the drop, while the table can still be described; it only serves the error
    // messages.
    std::string name = resolveFirebirdRelationName(s.ctx, &s.step.dest(), s.step.Table.TargetObject.Name());
    if (auto r = Run(s.ctx, s.conn, form.dropKeys); !r)
      return fail(
          newDDLError(form.dropKeys, errorf("drop Firebird foreign keys for %s before recreate: %w", name, r.error())));
    if (auto r = Run(s.ctx, s.conn, form.drop); !r)
      return fail(newDDLError(
          form.drop,
          errorf("drop Firebird table %s (possibly still referenced after FK cleanup): %w", name, r.error())));
    s.log.Info("dropped existing destination table for recreation", "table", s.step.Table.TableName);
    return DropOutcome{};
  }
  // Three attempts, from the least intrusive on: plain drop, cascade, then emptying. The cascade
  // runs only after the plain form has failed, and the warning carries the cascade's error.
  if (auto r = Run(s.ctx, s.conn, form.drop); !r) {
    auto c = Run(s.ctx, s.conn, form.cascade);
    if (!c) {
      s.log.Warn("DROP TABLE failed, falling back to TRUNCATE", "table", s.step.Table.TableName, "drop_sql", form.drop,
                 "cascade_sql", form.cascade, "error", c.error());
      // Emptying keeps the old structure: only a table whose columns are those of the target may stay.
      auto existing = CVX_TRY(ExistingColumns(s.ctx, s.conn, *s.step.Run.DDLGen, s.step.Table.TargetObject));
      if (!SameColumnNames(std::move(existing), s.target))
        return fail(errorf("table %s cannot be recreated and its columns differ", s.step.Table.TableName));
      // Reached only once the column names are known to agree, so a table with another structure
      // is never emptied.
      const std::string truncate = CVX_TRY(s.step.Run.DDLGen->TruncateTable(s.step.Table.TargetObject));
      if (auto t = Run(s.ctx, s.conn, truncate); !t) {
        s.log.Error("TRUNCATE TABLE failed", "table", s.step.Table.TableName, "sql", truncate, "error", t.error());
        return fail(newDDLError(truncate, errorf("truncate table %s: %w", s.step.Table.TableName, t.error())));
      }
      // Tells the caller that the table is still there and CREATE TABLE must not run.
      return DropOutcome{.emptied = true};
    }
  }
  s.log.Info("dropped existing destination table for recreation", "table", s.step.Table.TableName);
  return DropOutcome{};
}

// CREATE TABLE met a Firebird table that still exists: its foreign keys and the table go, then the CREATE
// runs again. The outcome of that second CREATE is returned as it is.
Result<void> RecoverFirebirdAlreadyExists(const TableStep& s, const Context& ctx, PinnedConn& conn,
                                          const std::string& rendered, const std::string& create, const Error& failure,
                                          const logging::Logger& log) {
  std::string name = resolveFirebirdRelationName(ctx, &s.dest(), s.Table.TargetObject.Name());
  // The table appeared after the existence check: its dependents were never looked at.
  if (auto r = CheckOutsideDependents(ctx, conn, s.Table.TargetObject, s.Run.PlanTables); !r)
    return fail(newDDLError(create, r.error()));
  auto block = ddl::FirebirdDropForeignKeysSQL(s.Table.TargetObject);
  if (!block) return fail(newDDLError(create, block.error()));
  if (auto r = Run(ctx, conn, *block); !r) {
    log.Error("CREATE TABLE already-exists recovery FK drop failed", "table", s.Table.TableName, "error", r.error());
    // Both errors are kept: the original CREATE failure is the one wrapped, and the failure of the
    // cleanup is added as text.
    return fail(newDDLError(create, errorf("execute CREATE TABLE for %s: %w (drop FKs after already-exists failed: %v)",
                                           s.Table.TableName, failure, r.error())));
  }
  std::string drop = "DROP TABLE " + rendered;
  if (auto r = Run(ctx, conn, drop); !r) {
    log.Error("CREATE TABLE already-exists recovery DROP failed", "table", s.Table.TableName, "drop_sql", drop, "error",
              r.error());
    return fail(newDDLError(create, errorf("execute CREATE TABLE for %s: %w (drop after already-exists failed: %v)",
                                           s.Table.TableName, failure, r.error())));
  }
  log.Info("dropped Firebird table after CREATE already-exists race", "table", name);
  // Not wrapped in a ddlError, unlike the failures above, so the caller logs it and attaches the
  // statement exactly once.
  auto again = Run(ctx, conn, create);
  if (!again && isRetryableMetadataLockError(again.error()))
    return execSQLWithMetadataRetry(s, ctx, create, again.error());
  return again;
}

Result<void> CreateDestinationTable(const TableStep& s, const Context& ctx, PinnedConn& conn, std::string_view sgbd,
                                    const ddl::DDLGenerator& gen, const std::string& rendered,
                                    const driver::TableSchema& target, const logging::Logger& log) {
  auto create = gen.CreateTable(s.Table.TargetObject, &target);
  if (!create) return fail(errorf("generate CREATE TABLE: %w", create.error()));
  auto r = Run(ctx, conn, *create);
  // Comes before the already-exists test on purpose: a retry that ends with "already exists" still
  // reaches the Firebird recovery below.
  if (!r && isRetryableMetadataLockError(r.error())) r = execSQLWithMetadataRetry(s, ctx, *create, r.error());
  if (!r && sgbd == domain::SGBDType::Firebird && isFirebirdTableAlreadyExistsError(r.error())) {
    r = RecoverFirebirdAlreadyExists(s, ctx, conn, rendered, *create, r.error(), log);
    // A bare error here comes from the second CREATE and falls through to the common report.
    if (!r && as<ddlError>(r.error())) return r;  // the recovery's own failure, already reported
  }
  if (!r) {
    log.Error("CREATE TABLE failed", "table", s.Table.TableName, "sql", *create, "error", r.error());
    return fail(newDDLError(*create, errorf("execute CREATE TABLE for %s: %w", s.Table.TableName, r.error())));
  }
  log.Info("created destination table", "table", s.Table.TableName);
  return {};
}

// A note for each default that the generator leaves out because it is not one expression.
void NoteDroppedDefaults(const driver::TableSchema& target, TableResult& result) {
  if (!target.Columns) return;
  for (const auto& c : *target.Columns) {
    // Auto-increment columns are passed over, so a default on one of them raises no note.
    if (!c.DefaultValue || c.IsAutoIncr) continue;
    std::string_view text = unicode::trim_space(*c.DefaultValue);
    if (text.empty() || ddl::IsSingleDefaultExpression(text)) continue;
    addTableNote(result, NoteKind::DestinationTable,
                 sprintf("Valeur par défaut de « %s » non reprise : ce n'est pas une expression unique.", c.Name),
                 NotePlace::Head);
  }
}

// An index the destination refused: a finding of the table, beside the log line.
void recordIndexFailure(TableResult& result, const std::string& statement, const Error& err) {
  const std::string message = sprintf(
      "Un index n'a pas été créé dans la destination : %s. Les données sont transférées ; créez l'index à la main "
      "si les requêtes en ont besoin.",
      err.text());
  // The failure is told twice with the same message, as a note on the table and as an open
  // finding, the latter also carrying the statement to run by hand.
  addTableNote(result, NoteKind::RelaxedIndex, message, NotePlace::Head);
  result.Findings.push_back(TableFinding{.Kind = "index_failed",
                                         .Severity = "action_required",
                                         .Status = "open",
                                         .Message = message,
                                         .Details = JsonMap{{"statement", Json(statement)}}});
}

// Nothing here stops the transfer. If the statements cannot be generated, only a log line is left;
// if one of them is refused, it is recorded and the next still runs.
void CreateIndexesBeforeLoad(const TableStep& s, const Context& ctx, PinnedConn& conn, const ddl::DDLGenerator& gen,
                             const driver::TableSchema& target, const logging::Logger& log, TableResult& result) {
  if (!s.Options.PreserveIndexes || !target.Indexes) return;
  std::vector<driver::IndexInfo> before;
  for (const auto& idx : *target.Indexes)
    if (!idx.AfterLoad) before.push_back(idx);
  if (before.empty()) return;
  auto statements = gen.CreateIndexes(s.Table.TargetObject, before);
  if (!statements) {
    log.Warn("failed to generate indexes", "table", s.Table.TableName, "error", statements.error());
    return;
  }
  for (const std::string& statement : *statements) {
    auto r = Run(ctx, conn, statement);
    if (!r && isRetryableMetadataLockError(r.error())) r = execSQLWithMetadataRetry(s, ctx, statement, r.error());
    if (r) continue;
    log.Warn("failed to create index", "table", s.Table.TableName, "sql", statement, "error", r.error());
    recordIndexFailure(result, statement, r.error());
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
    // Only a mapping that names this table, under either the step's name or the source's, and a
    // column the source lacks is dropped. Mappings of other tables pass through unchecked. Column
    // names are compared with their exact case.
    if ((m.TableName != s.Table.TableName && m.TableName != source.Name) || columns.contains(m.ColumnName)) {
      out.push_back(m);
      continue;
    }
    logger.Warn("transfer schema references non-existent column, skipping mapping", "table", s.Table.TableName,
                "column", m.ColumnName, "target_type", m.TargetType);
  }
  return out;
}

// Moves the mappings from source to target column names and drops those of omitted columns. It
// must run after filterValidMappings, which looks names up among the source columns and would
// reject a renamed one.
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
  // The match is on the message text in lower case, so each fragment below has to be written in
  // lower case too.
  std::string t = ascii_lower(err.text());
  return Contains(t, "deadlock") || Contains(t, "update conflicts with concurrent update") ||
         Contains(t, "lock conflict") || Contains(t, "concurrent transaction");
}

bool isFirebirdTableAlreadyExistsError(const Error& err) {
  std::string t = ascii_lower(err.text());
  if (Contains(t, "already exists") && Contains(t, "table")) return true;
  // Firebird lists its tables in RDB$RELATIONS, so a table created at the same moment can also
  // show up as a unique-key failure on that catalogue instead of a plain "already exists".
  if (Contains(t, "rdb$relations") &&
      (Contains(t, "rdb$index_0") || Contains(t, "unique key") || Contains(t, "primary or unique")))
    return true;
  return Contains(t, "rdb$relation_name") && Contains(t, "violation");
}

// `first` is the failure the caller has already met, so the statement runs at most four times in
// all. The waits are 150, 300 and 450 ms, 900 ms at worst. The last error is returned unwrapped.
Result<void> execSQLWithMetadataRetry(const TableStep& s, const Context& ctx, std::string_view statement, Error first) {
  PinnedConn* conn = CVX_TRY(s.conn());
  Error last = std::move(first);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // A true result means the context ended during the wait; its error is the one wrapped, with
    // the last database error kept as text.
    if (ctx.wait_for(std::chrono::milliseconds(150 * attempt))) return fail(errorf("%w: %v", *ctx.err(), last));
    auto r = conn->ExecSQL(ctx, statement);
    if (r) return {};
    last = r.error();
    // A different kind of error will not clear by waiting, so it ends the loop and becomes the one
    // returned.
    if (!isRetryableMetadataLockError(last)) break;
  }
  return fail(last);
}

// Never fails: with no driver, an empty name, a failed lookup or a blank answer, the name given is
// returned as it came.
std::string resolveFirebirdRelationName(const Context& ctx, driver::Driver* dest, std::string_view table) {
  if (!dest || table.empty()) return std::string(table);
  auto schema = dest->GetTableSchema(ctx, table);
  if (!schema) return std::string(table);
  std::string_view name = unicode::trim_space(schema->Name);
  return name.empty() ? std::string(table) : std::string(name);
}

// Each row holds schema, name and kind, in that order. An engine without a DDL dialect or a
// dependents query gives an empty list, which callers read as no dependents.
Result<std::vector<std::string>> OutsideDependents(const Context& ctx, PinnedConn& conn, const target::ObjectRef& table,
                                                   std::span<const target::ObjectRef> planTables) {
  const domain::SGBDType sgbd(conn.sgbd());
  if (!ddl::ddlDialect(sgbd)) return std::vector<std::string>{};
  const std::shared_ptr<const ddl::DDLGenerator> gen = ddl::NewDDLGenerator(sgbd);
  const std::optional<ddl::CatalogQuery> query = gen->DependentsQuery(table);
  if (!query) return std::vector<std::string>{};
  auto rows = detail::QueryTexts(ctx, conn, query->text, query->args, 3);
  if (!rows) return fail(errorf("list dependents of %s: %w", table.Name(), rows.error()));

  auto inPlan = [&](const std::vector<std::string>& row) {
    for (const auto& ref : planTables) {
      // The schema must be equal as written; only the table name is compared without case, and
      // only where the engine folds it.
      if (gen->CatalogSchema(ref) != row[0]) continue;
      if (gen->FoldsTableNameCase() ? ascii_lower(ref.Name()) == ascii_lower(row[1]) : ref.Name() == row[1])
        return true;
    }
    return false;
  };
  std::vector<std::string> out;
  for (const auto& row : *rows) {
    // Being in the plan excuses tables only. A view is listed even if its name matches a planned
    // table, as the run does not recreate views through that list.
    if (row[2] == "table" && inPlan(row)) continue;
    std::string name = row[0].empty() ? row[1] : row[0] + "." + row[1];
    out.push_back(row[2] == "view" ? "view " + name : name);
  }
  return out;
}

// Turns a non-empty list into an error naming every dependent, so it has to run before any
// statement that drops or empties the table.
Result<void> CheckOutsideDependents(const Context& ctx, PinnedConn& conn, const target::ObjectRef& table,
                                    std::span<const target::ObjectRef> planTables) {
  auto outside = CVX_TRY(OutsideDependents(ctx, conn, table, planTables));
  if (outside.empty()) return {};
  std::string list;
  for (const auto& n : outside) list += (list.empty() ? "" : ", ") + n;
  return fail(errorf("table %s is referenced by tables this transfer does not recreate: %s", table.Name(), list));
}

Result<std::vector<decimalBound>> ensureDestinationTable(const TableStep& s, const Context& ctx,
                                                         const driver::TableSchema& source,
                                                         const driver::TableSchema& target,
                                                         const domain::TransferSchema* schema,
                                                         const ColumnTransformPlan* plan, TableResult& result) {
  const logging::Logger log = s.logger();
  PinnedConn* conn = CVX_TRY(s.conn());
  const std::string sgbd = s.sgbd();

  // Type overrides: only CREATE TABLE and CREATE INDEX of this step use them.
  std::shared_ptr<const ddl::DDLGenerator> gen = s.Run.DDLGen;
  // Filtering comes before projection because the mappings still carry source names at this point.
  // If none is left, the run's own generator is kept.
  if (schema && schema->ColumnMappings) {
    auto mappings = filterValidMappings(s, *schema->ColumnMappings, source, log);
    if (plan) mappings = projectTypeMappings(mappings, *plan);
    if (!mappings.empty()) {
      auto over = ddl::NewOverrideDDLGenerator(s.Run.DDLGen, mappings, s.Table.SourceTableName, s.dest().SGBDType());
      if (!over) return fail(over.error());
      gen = *over;
    }
  }

  if (!driver::Capability<driver::TargetObjectInspector>(s.dest()))
    return fail(errorf("destination driver %q does not support qualified target inspection", sgbd));
  auto dialect = CVX_TRY(targetDialect(sgbd));
  auto exists = driver::targetObjectExists(
      [&](std::string_view query, sql::Args args) { return conn->QueryRow(ctx, query, args); }, s.Table.TargetObject,
      dialect);
  if (!exists) return fail(errorf("check table exists: %w", exists.error()));
  auto rendered = target::RenderObject(s.Table.TargetObject, target::Dialect(dialect));
  if (!rendered) return fail(errorf("render destination table: %w", rendered.error()));

  const ddl::ForeignKeyChecksSQL fkChecks = gen->ForeignKeyChecks();
  // Declared before the drop so that its destructor runs on every return below, after the creation
  // and the indexes too. It does nothing unless off() was called.
  ForeignKeySwitch fkSwitch(*conn, fkChecks.on);
  if (*exists) {
    // Nothing outside the run is dropped, emptied or left unchecked against the reloaded table.
    CVX_TRY(CheckOutsideDependents(ctx, *conn, s.Table.TargetObject, s.Run.PlanTables));
    // With foreign keys on, SQLite's DROP TABLE first deletes the rows, which can set off actions
    // in child tables. A refused switch therefore ends the step, and the restore is armed only
    // once the switch has worked.
    if (sgbd == domain::SGBDType::SQLite) {
      if (auto r = conn->ExecSQL(ctx, fkChecks.off); !r)
        return fail(errorf("disable SQLite foreign keys before table recreation: %w", r.error()));
      fkSwitch.off();
    } else if (!fkChecks.off.empty()) {
      // Armed before the statement, unlike the SQLite branch: the result is ignored, so the keys
      // are switched on again whether or not it took effect.
      fkSwitch.off();
      // The drop below reports what matters when the switch is refused.
      (void)conn->ExecSQL(ctx, fkChecks.off);
    }
    const DropOutcome dropped = CVX_TRY(DropExisting({s, ctx, *conn, *rendered, target, log}));
    if (dropped.emptied) {
      addTableNote(result, NoteKind::DestinationTable,
                   "La table cible n'a pas pu être recréée : vidée, elle garde sa structure et ses types.",
                   NotePlace::Head);
      // No bounds are returned, because the kept table has its old types and bounds drawn from the
      // target would describe columns that were not created.
      return {};
    }
  }

  CVX_TRY(CreateDestinationTable(s, ctx, *conn, sgbd, *gen, *rendered, target, log));
  std::vector<decimalBound> decimals;
  // Uses the same generator as CREATE TABLE, so an overridden type gives the bound of the column
  // really created.
  if (target.Columns) decimals = decimalBounds(*gen, sgbd, *target.Columns);
  NoteDroppedDefaults(target, result);
  CreateIndexesBeforeLoad(s, ctx, *conn, *gen, target, log, result);
  return decimals;
}

}  // namespace cvx::transfer
