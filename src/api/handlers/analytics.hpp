// The usage-event endpoint: a named event from the interface, checked against the allow-list and handed to
// the telemetry client.
#pragma once

#include <memory>

#include "api/handlers.hpp"
#include "telemetry/client.hpp"

namespace cvx::api {

std::shared_ptr<AnalyticsHandler> NewAnalyticsHandler(std::shared_ptr<telemetry::Reporter> reporter);

}  // namespace cvx::api
