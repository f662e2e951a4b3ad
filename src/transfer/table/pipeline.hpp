// The table pipeline: what one table's move is given, and the run that moves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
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

// The byte budget of a batch when none is set.
inline constexpr size_t kDefaultBatchBytes = 16 * 1024 * 1024;

// What one table's move is given; the pipeline keeps its own const copy.
struct PipelineSettings {
  std::shared_ptr<driver::Driver> SourceDriver;
  std::optional<driver::TableSchema> SourceSchema;  // read with GetTableSchema when absent
  std::shared_ptr<driver::Driver> DestDriver;
  std::shared_ptr<const convert::TypeConverter> Converter;
  std::shared_ptr<const ddl::DDLGenerator> DDLGen;
  int BatchSize = 0;            // above 0
  std::int64_t BatchBytes = 0;  // a batch closes once its values reach this size; 0: kDefaultBatchBytes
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
  // A table of a foreign-key cycle on a destination that checks keys as rows arrive: its rows are written
  // with the engine's key checks off, and the keys are checked once every table is loaded.
  bool DeferForeignKeyChecks = false;
  // Set: the run replays the selection's rows, read back by key, and always appends.
  std::shared_ptr<ReplaySelection> Replay;
  // The destination tables the run drops, creates and re-keys (its replace-mode tables); empty means this
  // table alone. A table or view outside them that depends on this table stops its preparation.
  std::vector<target::ObjectRef> PlanTables;

  // The logger, or the process's default.
  logging::Logger logger() const { return Logger ? *Logger : logging::Default(); }
};

// Moves one source table into one destination table.
class Pipeline {
 public:
  explicit Pipeline(PipelineSettings settings) : settings_(std::move(settings)) {}

  const PipelineSettings& settings() const { return settings_; }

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
  const PipelineSettings settings_;
};

// Rows read that were neither written nor kept as refused rows.
std::int64_t UnkeptRows(const TableResult& r);
// The table lost rows: rows not kept, a row that failed to scan, a batch entry left, or a read cut short.
bool TableLostRows(const TableResult& r);

}  // namespace cvx::transfer
