// The table pipeline: what one table's move is built from.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "convert/type_converter.hpp"
#include "ddl/ddl.hpp"
#include "domain/transfer_schema.hpp"
#include "driver/driver.hpp"
#include "logging/events.hpp"
#include "logging/log.hpp"
#include "target/target.hpp"
#include "transfer/records.hpp"

namespace cvx::transfer {

class PinnedConn;
class ProgressTracker;
class ReplaySelection;

struct widenedColumn {
  std::string name;
  std::string newType;
};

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
  std::vector<widenedColumn> widenedColumns;
  std::vector<std::string> widenSkipped;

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
  void emitErrorEvent(std::string_view message) const { transfer::emitErrorEvent(Hub.get(), JobID, message); }
};

}  // namespace cvx::transfer
