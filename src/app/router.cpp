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

namespace cvx::api {

// Stand-in for the retired raw migration route until its handler is built: the route answers as an absent
// handler's would. The handler's own definition replaces this one at link time.
[[gnu::weak]] http::Response RetiredRawMigration(http::Request&) {
  http::Response r;
  r.status = 501;
  r.headers.Set("Content-Type", "application/json");
  r.body = "{\"error\":\"not implemented\"}\n";
  return r;
}

}  // namespace cvx::api
