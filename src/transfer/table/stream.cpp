// The batch loop of a table: a reader thread reads the source through one cursor, turns the rows into the
// destination's column order and closes batches, while the caller's thread writes the batch before, each in
// one transaction; counters, phase times, progress, and the stop after repeated identical failures.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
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
#include "base/retry.hpp"
#include "convert/text.hpp"
#include "domain/types.hpp"
#include "sql/errors.hpp"
#include "target/target.hpp"
#include "transfer/table/detail/batcher.hpp"
#include "transfer/table/detail/indexes_after_load.hpp"
#include "transfer/table/detail/isolation.hpp"
#include "transfer/table/progress.hpp"
#include "transfer/table/detail/replay_selection.hpp"
#include "transfer/table/detail/row_errors.hpp"
#include "transfer/table/detail/source_reader.hpp"
#include "transfer/table/detail/table_run.hpp"
#include "transfer/rules/transforms.hpp"
#include "transfer/table/detail/widening.hpp"
#include "transfer/table/writer.hpp"

namespace cvx::transfer {

namespace {

// MariaDB, MySQL and SQLite store a float -0.0 as 0.
bool dropsZeroSign(std::string_view sgbd) {
  return sgbd == domain::SGBDType::MariaDB || sgbd == domain::SGBDType::MySQL || sgbd == domain::SGBDType::SQLite;
}

using SteadyClock = std::chrono::steady_clock;

// One row in this many is timed in full by the reader.
constexpr std::int64_t kTimedRowEvery = 64;

// Keys of a batch read back in one statement after its session was lost.
constexpr std::size_t kKeysPerCheck = 200;
// Lines of a table's notes on its batches; those past it are counted.
constexpr std::size_t kMaxBatchNotes = 20;
constexpr std::size_t kMaxBatchReasonCodePoints = 300;

// "id = 201, code = \"A\"": a row's key as it is shown; "sans clé" without one.
std::string keyText(const std::optional<KeyValues>& key) {
  if (!key || key->empty()) return "sans clé";
  std::vector<std::string> terms;
  for (const auto& [name, value] : *key) terms.push_back(name + " = " + json::dump(sanitizeRejectedValue(value)));
  return join(terms, ", ");
}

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

// Closed batches from the reader to the writer: while the writer writes one, two narrow batches wait, which
// evens out a slower batch on either side, or one wide batch (its values past `waitingBytes`). Written
// batches come back, and the reader frees them while it waits, so the writer never spends its time between
// two writes on a batch's memory. Once the writer closes the queue, every push is refused and the reader ends.
class batchQueue {
 public:
  bool push(readBatch b, size_t waitingBytes) {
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
      if (items_.empty()) break;
      if (items_.size() < kWaiting && items_.front().rows.BufferedBytes() + b.rows.BufferedBytes() <= waitingBytes)
        break;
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
  static constexpr size_t kWaiting = 2;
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

// The reader's side of the loop, on a thread of its own: rows read through the cursor, converted, noted by
// the isolator and buffered into batches, each handed over once full, the last one saying how the read ended.
// It touches only the cursor, its Batcher, the isolator's notes and the replay's read rows; everything the
// table reports is done by the writer, in read order.
class batchReader {
 public:
  struct given {
    const Context& ctx;
    driver::RowIterator& cursor;
    const std::vector<driver::ColumnInfo>& sourceColumns;
    Batcher& batcher;
    rowIsolator& isolator;
    batchQueue& queue;
    ReplaySelection* replay;          // set: only the rows it wants are kept
    const ColumnTransformPlan* plan;  // may be null
    const std::vector<decimalBound>& decimalColumns;
    const BatchPath& path;  // what a narrow batch is made into before its write
    size_t batchSize;
    size_t batchBytes;
    bool dropsZeroSign;  // the destination stores a float -0.0 as 0
  };
  explicit batchReader(given g) : g_(g), scan_(g.sourceColumns) {}

  // The thread's body: every row, then the last batch.
  void run();
  // The read and convert time; read once the thread has ended.
  const phaseTimer& timer() const { return timer_; }
  // The destination positions that received a float -0.0 (when the destination drops its sign); read once
  // the thread has ended.
  const std::vector<bool>& negativeZeros() const { return negativeZeros_; }

 private:
  // Converts and buffers the row just scanned, handing the batch over once full; false when the reader ends.
  bool addRow(std::int64_t number, const SteadyClock::time_point* scanEnd);
  // Splits the time since the last call between reading and converting by the sampled rows' shares.
  void account();
  void noteNegativeZeros(const std::vector<sql::Value>& row);
  // Hands over the batch and the rows skipped while it filled; false when the writer has stopped.
  bool handOver(readBatch b);
  // Hands over the last batch, `set` saying how the read ended.
  template <class Set>
  void end(Set&& set) {
    account();
    readBatch b{g_.batcher.TakeBatch()};
    b.last = true;
    set(b);
    (void)handOver(std::move(b));
  }

  given g_;
  RowScan scan_;
  std::vector<sql::Value> values_;
  std::int64_t rowsSeen_ = 0;
  std::vector<skippedRow> skipped_;
  std::vector<bool> negativeZeros_;
  phaseTimer timer_;
  // The clock is read once per batch, and around one row in kTimedRowEvery, whose read and convert times
  // split the batch's between the two.
  SteadyClock::time_point since_;
  Duration sampledRead_{0}, sampledConvert_{0};
  std::int64_t tried_ = 0;
};

void batchReader::run() {
  shortSlice();
  since_ = SteadyClock::now();
  try {
    for (;;) {
      if (g_.queue.closed()) return;
      const bool timed = tried_++ % kTimedRowEvery == 0;
      SteadyClock::time_point readStart, scanEnd;
      if (timed) readStart = SteadyClock::now();
      if (!g_.cursor.Next()) break;
      if (g_.ctx.done()) return end([&](readBatch& b) { b.stop = g_.ctx.err().value_or(Canceled()); });
      auto targets = scan_.prepareRowScan(values_);
      auto scanned = g_.cursor.Scan(targets);
      if (timed) {
        scanEnd = SteadyClock::now();
        sampledRead_ += scanEnd - readStart;
      }
      const std::int64_t number = rowsSeen_ + 1;
      if (!scanned) {
        skipped_.push_back(skippedRow{number, true, scanned.error(), std::nullopt, {}});
        continue;
      }
      rowsSeen_ = number;
      scan_.finalizeRowScan(values_);
      if (!addRow(number, timed ? &scanEnd : nullptr)) return;
    }
    auto err = g_.cursor.Err();
    end([&](readBatch& b) {
      if (!err) b.readFailure = err.error();
    });
  } catch (...) {
    end([&](readBatch& b) { b.thrown = std::current_exception(); });
  }
}

bool batchReader::addRow(std::int64_t number, const SteadyClock::time_point* scanEnd) {
  auto converted = [&] {
    if (scanEnd) sampledConvert_ += SteadyClock::now() - *scanEnd;
  };
  const auto& sourceColumns = g_.sourceColumns;
  if (g_.replay && !g_.replay->wants(sourceColumns, values_)) return true;  // read, but not one of the replayed rows
  g_.isolator.noteRow(number, sourceColumns, values_);
  // A replay takes the key from the source row and the corrections from the destination row.
  std::vector<sql::Value> sourceRow;
  if (g_.replay) sourceRow = values_;
  std::vector<sql::Value> row = std::move(values_);
  if (g_.plan) {
    auto out = g_.plan->ApplyRow(std::move(row));
    if (!out) {
      end([&](readBatch& b) { b.stop = out.error(); });
      return false;
    }
    row = std::move(*out);
  }
  const std::vector<std::string>& destColumns = g_.isolator.columns;
  if (auto misfit = decimalMisfit(g_.decimalColumns, destColumns, row)) {
    // Taken back from the notes now; counted by the writer in its turn.
    skippedRow refused{number, false, *misfit, std::nullopt, std::move(row)};
    pendingRows& pending = g_.isolator.pending;
    if (!pending.rowNumbers.empty() && pending.rowNumbers.back() == number) {
      refused.key = pending.key(pending.rowNumbers.size() - 1);
      pending.drop(pending.rowNumbers.size() - 1);
    }
    skipped_.push_back(std::move(refused));
    converted();
    return true;
  }
  if (g_.replay) g_.replay->noteRow(number, sourceColumns, sourceRow, destColumns, row);
  if (g_.dropsZeroSign) noteNegativeZeros(row);
  g_.batcher.AddRow(std::move(row));
  converted();
  if (g_.batcher.Len() >= g_.batchSize || g_.batcher.BufferedBytes() >= g_.batchBytes)
    return handOver(readBatch{g_.batcher.TakeBatch()});
  return true;
}

void batchReader::noteNegativeZeros(const std::vector<sql::Value>& row) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    const double* d = std::get_if<double>(&row[i]);
    const float* f = std::get_if<float>(&row[i]);
    if (!(d && *d == 0 && std::signbit(*d)) && !(f && *f == 0 && std::signbit(*f))) continue;
    if (negativeZeros_.size() < row.size()) negativeZeros_.resize(row.size());
    negativeZeros_[i] = true;
  }
}

void batchReader::account() {
  const auto now = SteadyClock::now();
  const Duration elapsed = now - since_;
  const Duration sampled = sampledRead_ + sampledConvert_;
  const double share = sampled.count() > 0 ? static_cast<double>(sampledRead_.count()) / sampled.count() : 1.0;
  const auto read = std::chrono::duration_cast<Duration>(elapsed * share);
  timer_.read += read;
  timer_.convert += elapsed - read;
  since_ = now;
  sampledRead_ = sampledConvert_ = Duration{0};
}

bool batchReader::handOver(readBatch b) {
  account();
  b.rowsRead = rowsSeen_;
  b.skipped = std::move(skipped_);
  skipped_.clear();
  b.noted = g_.isolator.takePending();
  b.storage = b.rows.storage();
  // What can be made of the batch before its write is made here: the rows too large for a statement taken
  // out, and the COPY or LOAD DATA of a narrow batch rendered. A wide batch's COPY data is rendered by the
  // writer piece by piece as it is sent, so that its text never stands whole beside its values.
  const bool written = !b.stop && !b.readFailure && !b.thrown;
  if (written) b.oversize = b.rows.TakeOversizeRows();
  if (written && b.rows.Len() > 0 && b.rows.BufferedBytes() <= g_.batchBytes / 4) g_.path.Prepare(b.rows);
  timer_.convert += SteadyClock::now() - since_;  // account() has just set `since_`
  const bool taken = g_.queue.push(std::move(b), g_.batchBytes / 2);
  since_ = SteadyClock::now();  // the wait for the writer is no one's phase
  return taken;
}

}  // namespace

// The writer's side of one streamAndWrite and what both sides share, step by step: open the source, prepare
// the writer, start the reader, take a batch, write it (settling it), and stop, which its end does on every
// exit: the reader stopped, the cursor closed, the phases and the rows read recorded.
class tableRun::batchLoop {
 public:
  batchLoop(tableRun& run, const Context& ctx, const driver::TableSchema& source, const ColumnTransformPlan* plan)
      : run_(run),
        ctx_(ctx),
        sourceColumns_(source.Columns ? *source.Columns : noColumns_),
        targetColumns_(targetOf(source, plan).Columns ? *targetOf(source, plan).Columns : noColumns_),
        plan_(plan) {}
  ~batchLoop() { stop(); }
  batchLoop(const batchLoop&) = delete;
  batchLoop& operator=(const batchLoop&) = delete;

  // The source cursor: the whole table, or a replay's rows read back by key.
  Result<void> openSource();
  // The batch size, the Batcher, the isolator and the writer, whose path is chosen once for the table.
  Result<void> prepareWriter();
  // The reader's thread.
  void startReader();
  // The reader's next batch, its skipped rows recorded; the error that ends the table when the read
  // failed, was cancelled or met a row the transformations refuse.
  Result<readBatch> takeBatch();
  // Writes and settles the batch's buffered rows; the error that stops the table.
  Result<void> write(readBatch& b);
  // A written batch back to the reader, which frees it.
  void giveBack(readBatch b) { queue_.recycle(std::move(b)); }

 private:
  static const driver::TableSchema& targetOf(const driver::TableSchema& source, const ColumnTransformPlan* plan) {
    return plan && plan->TargetSchema ? *plan->TargetSchema : source;
  }
  // The scan failures and the refused rows of a batch, in read order.
  void recordSkipped(readBatch& b);
  // The entry, log line and event of a read cut short; the error that ends the table.
  Error readFailed(const readBatch& b);
  // Stops the reader, closes the cursor and records the phases and the rows read.
  void stop();
  // Rows read but never to be written (the run was cancelled), the last of them `last`, counted as unwritten.
  void countUnwritten(std::int64_t rows, std::int64_t last);
  void countUnwritten(const readBatch& b) {
    countUnwritten(static_cast<std::int64_t>(b.rows.Len() + b.oversize.size()), b.rowsRead);
  }

  inline static const std::vector<driver::ColumnInfo> noColumns_;
  tableRun& run_;
  const Context& ctx_;
  const std::vector<driver::ColumnInfo>& sourceColumns_;
  const std::vector<driver::ColumnInfo>& targetColumns_;
  const ColumnTransformPlan* plan_;
  phaseTimer timer_;
  std::unique_ptr<driver::RowIterator> cursor_;
  std::int64_t rowsRead_ = 0;  // as far as the writer has come
  int batchSize_ = 0;
  std::optional<Batcher> batcher_;
  rowIsolator isolator_;
  std::optional<DestWriter> writer_;
  batchFailureStreak streak_;
  int batchesDone_ = 0;
  batchQueue queue_;
  std::optional<batchReader> reader_;
  std::thread thread_;
};

Result<void> tableRun::batchLoop::openSource() {
  const TableSettings& table = run_.table_;
  const std::shared_ptr<driver::Driver>& source = run_.source_;
  const ReplaySelection* replay = table.Replay.get();
  // A replay reads back only the rows of its keys.
  std::string predicate;
  if (replay) {
    auto built = buildKeyPredicate(
        source->SGBDType().String(), [&](std::string_view name) { return source->QuoteIdentifier(name); },
        sourceColumns_, replay->Keys);
    if (!built) return fail(built.error());
    predicate = std::move(*built);
  }
  const auto began = SteadyClock::now();
  SourceReader reader = NewSourceReader(source);
  auto opened = replay ? reader.StreamTableWhere(ctx_, table.SourceTableName, predicate)
                       : reader.StreamTableWithSchema(ctx_, table.SourceTableName);
  timer_.read += SteadyClock::now() - began;
  if (!opened) return fail(errorf("open source cursor for %s: %w", table.SourceTableName, opened.error()));
  cursor_ = std::move(*opened);
  return {};
}

Result<void> tableRun::batchLoop::prepareWriter() {
  const RunSettings& settings = run_.run_;
  const TableSettings& table = run_.table_;
  batchSize_ = EffectiveBatchSize(settings.BatchSize, targetColumns_);
  if (batchSize_ != settings.BatchSize)
    run_.log_.Info("reduced batch size for binary memo column(s)", "batch_size", batchSize_, "table", table.TableName);

  std::vector<std::string> targetNames;
  targetNames.reserve(targetColumns_.size());
  for (const auto& c : targetColumns_) targetNames.push_back(c.Name);
  isolator_.enabled = settings.IsolateRejectedRows;
  isolator_.appending = !table.Options.CreateTable || table.Replay;
  isolator_.columns = targetNames;
  // A batch whose session was lost is looked for at the destination by these.
  for (std::size_t i = 0; i < targetColumns_.size(); ++i) {
    if (!targetColumns_[i].IsPrimaryKey) continue;
    run_.destKeys_.push_back(targetColumns_[i]);
    run_.destKeyIndexes_.push_back(i);
  }
  // The reader notes rows while the writer reads the key columns: they are found before either starts.
  if (isolator_.enabled) isolator_.noteKeys(sourceColumns_);
  auto made = NewBatcher(table.TargetObject, std::move(targetNames), targetColumns_, batchSize_, run_.sgbd_,
                         settings.Converter);
  if (!made) return fail(errorf("initialize target batcher: %w", made.error()));
  batcher_.emplace(std::move(*made));
  if (run_.conn_) batcher_->LimitStatements(run_.conn_->StatementLimit());
  writer_.emplace(run_.conn_.get());
  for (const std::string& why : writer_->ChoosePath(ctx_, *batcher_)) run_.log_.Info(why, "table", table.TableName);
  return {};
}

void tableRun::batchLoop::startReader() {
  const RunSettings& settings = run_.run_;
  // A batch also closes once its values pass the byte budget, so wide rows never pile up.
  const size_t batchBytes = settings.BatchBytes > 0 ? static_cast<size_t>(settings.BatchBytes) : kDefaultBatchBytes;
  reader_.emplace(batchReader::given{.ctx = ctx_,
                                     .cursor = *cursor_,
                                     .sourceColumns = sourceColumns_,
                                     .batcher = *batcher_,
                                     .isolator = isolator_,
                                     .queue = queue_,
                                     .replay = run_.table_.Replay.get(),
                                     .plan = plan_,
                                     .decimalColumns = run_.decimalColumns_,
                                     // as chosen now: a LOAD DATA may still give way to the INSERT
                                     .path = writer_->Path(*batcher_),
                                     .batchSize = static_cast<size_t>(batchSize_),
                                     .batchBytes = batchBytes,
                                     .dropsZeroSign = dropsZeroSign(run_.sgbd_)});
  thread_ = std::thread([this] { reader_->run(); });
}

Result<readBatch> tableRun::batchLoop::takeBatch() {
  readBatch b = queue_.pop();
  if (b.thrown) std::rethrow_exception(b.thrown);
  recordSkipped(b);
  rowsRead_ = b.rowsRead;
  if (b.stop) {
    countUnwritten(b);
    return fail(*b.stop);
  }
  if (b.readFailure) return fail(readFailed(b));
  return b;
}

void tableRun::batchLoop::recordSkipped(readBatch& b) {
  for (skippedRow& k : b.skipped) {
    if (k.scanFailed) {
      // The row's values may appear in the error: the line stays on the machine.
      run_.log_.Error("scan row failed", "table", run_.table_.TableName, "row", k.number, "error", k.err.text(),
                      logging::LocalOnly());
      run_.result_.Errors.push_back(BatchError{0, sprintf("row %d", k.number), k.err.text(), ""});
    } else {
      recordRejection(run_.result_, isolator_, k.number, k.key, k.row, k.err);
    }
  }
}

Error tableRun::batchLoop::readFailed(const readBatch& b) {
  const auto buffered = static_cast<std::int64_t>(b.rows.Len() + b.oversize.size());
  Error failure = errorf(
      "row iteration error for %s: stopped while reading row %d (%d rows read, %d buffered rows not written): %w",
      run_.table_.TableName, rowsRead_ + 1, rowsRead_, buffered, *b.readFailure);
  if (!ctx_.done()) {
    run_.result_.Errors.insert(run_.result_.Errors.begin(),
                               BatchError{batchesDone_, sprintf("after row %d", rowsRead_), failure.text(), ""});
    run_.log_.Error("source read failed", "error", failure.text(), logging::LocalOnly());
    run_.emitErrorEvent(failure.text());
  }
  return failure;
}

Result<void> tableRun::batchLoop::write(readBatch& b) {
  const auto buffered = static_cast<std::int64_t>(b.rows.Len() + b.oversize.size());
  if (buffered == 0) return {};
  // Nothing more is written once the run is cancelled.
  if (ctx_.done()) {
    countUnwritten(b);
    return fail(ctx_.err().value_or(Canceled()));
  }
  const batchSpan batch{batchesDone_ + 1, rowsRead_ - buffered + 1, rowsRead_};
  const TableResult& result = run_.result_;
  const std::int64_t settledBefore = result.RowsWritten + result.RejectedCount + result.UnwrittenCount;
  const auto began = SteadyClock::now();
  SettledBatch settled =
      run_.flushAndSettle(ctx_, b.rows, b.oversize, *writer_, isolator_, std::move(b.noted), streak_, batch);
  // A batch that failed for a reason that is not its rows (cut short by the cancellation, still refused after
  // its tries, its session lost for good): what the settling did not count is unwritten.
  const sql::ErrorKind kind = settled.failure ? sql::error_kind(settled.failure->err) : sql::ErrorKind::Other;
  const bool unreachable = kind == sql::ErrorKind::LostSession && !ctx_.done();
  if (settled.failure && (ctx_.done() || unreachable || kind == sql::ErrorKind::Transient))
    countUnwritten(buffered - (result.RowsWritten + result.RejectedCount + result.UnwrittenCount - settledBefore),
                   rowsRead_);
  const Duration elapsed = SteadyClock::now() - began;
  const Duration build = std::clamp(run_.takeBuildTime(), Duration{0}, elapsed);
  timer_.convert += build;
  timer_.write += elapsed - build;
  if (settled.stop && settled.failure) return fail(run_.stopRepeatedFailure(streak_, rowsRead_, *settled.failure));
  // The destination stayed unreachable through every try: nothing more can be written.
  if (unreachable) return fail(run_.stopRepeatedFailure(streak_, rowsRead_, *settled.failure));
  run_.emitProgress(rowsRead_, batch.number);
  run_.run_.tell(TableEffect{.What = TableEffect::Kind::Committed,
                             .TableName = run_.table_.SourceTableName,
                             .RowsRead = rowsRead_,
                             .RowsCommitted = result.RowsWritten});
  batchesDone_ = batch.number;
  return {};
}

void tableRun::batchLoop::countUnwritten(std::int64_t rows, std::int64_t last) {
  if (rows <= 0) return;
  TableResult& result = run_.result_;
  result.UnwrittenCount += rows;
  if (result.UnwrittenRanges.size() < kMaxUnwrittenRanges)
    result.UnwrittenRanges.push_back(sprintf("%d-%d", last - rows + 1, last));
}

void tableRun::batchLoop::stop() {
  queue_.close();
  if (thread_.joinable()) thread_.join();
  if (reader_) {
    timer_.read += reader_->timer().read;
    timer_.convert += reader_->timer().convert;
    const std::vector<bool>& zeros = reader_->negativeZeros();
    for (std::size_t i = 0; i < zeros.size() && i < isolator_.columns.size(); ++i) {
      if (!zeros[i]) continue;
      addTableNote(run_.result_, NoteKind::DestinationTable,
                   sprintf("Colonne « %s » : la destination ne garde pas le signe d'un zéro négatif ; les valeurs "
                           "-0.0 reçues y sont enregistrées 0.",
                           isolator_.columns[i]),
                   NotePlace::Head);
    }
  }
  if (cursor_) (void)cursor_->Close();  // the run's own outcome is what the table reports
  run_.result_.Phases = timer_.phases();
  run_.result_.RowsRead = rowsRead_;
}

Result<void> tableRun::streamAndWrite(const Context& ctx, const driver::TableSchema& source,
                                      const ColumnTransformPlan* plan) {
  batchLoop loop(*this, ctx, source, plan);
  CVX_TRY(loop.openSource());
  CVX_TRY(loop.prepareWriter());
  loop.startReader();
  for (;;) {
    readBatch b = CVX_TRY(loop.takeBatch());
    CVX_TRY(loop.write(b));
    if (b.last) return {};
    loop.giveBack(std::move(b));
  }
}

tableRun::FlushedBatch tableRun::flushBatch(const Context& ctx, Batcher& batcher, DestWriter& writer,
                                            const batchSpan& batch) {
  const auto rows = static_cast<std::int64_t>(batcher.Len());
  // The write empties the Batcher: a batch refused for a passing reason (a lock, a deadlock) is written
  // again from these, each try in its own transaction.
  const std::vector<SharedRow> kept = batcher.Rows();
  // A too-narrow column widened: the same statements again.
  const WriteAgain widen = [&](const Error& err) { return widenTooNarrowColumn(step(), widening_, ctx, err, log_); };
  WriteMeasure m;
  // A session lost on the way (killed, the server restarted) is opened again before the next try.
  bool lost = false;
  BatchResult written = Retry(
      ctx, run_.BatchRetry,
      [&](int n) {
        const std::int64_t measured = m.bytes;
        m = WriteMeasure{.building = m.building};
        if (lost) {
          if (auto r = reopenDestination(ctx); !r) return BatchResult{.Success = false, .Error = r.error()};
          lost = false;
          log_.Info("destination session opened again", "table", table_.TableName);
          // The server may have committed the batch and lost only its answer: what it holds decides.
          earlierWrite before = checkEarlierWrite(ctx, kept);
          if (before.lost) {
            lost = true;
            return BatchResult{.Success = false, .Error = std::move(before.lost)};
          }
          switch (before.state) {
            case earlierWrite::State::Whole:
              log_.Info("batch found committed after its session was lost, not written again", "table",
                        table_.TableName, "batch", batch.number);
              m.bytes = measured;
              return BatchResult{.Success = true, .RowsAffected = rows};
            case earlierWrite::State::Part:
              // Only rows the destination held before the run: they are refused as duplicates.
              log_.Warn("some keys of the batch are already at the destination, batch written again", "table",
                        table_.TableName, "batch", batch.number);
              break;
            case earlierWrite::State::Unknown:
              log_.Warn("batch not checked after its session was lost, written again", "table", table_.TableName,
                        "batch", batch.number, "reason", before.why, logging::LocalOnly());
              if (reopenNotes_.size() < kMaxBatchNotes) {
                reopenNotes_.push_back(sprintf(
                    "Lot %d (lignes %d-%d) : la session de destination a été rouverte, mais %s ; impossible de savoir "
                    "si ce lot avait été validé avant la coupure : il a été écrit de nouveau, certaines de ses lignes "
                    "peuvent figurer deux fois.",
                    batch.number, batch.first, batch.last, cutCodePoints(before.why, kMaxBatchReasonCodePoints)));
              } else {
                ++notesLeftOut_;
              }
              break;
            case earlierWrite::State::None: break;
          }
        }
        BatchResult r;
        if (n == 1) {
          r = writer.WriteRows(ctx, batcher, m, widen);
        } else {
          Batcher again = batcher.withRows(kept);
          r = writer.WriteRows(ctx, again, m, widen);
        }
        lost = !r.Success && r.Error && sql::error_kind(*r.Error) == sql::ErrorKind::LostSession;
        return r;
      },
      [&](const BatchResult& r) {
        return lost || (!r.Success && r.Error && sql::error_kind(*r.Error) == sql::ErrorKind::Transient);
      },
      [&](int n, const BatchResult& r, Duration pause) {
        log_.Warn("batch refused for a passing reason, written again", "try", n + 1, "pause_ms", WholeMs(pause),
                  "error", r.Error ? r.Error->text() : std::string(), logging::LocalOnly());
      });
  buildTime_ += m.building;
  if (written.Success) return FlushedBatch{rows, m.bytes, std::nullopt};
  Error err = written.Error.value_or(Error("batch INSERT failed"));
  FlushedBatch out;
  out.failure = batchFailure{explainIdentityInsertError(batcher.sgbd(), written.SQL, err), std::move(written.SQL)};
  return out;
}

tableRun::SettledBatch tableRun::flushAndSettle(const Context& ctx, Batcher& batcher,
                                                const std::vector<Batcher::oversizeRow>& oversize, DestWriter& writer,
                                                rowIsolator& isolator, pendingRows noted, batchFailureStreak& streak,
                                                const batchSpan& batch) {
  rejectOversizeRows(oversize, batcher, isolator, noted, batch);
  // The write empties the Batcher: isolation works on this copy, which shares the rows' values.
  std::vector<SharedRow> rows;
  if (isolator.enabled) rows = batcher.Rows();
  FlushedBatch flushed = flushBatch(ctx, batcher, writer, batch);
  result_.RowsWritten += flushed.rows;
  result_.BytesWritten += flushed.bytes;
  batchSettlement settled = settleWrittenBatch(ctx, isolator, result_, rows, noted, batch.first, batch.last,
                                               std::move(flushed.failure), batchRowWriter(writer, batcher));
  if (settled.failure && !ctx.done() && isolator.enabled) keepUnwrittenRows(isolator, rows, noted, settled);
  if (table_.Replay) {
    for (std::int64_t n : noted.rowNumbers)
      if (!settled.failure || n < settled.firstUnwritten) table_.Replay->written.insert(n);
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

tableRun::earlierWrite tableRun::checkEarlierWrite(const Context& ctx, std::span<const SharedRow> rows) {
  using State = earlierWrite::State;
  if (destKeys_.empty()) return {State::Unknown, std::nullopt, "la table n'a pas de clé primaire"};
  if (rows.empty()) return {State::None};
  auto dialect = targetDialect(sgbd_);
  if (!dialect) return {State::Unknown, std::nullopt, dialect.error().text()};
  auto table = target::RenderObject(table_.TargetObject, target::Dialect(*dialect));
  if (!table) return {State::Unknown, std::nullopt, table.error().text()};
  const auto quote = [&](std::string_view name) { return convert::QuoteIdentifier(name, sgbd_); };
  std::int64_t present = 0;
  for (std::size_t from = 0; from < rows.size(); from += kKeysPerCheck) {
    std::vector<KeyMap> keys;
    for (std::size_t i = from; i < rows.size() && i < from + kKeysPerCheck; ++i) {
      KeyMap& key = keys.emplace_back();
      for (std::size_t k = 0; k < destKeys_.size(); ++k) {
        const Row& row = *rows[i];
        const std::size_t at = destKeyIndexes_[k];
        key.emplace(destKeys_[k].Name, at < row.size() ? row[at] : sql::Value());
      }
    }
    auto predicate = buildKeyPredicate(sgbd_, quote, destKeys_, keys);
    if (!predicate) return {State::Unknown, std::nullopt, predicate.error().text()};
    std::int64_t n = 0;
    auto read = conn_->QueryRow(ctx, "SELECT COUNT(*) FROM " + *table + " WHERE " + *predicate).scan(&n);
    if (!read) {
      if (sql::error_kind(read.error()) == sql::ErrorKind::LostSession) return {State::Unknown, read.error(), ""};
      return {State::Unknown, std::nullopt, sprintf("la lecture de ses clés a échoué (%s)", read.error().text())};
    }
    present += n;
  }
  if (present == 0) return {State::None};
  return {present >= static_cast<std::int64_t>(rows.size()) ? State::Whole : State::Part};
}

void tableRun::keepUnwrittenRows(rowIsolator& isolator, std::span<const SharedRow> rows, const pendingRows& noted,
                                 const batchSettlement& settled) {
  const Error& why = settled.failure->err;
  const sql::ErrorKind kind = sql::error_kind(why);
  if (kind != sql::ErrorKind::Transient && kind != sql::ErrorKind::LostSession) return;
  if (rows.empty() || noted.rowNumbers.size() != rows.size()) return;
  std::size_t first = 0;
  while (first < rows.size() && noted.rowNumbers[first] < settled.firstUnwritten) ++first;
  if (first == rows.size()) return;
  const auto count = static_cast<std::int64_t>(rows.size() - first);
  std::int64_t kept = 0;
  for (std::size_t i = first; i < rows.size(); ++i)
    if (recordUnwritten(result_, isolator, noted.rowNumbers[i], noted.key(i), *rows[i], why)) ++kept;
  log_.Error("batch not written after its tries, its rows kept to replay", "table", table_.TableName, "rows", count,
             "kept", kept, "first_row", noted.rowNumbers[first], "last_row", noted.rowNumbers.back());
  if (unwrittenNotes_.size() >= kMaxBatchNotes) {
    ++notesLeftOut_;
    return;
  }
  std::string fate;
  if (isolator.keyColumns.empty())
    fate = "La table n'a pas de clé primaire : ces lignes ne peuvent pas être rejouées, relancez le transfert.";
  else if (kept == count)
    fate = sprintf("Ses %d ligne(s) sont gardées parmi les lignes rejetées, à rejouer une fois la cause levée.", count);
  else
    fate = sprintf(
        "%d de ses %d lignes sont gardées parmi les lignes rejetées, à rejouer ; les autres passent la limite des "
        "lignes gardées : relancez le transfert pour elles.",
        kept, count);
  unwrittenNotes_.push_back(sprintf("Lot non écrit malgré ses essais (lignes %d-%d, clés %s à %s) : %s. %s",
                                    noted.rowNumbers[first], noted.rowNumbers.back(), keyText(noted.key(first)),
                                    keyText(noted.key(rows.size() - 1)),
                                    cutCodePoints(strippedBatchError(why)->text(), kMaxBatchReasonCodePoints), fate));
}

void tableRun::noteBatches() {
  std::vector<std::string> lines = unwrittenNotes_;
  lines.insert(lines.end(), reopenNotes_.begin(), reopenNotes_.end());
  if (lines.empty()) return;
  if (notesLeftOut_ > 0) lines.push_back(sprintf("… et %d autre(s) lot(s).", notesLeftOut_));
  addTableNote(result_, unwrittenNotes_.empty() ? NoteKind::ReopenedSession : NoteKind::UnwrittenRows,
               join(lines, "\n"), NotePlace::AfterFirst);
}

Result<void> tableRun::reopenDestination(const Context& ctx) {
  if (auto r = conn_->Reopen(ctx, *run_.DestDriver); !r) {
    // Not reached this time: the caller tries again after a pause.
    return r;
  }
  for (const std::string& statement : switches_) CVX_TRY(conn_->ExecSQL(ctx, statement));
  return {};
}

void tableRun::emitProgress(std::int64_t rowsRead, int batchNumber) {
  if (!run_.Progress) return;
  Duration elapsed = SteadyClock::now() - start_;
  ProgressEvent e;
  e.JobID = run_.JobID;
  e.TableName = table_.SourceTableName;
  e.RowsRead = rowsRead;
  e.TotalRows = total_;
  e.RowsWritten = result_.RowsWritten;
  e.BatchNumber = batchNumber;
  e.ErrorsCount = static_cast<int>(result_.Errors.size());
  e.Speed = CalculateSpeed(result_.RowsWritten, elapsed);
  e.ETA = CalculateETA(rowsRead, total_, elapsed);
  e.EffectiveBatchSize = run_.BatchSize;
  e.Phase = "transfer";
  (void)run_.Progress->Report(std::move(e));  // a throttled message is simply not sent
}

}  // namespace cvx::transfer
