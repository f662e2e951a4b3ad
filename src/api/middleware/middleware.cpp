/*
 * Wraps an HTTP handler in steps that catch exceptions, handle cross-origin checks, log, refuse
 * requests by Host, Origin or token, and fill in the request id and client address. Each factory
 * returns a closure that holds its settings and calls the next handler unless it answers by
 * itself. Guard and HeadGuard share one refusal check; HeadGuard runs it on the header and adds
 * the log record and CORS headers itself. The request log works from the finished answer and from
 * the route, which routing sets further in. The limiters for 401 records are state shared between
 * requests.
 */
#include "api/middleware/middleware.hpp"

#include <arpa/inet.h>

#include <chrono>
#include <exception>

#include "api/mux.hpp"
#include "base/encoding.hpp"
#include "base/exception.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "http/token.hpp"

namespace cvx::api {

using unicode::to_lower;
using unicode::to_upper;
using unicode::trim_space;

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

constexpr std::string_view kCORSMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
// The request headers a preflight may ask for ("Origin" is always allowed).
constexpr std::string_view kCORSHeaders[] = {"content-type", "authorization", "origin"};

// The comparison is exact, so a caller that accepts "patch" has to upper-case it first, as the
// preflight branch of CORS does.
bool corsMethod(std::string_view method) {
  for (auto m : kCORSMethods)
    if (m == method) return true;
  return false;
}

// Whether every header of the comma-separated list may be asked for.
bool corsHeaders(std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    // Without a comma, substr takes the whole rest and the next line empties the list, which ends
    // the loop. Names are compared trimmed and in lower case, so "Content-Type, Origin" passes.
    std::string name = ascii_lower(trim_space(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    // Empty elements are skipped, so "origin,,authorization" is judged by its two names and an
    // empty list passes.
    if (name.empty()) continue;
    bool known = false;
    for (auto h : kCORSHeaders) known = known || h == name;
    if (!known) return false;
  }
  return true;
}

// Whether a Host header names the loopback interface: localhost, 127.0.0.1 or [::1], any port, any case.
bool loopbackHost(std::string_view host) {
  std::string_view name = host, port;
  // A bracketed IPv6 host holds colons of its own, so the port is looked for only after the "]":
  // "[::1]:8080" gives the name "[::1]" and the port "8080". Anything else after the bracket
  // refuses the host.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  // An empty port passes, so "localhost:" counts as loopback, while "localhost:80a" does not.
  for (char c : port)
    if (c < '0' || c > '9') return false;
  std::string n = ascii_lower(name);
  return n == "localhost" || n == "127.0.0.1" || n == "[::1]";
}

bool changingMethod(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool validIP(const std::string& text) {
  // 16 bytes hold the longer of the two results, an IPv6 address. The bytes are not used, only
  // whether the text parses.
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

http::Handler Recoverer(logging::Logger logger, std::shared_ptr<telemetry::Reporter> reporter, http::Handler next) {
  return [logger = std::move(logger), reporter = std::move(reporter),
          next = std::move(next)](http::Request& r) -> http::Response {
    try {
      return next(r);
    } catch (...) {
      // The catch also takes thrown values that are not std::exception, for which there may be no
      // text to report.
      std::string value = current_exception_text().value_or("unknown exception");
      std::string stack = telemetry::CaptureStack();
      logger.Error("panic recovered", "panic", value, "stack", stack, "method", r.method, "path", r.path);
      if (reporter) reporter->ReportFatal("panic: " + value, stack, {{"method", r.method}, {"path", r.path}});
      // The client gets a fixed text; the exception's own text and the stack go only to the log
      // and the reporter.
      return JSONError(500, "internal server error");
    }
  };
}

namespace {

// An OPTIONS request without both headers is an ordinary request: it goes on to the next handler
// and needs the token like any other.
bool preflight(const http::Request& r) {
  return r.method == "OPTIONS" && r.headers.Has("Origin") && r.headers.Has("Access-Control-Request-Method");
}

// The cross-origin headers of an answer to an allowed origin.
void addCORSHeaders(const http::AllowedOrigins& origins, const http::Request& r, http::Response& res) {
  std::string origin = r.headers.Get("Origin");
  // Added even when the origin is not allowed, because the answer differs by Origin and a cache
  // must not reuse it for another one.
  res.headers.Add("Vary", "Origin");
  if (origins.Allows(origin) && corsMethod(r.method)) {
    res.headers.Set("Access-Control-Allow-Origin", origin);
    res.headers.Set("Access-Control-Expose-Headers", "X-Request-Id");
  }
}

// Guard's answer to a request it refuses.
std::optional<http::Response> guardRefusal(const http::AllowedOrigins& origins, const std::string& token,
                                           const http::Request& r) {
  // HTTP/1.1 makes the Host field mandatory; HTTP/1.0 may leave it out.
  if (r.version >= 11 && r.headers.Get("Host").empty()) return JSONError(400, "host required");
  // Every Host value is checked, so a loopback name does not cover for a second, foreign one.
  // Empty values are skipped, which lets an HTTP/1.0 request without a Host through.
  for (const std::string& host : r.headers.Values("Host")) {
    if (!host.empty() && !loopbackHost(host)) return JSONError(403, "host not allowed");
  }
  // A request without an Origin header, as sent by clients other than browsers, passes this step
  // and still needs the token. A GET from a foreign origin passes too, but its answer carries no
  // Access-Control-Allow-Origin.
  if (changingMethod(r.method) && r.headers.Has("Origin") && !origins.Allows(r.headers.Get("Origin"))) {
    return JSONError(403, "origin not allowed");
  }
  // A browser cannot set the WebSocket's headers: the hub takes the token in the first message.
  bool upgrade = r.path == "/ws" && http::IsWebSocketUpgrade(r);
  // The token comes last, so a wrong Host or Origin is answered with 403 whether or not the token
  // is right.
  if (!upgrade && !http::TokenMatches(http::BearerToken(r), token)) return JSONError(401, "token required");
  return std::nullopt;
}

}  // namespace

http::Handler CORS(http::AllowedOrigins origins, http::Handler next) {
  return [origins = std::move(origins), next = std::move(next)](http::Request& r) -> http::Response {
    std::string origin = r.headers.Get("Origin");
    if (preflight(r)) {
      http::Response res;
      res.headers.Add("Vary", "Origin");
      res.headers.Add("Vary", "Access-Control-Request-Method");
      res.headers.Add("Vary", "Access-Control-Request-Headers");
      // Upper-cased before the check, so a preflight asking for "patch" is allowed and answered
      // with "PATCH".
      std::string method = to_upper(r.headers.Get("Access-Control-Request-Method"));
      std::string asked = r.headers.Get("Access-Control-Request-Headers");
      // A refused preflight gets the same answer without the Allow headers; the browser takes
      // their absence as the refusal.
      if (origins.Allows(origin) && corsMethod(method) && corsHeaders(asked)) {
        res.headers.Set("Access-Control-Allow-Origin", origin);
        res.headers.Set("Access-Control-Allow-Methods", method);
        // The asked list is echoed instead of the full set, and left out when the preflight named
        // no headers.
        if (!trim_space(asked).empty()) res.headers.Set("Access-Control-Allow-Headers", std::string(trim_space(asked)));
        // The browser may reuse this answer for 300 seconds, so a change to the allowed origins
        // can take that long to show.
        res.headers.Set("Access-Control-Max-Age", "300");
      }
      return res;
    }
    http::Response res = next(r);
    addCORSHeaders(origins, r, res);
    return res;
  };
}

namespace detail {

std::string ErrorText(int status, std::string_view body) {
  body = body.substr(0, 4096);
  if (body.empty()) return {};
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return {};
  const json::Json& o = *parsed;
  // A member that is absent, not a string or only spaces gives "", so the lookups below fall
  // through to the next source.
  auto member = [&](const char* key) -> std::string {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return {};
    return std::string(trim_space(it->get_ref<const std::string&>()));
  };
  // "error" counts at any status, "message" only from 400 up, since a successful answer may carry
  // a message that is no error. So {"success":false,"message":"x"} gives "operation failed" with
  // status 200 and "x" with 422.
  if (std::string e = member("error"); !e.empty()) return e;
  if (status >= 400) {
    if (std::string m = member("message"); !m.empty()) return m;
  }
  if (auto it = o.find("success"); it != o.end() && it->is_boolean() && !it->get<bool>()) return "operation failed";
  return {};
}

std::string NormalizeRoute(std::string_view pattern) {
  std::string route(pattern);
  if (route.empty()) return "unmatched";
  // Each pass removes one slash of a pair, so longer runs shrink to a single slash too.
  for (size_t at; (at = route.find("//")) != std::string::npos;) route.erase(at, 1);
  if (route.size() > 1 && route.ends_with("/*")) route.resize(route.size() - 2);
  if (route.ends_with("/")) route.pop_back();
  if (route.empty() || route == "/*") return "unmatched";
  std::string out;
  for (size_t i = 0; i < route.size(); ++i) {
    if (route[i] == '{') {
      size_t close = route.find('}', i + 1);
      // A "{" that is never closed is copied as it stands.
      if (close != std::string::npos) {
        out += ":id";
        i = close;
        continue;
      }
    }
    out += route[i];
  }
  return out;
}

std::string ErrorClass(std::string_view text) {
  std::string t = to_lower(text);
  // The order decides when several texts match: a missing driver must be tested before the general
  // "not found", and "password check timed out" is "auth_failed", not "timeout".
  if (contains(t, "driver") && contains(t, "not found")) return "driver_not_found";
  if (contains(t, "password") || contains(t, "authentication") || contains(t, "login failed") ||
      contains(t, "access denied"))
    return "auth_failed";
  if (contains(t, "timeout") || contains(t, "timed out")) return "timeout";
  if (contains(t, "conflict") || contains(t, "already exists")) return "conflict";
  if (contains(t, "not found")) return "not_found";
  return "unclassified";
}

}  // namespace detail

namespace detail {

std::string LoggedPath(std::string_view path) {
  constexpr size_t kMax = 256;
  if (path.size() <= kMax) return std::string(path);
  // Steps back while the byte at the cut continues a UTF-8 character. If a three-byte character
  // starts at byte 255, byte 256 is a continuation, so the cut moves to 255 and the whole
  // character is dropped.
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(path[cut]) & 0xC0) == 0x80) --cut;
  return std::string(path.substr(0, cut)) + "\u2026";
}

RefusalLog::RefusalLog(logging::Logger logger)
    : logger_(std::move(logger)), unauthenticated_(std::make_shared<RateLimit>(5.0, 20.0)) {}

void RefusalLog::Log(std::string_view method, std::string_view path, int status, std::string_view error,
                     std::string_view route, std::optional<Duration> duration) {
  // Tested before the limiter, so records that would not be written use up none of its allowance.
  if (!logger_.Enabled(logging::Level::Warn)) return;
  std::vector<logging::Attr> attrs{
      {"method", std::string(method)}, {"path", LoggedPath(path)}, {"status", status}, {"http_status", status}};
  if (duration) attrs.push_back({"duration", *duration});
  attrs.push_back({"route", NormalizeRoute(route)});
  if (!error.empty()) {
    attrs.push_back({"api_error", std::string(error)});
    attrs.push_back({"error_code", ErrorClass(error)});
  }
  // Only a 401 is limited; refusals with 400 or 403 are each logged. The count of records left out
  // goes with the next one let through.
  if (status == 401) {
    std::uint64_t skipped = 0;
    if (!unauthenticated_->Allow(&skipped)) return;
    if (skipped > 0) attrs.push_back({"skipped", skipped});
    attrs.push_back(logging::NotBroadcast());
    attrs.push_back(logging::LocalOnly());
  }
  logger_.LogAttrs(logging::Level::Warn, "http request rejected", std::move(attrs));
}

}  // namespace detail

http::Handler RequestLog(logging::Logger logger, http::Handler next) {
  // Held by shared pointer so that copies of the returned handler draw on one limiter. HeadGuard
  // creates its own, so the two limits count separately.
  auto refusals = std::make_shared<detail::RefusalLog>(logger);
  return [logger = std::move(logger), refusals, next = std::move(next)](http::Request& r) -> http::Response {
    // The steady clock keeps the duration right when the system time is changed.
    auto start = std::chrono::steady_clock::now();
    http::Response res = next(r);
    auto duration = std::chrono::steady_clock::now() - start;
    std::string error = detail::ErrorText(res.status, res.body);
    // Handled apart and before the levels below, so that a 401 is rate limited here as well. The
    // route is read after next has run, since routing fills it in.
    if (res.status == 401) {
      refusals->Log(r.method, r.path, res.status, error, r.route, duration);
      return res;
    }
    logging::Level level = logging::Level::Info;
    std::string_view message = "http request";
    if (res.status >= 500) {
      level = logging::Level::Error;
      message = "http request failed";
    } else if (res.status == 409) {
      // A 409 is logged as rejected but stays at INFO, so this test must come before the one for
      // 400 and up.
      message = "http request rejected";
    } else if (res.status >= 400) {
      level = logging::Level::Warn;
      message = "http request rejected";
    } else if (!error.empty()) {
      // A status below 400 whose body still reports an error, such as "success": false, gets the
      // failed message at INFO.
      message = "http request failed";
    }
    if (!logger.Enabled(level)) return res;
    std::vector<logging::Attr> attrs{{"method", r.method},   {"path", detail::LoggedPath(r.path)},
                                     {"status", res.status}, {"http_status", res.status},
                                     {"duration", duration}, {"route", detail::NormalizeRoute(r.route)}};
    if (!error.empty()) {
      attrs.push_back({"api_error", error});
      attrs.push_back({"error_code", detail::ErrorClass(error)});
    }
    logger.LogAttrs(level, message, std::move(attrs));
    return res;
  };
}

http::Handler Guard(http::AllowedOrigins origins, std::string token, http::Handler next) {
  return [origins = std::move(origins), token = std::move(token),
          next = std::move(next)](http::Request& r) -> http::Response {
    if (auto refusal = guardRefusal(origins, token, r)) return std::move(*refusal);
    return next(r);
  };
}

http::HeadCheck HeadGuard(logging::Logger logger, http::AllowedOrigins origins, std::string token,
                          std::function<size_t(std::string_view method, std::string_view path)> bodyLimit) {
  auto refusals = std::make_shared<detail::RefusalLog>(std::move(logger));
  return [refusals, origins = std::move(origins), token = std::move(token),
          bodyLimit = std::move(bodyLimit)](const http::Request& r) -> http::HeadVerdict {
    http::HeadVerdict verdict;
    // Without a bodyLimit function the verdict keeps its default limit.
    verdict.body_limit = bodyLimit ? bodyLimit(r.method, r.path) : verdict.body_limit;
    if (preflight(r)) return verdict;  // answered by the CORS step, without the token
    auto refusal = guardRefusal(origins, token, r);
    if (!refusal) return verdict;
    // No route is passed, as routing has not happened yet, so the record shows "unmatched".
    refusals->Log(r.method, r.path, refusal->status, detail::ErrorText(refusal->status, refusal->body));
    // Without these headers a page from an allowed origin could not read the status and text of
    // the refusal.
    addCORSHeaders(origins, r, *refusal);
    verdict.refusal = std::move(refusal);
    return verdict;
  };
}

http::Handler RequestID(http::Handler next) {
  return [next = std::move(next)](http::Request& r) -> http::Response {
    // The id is stored on the request, so the handlers further in read it the same way whether it
    // was sent or generated.
    if (r.headers.Get("X-Request-Id").empty()) r.headers.Set("X-Request-Id", new_uuid());
    return next(r);
  };
}

http::Handler RealIP(http::Handler next) {
  return [next = std::move(next)](http::Request& r) -> http::Response {
    std::string ip;
    // The first header that is not empty decides. If its value is not a valid IP address, the
    // later headers are not tried and remote_addr stays as it was.
    if (std::string v = r.headers.Get("True-Client-IP"); !v.empty()) {
      ip = v;
    } else if (std::string v = r.headers.Get("X-Real-IP"); !v.empty()) {
      ip = v;
    } else if (std::string v = r.headers.Get("X-Forwarded-For"); !v.empty()) {
      ip = v.substr(0, v.find(','));
    }
    ip = std::string(trim_space(ip));
    if (!ip.empty() && validIP(ip)) r.remote_addr = ip;
    return next(r);
  };
}

}  // namespace cvx::api
