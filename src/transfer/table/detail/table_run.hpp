// One run of a pipeline: the state Execute builds as it goes, its phases and its batch loop. The run reads
// the run's and the table's settings, owns the pinned connection and lends the steps a TableStep.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "ddl/ddl.hpp"
#include "domain/transfer_schema.hpp"
#include "driver/driver.hpp"
#include "logging/log.hpp"
#include "transfer/table/detail/batcher.hpp"
#include "transfer/table/detail/decimal_fit.hpp"
#include "transfer/table/detail/isolation.hpp"
#include "transfer/table/detail/streak.hpp"
#include "transfer/table/detail/table_step.hpp"
#include "transfer/table/detail/widening.hpp"
#include "transfer/table/pipeline.hpp"
#include "transfer/table/records.hpp"

namespace cvx::transfer {

class ColumnTransformPlan;
class DestWriter;
class PinnedConn;

// A batch's number and the source rows it holds, [first, last].
struct batchSpan {
  int number = 0;
  std::int64_t first = 0;
  std::int64_t last = 0;
};

// rows / batchSize, rounded up; 0 when batchSize is not above 0.
std::int64_t batchCount(std::int64_t rows, int batchSize);

class tableRun {
 public:
  using Outcome = Pipeline::Outcome;
  using SteadyTime = std::chrono::steady_clock::time_point;

  tableRun(const RunSettings& run, const TableSettings& table);
  ~tableRun();

  // The phases in order; the table's outcome.
  Outcome execute(const Context& ctx);

 private:
  // The source as read and the destination table it becomes.
  struct shapedTable {
    ddl::SchemaPtr source;
    std::optional<domain::TransferSchema> schema;  // the active transfer schema, else the model's newest
    std::shared_ptr<const ColumnTransformPlan> plan;
    ddl::SchemaPtr target;
  };

  // Each phase that can end the table gives its outcome when it does.
  std::optional<Outcome> describeSource(const Context& ctx, shapedTable& table);
  std::optional<Outcome> applyTransferSchema(const Context& ctx, shapedTable& table);
  // The row count starts on a task of its own when the destination table is created meanwhile; announce
  // waits for it.
  void startCount(const Context& ctx);
  void announce(const Context& ctx);
  std::optional<Outcome> prepareDestination(const Context& ctx, const shapedTable& table);
  std::vector<decimalBound> existingDecimalColumns(const Context& ctx, const driver::TableSchema& target);
  void load(const Context& ctx, const shapedTable& table);
  void afterLoad(const Context& ctx, const shapedTable& table);
  void restore(const shapedTable& table);
  Outcome conclude();

  // The table failed at `place`: a "failed" entry, the duration; the outcome carrying the table error.
  Outcome failed(std::string_view place, const Error& err, std::string sql = {});
  void recordDuration();
  void finalProgress();
  void emitErrorEvent(std::string_view message) const;
  // What the steps use, lent for the run.
  TableStep step() const;

  // ---- the batch loop ----
  struct FlushedBatch {
    std::int64_t rows = 0;
    std::int64_t bytes = 0;
    std::optional<batchFailure> failure;
  };
  struct SettledBatch {
    bool stop = false;
    std::optional<batchFailure> failure;
  };

  // The loop's state and its steps (stream.cpp).
  class batchLoop;

  // Reads the source through one cursor and writes it in batches; an error only when the table must stop.
  // Fills rows_read (on every exit), rows_written, bytes_written, phases and the batch entries.
  Result<void> streamAndWrite(const Context& ctx, const driver::TableSchema& source, const ColumnTransformPlan* plan);
  // Writes the batch's buffered rows in one transaction by the writer's path; the batch failure when it was
  // refused.
  FlushedBatch flushBatch(const Context& ctx, Batcher& batcher, DestWriter& writer, const batchSpan& batch);
  // Refuses the rows taken out of the batch as too large for one statement (Batcher::TakeOversizeRows),
  // each a rejected row of its own, and drops their notes.
  void rejectOversizeRows(const std::vector<Batcher::oversizeRow>& oversize, const Batcher& batcher,
                          const rowIsolator& isolator, pendingRows& noted, const batchSpan& batch);
  // rejectOversizeRows, flushBatch, the counters, the isolation of refused rows when the batch failed, the
  // rows a replay wrote, then settleBatch over what is left of the batch.
  SettledBatch flushAndSettle(const Context& ctx, Batcher& batcher, const std::vector<Batcher::oversizeRow>& oversize,
                              DestWriter& writer, rowIsolator& isolator, pendingRows noted, batchFailureStreak& streak,
                              const batchSpan& batch);
  // Records a batch failure as an entry and in the streak; whether the table must stop.
  bool settleBatch(const Context& ctx, batchFailureStreak& streak, const batchSpan& batch, const batchFailure* failure);
  // The "stopped" entry, its log line and event; the error that ends the table.
  Error stopRepeatedFailure(const batchFailureStreak& streak, std::int64_t rowsRead, const batchFailure& failure);
  // A throttled progress message of the table.
  void emitProgress(std::int64_t rowsRead, int batchNumber);
  Duration takeBuildTime() { return std::exchange(buildTime_, Duration{0}); }
  // Pins a new destination session in place of a lost one and makes the pre-transfer switches on it again.
  Result<void> reopenDestination(const Context& ctx);

  // What the destination holds of a batch whose session was lost, read by the batch's keys on the new session:
  // its commit may have reached the server even though its answer did not.
  struct earlierWrite {
    enum class State { None, Whole, Part, Unknown } state = State::Unknown;
    std::optional<Error> lost;  // the new session was lost in turn
    std::string why;            // Unknown: why the keys could not be read
  };
  earlierWrite checkEarlierWrite(const Context& ctx, std::span<const SharedRow> rows);
  // A batch failed for a reason that is not its rows (a lock, a deadlock, a lost session) after all its tries:
  // its rows not written, from settled.firstUnwritten on, are kept as rows to replay, and a note names the
  // batch's rows, first and last keys and reason.
  void keepUnwrittenRows(rowIsolator& isolator, std::span<const SharedRow> rows, const pendingRows& noted,
                         const batchSettlement& settled);
  // The loop's notes on unwritten batches and reopened sessions, behind the table's first entry.
  void noteBatches();

  const RunSettings& run_;
  const TableSettings& table_;
  const std::shared_ptr<driver::Driver>& source_;  // the adapter the table reads through
  const bool replay_;
  const TableOptions options_;  // the settings' own, but a replay always appends
  const std::string sgbd_;      // the destination engine
  const logging::Logger log_;   // the table's lines: job, table and engine
  const SteadyTime start_;
  TableResult result_;
  std::int64_t total_ = 0;                      // the source's row count, or the replayed keys
  std::future<Result<std::int64_t>> counting_;  // the count under way, when it runs beside the DDL
  bool announced_ = false;
  std::unique_ptr<PinnedConn> conn_;   // from the preparation to the post-transfer statements
  bool suspended_ = false;             // a pre-transfer statement ran: the post-transfer ones must restore it
  std::vector<std::string> switches_;  // the pre-transfer statements that ran, made again on a new session
  std::optional<Error> pending_;       // the error the table ends with
  columnWidening widening_;
  std::vector<decimalBound> decimalColumns_;  // of the destination table, by destination position
  Duration buildTime_{0};                     // building batch statements since the last flush
  // The destination's key columns (the target's primary key) and their positions in a batch's rows.
  std::vector<driver::ColumnInfo> destKeys_;
  std::vector<std::size_t> destKeyIndexes_;
  std::vector<std::string> unwrittenNotes_;  // one per batch kept unwritten, French
  std::vector<std::string> reopenNotes_;     // one per reopened session whose batch could not be checked, French
  std::int64_t notesLeftOut_ = 0;            // lines past the notes' bound
};

}  // namespace cvx::transfer
