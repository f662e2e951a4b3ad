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
#include "services/source_schemas.hpp"
#include "logging/log.hpp"
#include "store/models.hpp"
#include "store/passwords.hpp"
#include "store/transfer_schemas.hpp"

namespace cvx::api {

// The model's source tables as the source-schema service reads them, under the names the handlers know.
using services::AnalysisExportSource;
using services::NewConnectionAnalysisExportSource;
using services::SourceTables;

std::shared_ptr<AnalysisExportHandler> NewAnalysisExportHandler(
    std::shared_ptr<store::ModelRepository> models, std::shared_ptr<store::SQLiteTransferSchemaRepo> schemas,
    std::shared_ptr<AnalysisExportSource> source, logging::Logger logger);

}  // namespace cvx::api
