// Execute: one table's move, step by step, with its log lines, events, status changes and result.
#include "transfer/table/pipeline.hpp"

#include <algorithm>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "ddl/indexes.hpp"
#include "transfer/table/detail/dest_table.hpp"
#include "transfer/rules/index_hints.hpp"
#include "transfer/table/detail/indexes_after_load.hpp"
#include "transfer/table/detail/isolation.hpp"
#include "transfer/table/progress.hpp"
#include "transfer/table/replay.hpp"
#include "transfer/table/detail/reseed.hpp"
#include "transfer/table/detail/source_reader.hpp"
#include "transfer/rules/transforms.hpp"
#include "transfer/table/detail/widening.hpp"
#include "transfer/table/writer.hpp"

namespace cvx::transfer {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Post-transfer statements restore what the pre-transfer ones suspended: they run even after a
// cancellation, on a context of their own.
constexpr Duration kPostTransferTimeout = std::chrono::seconds(60);

std::string Trimmed(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return std::string(s.substr(b, e - b + 1));
}

// The names match trimmed and ignoring case.
Result<void> validateSourceSchemaIdentity(const driver::TableSchema& schema, std::string_view table) {
  if (unicode::equal_fold(Trimmed(schema.Name), Trimmed(table))) return {};
  return fail(errorf("source schema identity mismatch: got %q, want %q", schema.Name, table));
}

// A failing emptying statement leaves rows behind: it stops the table.
bool isFatalPreTransferFailure(std::string_view statement) {
  std::string s = unicode::to_upper(Trimmed(statement));
  return s.starts_with("TRUNCATE TABLE") || s.starts_with("DELETE FROM");
}

}  // namespace

std::int64_t UnkeptRows(const TableResult& r) {
  return r.RowsRead - r.RowsWritten - static_cast<std::int64_t>(r.RejectedRows.size());
}

bool TableLostRows(const TableResult& r) {
  if (UnkeptRows(r) > 0) return true;
  return std::any_of(r.Errors.begin(), r.Errors.end(), [](const BatchError& e) {
    return e.BatchNumber > 0 || e.RowRange.starts_with("row ") || e.RowRange.starts_with("after row ");
  });
}

Pipeline::Outcome Pipeline::Execute(const Context& ctx) {
  // 1. A mis-built pipeline gives no result.
  if (SourceTableName.empty()) return {std::nullopt, Error("pipeline: SourceTableName is required")};
  if (TargetObject.Name().empty()) return {std::nullopt, Error("pipeline: TargetObject is required")};
  if (auto r = ValidateObjectRef(TargetObject); !r)
    return {std::nullopt, errorf("pipeline: TargetObject is invalid: %w", r.error())};

  // 2. A replay always appends.
  if (Replay) Options.CreateTable = false;
  const bool replay = Replay != nullptr;

  // 3.
  const auto start = SteadyClock::now();
  TableResult result;
  result.TableName = SourceTableName;
  result.Status = std::string(TableStatus::Completed);
  result.EffectiveBatchSize = effectiveBatchSize();
  auto recordDuration = [&] { result.DurationMs = (SteadyClock::now() - start).count(); };

  // 4.
  const std::string sgbd = DestDriver->SGBDType().String();
  const logging::Logger log =
      logger().With("job_id", JobID, "table", SourceTableName, "sgbd", sgbd, "host", "", "database", "");
  auto failed = [&](std::string_view place, const Error& err, std::string sql = {}) -> Outcome {
    result.Status = std::string(TableStatus::Failed);
    recordDuration();
    result.Errors.push_back(BatchError{0, std::string(place), err.text(), std::move(sql)});
    return {std::move(result), NewTransferTableError(JobID, TableName, sgbd, err)};
  };

  // 5. The source description.
  ddl::SchemaPtr source;
  if (SourceSchema) {
    source = std::make_shared<const driver::TableSchema>(*SourceSchema);
  } else {
    auto read = SourceDriver->GetTableSchema(ctx, SourceTableName);
    if (!read) {
      log.Error("unrecoverable: failed to get source schema", "error", read.error().text());
      emitErrorEvent(sprintf("table %s: schema retrieval failed: %v", TableName, read.error()));
      return failed(RowRange::Schema, read.error());
    }
    source = std::make_shared<const driver::TableSchema>(std::move(*read));
  }

  // 6.
  if (auto r = validateSourceSchemaIdentity(*source, SourceTableName); !r) return failed(RowRange::Schema, r.error());

  // 7. The transfer schema: the active one, else the model's newest.
  std::optional<domain::TransferSchema> schema;
  if (TransferSchemaRepo && !ModelID.empty()) {
    if (!ActiveSchemaID.empty()) {
      auto got = TransferSchemaRepo->GetByID(ctx, ActiveSchemaID);
      if (got) schema = std::move(*got);
      else
        log.Warn("active schema not found, falling back to most recent", "active_schema_id", ActiveSchemaID, "error",
                 got.error().text());
    }
    if (!schema) {
      auto listed = TransferSchemaRepo->ListByModelID(ctx, ModelID);
      if (listed && !listed->empty()) schema = std::move(listed->front());
    }
  }

  // 8. Index hints.
  if (schema && schema->IndexHints && !schema->IndexHints->empty()) {
    domain::SGBDType rules(sgbd.empty() ? std::string("mariadb") : sgbd);
    source = ApplyIndexHintsFor(rules, source, *schema->IndexHints).Schema;
  }

  // 9. Transformations.
  std::shared_ptr<const ColumnTransformPlan> plan;
  if (schema && schema->Transformations && !schema->Transformations->empty()) {
    auto built = BuildColumnTransformPlan(source, *schema->Transformations);
    if (!built) {
      log.Error("invalid transformation recipe", "error", built.error().text());
      return failed(RowRange::Transformation, built.error());
    }
    plan = std::move(*built);
  }
  ddl::SchemaPtr targetSchema = plan ? plan->TargetSchema : source;

  // 10. Indexes the destination can hold.
  if (Options.CreateTable && Options.PreserveIndexes && !replay) {
    auto filtered = ddl::FilterIndexesForDestination(DestDriver->SGBDType(), targetSchema);
    for (const auto& warning : filtered.Warnings) addTableNote(result, NoteKind::RelaxedIndex, warning, false);
    auto withNulls = ddl::WithUniqueNullSemantics(DestDriver->SGBDType(), filtered.Schema);
    auto relaxed = ddl::RelaxUniqueIndexes(DestDriver->SGBDType(), withNulls);
    for (const auto& index : relaxed.Relaxed)
      addRelaxedNullUniqueFinding(result, index.Name, index.Columns ? *index.Columns : std::vector<std::string>{});
    targetSchema = relaxed.Schema;
  }

  // 11, 12. The row total and the table's first progress message.
  std::int64_t total = 0;
  if (replay) {
    total = static_cast<std::int64_t>(Replay->Keys.size());
  } else if (auto counted = NewSourceReader(SourceDriver).CountRows(ctx, SourceTableName); counted) {
    total = *counted;
  } else {
    log.Warn("could not count rows, progress will not show percentage", "table", SourceTableName, "error",
             counted.error().text());
  }
  if (Progress && !JobID.empty()) {
    ProgressEvent e;
    e.JobID = JobID;
    e.TableName = SourceTableName;
    e.TotalRows = total;
    e.Phase = "transfer";
    Progress->ForceReport(std::move(e));
  }
  auto finalProgress = [&] {
    if (!Progress) return;
    double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    ProgressEvent e;
    e.JobID = JobID;
    e.TableName = SourceTableName;
    e.RowsRead = result.RowsRead;
    e.TotalRows = total;
    e.RowsWritten = result.RowsWritten;
    e.BatchNumber = static_cast<int>(computeBatchCount(result.RowsRead));
    e.ErrorsCount = static_cast<int>(result.Errors.size());
    e.Speed = seconds > 0 && result.RowsWritten > 0 ? static_cast<double>(result.RowsWritten) / seconds : 0;
    e.EffectiveBatchSize = effectiveBatchSize();
    e.Phase = "transfer";
    Progress->ForceReport(std::move(e));
  };

  // The table's destination connection, from preparation to the post-transfer statements.
  auto pinned = PinnedConn::Acquire(ctx, *DestDriver);
  if (!pinned) {
    log.Error("unrecoverable: DDL failed", "error", pinned.error().text());
    emitErrorEvent(sprintf("table %s: DDL failed: %v", TableName, pinned.error()));
    return failed(RowRange::DDL, pinned.error());
  }
  std::unique_ptr<PinnedConn> conn = std::move(*pinned);
  struct unpin {
    PinnedConn*& slot;
    ~unpin() { slot = nullptr; }
  } unpinOnExit{DestConn};
  DestConn = conn.get();

  // 13. The destination table.
  if (Options.CreateTable) {
    if (auto r = ensureDestinationTable(step(), ctx, *source, *targetSchema, schema ? &*schema : nullptr, plan.get(),
                                        result);
        !r) {
      log.Error("unrecoverable: DDL failed", "error", r.error().text());
      emitErrorEvent(sprintf("table %s: DDL failed: %v", TableName, r.error()));
      return failed(RowRange::DDL, r.error(), ddlErrorSQL(r.error()));
    }
  }

  // 14. Pre-transfer statements.
  bool suspended = false;  // a pre-transfer statement ran: the post-transfer ones must restore it
  if (!replay) {
    auto statements = DDLGen->PreTransferSQL(TargetObject, targetSchema.get());
    if (!statements) {
      Error err = errorf("generate pre-transfer SQL: %w", statements.error());
      result.Status = std::string(TableStatus::Failed);
      recordDuration();
      result.Errors.push_back(BatchError{0, std::string(RowRange::PreTransfer), err.text(), ""});
      finalProgress();
      return {std::move(result), std::move(err)};
    }
    for (const auto& statement : *statements) {
      auto r = conn->ExecSQL(ctx, statement);
      if (r) {
        suspended = true;
        continue;
      }
      if (isFatalPreTransferFailure(statement)) {
        log.Error("unrecoverable: pre-transfer SQL failed", "table", TableName, "sql", logging::TruncateSQL(statement),
                  "error", r.error().text());
        emitErrorEvent(sprintf("table %s: pre-transfer SQL failed: %v", TableName, r.error()));
        return failed(RowRange::PreTransfer, r.error(), statement);
      }
      log.Warn("pre-transfer SQL failed, continuing", "table", TableName, "sql", logging::TruncateSQL(statement),
               "error", r.error().text());
    }
  }

  // 15. Stream and write.
  std::optional<Error> pending;
  if (auto r = streamAndWrite(ctx, *source, plan.get(), total, start, result); !r) {
    pending = r.error();
  }
  finalizeRejections(log, result, pending.has_value());
  finalizeWidenedColumns(widening, result, pending.has_value());
  if (pending) result.Status = std::string(ctx.done() ? TableStatus::Cancelled : TableStatus::Failed);

  // 16. Firebird restarts its identities itself.
  if (!pending && sgbd == "firebird" && result.RowsWritten > 0) {
    if (auto r = reseedFirebirdIdentities(step(), ctx, *targetSchema); !r) {
      result.Status = std::string(TableStatus::Failed);
      result.Errors.push_back(BatchError{0, std::string(RowRange::IdentityReseedFailed), r.error().text(), ""});
      pending = r.error();
    }
  }
  // 17. Identity generators past the loaded keys; failures are notes and findings.
  if (result.RowsWritten > 0 && !ctx.done()) reseedIdentities(step(), ctx, *targetSchema, result);

  // 18. Indexes kept for after the load, on an empty source table too.
  if (!pending && (result.RowsRead < 1 || result.RowsWritten != 0) && !replay && Options.CreateTable &&
      Options.PreserveIndexes)
    createAfterLoadIndexes(step(), ctx, *targetSchema, result);

  // 19. Post-transfer statements, also after a failure or a cancellation.
  if (!replay) {
    auto [postCtx, cancelPost] = with_timeout(Context::background(), kPostTransferTimeout);
    auto statements = DDLGen->PostTransferSQL(TargetObject, targetSchema.get());
    if (!statements) {
      Error err = errorf("generate post-transfer SQL: %w", statements.error());
      result.Status = std::string(TableStatus::Failed);
      result.Errors.push_back(BatchError{0, "post-transfer", err.text(), ""});
      if (!pending) pending = std::move(err);
    } else {
      for (const auto& statement : *statements) {
        auto r = conn->ExecSQL(postCtx, statement);
        if (r) continue;
        log.Warn("post-transfer SQL failed", "table", TableName, "sql", logging::TruncateSQL(statement), "error",
                 r.error().text());
        if (suspended) {
          TableFinding f;
          f.Kind = std::string(FindingKindName::PostTransferFailed);
          f.Severity = "action_required";
          f.Status = "open";
          f.Message = "Le rétablissement après transfert a échoué : exécutez l'instruction jointe.";
          f.Details["sql"] = statement;
          f.Details["error"] = r.error().text();
          result.Findings.push_back(std::move(f));
        }
      }
    }
    cancelPost();
    // A connection whose session switch cannot be restored is closed, never handed to anyone else.
    (void)conn->Release(postCtx);
  }

  // 20. Duration and the table's last progress message.
  recordDuration();
  finalProgress();

  // 21.
  if (pending) return {std::move(result), std::move(pending)};
  if (result.RowsRead > 0 && result.RowsWritten == 0 && !result.Errors.empty()) {
    result.Status = std::string(TableStatus::Failed);
    log.Error("table transfer failed: all batches failed", "rows_read", result.RowsRead, "batch_errors",
              result.Errors.size());
  } else if (!replay && TableLostRows(result)) {
    result.Status = std::string(TableStatus::Failed);
    log.Error("table transfer failed: rows were not written", "rows_read", result.RowsRead, "rows_written",
              result.RowsWritten, "unwritten", UnkeptRows(result), "rejected", result.RejectedCount);
  } else {
    log.Info("table transfer completed", "rows_read", result.RowsRead, "rows_written", result.RowsWritten,
             "errors_count", result.Errors.size(), "duration",
             format_duration(std::chrono::duration_cast<Duration>(SteadyClock::now() - start)));
  }
  return {std::move(result), std::nullopt};
}

}  // namespace cvx::transfer
