// The batch loop of a table: one source cursor, rows scanned and turned into the destination's column
// order, batches written in one transaction each, counters, phase times, progress, and the stop after
// repeated identical failures.
#include <algorithm>

#include "base/format.hpp"
#include "transfer/table/detail/batcher.hpp"
#include "transfer/table/detail/indexes_after_load.hpp"
#include "transfer/table/detail/isolation.hpp"
#include "transfer/table/pipeline.hpp"
#include "transfer/table/progress.hpp"
#include "transfer/table/replay.hpp"
#include "transfer/table/detail/source_reader.hpp"
#include "transfer/rules/transforms.hpp"
#include "transfer/table/detail/widening.hpp"
#include "transfer/table/writer.hpp"

namespace cvx::transfer {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::int64_t WholeMs(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

domain::TablePhases Pipeline::phaseTimer::phases() const {
  domain::TablePhases p;
  p.ReadMs = WholeMs(read);
  p.ConvertMs = WholeMs(convert);
  p.WriteMs = WholeMs(write);
  return p;
}

Result<void> Pipeline::streamAndWrite(const Context& ctx, const driver::TableSchema& source,
                                      const ColumnTransformPlan* plan, std::int64_t totalRows, SteadyTime start,
                                      TableResult& result) {
  const std::string sgbd = DestDriver->SGBDType().String();
  logging::Logger log =
      logger().With("job_id", JobID, "table", SourceTableName, "sgbd", sgbd, "host", "", "database", "");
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
  if (Replay) {
    auto built = buildKeyPredicate(
        SourceDriver->SGBDType().String(), [&](std::string_view name) { return SourceDriver->QuoteIdentifier(name); },
        sourceColumns, Replay->Keys);
    if (!built) return fail(built.error());
    predicate = std::move(*built);
  }
  auto t0 = SteadyClock::now();
  SourceReader reader = NewSourceReader(SourceDriver);
  auto opened = Replay ? reader.StreamTableWhere(ctx, SourceTableName, predicate)
                       : reader.StreamTableWithSchema(ctx, SourceTableName);
  timer.read += SteadyClock::now() - t0;
  if (!opened) return fail(errorf("open source cursor for %s: %w", SourceTableName, opened.error()));
  cursor = std::move(*opened);

  int batchSize = EffectiveBatchSize(BatchSize, targetColumns);
  if (batchSize != BatchSize)
    log.Info("reduced batch size for binary memo column(s)", "batch_size", batchSize, "table", TableName);

  std::vector<std::string> targetNames;
  targetNames.reserve(targetColumns.size());
  for (const auto& c : targetColumns) targetNames.push_back(c.Name);
  rowIsolator isolator;
  isolator.enabled = IsolateRejectedRows;
  isolator.columns = targetNames;
  auto made = NewBatcher(TargetObject, std::move(targetNames), targetColumns, batchSize, sgbd, Converter);
  if (!made) return fail(errorf("initialize target batcher: %w", made.error()));
  Batcher& batcher = *made;
  DestWriter writer(DestConn);
  if (std::string why = writer.ChooseCopy(ctx, batcher); !why.empty()) log.Info(why, "table", TableName);
  batchFailureStreak streak;
  RowScan scan(sourceColumns);

  int batchesDone = 0;
  // Flushes the buffered rows [first, last]; the error that stops the table, if any.
  auto flush = [&](std::int64_t first, std::int64_t last) -> Result<void> {
    int number = batchesDone + 1;
    auto began = SteadyClock::now();
    SettledBatch settled = flushAndSettle(ctx, batcher, writer, isolator, streak, log, result, number, first, last);
    Duration elapsed = SteadyClock::now() - began;
    Duration build = std::clamp(takeBuildTime(), Duration{0}, elapsed);
    timer.convert += build;
    timer.write += elapsed - build;
    if (settled.stop && settled.failure)
      return fail(stopRepeatedFailure(log, streak, result, rowsRead, *settled.failure));
    emitProgress(rowsRead, totalRows, result.RowsWritten, number, static_cast<int>(result.Errors.size()), start);
    batchesDone = number;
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
      log.Error("scan row failed", "table", TableName, "row", number, "error", scanned.error().text(),
                logging::LocalOnly());
      result.Errors.push_back(BatchError{0, sprintf("row %d", number), scanned.error().text(), ""});
      continue;
    }
    rowsRead = number;
    scan.finalizeRowScan(values);
    if (Replay && !Replay->wants(sourceColumns, values)) continue;  // read, but not one of the replayed rows
    isolator.noteRow(number, sourceColumns, values);
    if (Replay) {
      // The key comes from the source row, the corrections land in the destination row.
      std::vector<sql::Value> sourceRow = values;
      std::vector<sql::Value> row = std::move(values);
      if (plan) {
        auto out = plan->ApplyRow(std::move(row));
        if (!out) return fail(out.error());
        row = std::move(*out);
      }
      Replay->noteRow(number, sourceColumns, sourceRow, destColumns, row);
      batcher.AddRow(std::move(row));
    } else if (plan) {
      auto out = plan->ApplyRow(std::move(values));
      if (!out) return fail(out.error());
      batcher.AddRow(std::move(*out));
    } else {
      batcher.AddRow(std::move(values));
    }
    timer.convert += SteadyClock::now() - scanEnd;
    timer.write += writer.Feed(ctx, batcher);
    if (batcher.Len() >= static_cast<size_t>(batchSize)) {
      auto buffered = static_cast<std::int64_t>(batcher.Len());
      CVX_TRY(flush(number - buffered + 1, number));
    }
  }

  if (auto err = cursor->Err(); !err) {
    auto buffered = static_cast<std::int64_t>(batcher.Len());
    Error failure = errorf(
        "row iteration error for %s: stopped while reading row %d (%d rows read, %d buffered rows not written): %w",
        TableName, rowsRead + 1, rowsRead, buffered, err.error());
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

Pipeline::FlushedBatch Pipeline::flushBatch(const Context& ctx, Batcher& batcher, DestWriter& writer,
                                            std::int64_t first, std::int64_t last, const logging::Logger& log) {
  FlushedBatch out;
  if (batcher.sgbd() == "firebird") {
    if (batcher.Len() == 0) return out;
    auto began = SteadyClock::now();
    auto statements = batcher.FlushFirebirdParameterizedStatements();
    buildTime += SteadyClock::now() - began;
    BatchResult written = writer.WriteParameterizedStatements(ctx, statements);
    if (!written.Success) {
      out.failure = BatchFailure{written.Error.value_or(Error("batch failed")), std::move(written.SQL)};
      return out;
    }
    out.rows = last - first + 1;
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
    out.rows = last - first + 1;
    out.bytes = bytes;
    return out;
  }
  auto began = SteadyClock::now();
  auto statements = batcher.FlushParameterized();
  buildTime += SteadyClock::now() - began;
  BatchResult written = writer.Write(ctx, statements);
  // A too-narrow column widened: the same statements again.
  while (!written.Success && written.Error && widenTooNarrowColumn(step(), widening, ctx, *written.Error, log))
    written = writer.Write(ctx, statements);
  if (!written.Success) {
    Error err = written.Error.value_or(Error("batch INSERT failed"));
    out.failure = BatchFailure{explainIdentityInsertError(batcher.sgbd(), written.SQL, err), std::move(written.SQL)};
    return out;
  }
  out.rows = last - first + 1;
  out.bytes = statementBytes(statements);
  return out;
}

Pipeline::SettledBatch Pipeline::flushAndSettle(const Context& ctx, Batcher& batcher, DestWriter& writer,
                                                rowIsolator& isolator, batchFailureStreak& streak,
                                                const logging::Logger& log, TableResult& result, int batchNumber,
                                                std::int64_t first, std::int64_t last) {
  // The write empties the Batcher: isolation works on this copy, which shares the rows' values.
  std::vector<SharedRow> rows;
  pendingRows noted;
  if (isolator.enabled) {
    rows = batcher.Rows();
    noted = isolator.takePending();
  }
  FlushedBatch flushed = flushBatch(ctx, batcher, writer, first, last, log);
  result.RowsWritten += flushed.rows;
  result.BytesWritten += flushed.bytes;
  std::optional<batchFailure> failure;
  if (flushed.failure) failure = batchFailure{flushed.failure->err, flushed.failure->statement};
  batchSettlement settled = settleWrittenBatch(ctx, isolator, result, rows, noted, first, last, std::move(failure),
                                               batchRowWriter(writer, batcher));
  if (Replay) {
    for (std::int64_t n : noted.rowNumbers)
      if (!settled.failure || n < settled.firstUnwritten) Replay->written.insert(n);
  }
  SettledBatch out;
  if (settled.failure) out.failure = BatchFailure{settled.failure->err, settled.failure->sql};
  out.stop =
      settleBatch(ctx, streak, log, result, batchNumber, settled.firstRow, last, out.failure ? &*out.failure : nullptr);
  return out;
}

bool Pipeline::settleBatch(const Context& ctx, batchFailureStreak& streak, const logging::Logger& log,
                           TableResult& result, int batchNumber, std::int64_t first, std::int64_t last,
                           const BatchFailure* failure) {
  if (failure) {
    result.Errors.push_back(
        BatchError{batchNumber, sprintf("%d-%d", first, last), failure->err.text(), failure->statement});
    if (!ctx.done()) {
      int count = streak.record(failure->err);
      if (count == 1)
        logging::LogTransferError(logging::WithBatchContext(log, batchNumber, first, last), failure->err,
                                  failure->statement);
      return count >= kRepeatedBatchFailureLimit;
    }
  }
  streak.reset();
  return false;
}

Error Pipeline::stopRepeatedFailure(const logging::Logger& log, const batchFailureStreak& streak, TableResult& result,
                                    std::int64_t rowsRead, const BatchFailure& failure) {
  result.RowsRead = rowsRead;
  std::string message = repeatedBatchFailureMessage(streak.count, failure.err, rowsRead, result.RowsWritten);
  result.Errors.insert(result.Errors.begin(), BatchError{0, std::string(RowRange::Stopped), message, ""});
  log.Error("table transfer stopped: the same batch failure repeated", "failures", streak.count, "rows_read", rowsRead,
            "rows_written", result.RowsWritten, "error", failure.err.text(), logging::LocalOnly());
  emitErrorEvent(message);
  return Error(message);
}

void Pipeline::emitProgress(std::int64_t rowsRead, std::int64_t totalRows, std::int64_t rowsWritten, int batchNumber,
                            int errorsCount, SteadyTime start) {
  if (!Progress) return;
  Duration elapsed = SteadyClock::now() - start;
  ProgressEvent e;
  e.JobID = JobID;
  e.TableName = SourceTableName;
  e.RowsRead = rowsRead;
  e.TotalRows = totalRows;
  e.RowsWritten = rowsWritten;
  e.BatchNumber = batchNumber;
  e.ErrorsCount = errorsCount;
  e.Speed = CalculateSpeed(rowsWritten, elapsed);
  e.ETA = CalculateETA(rowsRead, totalRows, elapsed);
  e.EffectiveBatchSize = BatchSize;
  e.Phase = "transfer";
  (void)Progress->Report(std::move(e));  // a throttled message is simply not sent
}

}  // namespace cvx::transfer
