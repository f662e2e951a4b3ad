// The engine-facing half of destination routing: lists and resolves a destination connection's namespaces,
// and runs a model's destination preflight (the model and both connections read, the destination opened,
// whether its database exists decided without creating anything, the namespace resolved, the hashed plan
// built and a one-time launch token issued).
//
// Every call opens its own driver, which closes when the call returns, on every path; the service
// keeps no state and may be called from any number of tasks at once. Only the connection reads that open an
// engine connection see a password (GetForConnect). The clear token exists only in the answer (and in the
// authorization a scheduled preflight captures); the store keeps its digest. Nothing here is logged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "assurance/plan.hpp"
#include "assurance/preflight.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "domain/connection.hpp"
#include "domain/launch.hpp"
#include "domain/model.hpp"
#include "driver/driver.hpp"
#include "driver/open.hpp"
#include "namespace/resolver.hpp"
#include "sql/sql.hpp"
#include "store/models.hpp"
#include "store/passwords.hpp"
#include "target/target.hpp"

namespace cvx::services {

// One page of a destination connection's namespaces.
struct NamespaceListResult {
  std::string ConnectionID;
  std::int64_t ConnectionRevision = 0;
  std::string Engine;  // the engine type as stored ("neon", not "postgresql")
  target::NamespaceCapabilities Capabilities;
  std::vector<driver::NamespaceInfo> Items;  // written [] when empty
  std::string NextCursor;                    // left out when empty

  json::Json to_json() const;
};

// A destination plan with the one-time token that a launch must present.
struct DestinationPreflightResult {
  target::DestinationView Destination;
  std::int64_t ConnectionRevision = 0;  // the destination connection's revision the plan was built on
  std::int64_t ModelVersion = 0;
  std::optional<std::vector<assurance::Action>> Actions;
  std::optional<std::vector<assurance::PlannedObject>> Collisions;  // every planned object
  // Beside each collision, in the same order: the rows an existing table holds when the run will drop and
  // create it again; nothing for the other objects, or when the count failed. Written as "row_count".
  std::vector<std::optional<std::int64_t>> CollisionRows;
  std::optional<std::vector<assurance::PermissionDecision>> Permissions;
  std::optional<std::vector<std::string>> Warnings;
  std::string PlanHash;
  std::string PreflightToken;  // in clear; only its digest is stored
  Instant ExpiresAt{};

  json::Json to_json() const;
};

// What the routing endpoints and the launches ask of destination routing.
class DestinationRoutingService {
 public:
  virtual ~DestinationRoutingService() = default;
  virtual Result<NamespaceListResult> ListNamespaces(const Context& ctx, const std::string& connectionID,
                                                     const driver::NamespacePageRequest& page) = 0;
  virtual Result<DestinationPreflightResult> PreflightModel(const Context& ctx, const std::string& modelID,
                                                            std::int64_t modelVersion) = 0;
  virtual Result<ns::ResolveResult> ResolveNamespace(const Context& ctx, const std::string& connectionID,
                                                     const domain::DestinationNamespace& selection) = 0;
};

// Keeps the one record it is given instead of storing it; never fails.
class captureAuthorizationStore final : public assurance::AuthorizationStore {
 public:
  Result<void> SaveAuthorization(const Context& ctx, const assurance::AuthorizationRecord& record) override;
  const std::optional<assurance::AuthorizationRecord>& record() const { return record_; }

 private:
  std::optional<assurance::AuthorizationRecord> record_;
};

// The read-only preflight backend over a connected destination driver (not owned; it outlives the backend).
class driverPreflightBackend final : public assurance::ReadOnlyPreflightBackend {
 public:
  // dialect: the destination connection's engine type as stored ("neon" included).
  driverPreflightBackend(driver::Driver& drv, std::string dialect) : driver_(drv), dialect_(std::move(dialect)) {}
  Result<assurance::ObjectInspection> InspectObject(const Context& ctx, const target::ObjectRef& object) override;
  Result<std::vector<assurance::PermissionDecision>> CheckPermissions(const Context& ctx,
                                                                      const assurance::PermissionPlan& plan) override;

 private:
  driver::Driver& driver_;
  std::string dialect_;
};

// The destination dialect named by an engine type: the managed PostgreSQL offerings ("neon", "supabase") are
// "postgresql"; every other type names itself.
target::Dialect routingDialect(std::string_view sgbdType);

// One table request per model table, in the model's order: the destination name by ResolveTargetObjectName,
// the mode by TableModeForCreateTable.
std::vector<assurance::TableRequest> preflightTableRequests(std::string_view destinationSGBD,
                                                            const domain::TransferModel& model);

// The rows each existing table in replace mode holds, beside the objects and in their order; nothing for the
// other objects, or for one whose count fails (the plan stands without it). The names are quoted by the
// destination's own rules.
std::vector<std::optional<std::int64_t>> replacedRowCounts(const Context& ctx, sql::DB& db,
                                                           const target::ResolvedDestination& destination,
                                                           const target::Dialect& dialect,
                                                           const std::vector<assurance::PlannedObject>& objects);

// The deadline-exceeded condition when the error holds it or the context ended by its deadline; else the
// cancellation condition when the error holds it or the context was cancelled; else nothing.
std::optional<Error> destinationRoutingContextError(const Context& ctx, const Error& err);

class ProductionDestinationRoutingService final : public DestinationRoutingService {
 public:
  ProductionDestinationRoutingService(std::shared_ptr<store::ConnectionRepository> connections,
                                      std::shared_ptr<store::ModelRepository> models, driver::Factory factory,
                                      std::shared_ptr<assurance::AuthorizationStore> authorizations);

  Result<NamespaceListResult> ListNamespaces(const Context& ctx, const std::string& connectionID,
                                             const driver::NamespacePageRequest& page) override;
  Result<ns::ResolveResult> ResolveNamespace(const Context& ctx, const std::string& connectionID,
                                             const domain::DestinationNamespace& selection) override;
  // The authorization is saved through the authorization store.
  Result<DestinationPreflightResult> PreflightModel(const Context& ctx, const std::string& modelID,
                                                    std::int64_t modelVersion) override;
  // The authorization is captured and handed back instead of saved, for the scheduled trigger's launch.
  Result<std::pair<DestinationPreflightResult, domain::JobLaunchAuthorization>> PreflightScheduledModel(
      const Context& ctx, const std::string& modelID, std::int64_t modelVersion);

 private:
  struct preparedTarget {
    std::unique_ptr<driver::Driver> drv;
    bool databaseExists = true;
    ns::ResolveResult result;
  };

  Result<driver::OpenedConnection> connected(const Context& ctx, const std::string& connectionID);
  Result<std::pair<DestinationPreflightResult, std::optional<assurance::AuthorizationRecord>>> preflightModel(
      const Context& ctx, const std::string& modelID, std::int64_t version,
      const std::shared_ptr<assurance::AuthorizationStore>& authorizations);
  Result<preparedTarget> preflightTarget(const Context& ctx, const domain::Connection& destination,
                                         const domain::DestinationNamespace& selection);
  Result<preparedTarget> bootstrapTarget(const Context& ctx, const domain::Connection& destination,
                                         const domain::DestinationNamespace& selection);

  std::shared_ptr<store::ConnectionRepository> connections_;
  std::shared_ptr<store::ModelRepository> models_;
  driver::Factory factory_;
  std::shared_ptr<assurance::AuthorizationStore> authorizations_;
};

// A missing factory means driver::NewDriver.
std::shared_ptr<ProductionDestinationRoutingService> NewProductionDestinationRoutingService(
    std::shared_ptr<store::ConnectionRepository> connections, std::shared_ptr<store::ModelRepository> models,
    driver::Factory factory, std::shared_ptr<assurance::AuthorizationStore> authorizations);

}  // namespace cvx::services
