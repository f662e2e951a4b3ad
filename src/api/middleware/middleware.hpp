// The steps every request of the backend passes, outermost first: Recoverer, CORS, RequestLog, Guard,
// RequestID, RealIP. Each wraps the next handler and keeps no state between requests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/rate.hpp"
#include "http/message.hpp"
#include "http/origins.hpp"
#include "http/server.hpp"
#include "logging/log.hpp"
#include "telemetry/client.hpp"

namespace cvx::api {

// Turns anything thrown inside into ERROR "panic recovered", a fatal report when there is a reporter, and
// 500 {"error":"internal server error"}.
http::Handler Recoverer(logging::Logger logger, std::shared_ptr<telemetry::Reporter> reporter, http::Handler next);

// Cross-origin headers for the allowed origins; preflights are answered here with 200.
http::Handler CORS(http::AllowedOrigins origins, http::Handler next);

// One record per request: level and message from the status and the error text of the body, the path cut
// to 256 bytes. A request refused for want of the token (401) is logged at a bounded rate, never broadcast.
http::Handler RequestLog(logging::Logger logger, http::Handler next);

// Refuses a Host other than the loopback names (403), a changing request from a foreign Origin (403) and a
// request without the token (401); the CORS preflight and the /ws upgrade pass without the token.
http::Handler Guard(http::AllowedOrigins origins, std::string token, http::Handler next);

// The server's check once a request's header is in, before its body is read: Guard's refusals, with the CORS
// headers and logged as RefusalLog does, and otherwise the body limit that `bodyLimit` gives the route.
http::HeadCheck HeadGuard(logging::Logger logger, http::AllowedOrigins origins, std::string token,
                          std::function<size_t(std::string_view method, std::string_view path)> bodyLimit);

// Keeps the incoming "X-Request-Id", or a generated one, in the request's headers.
http::Handler RequestID(http::Handler next);

// Takes the client address from True-Client-IP, X-Real-IP or the first X-Forwarded-For entry when present.
http::Handler RealIP(http::Handler next);

// The request log's parts.
namespace detail {
// The path as logged: its first 256 bytes, cut on a character boundary, then "…" when cut.
std::string LoggedPath(std::string_view path);
// The record of a request refused before its handler ran ("http request rejected", WARN); a 401 is logged at
// most 20 at once and 5 a second after that, with how many were left out, and never broadcast.
class RefusalLog {
 public:
  explicit RefusalLog(logging::Logger logger);
  void Log(std::string_view method, std::string_view path, int status, std::string_view error,
           std::string_view route = "", std::optional<Duration> duration = std::nullopt);

 private:
  logging::Logger logger_;
  std::shared_ptr<RateLimit> unauthenticated_;
};
// The error text of an answer: from the first 4096 bytes of its body, "" for none.
std::string ErrorText(int status, std::string_view body);
// The route for the log: parameters as ":id", no trailing slash, "unmatched" when nothing matched.
std::string NormalizeRoute(std::string_view pattern);
// "driver_not_found", "auth_failed", "timeout", "conflict", "not_found" or "unclassified".
std::string ErrorClass(std::string_view text);
}  // namespace detail

}  // namespace cvx::api
