// The steps every request of the backend passes, outermost first: Recoverer, CORS, RequestLog, Guard,
// RequestID, RealIP. Each wraps the next handler and keeps no state between requests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "http/origins.hpp"
#include "logging/log.hpp"
#include "telemetry/client.hpp"

namespace cvx::api {

// Turns anything thrown inside into ERROR "panic recovered", a fatal report when there is a reporter, and
// 500 {"error":"internal server error"}.
http::Handler Recoverer(logging::Logger logger, std::shared_ptr<telemetry::Reporter> reporter, http::Handler next);

// Cross-origin headers for the allowed origins; preflights are answered here with 200.
http::Handler CORS(http::AllowedOrigins origins, http::Handler next);

// One record per request: level and message from the status and the error text of the body.
http::Handler RequestLog(logging::Logger logger, http::Handler next);

// Refuses a Host other than the loopback names (403), a changing request from a foreign Origin (403) and a
// request without the token (401); the CORS preflight and the /ws upgrade pass without the token.
http::Handler Guard(http::AllowedOrigins origins, std::string token, http::Handler next);

// Keeps the incoming "X-Request-Id", or a generated one, in the request's headers.
http::Handler RequestID(http::Handler next);

// Takes the client address from True-Client-IP, X-Real-IP or the first X-Forwarded-For entry when present.
http::Handler RealIP(http::Handler next);

// The request log's parts.
namespace detail {
// The error text of an answer: from the first 4096 bytes of its body, "" for none.
std::string ErrorText(int status, std::string_view body);
// The route for the log: parameters as ":id", no trailing slash, "unmatched" when nothing matched.
std::string NormalizeRoute(std::string_view pattern);
// "driver_not_found", "auth_failed", "timeout", "conflict", "not_found" or "unclassified".
std::string ErrorClass(std::string_view text);
}  // namespace detail

}  // namespace cvx::api
