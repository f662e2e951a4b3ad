// The table pipeline: what one table's move is given, and the run that moves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/retry.hpp"
#include "convert/type_converter.hpp"
#include "ddl/ddl.hpp"
#include "domain/transfer_schema.hpp"
#include "driver/driver.hpp"
#include "logging/events.hpp"
#include "logging/log.hpp"
#include "target/target.hpp"
#include "transfer/table/records.hpp"

namespace cvx::transfer {

class ProgressTracker;
class ReplaySelection;

// What a table's load has just done to its destination. Dropped, Created and Emptied name the table's own
// change; Appending says the rows go into a table that was there; Committed gives the rows committed so far,
// after each batch; Finished closes the table with its status and final figures.
struct TableEffect {
  enum class Kind { Dropped, Created, Emptied, Appending, Committed, Finished };
  Kind What = Kind::Committed;
  std::string TableName;  // source table name
  std::int64_t RowsRead = 0;
  std::int64_t RowsCommitted = 0;
  std::string Status;  // Finished only: the table's status
};

// The byte budget of a batch when none is set.
inline constexpr size_t kDefaultBatchBytes = 16 * 1024 * 1024;

// What every table of one run shares: the engines' adapters and tools, the batch sizes, where the run reports
// and whose job it is. The run builds it once, before its first table, and lends it, const, to each table.
struct RunSettings {
  std::shared_ptr<driver::Driver> SourceDriver;
  std::shared_ptr<driver::Driver> DestDriver;
  std::shared_ptr<const convert::TypeConverter> Converter;
  std::shared_ptr<const ddl::DDLGenerator> DDLGen;
  int BatchSize = 0;            // above 0
  std::int64_t BatchBytes = 0;  // a batch closes once its values reach this size; 0: kDefaultBatchBytes
  std::shared_ptr<ProgressTracker> Progress;
  std::string JobID;
  std::optional<logging::Logger> Logger;  // the default logger when absent
  std::shared_ptr<logging::Broadcaster> Hub;
  std::shared_ptr<domain::TransferSchemaRepository> TransferSchemaRepo;
  std::string ModelID;
  std::string ActiveSchemaID;
  bool IsolateRejectedRows = false;
  // How a batch refused for a passing reason (a lock, a deadlock), or whose session was lost, is tried again.
  RetryPolicy BatchRetry{.tries = 8};
  // The destination tables the run drops, creates and re-keys (its replace-mode tables); empty means each
  // table alone. A table or view outside them that depends on a table stops that table's preparation.
  std::vector<target::ObjectRef> PlanTables;
  // Told each effect as it happens, on the task that made it (tables may run on several tasks at once);
  // empty: nobody listens. It must not throw.
  std::function<void(const TableEffect&)> OnTableEffect;

  // The logger, or the process's default.
  logging::Logger logger() const { return Logger ? *Logger : logging::Default(); }
  void tell(const TableEffect& effect) const {
    if (OnTableEffect) OnTableEffect(effect);
  }
};

// What differs per table of a run.
struct TableSettings {
  // Set: the adapter this table reads through in place of the run's SourceDriver.
  std::shared_ptr<driver::Driver> TableSource;
  std::optional<driver::TableSchema> SourceSchema;  // read with GetTableSchema when absent
  std::string SourceTableName;
  target::ObjectRef TargetObject;
  std::string TableName;
  TableOptions Options;
  // Set: the run replays the selection's rows, read back by key, and always appends.
  std::shared_ptr<ReplaySelection> Replay;
  // A table of a foreign-key cycle on a destination that checks keys as rows arrive: its rows are written
  // with the engine's key checks off, and the keys are checked once every table is loaded.
  bool DeferForeignKeyChecks = false;

  // The adapter the table reads through.
  const std::shared_ptr<driver::Driver>& source(const RunSettings& run) const {
    return TableSource ? TableSource : run.SourceDriver;
  }
};

// A run of one table on its own (a replay, a benchmark): the run's settings and the table's in one record.
struct PipelineSettings : RunSettings, TableSettings {};

// Moves one source table into one destination table.
class Pipeline {
 public:
  // A table of a run: both records are lent and must outlive Execute.
  Pipeline(const RunSettings& run, const TableSettings& table) : run_(run), table_(table) {}
  // A table on its own: the pipeline keeps its own const copy.
  explicit Pipeline(PipelineSettings settings)
      : own_(std::make_shared<const PipelineSettings>(std::move(settings))), run_(*own_), table_(*own_) {}
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // The outcome of Execute: a result on every path but a mis-built pipeline; an error when the table did not
  // finish normally (the result, when there is one, is still the table's outcome).
  struct Outcome {
    std::optional<TableResult> Table;
    std::optional<Error> Err;
  };
  // Runs the table once: source description, transfer-schema rules, destination preparation, pre-transfer
  // statements, streamed read and batched write, indexes and post-transfer statements, final progress. Every
  // destination statement of the table runs on one pinned connection, given back on every exit.
  Outcome Execute(const Context& ctx) const;

 private:
  const std::shared_ptr<const PipelineSettings> own_;  // a table on its own
  const RunSettings& run_;
  const TableSettings& table_;
};

// Rows read that were neither written nor kept as refused rows.
std::int64_t UnkeptRows(const TableResult& r);
// The table lost rows: rows not kept, a row that failed to scan, a batch entry left, or a read cut short.
bool TableLostRows(const TableResult& r);

}  // namespace cvx::transfer
