// The model endpoints under /api/models: list, create, read, update, delete, duplicate, the active transfer
// schema and the history answer used when no job handler is configured. Before a model is saved its fields,
// destination namespace, declared foreign keys (against the selected tables, then the live source schema)
// and connection pair are checked. Creating a model with an HFSQL source starts a background type
// analysis that reports over the WebSocket hub.
//
// The record is built once and shared by every request thread; it keeps no request state. Every store and
// engine call of a request takes the request's context.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/handlers.hpp"
#include "api/handlers/preflight.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "domain/connection.hpp"
#include "domain/model.hpp"
#include "domain/transfer_schema.hpp"
#include "driver/driver.hpp"
#include "driver/open.hpp"
#include "logging/events.hpp"
#include "logging/log.hpp"
#include "service/type_analysis.hpp"
#include "services/source_schemas.hpp"
#include "store/models.hpp"
#include "store/passwords.hpp"

namespace cvx::api {

// The connection reads of the model, preflight and type-analysis endpoints.
class ConnectionReader {
 public:
  virtual ~ConnectionReader() = default;
  // The saved connection without its passwords; an error holding "not found" for an unknown id.
  virtual Result<domain::Connection> GetByID(const Context& ctx, const std::string& id) = 0;
  // The saved connection with its passwords opened, for code that connects to its engine.
  virtual Result<domain::Connection> GetForConnect(const Context& ctx, const std::string& id) = 0;
};

// The reads of the store's connection repository.
std::shared_ptr<ConnectionReader> StoredConnections(std::shared_ptr<store::ConnectionRepository> repo);

// The preflight service's destination dialect, under the name the handlers know it by.
using services::modelDestinationDialect;

// The source check's rule for a declared foreign key's parent column, under the name the handlers know it by.
using services::isForeignKeyParentReference;

// The "destination_namespace" member of a model request.
struct destinationNamespaceRequest {
  std::string Mode;
  std::string Name;
  std::string CreatePolicy;
};

struct optionalDestinationNamespaceRequest {
  bool provided = false;  // the key was present in the body
  destinationNamespaceRequest value;

  // Reads one JSON object of text members among "mode", "name", "create_policy" and "origin" (exact, each
  // at most once; the origin is read and dropped) and nothing after it.
  Result<void> UnmarshalJSON(std::string_view data);
  // The namespace to store: an empty mode made "default", default mode without policy made
  // "require_existing", origin "user".
  domain::DestinationNamespace normalized() const;
  // Nothing when absent; else the normalised namespace's own check, as "destination_namespace: %w".
  Result<void> validate() const;
};

struct createModelRequest {
  std::string Name;
  std::string SourceConnectionID;
  std::string DestConnectionID;
  std::int64_t MaxConcurrency = 0;
  std::int64_t BatchSize = 0;
  optionalDestinationNamespaceRequest DestinationNamespace;
  std::optional<std::vector<domain::ModelTable>> Tables;
  std::vector<domain::ModelForeignKey> ForeignKeys;

  Result<void> validate() const;
};

struct updateModelRequest {
  std::string Name;
  std::string SourceConnectionID;
  std::string DestConnectionID;
  std::int64_t MaxConcurrency = 0;
  std::int64_t BatchSize = 0;
  std::string ActiveSchemaID;
  optionalDestinationNamespaceRequest DestinationNamespace;
  std::optional<std::vector<domain::ModelTable>> Tables;
  std::vector<domain::ModelForeignKey> ForeignKeys;

  Result<void> validate() const;
};

// Plain decoding of a model request body: the first JSON value (an object, or null for an empty request),
// unknown keys ignored, what follows never read; "destination_namespace" goes through its own parser.
Result<createModelRequest> decodeCreateModelRequest(std::string_view body);
Result<updateModelRequest> decodeUpdateModelRequest(std::string_view body);

struct ModelHandlerOptions {
  // The bound of one background type analysis.
  Duration analysisLimit = std::chrono::seconds(120);
  // The preflight runs' clock (UTC) and the duration from which a preflight step is logged as slow.
  PreflightClock clock;
  Duration slowStep = std::chrono::seconds(5);
};

// Sends one "type_analysis_status" message; the four counts only with a result. Nothing without a hub.
void broadcastAnalysisStatus(const std::shared_ptr<logging::Broadcaster>& hub, const std::string& modelID,
                             std::string_view status, const service::TypeAnalysisResult* result);

namespace detail {

class ModelRecord final : public ModelHandler, public std::enable_shared_from_this<ModelRecord> {
 public:
  ModelRecord(std::shared_ptr<store::ModelRepository> models, std::shared_ptr<ConnectionReader> connRepo,
              service::DriverFactory driverFactory,
              std::shared_ptr<const service::TypeAnalysisService> typeAnalysisService,
              std::shared_ptr<domain::TransferSchemaRepository> transferSchemaRepo,
              std::shared_ptr<logging::Broadcaster> hub, logging::Logger logger, ModelHandlerOptions options);

  Response List(Request& r) override;
  Response Create(Request& r) override;
  Response Get(Request& r) override;
  Response Update(Request& r) override;
  Response Delete(Request& r) override;
  Response Duplicate(Request& r) override;
  Response Preflight(Request& r) override;
  Response StartPreflightRun(Request& r) override;
  Response GetPreflightRun(Request& r) override;
  Response CancelPreflightRun(Request& r) override;
  Response SetActiveSchema(Request& r) override;
  Response History(Request& r) override;

  // The source and destination may be paired: both connections readable, different, no HFSQL destination.
  Result<void> validateConnectionPair(const Context& ctx, const std::string& sourceID, const std::string& destID);
  // The declared foreign keys against the live source schema.
  Result<void> validateModelForeignKeySchemas(const Context& ctx, const std::string& sourceID,
                                              const std::vector<domain::ModelForeignKey>& keys);
  // After a create: for an HFSQL source, sends "running" and starts the detached analysis.
  void maybeStartBackgroundAnalysis(const domain::TransferModel& model);

  // The readiness report of a model, with an optional tracker; every adapter it connects is closed before
  // it returns.
  preflightResult buildPreflight(const Context& ctx, preflightTracker* tracker, const domain::TransferModel& model);
  // The work of a preflight run: the report, then an INFO line with its timings.
  preflightResult runPreflightInBackground(const Context& ctx, preflightTracker* tracker,
                                           const domain::TransferModel& model);

 private:
  std::shared_ptr<store::ModelRepository> models;
  std::shared_ptr<ConnectionReader> connRepo;
  service::DriverFactory driverFactory;
  std::shared_ptr<const service::TypeAnalysisService> typeAnalysisService;
  std::shared_ptr<domain::TransferSchemaRepository> transferSchemaRepo;
  std::shared_ptr<logging::Broadcaster> hub;
  logging::Logger logger;
  services::ModelPreflightService preflights;
  services::ForeignKeySchemaCheck foreignKeySchemas;
  api::preflightRuns preflightRuns;
  ModelHandlerOptions options_;
};

}  // namespace detail

// Every collaborator may be null except the model repository; without connections or analysis service no
// background analysis starts, without a hub no status message is sent.
std::shared_ptr<ModelHandler> NewModelHandler(std::shared_ptr<store::ModelRepository> models,
                                              std::shared_ptr<ConnectionReader> connRepo,
                                              service::DriverFactory driverFactory,
                                              std::shared_ptr<const service::TypeAnalysisService> typeAnalysisService,
                                              std::shared_ptr<domain::TransferSchemaRepository> transferSchemaRepo,
                                              std::shared_ptr<logging::Broadcaster> hub, logging::Logger logger,
                                              ModelHandlerOptions options = {});

}  // namespace cvx::api
