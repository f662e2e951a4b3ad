// The batch loop of a table: a reader thread reads the source through one cursor, turns the rows into the
// destination's column order and closes batches, while the caller's thread writes the batch before, each in
// one transaction; counters, phase times, progress, and the stop after repeated identical failures.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// One row in this many is timed in full by the reader.
constexpr std::int64_t kTimedRowEvery = 64;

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

// A row read but not buffered: its scan failed, or it was refused before the write.
struct skippedRow {
  std::int64_t number = 0;
  bool scanFailed = false;
  Error err;
  std::optional<KeyValues> key;  // the refused row's key, as the isolator noted it
  Row row;                       // the refused row
};

// What the reader hands the writer, in read order: one batch and the rows skipped while it filled. The last
// one says how the read ended; its rows are written only when the rows ran out.
struct readBatch {
  Batcher rows;
  pendingRows noted;  // the isolator's notes for its rows
  std::vector<skippedRow> skipped;
  std::int64_t rowsRead = 0;         // rows read when the batch closed: its last row is the last one read
  bool last = false;                 // the read is over
  std::optional<Error> readFailure;  // the cursor's own failure: the batch is not written
  std::optional<Error> stop;         // a failure or cancellation that ends the table: the batch is not written
  std::exception_ptr thrown;         // what the reader threw, thrown again by the writer
  std::vector<Batcher::oversizeRow> oversize;  // rows taken out of the batch as too large for one statement
  std::shared_ptr<const void> storage;         // the rows' memory: freed by the reader once the batch is spent
};

// Closed batches from the reader to the writer: one waits while the writer writes another. Written batches
// come back, and the reader frees them while it waits, so the writer never spends its time between two writes
// on a batch's memory. Once the writer closes the queue, every push is refused and the reader ends.
class batchQueue {
 public:
  bool push(readBatch b) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_.load(std::memory_order_relaxed)) return false;
      if (!spent_.empty()) {
        std::deque<readBatch> spent = std::exchange(spent_, {});
        lock.unlock();
        spent.clear();
        lock.lock();
        continue;
      }
      if (items_.size() < kWaiting) break;
      room_.wait(lock);
    }
    items_.push_back(std::move(b));
    ready_.notify_one();
    return true;
  }
  // A batch the writer is done with.
  void recycle(readBatch b) {
    std::lock_guard lock(mu_);
    if (closed_.load(std::memory_order_relaxed)) return;  // freed here: the reader is gone or going
    spent_.push_back(std::move(b));
    room_.notify_one();
  }
  // The reader always ends with a last batch, so this returns while the queue is open.
  readBatch pop() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !items_.empty(); });
    readBatch b = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return b;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_.store(true, std::memory_order_relaxed);
    items_.clear();
    room_.notify_all();
  }
  bool closed() const { return closed_.load(std::memory_order_relaxed); }

 private:
  static constexpr size_t kWaiting = 1;
  std::mutex mu_;
  std::condition_variable room_, ready_;
  std::deque<readBatch> items_;
  std::deque<readBatch> spent_;
  std::atomic<bool> closed_{false};
};

// Asks the scheduler for short slices on the calling thread: a writer woken by its server then takes the CPU
// from the reader at once instead of waiting for the reader's slice to end. Kernels without custom slices
// refuse or ignore it, which changes nothing.
void shortSlice() {
  struct schedAttr {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime, deadline, period;
    std::uint32_t utilMin, utilMax;
  };
  if (sched_getscheduler(0) != SCHED_OTHER) return;  // a policy chosen by the user stays
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  if (errno != 0) return;
  schedAttr a{};
  a.size = sizeof a;
  a.policy = SCHED_OTHER;
  a.nice = nice;
  a.runtime = 100'000;  // ns
  (void)syscall(SYS_sched_setattr, 0, &a, 0);
}

}  // namespace

Result<void> tableRun::streamAndWrite(const Context& ctx, const driver::TableSchema& source,
                                      const ColumnTransformPlan* plan) {
  const PipelineSettings& s = settings_;
  const ReplaySelection* replay = s.Replay.get();
  const logging::Logger& log = log_;
  TableResult& result = result_;
  phaseTimer timer;
  std::unique_ptr<driver::RowIterator> cursor;
  std::int64_t rowsRead = 0;  // as far as the writer has come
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
  isolator.appending = !s.Options.CreateTable || s.Replay;
  isolator.columns = targetNames;
  // The reader notes rows while the writer reads the key columns: they are found before either starts.
  if (isolator.enabled) isolator.noteKeys(sourceColumns);
  auto made = NewBatcher(s.TargetObject, std::move(targetNames), targetColumns, batchSize, sgbd_, s.Converter);
  if (!made) return fail(errorf("initialize target batcher: %w", made.error()));
  Batcher& batcher = *made;
  if (conn_) batcher.LimitStatements(conn_->StatementLimit());
  DestWriter writer(conn_.get());
  if (std::string why = writer.ChooseCopy(ctx, batcher); !why.empty()) log.Info(why, "table", s.TableName);
  if (std::string why = writer.ChooseLoad(ctx, batcher); !why.empty()) log.Info(why, "table", s.TableName);
  const bool copies = writer.copies();
  const bool loads = writer.loads();  // as chosen now: the writer may still fall back to the INSERT
  batchFailureStreak streak;

  // ---- the reader: rows read, converted and rendered into batches, on a thread of its own ----
  // It touches only the cursor, its Batcher, the isolator's notes and the replay's read rows; everything
  // the table reports is done by the writer, in read order.
  batchQueue queue;
  phaseTimer readTimer;
  auto read = [&]() {
    shortSlice();
    RowScan scan(sourceColumns);
    const std::vector<std::string>& destColumns = isolator.columns;
    std::vector<sql::Value> values;
    std::int64_t rowsSeen = 0;
    std::vector<skippedRow> skipped;
    // The clock is read once per batch, and around one row in kTimedRowEvery, whose read and convert
    // times split the batch's between the two.
    auto since = SteadyClock::now();
    Duration sampledRead{0}, sampledConvert{0};
    std::int64_t tried = 0;
    auto account = [&] {
      const auto now = SteadyClock::now();
      const Duration elapsed = now - since;
      const Duration sampled = sampledRead + sampledConvert;
      const double share = sampled.count() > 0 ? static_cast<double>(sampledRead.count()) / sampled.count() : 1.0;
      const auto read = std::chrono::duration_cast<Duration>(elapsed * share);
      readTimer.read += read;
      readTimer.convert += elapsed - read;
      since = now;
      sampledRead = sampledConvert = Duration{0};
    };
    // Hands over the buffered rows; false when the writer has stopped.
    auto handOver = [&](readBatch b) {
      account();
      b.rowsRead = rowsSeen;
      b.skipped = std::move(skipped);
      skipped.clear();
      b.noted = isolator.takePending();
      b.storage = b.rows.storage();
      // What can be made of the batch before its write is made here: the rows too large for a statement
      // taken out, and the COPY or LOAD DATA of a narrow batch rendered. A wide batch's COPY data is
      // rendered by the writer piece by piece as it is sent, so that its text never stands whole beside its
      // values.
      const bool written = !b.stop && !b.readFailure && !b.thrown;
      if (written) b.oversize = b.rows.TakeOversizeRows();
      if (written && b.rows.Len() > 0 && b.rows.BufferedBytes() <= batchBytes / 4) {
        if (copies) (void)b.rows.RenderCopy();
        else if (loads) b.rows.PrepareLoad();
      }
      readTimer.convert += SteadyClock::now() - since;  // account() has just set `since`
      const bool taken = queue.push(std::move(b));
      since = SteadyClock::now();  // the wait for the writer is no one's phase
      return taken;
    };
    auto ending = [&](auto&& set) {
      account();
      readBatch b{batcher.TakeBatch()};
      b.last = true;
      set(b);
      (void)handOver(std::move(b));
    };
    try {
      for (;;) {
        if (queue.closed()) return;
        const bool timed = tried++ % kTimedRowEvery == 0;
        SteadyClock::time_point readStart, scanEnd;
        if (timed) readStart = SteadyClock::now();
        auto converted = [&] {
          if (timed) sampledConvert += SteadyClock::now() - scanEnd;
        };
        bool more = cursor->Next();
        if (!more) break;
        if (ctx.done()) return ending([&](readBatch& b) { b.stop = ctx.err().value_or(Canceled()); });
        auto targets = scan.prepareRowScan(values);
        auto scanned = cursor->Scan(targets);
        if (timed) {
          scanEnd = SteadyClock::now();
          sampledRead += scanEnd - readStart;
        }
        std::int64_t number = rowsSeen + 1;
        if (!scanned) {
          skipped.push_back(skippedRow{number, true, scanned.error(), std::nullopt, {}});
          continue;
        }
        rowsSeen = number;
        scan.finalizeRowScan(values);
        if (replay && !replay->wants(sourceColumns, values)) continue;  // read, but not one of the replayed rows
        isolator.noteRow(number, sourceColumns, values);
        // A replay takes the key from the source row and the corrections from the destination row.
        std::vector<sql::Value> sourceRow;
        if (replay) sourceRow = values;
        std::vector<sql::Value> row = std::move(values);
        if (plan) {
          auto out = plan->ApplyRow(std::move(row));
          if (!out) return ending([&](readBatch& b) { b.stop = out.error(); });
          row = std::move(*out);
        }
        if (auto misfit = decimalMisfit(decimalColumns_, destColumns, row)) {
          // Taken back from the notes now; counted by the writer in its turn.
          skippedRow refused{number, false, *misfit, std::nullopt, std::move(row)};
          pendingRows& pending = isolator.pending;
          if (!pending.rowNumbers.empty() && pending.rowNumbers.back() == number) {
            refused.key = pending.key(pending.rowNumbers.size() - 1);
            pending.drop(pending.rowNumbers.size() - 1);
          }
          skipped.push_back(std::move(refused));
          converted();
          continue;
        }
        if (replay) s.Replay->noteRow(number, sourceColumns, sourceRow, destColumns, row);
        batcher.AddRow(std::move(row));
        converted();
        if (batcher.Len() >= static_cast<size_t>(batchSize) || batcher.BufferedBytes() >= batchBytes) {
          if (!handOver(readBatch{batcher.TakeBatch()})) return;
        }
      }
      auto err = cursor->Err();
      ending([&](readBatch& b) {
        if (!err) b.readFailure = err.error();
      });
    } catch (...) {
      ending([&](readBatch& b) { b.thrown = std::current_exception(); });
    }
  };
  // Stops the reader on every exit of the writer, before the cursor closes.
  struct readerThread {
    batchQueue& queue;
    phaseTimer& timer;
    const phaseTimer& readTimer;
    std::thread thread;
    ~readerThread() {
      queue.close();
      if (thread.joinable()) thread.join();
      timer.read += readTimer.read;
      timer.convert += readTimer.convert;
    }
  } readerGuard{queue, timer, readTimer, std::thread(read)};

  // ---- the writer: the batches in read order, on the caller's thread ----
  int batchesDone = 0;
  // Flushes the buffered rows [first, last]; the error that stops the table, if any.
  auto flush = [&](readBatch& b, std::int64_t first, std::int64_t last) -> Result<void> {
    const batchSpan batch{batchesDone + 1, first, last};
    auto began = SteadyClock::now();
    SettledBatch settled =
        flushAndSettle(ctx, b.rows, b.oversize, writer, isolator, std::move(b.noted), streak, batch);
    Duration elapsed = SteadyClock::now() - began;
    Duration build = std::clamp(takeBuildTime(), Duration{0}, elapsed);
    timer.convert += build;
    timer.write += elapsed - build;
    if (settled.stop && settled.failure) return fail(stopRepeatedFailure(streak, rowsRead, *settled.failure));
    emitProgress(rowsRead, batch.number);
    batchesDone = batch.number;
    return {};
  };

  for (;;) {
    readBatch b = queue.pop();
    if (b.thrown) std::rethrow_exception(b.thrown);
    for (skippedRow& k : b.skipped) {
      if (k.scanFailed) {
        // The row's values may appear in the error: the line stays on the machine.
        log.Error("scan row failed", "table", s.TableName, "row", k.number, "error", k.err.text(),
                  logging::LocalOnly());
        result.Errors.push_back(BatchError{0, sprintf("row %d", k.number), k.err.text(), ""});
      } else {
        recordRejection(result, isolator, k.number, k.key, k.row, k.err);
      }
    }
    rowsRead = b.rowsRead;
    auto buffered = static_cast<std::int64_t>(b.rows.Len() + b.oversize.size());
    if (b.stop) return fail(*b.stop);
    if (b.readFailure) {
      Error failure = errorf(
          "row iteration error for %s: stopped while reading row %d (%d rows read, %d buffered rows not written): %w",
          s.TableName, rowsRead + 1, rowsRead, buffered, *b.readFailure);
      if (!ctx.done()) {
        result.Errors.insert(result.Errors.begin(),
                             BatchError{batchesDone, sprintf("after row %d", rowsRead), failure.text(), ""});
        log.Error("source read failed", "error", failure.text(), logging::LocalOnly());
        emitErrorEvent(failure.text());
      }
      return fail(failure);
    }
    if (buffered > 0) {
      // Nothing more is written once the run is cancelled.
      if (ctx.done()) return fail(ctx.err().value_or(Canceled()));
      CVX_TRY(flush(b, rowsRead - buffered + 1, rowsRead));
    }
    if (b.last) return {};
    queue.recycle(std::move(b));
  }
}

tableRun::FlushedBatch tableRun::flushBatch(const Context& ctx, Batcher& batcher, DestWriter& writer) {
  const auto rows = static_cast<std::int64_t>(batcher.Len());
  auto wrote = [rows](std::int64_t bytes) { return FlushedBatch{rows, bytes, std::nullopt}; };
  auto refused = [&](BatchResult& written) {
    Error err = written.Error.value_or(Error("batch INSERT failed"));
    FlushedBatch out;
    out.failure = batchFailure{explainIdentityInsertError(batcher.sgbd(), written.SQL, err), std::move(written.SQL)};
    return out;
  };
  if (batcher.sgbd() == domain::SGBDType::Firebird) {
    if (batcher.Len() == 0) return {};
    auto began = SteadyClock::now();
    auto statements = batcher.FlushFirebirdParameterizedStatements();
    buildTime_ += SteadyClock::now() - began;
    BatchResult written = writer.WriteParameterizedStatements(ctx, statements);
    if (!written.Success) {
      FlushedBatch out;
      out.failure = batchFailure{written.Error.value_or(Error("batch failed")), std::move(written.SQL)};
      return out;
    }
    return wrote(static_cast<std::int64_t>(statements.size()));
  }
  std::int64_t bytes = 0;
  if (writer.copies()) {
    BatchResult written = writer.WriteCopy(ctx, batcher, &bytes);
    return written.Success ? wrote(bytes) : refused(written);
  }
  // rows refused before the write are not in the batch
  if (writer.loads() && writer.TryLoad(ctx, batcher, &bytes)) return wrote(bytes);
  // Each statement is built, sent and dropped in turn; the rows stay until the batch is settled.
  bytes = 0;
  Duration build{0};
  BatchResult written = writer.WriteInserts(ctx, batcher, &bytes, &build);
  // A too-narrow column widened: the same statements again.
  while (!written.Success && written.Error && widenTooNarrowColumn(step(), widening_, ctx, *written.Error, log_))
    written = writer.WriteInserts(ctx, batcher, &bytes, &build);
  buildTime_ += build;
  batcher.Reset();
  return written.Success ? wrote(bytes) : refused(written);
}

tableRun::SettledBatch tableRun::flushAndSettle(const Context& ctx, Batcher& batcher,
                                                const std::vector<Batcher::oversizeRow>& oversize, DestWriter& writer,
                                                rowIsolator& isolator, pendingRows noted, batchFailureStreak& streak,
                                                const batchSpan& batch) {
  rejectOversizeRows(oversize, batcher, isolator, noted, batch);
  // The write empties the Batcher: isolation works on this copy, which shares the rows' values.
  std::vector<SharedRow> rows;
  if (isolator.enabled) rows = batcher.Rows();
  FlushedBatch flushed = flushBatch(ctx, batcher, writer);
  result_.RowsWritten += flushed.rows;
  result_.BytesWritten += flushed.bytes;
  batchSettlement settled = settleWrittenBatch(ctx, isolator, result_, rows, noted, batch.first, batch.last,
                                               std::move(flushed.failure), batchRowWriter(writer, batcher));
  if (settings_.Replay) {
    for (std::int64_t n : noted.rowNumbers)
      if (!settled.failure || n < settled.firstUnwritten) settings_.Replay->written.insert(n);
  }
  SettledBatch out;
  out.failure = std::move(settled.failure);
  out.stop = settleBatch(ctx, streak, batchSpan{batch.number, settled.firstRow, batch.last},
                         out.failure ? &*out.failure : nullptr);
  return out;
}

void tableRun::rejectOversizeRows(const std::vector<Batcher::oversizeRow>& oversize, const Batcher& batcher,
                                  const rowIsolator& isolator, pendingRows& noted, const batchSpan& batch) {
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
                           const batchFailure* failure) {
  if (failure) {
    result_.Errors.push_back(
        BatchError{batch.number, sprintf("%d-%d", batch.first, batch.last), failure->err.text(), failure->sql});
    if (!ctx.done()) {
      int count = streak.record(failure->err);
      if (count == 1)
        logging::LogTransferError(logging::WithBatchContext(log_, batch.number, batch.first, batch.last), failure->err,
                                  failure->sql);
      return count >= kRepeatedBatchFailureLimit;
    }
  }
  streak.reset();
  return false;
}

Error tableRun::stopRepeatedFailure(const batchFailureStreak& streak, std::int64_t rowsRead,
                                    const batchFailure& failure) {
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
