// Execute: one table's move, phase by phase, with its log lines, events, status changes and result.
#include "transfer/table/pipeline.hpp"

#include <algorithm>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "ddl/indexes.hpp"
#include "driver/capabilities.hpp"
#include "logging/step_timer.hpp"
#include "transfer/rules/index_hints.hpp"
#include "transfer/rules/transforms.hpp"
#include "transfer/table/detail/dest_table.hpp"
#include "transfer/table/detail/indexes_after_load.hpp"
#include "transfer/table/detail/isolation.hpp"
#include "transfer/table/detail/replay_selection.hpp"
#include "transfer/table/detail/reseed.hpp"
#include "transfer/table/detail/source_reader.hpp"
#include "transfer/table/detail/table_run.hpp"
#include "transfer/table/detail/widening.hpp"
#include "transfer/table/progress.hpp"
#include "transfer/table/writer.hpp"

namespace cvx::transfer {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Post-transfer statements restore what the pre-transfer ones suspended: they run even after a
// cancellation, on a context of their own.
constexpr Duration kPostTransferTimeout = std::chrono::seconds(60);

// A text of blanks alone gives an empty string. For two spaces, "Clients" and a tab, b is 2 and e
// is 8, so 7 characters are kept.
std::string Trimmed(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return std::string(s.substr(b, e - b + 1));
}

// The names match trimmed and ignoring case.
Result<void> validateSourceSchemaIdentity(const driver::TableSchema& schema, std::string_view table) {
  // The message below quotes the names untrimmed, so stray blanks stay visible.
  if (unicode::equal_fold(Trimmed(schema.Name), Trimmed(table))) return {};
  return fail(errorf("source schema identity mismatch: got %q, want %q", schema.Name, table));
}

// A failing emptying statement leaves rows behind: it stops the table.
bool isFatalPreTransferFailure(std::string_view statement) {
  // Upper-cased and trimmed first, so the statement's letter case and leading blanks do not
  // matter. Any other statement that fails is logged and the move goes on.
  std::string s = unicode::to_upper(Trimmed(statement));
  return s.starts_with("TRUNCATE TABLE") || s.starts_with("DELETE FROM");
}

}  // namespace

// Rows read that were neither written nor kept in the result. RejectedRows is a capped list that
// also holds rows kept as not written, so refusals beyond the cap count as unkept: 1000 read, 900
// written and 60 kept leaves 40.
std::int64_t UnkeptRows(const TableResult& r) {
  return r.RowsRead - r.RowsWritten - static_cast<std::int64_t>(r.RejectedRows.size());
}

// Either sign is enough: rows unaccounted for, or an error tied to a batch or a row position.
// Errors of a phase carry batch number 0 and a phase name as their range, so they do not count
// here.
bool TableLostRows(const TableResult& r) {
  if (UnkeptRows(r) > 0) return true;
  return std::any_of(r.Errors.begin(), r.Errors.end(), [](const BatchError& e) {
    return e.BatchNumber > 0 || e.RowRange.starts_with("row ") || e.RowRange.starts_with("after row ");
  });
}

// Rounds up, so a partial last batch counts: 2500 rows in batches of 1000 make 3. A size of zero
// or less gives 0 instead of a division by zero.
std::int64_t batchCount(std::int64_t rows, int batchSize) {
  std::int64_t n = batchSize;
  return n > 0 ? (rows + n - 1) / n : 0;
}

Pipeline::Outcome Pipeline::Execute(const Context& ctx) const {
  // A mis-built pipeline gives no result.
  if (table_.SourceTableName.empty()) return {std::nullopt, Error("pipeline: SourceTableName is required")};
  if (table_.TargetObject.Name().empty()) return {std::nullopt, Error("pipeline: TargetObject is required")};
  if (auto r = ValidateObjectRef(table_.TargetObject); !r)
    return {std::nullopt, errorf("pipeline: TargetObject is invalid: %w", r.error())};
  // The run object serves one execution: its result is moved out at the end, so each call builds a
  // new one.
  Outcome out = tableRun(run_, table_).execute(ctx);
  // Sent for a failed or cancelled table as well, as long as there is a result; listeners must
  // read Status.
  if (out.Table) {
    run_.tell(TableEffect{.What = TableEffect::Kind::Finished,
                          .TableName = table_.SourceTableName,
                          .RowsRead = out.Table->RowsRead,
                          .RowsCommitted = out.Table->RowsWritten,
                          .Status = out.Table->Status});
  }
  return out;
}

namespace {

// Works on a copy, so the table's settings stay as given. Turning CreateTable off also turns off
// the early count, the index adaptation and the indexes after the load, which all test it.
TableOptions runOptions(const TableSettings& t) {
  TableOptions o = t.Options;
  if (t.Replay) o.CreateTable = false;  // a replay always appends
  return o;
}

}  // namespace

// Members are initialised in the order the class declares them, and log_ reads sgbd_, so sgbd_
// must be declared before it. The status starts as completed and is only overwritten by a phase
// that fails.
tableRun::tableRun(const RunSettings& run, const TableSettings& table)
    : run_(run),
      table_(table),
      source_(table.source(run)),
      replay_(table.Replay != nullptr),
      options_(runOptions(table)),
      sgbd_(run.DestDriver->SGBDType().String()),
      log_(run.logger().With("job_id", run.JobID, "table", table.SourceTableName, "sgbd", sgbd_, "host", "", "database",
                             "")),
      start_(SteadyClock::now()) {
  result_.TableName = table.SourceTableName;
  result_.Status = std::string(TableStatus::Completed);
  result_.EffectiveBatchSize = run.BatchSize;
}

tableRun::~tableRun() = default;

// Up to the destination's preparation a phase can end the table by returning an outcome. From the
// load on, failures are kept in pending_ instead, so the restoring phase and the conclusion still
// run.
tableRun::Outcome tableRun::execute(const Context& ctx) {
  shapedTable table;
  logging::StepTimer describing(log_, "table: describe source and transfer schema");
  // The outcome already holds the moved result, so nothing may touch result_ after such a return.
  if (auto end = describeSource(ctx, table)) return std::move(*end);
  if (auto end = applyTransferSchema(ctx, table)) return std::move(*end);
  describing.done();
  startCount(ctx);
  logging::StepTimer preparing(log_, "table: count source rows and prepare destination");
  if (auto end = prepareDestination(ctx, table)) return std::move(*end);
  // Usually a repeat, since preparing the destination announces the table itself; the flag inside
  // makes the second call harmless.
  announce(ctx);
  preparing.done();
  logging::StepTimer loading(log_, "table: load");
  load(ctx, table);
  loading.done();
  logging::StepTimer after(log_, "table: after load");
  afterLoad(ctx, table);
  after.done();
  logging::StepTimer restoring(log_, "table: restore");
  restore(table);
  restoring.done();
  return conclude();
}

// Lends references and a raw pointer, so the record must not outlive this run. DestConn is null
// until the preparation has acquired the connection.
TableStep tableRun::step() const {
  return TableStep{.Run = run_, .Table = table_, .DestConn = conn_.get(), .Options = options_};
}

void tableRun::recordDuration() { result_.DurationMs = (SteadyClock::now() - start_).count(); }

// Ends a phase before the load. Batch number 0 marks an error that belongs to no batch. The result
// is moved out, so the caller must return this outcome at once.
tableRun::Outcome tableRun::failed(std::string_view place, const Error& err, std::string sql) {
  result_.Status = std::string(TableStatus::Failed);
  recordDuration();
  result_.Errors.push_back(BatchError{0, std::string(place), err.text(), std::move(sql)});
  leadWithFirstFailure(result_);
  return {std::move(result_), NewTransferTableError(run_.JobID, table_.TableName, sgbd_, err)};
}

void tableRun::emitErrorEvent(std::string_view message) const {
  transfer::emitErrorEvent(run_.Hub.get(), run_.JobID, message);
}

void tableRun::finalProgress() {
  if (!run_.Progress) return;
  double seconds = std::chrono::duration<double>(SteadyClock::now() - start_).count();
  ProgressEvent e;
  e.JobID = run_.JobID;
  e.TableName = table_.SourceTableName;
  e.RowsRead = result_.RowsRead;
  e.TotalRows = total_;
  e.RowsWritten = result_.RowsWritten;
  // Worked out from the rows read, not counted from writes, so it is an estimate when batches were
  // cut short.
  e.BatchNumber = static_cast<int>(batchCount(result_.RowsRead, run_.BatchSize));
  e.ErrorsCount = static_cast<int>(result_.Errors.size());
  // No speed without elapsed time or written rows, which avoids a division by zero.
  e.Speed = seconds > 0 && result_.RowsWritten > 0 ? static_cast<double>(result_.RowsWritten) / seconds : 0;
  e.EffectiveBatchSize = run_.BatchSize;
  e.Phase = "transfer";
  run_.Progress->ForceReport(std::move(e));
}

// The source description: given, else read; its name must be the table's.
std::optional<tableRun::Outcome> tableRun::describeSource(const Context& ctx, shapedTable& table) {
  // A description given in the settings saves the query. It is copied into a shared constant,
  // because the hints and the transformations below build on it and the target may be the very
  // same object.
  if (table_.SourceSchema) {
    table.source = std::make_shared<const driver::TableSchema>(*table_.SourceSchema);
  } else {
    auto read = source_->GetTableSchema(ctx, table_.SourceTableName);
    if (!read) {
      log_.Error("unrecoverable: failed to get source schema", "error", read.error().text());
      emitErrorEvent(sprintf("table %s: schema retrieval failed: %v", table_.TableName, read.error()));
      return failed(RowRange::Schema, read.error());
    }
    table.source = std::make_shared<const driver::TableSchema>(std::move(*read));
  }
  // Checked for a given description as well as for one just read, before anything touches the
  // destination: a description of another table would create the wrong columns.
  if (auto r = validateSourceSchemaIdentity(*table.source, table_.SourceTableName); !r)
    return failed(RowRange::Schema, r.error());
  return std::nullopt;
}

// The transfer schema's index hints and transformations, then the indexes the destination can hold.
std::optional<tableRun::Outcome> tableRun::applyTransferSchema(const Context& ctx, shapedTable& table) {
  std::optional<domain::TransferSchema>& schema = table.schema;
  const auto& repo = run_.TransferSchemaRepo;
  // Without a repository or a model there is no transfer schema, and the table moves as the source
  // describes it.
  if (repo && !run_.ModelID.empty()) {
    if (!run_.ActiveSchemaID.empty()) {
      auto got = repo->GetByID(ctx, run_.ActiveSchemaID);
      if (got) schema = std::move(*got);
      else
        log_.Warn("active schema not found, falling back to most recent", "active_schema_id", run_.ActiveSchemaID,
                  "error", got.error().text());
    }
    // Reached when no schema is set as active and also when the active one could not be read. The
    // first of the list is taken, and a failed or empty listing simply leaves none.
    if (!schema) {
      auto listed = repo->ListByModelID(ctx, run_.ModelID);
      if (listed && !listed->empty()) schema = std::move(listed->front());
    }
  }

  if (schema && schema->IndexHints && !schema->IndexHints->empty()) {
    // An empty engine name falls back to MariaDB's rules.
    domain::SGBDType rules(sgbd_.empty() ? std::string("mariadb") : sgbd_);
    // Replaces the source description itself, so the transformation plan and the target built from
    // it see the hinted indexes.
    table.source = ApplyIndexHintsFor(rules, table.source, *schema->IndexHints).Schema;
  }

  if (schema && schema->Transformations && !schema->Transformations->empty()) {
    // A recipe that cannot be built stops the table before the destination is touched, rather than
    // loading columns untransformed.
    auto built = BuildColumnTransformPlan(table.source, *schema->Transformations);
    if (!built) {
      log_.Error("invalid transformation recipe", "error", built.error().text());
      return failed(RowRange::Transformation, built.error());
    }
    table.plan = std::move(*built);
  }
  // With no plan, target and source are the same object; later steps on the target replace the
  // pointer and leave the source unchanged.
  table.target = table.plan ? table.plan->TargetSchema : table.source;

  if (options_.CreateTable && options_.PreserveIndexes && !replay_) {
    const domain::SGBDType dest = run_.DestDriver->SGBDType();
    auto filtered = ddl::FilterIndexesForDestination(dest, table.target);
    // The order matters: indexes the destination cannot hold go first, then the NULL rules are
    // marked on those that remain, and only then are the unique indexes that these rules break
    // relaxed. Each step works on the schema the one before it returned.
    for (const auto& warning : filtered.Warnings)
      addTableNote(result_, NoteKind::RelaxedIndex, warning, NotePlace::Head);
    auto withNulls = ddl::WithUniqueNullSemantics(dest, filtered.Schema);
    auto relaxed = ddl::RelaxUniqueIndexes(dest, withNulls);
    for (const auto& index : relaxed.Relaxed)
      addRelaxedNullUniqueFinding(result_, index.Name, index.Columns ? *index.Columns : std::vector<std::string>{});
    table.target = relaxed.Schema;
  }
  return std::nullopt;
}

// In replace mode the source is counted while the destination table is dropped and created: the two ask
// different servers. SQLite's destination connection is left alone, the source may be the same file.
void tableRun::startCount(const Context& ctx) {
  // In these cases the count is made later, by announce, on the calling thread.
  if (replay_ || !options_.CreateTable || run_.DestDriver->SGBDType() == domain::SGBDType::SQLite) return;
  // The task uses this object and the caller's context by reference, so both must stay alive until
  // it ends. announce collects the result with get(), which waits for it.
  counting_ = std::async(std::launch::async,
                         [this, &ctx] { return NewSourceReader(source_).CountRows(ctx, table_.SourceTableName); });
}

// The row total and the table's first progress message, once, before anything the destination step tells.
void tableRun::announce(const Context& ctx) {
  // Several paths of the preparation call this, but a future can be read only once and the first
  // message must not be repeated.
  if (announced_) return;
  announced_ = true;
  if (replay_) {
    // A replay reads only the keys it was given, so their number is the total and no count is
    // needed.
    total_ = static_cast<std::int64_t>(table_.Replay->Keys.size());
  } else if (auto counted =
                 counting_.valid() ? counting_.get() : NewSourceReader(source_).CountRows(ctx, table_.SourceTableName);
             counted) {
    total_ = *counted;
  } else {
    // A failed count is no reason to stop: total_ is left as it was and the load goes ahead.
    log_.Warn("could not count rows, progress will not show percentage", "table", table_.SourceTableName, "error",
              counted.error().text());
  }
  if (run_.Progress && !run_.JobID.empty()) {
    ProgressEvent e;
    e.JobID = run_.JobID;
    e.TableName = table_.SourceTableName;
    e.TotalRows = total_;
    e.Phase = "transfer";
    run_.Progress->ForceReport(std::move(e));
  }
}

// The exact decimal columns of a destination table this run did not create, as its catalogue declares them;
// none when it cannot be read (the write reports a missing table).
std::vector<decimalBound> tableRun::existingDecimalColumns(const Context& ctx, const driver::TableSchema& target) {
  // SQLite's one connection is pinned by the run: its catalogue cannot be read beside it.
  if (run_.DestDriver->SGBDType() == domain::SGBDType::SQLite) return {};
  // Not every driver can describe an existing table; without that ability no bounds are known.
  auto* inspector = driver::Capability<driver::TargetObjectSchemaInspector>(*run_.DestDriver);
  if (!inspector || !target.Columns) return {};
  auto existing = inspector->GetTargetTableSchema(ctx, table_.TargetObject);
  if (!existing || !existing->Columns) return {};
  return existingDecimalBounds(run_.DestDriver->SGBDType().String(), *target.Columns, *existing->Columns);
}

// The pinned connection, the destination table and the pre-transfer statements.
std::optional<tableRun::Outcome> tableRun::prepareDestination(const Context& ctx, const shapedTable& table) {
  // One connection serves the whole run because the switches set below belong to its session, and
  // the statements that undo them must run in the same one.
  auto pinned = PinnedConn::Acquire(ctx, *run_.DestDriver);
  if (!pinned) {
    // Also collects a count still running in the background before the table ends.
    announce(ctx);
    log_.Error("unrecoverable: DDL failed", "error", pinned.error().text());
    emitErrorEvent(sprintf("table %s: DDL failed: %v", table_.TableName, pinned.error()));
    return failed(RowRange::DDL, pinned.error());
  }
  conn_ = std::move(*pinned);
  logging::StepTimer creating(log_, "table: create destination table");

  if (options_.CreateTable) {
    auto r = ensureDestinationTable(step(), ctx, *table.source, *table.target, table.schema ? &*table.schema : nullptr,
                                    table.plan.get(), result_);
    // Comes before the result is looked at, so the first progress message precedes both the
    // failure report and the Created effect.
    announce(ctx);
    if (!r) {
      log_.Error("unrecoverable: DDL failed", "error", r.error().text());
      emitErrorEvent(sprintf("table %s: DDL failed: %v", table_.TableName, r.error()));
      return failed(RowRange::DDL, r.error(), ddlErrorSQL(r.error()));
    }
    // The bounds of the columns just created. If there are none, the catalogue is asked below,
    // just as for a table that already existed.
    decimalColumns_ = std::move(*r);
    run_.tell(TableEffect{.What = TableEffect::Kind::Created, .TableName = table_.SourceTableName});
  } else {
    announce(ctx);
    run_.tell(TableEffect{.What = TableEffect::Kind::Appending, .TableName = table_.SourceTableName});
  }
  creating.done();
  logging::StepTimer decimals(log_, "table: existing decimal columns");
  if (decimalColumns_.empty()) decimalColumns_ = existingDecimalColumns(ctx, *table.target);
  decimals.done();

  // A refusal is only a warning: the load goes on with the checks active, and rows that break them
  // are refused by the engine.
  if (table_.DeferForeignKeyChecks) {
    // The connection's release sets the checks back on.
    if (std::string off = run_.DDLGen->ForeignKeyChecks().off; !off.empty()) {
      if (auto r = conn_->ExecSQL(ctx, off); !r)
        log_.Warn("foreign-key checks could not be deferred", "table", table_.TableName, "error", r.error().text());
    }
  }
  // A replay adds rows to a table already loaded, so statements that may empty it must not run.
  if (replay_) return std::nullopt;
  auto statements = run_.DDLGen->PreTransferSQL(table_.TargetObject, table.target.get());
  if (!statements) {
    Error err = errorf("generate pre-transfer SQL: %w", statements.error());
    // Written out here because the error is returned as it is, without the table error that
    // failed() wraps around it, and a last progress message is sent.
    result_.Status = std::string(TableStatus::Failed);
    recordDuration();
    result_.Errors.push_back(BatchError{0, std::string(RowRange::PreTransfer), err.text(), ""});
    finalProgress();
    return Outcome{std::move(result_), std::move(err)};
  }
  for (const auto& statement : *statements) {
    auto r = conn_->ExecSQL(ctx, statement);
    if (r) {
      // Set by the first statement that succeeds; the restoring phase uses it to decide whether a
      // failure there needs the user's action.
      suspended_ = true;
      switches_.push_back(statement);
      continue;
    }
    // Going on after a failed emptying would mix the new rows with the old ones.
    if (isFatalPreTransferFailure(statement)) {
      log_.Error("unrecoverable: pre-transfer SQL failed", "table", table_.TableName, "sql",
                 logging::TruncateSQL(statement), "error", r.error().text());
      emitErrorEvent(sprintf("table %s: pre-transfer SQL failed: %v", table_.TableName, r.error()));
      return failed(RowRange::PreTransfer, r.error(), statement);
    }
    log_.Warn("pre-transfer SQL failed, continuing", "table", table_.TableName, "sql", logging::TruncateSQL(statement),
              "error", r.error().text());
  }
  return std::nullopt;
}

// The streamed read and batched write, and what the load leaves in the result.
void tableRun::load(const Context& ctx, const shapedTable& table) {
  // The failure is kept, not returned: the notes below and the restoring phase still have to run.
  // It must be set before them, since they place themselves according to it.
  if (auto r = streamAndWrite(ctx, *table.source, table.plan.get()); !r) pending_ = r.error();
  finalizeRejections(log_, result_, pending_.has_value());
  noteBatches();
  finalizeWidenedColumns(widening_, result_, pending_.has_value());
  if (pending_) result_.Status = std::string(ctx.done() ? TableStatus::Cancelled : TableStatus::Failed);
}

// Identity generators past the loaded keys, then the indexes kept for after the load.
void tableRun::afterLoad(const Context& ctx, const shapedTable& table) {
  // Firebird restarts its identities itself.
  if (!pending_ && sgbd_ == domain::SGBDType::Firebird && result_.RowsWritten > 0) {
    // Only after a clean load that wrote rows. A failure here fails the table although its rows
    // are in, and setting pending_ also keeps the indexes for after the load from being built.
    if (auto r = reseedFirebirdIdentities(step(), ctx, *table.target); !r) {
      result_.Status = std::string(TableStatus::Failed);
      result_.Errors.push_back(BatchError{0, std::string(RowRange::IdentityReseedFailed), r.error().text(), ""});
      pending_ = r.error();
    }
  }
  // Elsewhere failures are notes and findings.
  if (result_.RowsWritten > 0 && !ctx.done()) reseedIdentities(step(), ctx, *table.target, result_);

  // On an empty source table too.
  if (!pending_ && (result_.RowsRead < 1 || result_.RowsWritten != 0) && !replay_ && options_.CreateTable &&
      options_.PreserveIndexes)
    createAfterLoadIndexes(step(), ctx, *table.target, result_);
}

// The post-transfer statements, also after a failure or a cancellation, on a context of their own.
void tableRun::restore(const shapedTable& table) {
  // Matches the preparation, where a replay leaves before the pre-transfer statements.
  if (replay_) return;
  // Built on the background context, so a cancelled run does not stop it. The 60 seconds are
  // shared by all the statements, not given to each.
  auto [postCtx, cancelPost] = with_timeout(Context::background(), kPostTransferTimeout);
  auto statements = run_.DDLGen->PostTransferSQL(table_.TargetObject, table.target.get());
  if (!statements) {
    Error err = errorf("generate post-transfer SQL: %w", statements.error());
    result_.Status = std::string(TableStatus::Failed);
    result_.Errors.push_back(BatchError{0, "post-transfer", err.text(), ""});
    // An earlier failure stays the one returned; this one is then seen only in the list of errors.
    if (!pending_) pending_ = std::move(err);
  } else {
    for (const auto& statement : *statements) {
      // One failure does not stop the rest, since each statement may restore something different.
      auto r = conn_->ExecSQL(postCtx, statement);
      if (r) continue;
      log_.Warn("post-transfer SQL failed", "table", table_.TableName, "sql", logging::TruncateSQL(statement), "error",
                r.error().text());
      // If no pre-transfer statement succeeded, nothing was suspended and the log line is enough.
      // Otherwise the user gets the exact statement to run by hand.
      if (suspended_) {
        TableFinding f;
        f.Kind = std::string(FindingKindName::PostTransferFailed);
        f.Severity = "action_required";
        f.Status = "open";
        f.Message = "Le rétablissement après transfert a échoué : exécutez l'instruction jointe.";
        f.Details["sql"] = statement;
        f.Details["error"] = r.error().text();
        result_.Findings.push_back(std::move(f));
      }
    }
  }
  cancelPost();
  // A connection whose session switch cannot be restored is closed, never handed to anyone else.
  (void)conn_->Release(postCtx);
}

// The duration, the last progress message and the table's final status.
tableRun::Outcome tableRun::conclude() {
  // Both calls read result_, so they must come before the returns below, which move it out.
  recordDuration();
  finalProgress();
  // Notes added after a failure (a reseed that failed too) stand behind it.
  if (pending_) {
    leadWithFirstFailure(result_);
    return {std::move(result_), std::move(pending_)};
  }
  // Nothing written out of what was read, with errors to show for it: failed, for a replay too. An
  // empty source has no rows read and does not fall in here.
  if (result_.RowsRead > 0 && result_.RowsWritten == 0 && !result_.Errors.empty()) {
    result_.Status = std::string(TableStatus::Failed);
    log_.Error("table transfer failed: all batches failed", "rows_read", result_.RowsRead, "batch_errors",
               result_.Errors.size());
  } else if (!replay_ && TableLostRows(result_)) {
    // A replay is exempt from this test. For other tables a single row unaccounted for is enough,
    // so 1000 read, 999 written and none kept ends as failed.
    result_.Status = std::string(TableStatus::Failed);
    log_.Error("table transfer failed: rows were not written", "rows_read", result_.RowsRead, "rows_written",
               result_.RowsWritten, "unwritten", UnkeptRows(result_), "rejected", result_.RejectedCount);
  } else {
    log_.Info("table transfer completed", "rows_read", result_.RowsRead, "rows_written", result_.RowsWritten,
              "errors_count", result_.Errors.size(), "duration",
              format_duration(std::chrono::duration_cast<Duration>(SteadyClock::now() - start_)));
  }
  // No error goes with the result, even when the status was just set to failed: callers must look
  // at Status as well as at the error.
  return {std::move(result_), std::nullopt};
}

}  // namespace cvx::transfer
