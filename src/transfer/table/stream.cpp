// The batch loop of a table: one source cursor, rows scanned and turned into the destination's column
// order, batches written in one transaction each, counters, phase times, progress, and the stop after
// repeated identical failures.
#include <algorithm>

#include "base/format.hpp"
#include "transfer/table/detail/batcher.hpp"
#include "transfer/table/detail/indexes_after_load.hpp"
#include "transfer/table/detail/isolation.hpp"
#include "transfer/table/progress.hpp"
#include "transfer/table/detail/replay_selection.hpp"
#include "transfer/table/detail/source_reader.hpp"
#include "transfer/table/detail/table_run.hpp"
#include "transfer/rules/transforms.hpp"
#include "transfer/table/detail/widening.hpp"
#include "transfer/table/writer.hpp"

namespace cvx::transfer {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::int64_t WholeMs(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Read, convert and write time of one streaming run.
struct phaseTimer {
  Duration read{0};
  Duration convert{0};
  Duration write{0};
  domain::TablePhases phases() const {
    domain::TablePhases p;
    p.ReadMs = WholeMs(read);
    p.ConvertMs = WholeMs(convert);
    p.WriteMs = WholeMs(write);
    return p;
  }
};

}  // namespace

Result<void> tableRun::streamAndWrite(const Context& ctx, const driver::TableSchema& source,
                                      const ColumnTransformPlan* plan) {
  const PipelineSettings& s = settings_;
  const ReplaySelection* replay = s.Replay.get();
  const logging::Logger& log = log_;
  TableResult& result = result_;
  phaseTimer timer;
  std::unique_ptr<driver::RowIterator> cursor;
  std::int64_t rowsRead = 0;
  // Every exit writes the phases and the rows read, and closes the cursor.
  struct exitGuard {
    phaseTimer& timer;
    std::unique_ptr<driver::RowIterator>& cursor;
    std::int64_t& rowsRead;
    TableResult& result;
    ~exitGuard() {
      if (cursor) (void)cursor->Close();  // the run's own outcome is what the table reports
      result.Phases = timer.phases();
      result.RowsRead = rowsRead;
    }
  } guard{timer, cursor, rowsRead, result};

  const std::vector<driver::ColumnInfo> noColumns;
  const auto& sourceColumns = source.Columns ? *source.Columns : noColumns;
  const driver::TableSchema& target = plan && plan->TargetSchema ? *plan->TargetSchema : source;
  const auto& targetColumns = target.Columns ? *target.Columns : noColumns;

  // A replay reads back only the rows of its keys.
  std::string predicate;
  if (replay) {
    auto built = buildKeyPredicate(
        s.SourceDriver->SGBDType().String(),
        [&](std::string_view name) { return s.SourceDriver->QuoteIdentifier(name); }, sourceColumns, replay->Keys);
    if (!built) return fail(built.error());
    predicate = std::move(*built);
  }
  auto t0 = SteadyClock::now();
  SourceReader reader = NewSourceReader(s.SourceDriver);
  auto opened = replay ? reader.StreamTableWhere(ctx, s.SourceTableName, predicate)
                       : reader.StreamTableWithSchema(ctx, s.SourceTableName);
  timer.read += SteadyClock::now() - t0;
  if (!opened) return fail(errorf("open source cursor for %s: %w", s.SourceTableName, opened.error()));
  cursor = std::move(*opened);

  int batchSize = EffectiveBatchSize(s.BatchSize, targetColumns);
  // A batch also closes once its values pass the byte budget, so wide rows never pile up.
  const size_t batchBytes = s.BatchBytes > 0 ? static_cast<size_t>(s.BatchBytes) : kDefaultBatchBytes;
  if (batchSize != s.BatchSize)
    log.Info("reduced batch size for binary memo column(s)", "batch_size", batchSize, "table", s.TableName);

  std::vector<std::string> targetNames;
  targetNames.reserve(targetColumns.size());
  for (const auto& c : targetColumns) targetNames.push_back(c.Name);
  rowIsolator isolator;
  isolator.enabled = s.IsolateRejectedRows;
  isolator.columns = targetNames;
  auto made = NewBatcher(s.TargetObject, std::move(targetNames), targetColumns, batchSize, sgbd_, s.Converter);
  if (!made) return fail(errorf("initialize target batcher: %w", made.error()));
  Batcher& batcher = *made;
  if (conn_) batcher.LimitStatements(conn_->StatementLimit());
  DestWriter writer(conn_.get());
  if (std::string why = writer.ChooseCopy(ctx, batcher); !why.empty()) log.Info(why, "table", s.TableName);
  if (std::string why = writer.ChooseLoad(ctx, batcher); !why.empty()) log.Info(why, "table", s.TableName);
  batchFailureStreak streak;
  RowScan scan(sourceColumns);

  int batchesDone = 0;
  // Flushes the buffered rows [first, last]; the error that stops the table, if any.
  auto flush = [&](std::int64_t first, std::int64_t last) -> Result<void> {
    const batchSpan batch{batchesDone + 1, first, last};
    auto began = SteadyClock::now();
    SettledBatch settled = flushAndSettle(ctx, batcher, writer, isolator, streak, batch);
    Duration elapsed = SteadyClock::now() - began;
    Duration build = std::clamp(takeBuildTime(), Duration{0}, elapsed);
    timer.convert += build;
    timer.write += elapsed - build;
    if (settled.stop && settled.failure) return fail(stopRepeatedFailure(streak, rowsRead, *settled.failure));
    emitProgress(rowsRead, batch.number);
    batchesDone = batch.number;
    return {};
  };

  const std::vector<std::string>& destColumns = isolator.columns;
  std::vector<sql::Value> values;
  for (;;) {
    auto readStart = SteadyClock::now();
    bool more = cursor->Next();
    if (!more) {
      timer.read += SteadyClock::now() - readStart;
      break;
    }
    if (ctx.done()) {
      timer.read += SteadyClock::now() - readStart;
      return fail(ctx.err().value_or(Canceled()));
    }
    auto targets = scan.prepareRowScan(values);
    auto scanned = cursor->Scan(targets);
    auto scanEnd = SteadyClock::now();
    timer.read += scanEnd - readStart;
    std::int64_t number = rowsRead + 1;
    if (!scanned) {
      // The row's values may appear in the error: the line stays on the machine.
      log.Error("scan row failed", "table", s.TableName, "row", number, "error", scanned.error().text(),
                logging::LocalOnly());
      result.Errors.push_back(BatchError{0, sprintf("row %d", number), scanned.error().text(), ""});
      continue;
    }
    rowsRead = number;
    scan.finalizeRowScan(values);
    if (replay && !replay->wants(sourceColumns, values)) continue;  // read, but not one of the replayed rows
    isolator.noteRow(number, sourceColumns, values);
    // A replay takes the key from the source row and the corrections from the destination row.
    std::vector<sql::Value> sourceRow;
    if (replay) sourceRow = values;
    std::vector<sql::Value> row = std::move(values);
    if (plan) {
      auto out = plan->ApplyRow(std::move(row));
      if (!out) return fail(out.error());
      row = std::move(*out);
    }
    if (auto misfit = decimalMisfit(decimalColumns_, destColumns, row)) {
      refuseRowBeforeWrite(result, isolator, number, row, *misfit);
      timer.convert += SteadyClock::now() - scanEnd;
      continue;
    }
    if (replay) s.Replay->noteRow(number, sourceColumns, sourceRow, destColumns, row);
    batcher.AddRow(std::move(row));
    timer.convert += SteadyClock::now() - scanEnd;
    timer.write += writer.Feed(ctx, batcher);
    if (batcher.Len() >= static_cast<size_t>(batchSize) || batcher.BufferedBytes() >= batchBytes) {
      auto buffered = static_cast<std::int64_t>(batcher.Len());
      CVX_TRY(flush(number - buffered + 1, number));
    }
  }

  if (auto err = cursor->Err(); !err) {
    auto buffered = static_cast<std::int64_t>(batcher.Len());
    Error failure = errorf(
        "row iteration error for %s: stopped while reading row %d (%d rows read, %d buffered rows not written): %w",
        s.TableName, rowsRead + 1, rowsRead, buffered, err.error());
    if (!ctx.done()) {
      result.Errors.insert(result.Errors.begin(),
                           BatchError{batchesDone, sprintf("after row %d", rowsRead), failure.text(), ""});
      log.Error("source read failed", "error", failure.text(), logging::LocalOnly());
      emitErrorEvent(failure.text());
    }
    return fail(failure);
  }

  if (batcher.Len() > 0) {
    auto buffered = static_cast<std::int64_t>(batcher.Len());
    CVX_TRY(flush(rowsRead - buffered + 1, rowsRead));
  }
  return {};
}

tableRun::FlushedBatch tableRun::flushBatch(const Context& ctx, Batcher& batcher, DestWriter& writer,
                                            const batchSpan& batch) {
  FlushedBatch out;
  const auto rows = static_cast<std::int64_t>(batcher.Len());
  if (batcher.sgbd() == domain::SGBDType::Firebird) {
    if (batcher.Len() == 0) return out;
    auto began = SteadyClock::now();
    auto statements = batcher.FlushFirebirdParameterizedStatements();
    buildTime_ += SteadyClock::now() - began;
    BatchResult written = writer.WriteParameterizedStatements(ctx, statements);
    if (!written.Success) {
      out.failure = BatchFailure{written.Error.value_or(Error("batch failed")), std::move(written.SQL)};
      return out;
    }
    out.rows = rows;
    out.bytes = static_cast<std::int64_t>(statements.size());
    return out;
  }
  if (writer.copies()) {
    std::int64_t bytes = 0;
    BatchResult written = writer.WriteCopy(ctx, batcher, &bytes);
    if (!written.Success) {
      Error err = written.Error.value_or(Error("batch INSERT failed"));
      out.failure = BatchFailure{explainIdentityInsertError(batcher.sgbd(), written.SQL, err), std::move(written.SQL)};
      return out;
    }
    out.rows = rows;
    out.bytes = bytes;
    return out;
  }
  if (writer.loads()) {
    std::int64_t bytes = 0;
    if (writer.TryLoad(ctx, batcher, &bytes)) {
      out.rows = rows;  // rows refused before the write are not in the batch
      out.bytes = bytes;
      return out;
    }
  }
  auto began = SteadyClock::now();
  auto statements = batcher.FlushParameterized();
  buildTime_ += SteadyClock::now() - began;
  BatchResult written = writer.Write(ctx, statements);
  // A too-narrow column widened: the same statements again.
  while (!written.Success && written.Error && widenTooNarrowColumn(step(), widening_, ctx, *written.Error, log_))
    written = writer.Write(ctx, statements);
  if (!written.Success) {
    Error err = written.Error.value_or(Error("batch INSERT failed"));
    out.failure = BatchFailure{explainIdentityInsertError(batcher.sgbd(), written.SQL, err), std::move(written.SQL)};
    return out;
  }
  out.rows = rows;
  out.bytes = statementBytes(statements);
  return out;
}

tableRun::SettledBatch tableRun::flushAndSettle(const Context& ctx, Batcher& batcher, DestWriter& writer,
                                                rowIsolator& isolator, batchFailureStreak& streak,
                                                const batchSpan& batch) {
  pendingRows noted;
  if (isolator.enabled) noted = isolator.takePending();
  rejectOversizeRows(batcher, isolator, noted, batch);
  // The write empties the Batcher: isolation works on this copy, which shares the rows' values.
  std::vector<SharedRow> rows;
  if (isolator.enabled) rows = batcher.Rows();
  FlushedBatch flushed = flushBatch(ctx, batcher, writer, batch);
  result_.RowsWritten += flushed.rows;
  result_.BytesWritten += flushed.bytes;
  std::optional<batchFailure> failure;
  if (flushed.failure) failure = batchFailure{flushed.failure->err, flushed.failure->statement};
  batchSettlement settled = settleWrittenBatch(ctx, isolator, result_, rows, noted, batch.first, batch.last,
                                               std::move(failure), batchRowWriter(writer, batcher));
  if (settings_.Replay) {
    for (std::int64_t n : noted.rowNumbers)
      if (!settled.failure || n < settled.firstUnwritten) settings_.Replay->written.insert(n);
  }
  SettledBatch out;
  if (settled.failure) out.failure = BatchFailure{settled.failure->err, settled.failure->sql};
  out.stop = settleBatch(ctx, streak, batchSpan{batch.number, settled.firstRow, batch.last},
                         out.failure ? &*out.failure : nullptr);
  return out;
}

void tableRun::rejectOversizeRows(Batcher& batcher, const rowIsolator& isolator, pendingRows& noted,
                                  const batchSpan& batch) {
  std::vector<Batcher::oversizeRow> oversize = batcher.TakeOversizeRows();
  if (oversize.empty()) return;
  const bool withNotes = noted.rowNumbers.size() == batcher.Len() + oversize.size();
  for (const Batcher::oversizeRow& o : oversize) {
    const std::int64_t number =
        withNotes ? noted.rowNumbers[o.index] : batch.first + static_cast<std::int64_t>(o.index);
    recordRejection(result_, isolator, number, withNotes ? noted.key(o.index) : std::nullopt, *o.row,
                    Error(sprintf("row is larger than the server accepts in one statement: %d bytes, limit %d", o.bytes,
                                  batcher.statementLimit())));
  }
  if (!withNotes) return;
  // Latest first, so the earlier indexes stay right.
  for (auto o = oversize.rbegin(); o != oversize.rend(); ++o) noted.drop(o->index);
}

bool tableRun::settleBatch(const Context& ctx, batchFailureStreak& streak, const batchSpan& batch,
                           const BatchFailure* failure) {
  if (failure) {
    result_.Errors.push_back(
        BatchError{batch.number, sprintf("%d-%d", batch.first, batch.last), failure->err.text(), failure->statement});
    if (!ctx.done()) {
      int count = streak.record(failure->err);
      if (count == 1)
        logging::LogTransferError(logging::WithBatchContext(log_, batch.number, batch.first, batch.last), failure->err,
                                  failure->statement);
      return count >= kRepeatedBatchFailureLimit;
    }
  }
  streak.reset();
  return false;
}

Error tableRun::stopRepeatedFailure(const batchFailureStreak& streak, std::int64_t rowsRead,
                                    const BatchFailure& failure) {
  result_.RowsRead = rowsRead;
  std::string message = repeatedBatchFailureMessage(streak.count, failure.err, rowsRead, result_.RowsWritten);
  result_.Errors.insert(result_.Errors.begin(), BatchError{0, std::string(RowRange::Stopped), message, ""});
  log_.Error("table transfer stopped: the same batch failure repeated", "failures", streak.count, "rows_read", rowsRead,
             "rows_written", result_.RowsWritten, "error", failure.err.text(), logging::LocalOnly());
  emitErrorEvent(message);
  return Error(message);
}

void tableRun::emitProgress(std::int64_t rowsRead, int batchNumber) {
  if (!settings_.Progress) return;
  Duration elapsed = SteadyClock::now() - start_;
  ProgressEvent e;
  e.JobID = settings_.JobID;
  e.TableName = settings_.SourceTableName;
  e.RowsRead = rowsRead;
  e.TotalRows = total_;
  e.RowsWritten = result_.RowsWritten;
  e.BatchNumber = batchNumber;
  e.ErrorsCount = static_cast<int>(result_.Errors.size());
  e.Speed = CalculateSpeed(result_.RowsWritten, elapsed);
  e.ETA = CalculateETA(rowsRead, total_, elapsed);
  e.EffectiveBatchSize = settings_.BatchSize;
  e.Phase = "transfer";
  (void)settings_.Progress->Report(std::move(e));  // a throttled message is simply not sent
}

}  // namespace cvx::transfer
