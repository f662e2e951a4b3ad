// The destination routing endpoints: the paged namespaces of a destination connection, the resolution of one
// namespace choice, and a model's destination preflight, which answers the hashed plan with its one-time
// launch token. Successes are wrapped as {"api_version":"v1","data": payload}; failures become a stable
// status and code. Also the mapping of a refused job launch to its answer, shared by the launch endpoints.
//
// The record keeps no request state; its service (services/routing.hpp) opens its own engine connection per call.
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
#include "services/routing.hpp"
#include "target/target.hpp"

namespace cvx::api {

// The records and the service interface of destination routing.
using services::DestinationPreflightResult;
using services::DestinationRoutingService;
using services::NamespaceListResult;

// The resolution answer: the resolver's result under its field names, the destination handle as {} (null
// when none was resolved).
json::Json resolutionJSON(const ns::ResolveResult& result);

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
