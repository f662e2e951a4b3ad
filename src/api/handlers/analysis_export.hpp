// The import of an HFSQL analysis export against a transfer model, under /api/models/{id}/analysis-export: the
// preview reports which keys of the file would become index hints on the model's tables as the source reports
// them today; the apply writes those hints into a transfer schema of the model and activates that schema when
// the model has none active. The record is built once, keeps no state between requests and is safe from any
// number of request threads. Every log record stays on the machine (local_only).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/handlers.hpp"
#include "api/handlers/connections.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "domain/model.hpp"
#include "driver/driver.hpp"
#include "logging/log.hpp"
#include "store/models.hpp"
#include "store/passwords.hpp"
#include "store/transfer_schemas.hpp"

namespace cvx::api {

// The model's tables as its source reports them: readable schemas in model order, and the names of the
// tables whose structure could not be read (in model order).
struct SourceTables {
  std::vector<driver::TableSchema> Schemas;
  std::vector<std::string> Unreadable;
};

// Reads the model's source tables under the context given (the handler limits it to 5 minutes). An error
// means the source could not be read at all; a table that cannot be read is listed, not an error.
class AnalysisExportSource {
 public:
  virtual ~AnalysisExportSource() = default;
  virtual Result<SourceTables> SourceSchemas(const Context& ctx, const domain::TransferModel& model) = 0;
};

// The production source: the model's source connection read with its password, one adapter made by the
// factory, connected, and closed on every way out; each table read under tableLimit.
std::shared_ptr<AnalysisExportSource> NewConnectionAnalysisExportSource(
    std::shared_ptr<store::ConnectionRepository> connections, DriverFactory factory, logging::Logger logger,
    Duration tableLimit = std::chrono::seconds(30));

std::shared_ptr<AnalysisExportHandler> NewAnalysisExportHandler(
    std::shared_ptr<store::ModelRepository> models, std::shared_ptr<store::SQLiteTransferSchemaRepo> schemas,
    std::shared_ptr<AnalysisExportSource> source, logging::Logger logger);

}  // namespace cvx::api
