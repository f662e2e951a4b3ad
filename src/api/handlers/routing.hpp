// The destination routing endpoints: the paged namespaces of a destination connection, the resolution of one
// namespace choice, and a model's destination preflight, which answers the hashed plan with its one-time
// launch token. Successes are wrapped as {"api_version":"v1","data": payload}; failures become a stable
// status and code. Also the mapping of a refused job launch to its answer, shared by the launch endpoints.
//
// The record keeps no request state; its service opens and closes its own engine connection per call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/handlers.hpp"
#include "assurance/plan.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "domain/model.hpp"
#include "driver/driver.hpp"
#include "namespace/resolver.hpp"
#include "target/target.hpp"

namespace cvx::api {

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
  std::optional<std::vector<assurance::PermissionDecision>> Permissions;
  std::optional<std::vector<std::string>> Warnings;
  std::string PlanHash;
  std::string PreflightToken;  // in clear; only its digest is stored
  Instant ExpiresAt{};

  json::Json to_json() const;
};

// The resolution answer: the resolver's result under its field names, the destination handle as {} (null
// when none was resolved).
json::Json resolutionJSON(const ns::ResolveResult& result);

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

// A launch refusal raised by the handlers themselves; answered like the store's own. Its text is Message.
struct JobLaunchError {
  std::string Code;
  std::string Message;

  std::string text() const { return Message; }
  std::string code() const { return Code; }
};

// The answer to a failed routing or preflight call: context conditions first, then the namespace codes, then
// the preflight codes; only the error's Message is sent, never its cause.
http::Response writeDestinationRoutingError(const Error& err);

// The answer to a refused launch: the store's JobLaunchError, else the handlers' own, else 500
// JOB_LAUNCH_FAILED. The status follows the code.
http::Response writeJobLaunchError(const Error& err);

// The service may be absent: every operation then answers 503 DESTINATION_ROUTING_UNAVAILABLE.
std::shared_ptr<DestinationRoutingHandler> NewDestinationRoutingHandler(
    std::shared_ptr<DestinationRoutingService> service);

}  // namespace cvx::api
