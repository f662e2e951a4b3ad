/*
 * Fills a router configuration from the foundation's telemetry, origins and token and from the
 * composition's logger and hub.
 */
#include "api/router.hpp"

#include "app/compose.hpp"

namespace cvx::app {

http::Handler NewServiceRouter(const Foundation& f, const Composition& c) {
  api::RouterConfig rc;
  rc.Logger = c.Logger;
  rc.Reporter = f.Telemetry;
  rc.CORS.AllowedOrigins = f.CORS;
  rc.Hub = c.Hub;
  rc.Token = f.Token;
  return api::NewRouter(std::move(rc));
}

}  // namespace cvx::app
