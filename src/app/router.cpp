#include "app/compose.hpp"

namespace cvx::app {

// Stand-in until the API router exists: every path is unknown.
http::Handler NewServiceRouter(const Foundation&, const Composition&) {
  return [](http::Request&) {
    http::Response r;
    r.status = 404;
    r.headers.Set("Content-Type", "application/json");
    r.body = "{\"error\":\"not found\"}\n";
    return r;
  };
}

}  // namespace cvx::app
