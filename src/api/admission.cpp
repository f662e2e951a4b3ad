// What the server learns of the routes before it reads a body: their body limits and the guard.
#include "api/middleware/middleware.hpp"
#include "api/mux.hpp"
#include "api/router.hpp"

namespace cvx::api {

size_t BodyLimit(std::string_view method, std::string_view path) {
  // The table's patterns, matched as the router matches them; built once, read by any thread.
  static const Mux patterns = [] {
    Mux m;
    for (const Route& r : RouteTable()) m.Handle(r.method, r.pattern, [](Request&) { return http::Response{}; });
    return m;
  }();
  std::string_view pattern = patterns.Pattern(method, path);
  if (pattern.empty()) return kDefaultBodyLimit;
  for (const Route& r : RouteTable()) {
    if (r.method == method && r.pattern == pattern) return r.max_body > 0 ? r.max_body : kDefaultBodyLimit;
  }
  return kDefaultBodyLimit;
}

http::HeadCheck NewHeadCheck(const RouterConfig& config) {
  std::vector<std::string> allowed = config.CORS.AllowedOrigins;
  if (allowed.empty()) allowed = DefaultAllowedOrigins();
  return HeadGuard(config.Logger, http::AllowedOrigins(allowed), config.Token, BodyLimit);
}

}  // namespace cvx::api
