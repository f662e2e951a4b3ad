// The table pipeline: what one table's move is built from.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/time.hpp"
#include "convert/type_converter.hpp"
#include "ddl/ddl.hpp"
#include "domain/transfer_schema.hpp"
#include "driver/driver.hpp"
#include "logging/events.hpp"
#include "logging/log.hpp"
#include "target/target.hpp"
#include "transfer/table/records.hpp"
#include "transfer/table/detail/streak.hpp"
#include "transfer/table/detail/table_step.hpp"
#include "transfer/table/detail/widening.hpp"

namespace cvx::transfer {

class ProgressTracker;
class ReplaySelection;
class Batcher;
class DestWriter;
class PinnedConn;
class ColumnTransformPlan;
struct rowIsolator;

// Moves one source table into one destination table; serves one Execute call.
struct Pipeline {
  std::chrono::nanoseconds buildTime{0};  // building batch statements since the last flush
  std::shared_ptr<driver::Driver> SourceDriver;
  std::optional<driver::TableSchema> SourceSchema;  // read with GetTableSchema when absent
  std::shared_ptr<driver::Driver> DestDriver;
  std::shared_ptr<const convert::TypeConverter> Converter;
  std::shared_ptr<const ddl::DDLGenerator> DDLGen;
  int BatchSize = 0;  // above 0
  std::string SourceTableName;
  target::ObjectRef TargetObject;
  std::string TableName;
  TableOptions Options;
  std::shared_ptr<ProgressTracker> Progress;
  std::string JobID;
  std::optional<logging::Logger> Logger;  // the default logger when absent
  std::shared_ptr<logging::Broadcaster> Hub;
  std::shared_ptr<domain::TransferSchemaRepository> TransferSchemaRepo;
  std::string ModelID;
  std::string ActiveSchemaID;
  bool IsolateRejectedRows = false;
  std::shared_ptr<ReplaySelection> Replay;
  columnWidening widening;

  // The destination tables the run drops, creates and re-keys (its replace-mode tables); empty means this
  // table alone. A table or view outside them that depends on this table stops its preparation.
  std::vector<target::ObjectRef> PlanTables;
  // The table's pinned destination connection, held by Execute from the preparation to the post-transfer
  // statements: every destination statement of the table runs on it.
  PinnedConn* DestConn = nullptr;

  int effectiveBatchSize() const { return BatchSize; }
  const std::string& targetObjectName() const { return TargetObject.Name(); }
  // rows / effectiveBatchSize, rounded up.
  std::int64_t computeBatchCount(std::int64_t rows) const {
    std::int64_t n = effectiveBatchSize();
    return n > 0 ? (rows + n - 1) / n : 0;
  }
  // What the steps use, lent for the run.
  TableStep step() const {
    return TableStep{.DestDriver = *DestDriver,
                     .DDLGen = DDLGen,
                     .TargetObject = TargetObject,
                     .TableName = TableName,
                     .SourceTableName = SourceTableName,
                     .DestConn = DestConn,
                     .Logger = logger(),
                     .Options = Options,
                     .PlanTables = PlanTables};
  }
  void emitErrorEvent(std::string_view message) const { transfer::emitErrorEvent(Hub.get(), JobID, message); }

  // ---- the table run: Execute and its batch loop ----

  // The outcome of Execute: a result on every path but a mis-built pipeline; an error when the table did not
  // finish normally (the result, when there is one, is still the table's outcome).
  struct Outcome {
    std::optional<TableResult> Table;
    std::optional<Error> Err;
  };
  // Runs the table once: source description, transfer-schema rules, destination preparation, pre-transfer
  // statements, streamed read and batched write, indexes and post-transfer statements, final progress. Every
  // destination statement of the table runs on one pinned connection, given back on every exit.
  Outcome Execute(const Context& ctx);

  struct BatchFailure {
    Error err;
    std::string statement;  // the writer's statement text
  };
  struct FlushedBatch {
    std::int64_t rows = 0;
    std::int64_t bytes = 0;
    std::optional<BatchFailure> failure;
  };
  struct SettledBatch {
    bool stop = false;
    std::optional<BatchFailure> failure;
  };
  // Read, convert and write time of one streaming run.
  struct phaseTimer {
    Duration read{0};
    Duration convert{0};
    Duration write{0};
    domain::TablePhases phases() const;
  };
  using SteadyTime = std::chrono::steady_clock::time_point;

  // Reads the source through one cursor and writes it in batches; an error only when the table must stop.
  // Fills rows_read (on every exit), rows_written, bytes_written, phases and the batch entries.
  Result<void> streamAndWrite(const Context& ctx, const driver::TableSchema& source, const ColumnTransformPlan* plan,
                              std::int64_t totalRows, SteadyTime start, TableResult& result);
  // Writes the buffered rows [first, last] in one transaction; the batch failure when it was refused.
  FlushedBatch flushBatch(const Context& ctx, Batcher& batcher, DestWriter& writer, std::int64_t first,
                          std::int64_t last, const logging::Logger& log);
  // flushBatch, the counters, the isolation of refused rows when the batch failed, the rows a replay wrote,
  // then settleBatch over what is left of the batch.
  SettledBatch flushAndSettle(const Context& ctx, Batcher& batcher, DestWriter& writer, rowIsolator& isolator,
                              batchFailureStreak& streak, const logging::Logger& log, TableResult& result,
                              int batchNumber, std::int64_t first, std::int64_t last);
  // Records a batch failure as an entry and in the streak; whether the table must stop.
  bool settleBatch(const Context& ctx, batchFailureStreak& streak, const logging::Logger& log, TableResult& result,
                   int batchNumber, std::int64_t first, std::int64_t last, const BatchFailure* failure);
  // The "stopped" entry, its log line and event; the error that ends the table.
  Error stopRepeatedFailure(const logging::Logger& log, const batchFailureStreak& streak, TableResult& result,
                            std::int64_t rowsRead, const BatchFailure& failure);
  // A throttled progress message of the table.
  void emitProgress(std::int64_t rowsRead, std::int64_t totalRows, std::int64_t rowsWritten, int batchNumber,
                    int errorsCount, SteadyTime start);
  Duration takeBuildTime() { return std::exchange(buildTime, Duration{0}); }
  // The pipeline's logger, or the process's default.
  logging::Logger logger() const { return Logger ? *Logger : logging::Default(); }
};

// Rows read that were neither written nor kept as refused rows.
std::int64_t UnkeptRows(const TableResult& r);
// The table lost rows: rows not kept, a row that failed to scan, a batch entry left, or a read cut short.
bool TableLostRows(const TableResult& r);

}  // namespace cvx::transfer
