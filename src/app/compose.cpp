/*
 * Chooses the admitted browser origins, builds the logger chain and passes the assembly itself on
 * to ComposeService.
 */
#include "app/compose.hpp"

#include "app/composition.hpp"
#include "http/origins.hpp"
#include "telemetry/log_handler.hpp"

namespace cvx::app {

std::vector<std::string> CORSOrigins(bool development) {
  std::vector<std::string> origins;
  if (development) origins.emplace_back(http::kDefaultAllowedOrigin);
  origins.emplace_back(http::kDesktopOrigin);
  return origins;
}

bool DevelopmentBuild() { return CVX_DEVELOPMENT; }

logging::Logger InstallLoggerChain(const logging::Logger& base, std::shared_ptr<telemetry::Reporter> reporter,
                                   std::shared_ptr<ws::Hub> hub, std::shared_ptr<store::InMemoryLogStore> logs) {
  auto reported = telemetry::NewSlogHandler(base.handler(), std::move(reporter));
  auto broadcaster = std::make_shared<store::logBroadcaster>(std::move(hub), std::move(logs));
  // The WebSocket handler wraps telemetry's, which wraps the base handler, so a record enters at
  // the WebSocket end. The base log's rotator is handed on to the new logger.
  logging::Logger chain(logging::NewWSHandler(reported, broadcaster), base.rotator());
  logging::SetDefault(chain);
  return chain;
}

Composition Compose(const Foundation& f) { return ComposeService(f); }

}  // namespace cvx::app
