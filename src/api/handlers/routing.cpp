/*
 * Serves the destination routing endpoints and maps routing and launch failures to HTTP statuses.
 * Each handler method first checks that a service is set, then reads its input, calls the service
 * and wraps the result in the versioned envelope. Failures of the service go through
 * writeDestinationRoutingError, which picks a status from the error's type and code. The handler's
 * only state is the shared service pointer, and writeJobLaunchError does the same mapping for
 * launches made elsewhere, such as a replay.
 */
#include "api/handlers/routing.hpp"

#include <charconv>
#include <string_view>
#include <tuple>
#include <utility>

#include "api/handlers/respond.hpp"
#include "store/launches.hpp"

namespace cvx::api {

json::Json resolutionJSON(const ns::ResolveResult& result) {
  json::Json j = json::Json::object();
  json::put(j, "ConnectionID", result.ConnectionID);
  json::put(j, "ConnectionRevision", result.ConnectionRevision);
  json::put(j, "Capabilities", result.Capabilities);
  // The handle shows no fields: a resolved one is an empty object.
  j["Destination"] = result.Destination.Validate() ? json::Json::object() : json::Json(nullptr);
  json::put(j, "Exists", result.Exists);
  json::put(j, "CanUse", result.CanUse);
  return j;
}

namespace {

// For successes only: errors leave through writeStableError, without api_version or data.
http::Response envelope(json::Json data) {
  json::Json j = json::Json::object();
  j["api_version"] = "v1";
  j["data"] = std::move(data);
  return writeJSON(200, j);
}

int routingStatusOfNamespaceCode(std::string_view code) {
  if (code == ns::ErrorCode::NotFound) return 404;
  if (code == ns::ErrorCode::PermissionDenied) return 403;
  if (code == ns::ErrorCode::ResolutionTimeout) return 504;
  if (code == ns::ErrorCode::ResolutionCanceled) return 408;
  // An unlisted namespace code still reaches the client with its message, under 422; an unlisted
  // preflight code is hidden behind a general 500.
  return 422;
}

// 0 for a code the client is not shown.
int routingStatusOfPreflightCode(std::string_view code) {
  using C = assurance::ErrorCode;
  if (code == C::Invalid) return 400;
  if (code == C::Collision || code == C::PlanStale) return 409;
  if (code == C::PermissionDenied || code == C::PermissionBlocked || code == C::PermissionUnknown) return 403;
  if (code == C::AuthorizationStoreUnavailable) return 503;
  return 0;
}

// Shared by both launch error types. A code not named here counts as a conflict and gives 409, so
// a new code that means something else needs its own line.
int launchStatusOfCode(std::string_view code) {
  if (code == "MODEL_NOT_FOUND") return 404;
  if (code == "PREFLIGHT_TOKEN_INVALID") return 400;
  if (code == "PREFLIGHT_EXPIRED") return 410;
  if (code == "PREFLIGHT_PERMISSION_UNKNOWN") return 403;
  if (code == "TARGET_SGBD_UNSUPPORTED") return 422;
  if (code == "JOB_LAUNCH_FAILED" || code == "TARGET_VALIDATION_UNAVAILABLE") return 500;
  if (code == "PREFLIGHT_AUTHORIZATION_UNAVAILABLE") return 503;
  return 409;
}

http::Response routingUnavailable() {
  return writeStableError(503, "destination routing service unavailable", "DESTINATION_ROUTING_UNAVAILABLE");
}

// "limit": absent or empty is 0, else a non-negative decimal integer.
std::optional<int> parseLimit(const std::string& text) {
  if (text.empty()) return 0;
  std::string_view digits = text;
  // The early return above makes front() valid. A lone "+" leaves digits empty and is refused
  // below.
  if (digits.front() == '+') digits.remove_prefix(1);
  int n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // "25" and "+25" give 25, while "-1", "2.5" and "99999999999" give nullopt. Unlike
  // queryParamInt, which falls back to a default, this lets ListNamespaces answer 400.
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || n < 0) return std::nullopt;
  return n;
}

// The fields are plain text, so the decoder accepts any words in them; ResolveNamespace converts
// them and leaves the verdict on their values to the service.
struct namespaceSelectionBody {
  std::string mode;
  std::string name;
  std::string create_policy;
  std::string origin;

  static constexpr auto JSONKeys() {
    return std::tuple{Key("mode", &namespaceSelectionBody::mode), Key("name", &namespaceSelectionBody::name),
                      Key("create_policy", &namespaceSelectionBody::create_policy),
                      Key("origin", &namespaceSelectionBody::origin)};
  }
};

// Undeclared keys are refused at both levels, but a missing destination_namespace is not: it
// leaves all four texts empty and the request still goes to the service.
struct resolveNamespaceBody {
  namespaceSelectionBody destination_namespace;

  static constexpr auto JSONKeys() {
    return std::tuple{Key("destination_namespace", &resolveNamespaceBody::destination_namespace)};
  }
};

struct preflightModelBody {
  // Starting at 0 makes a missing or null model_version fail the same positive test as an explicit
  // 0.
  std::int64_t model_version = 0;

  static constexpr auto JSONKeys() { return std::tuple{Key("model_version", &preflightModelBody::model_version)}; }
};

class DestinationRoutingRecord final : public DestinationRoutingHandler {
 public:
  explicit DestinationRoutingRecord(std::shared_ptr<DestinationRoutingService> service)
      : service_(std::move(service)) {}

  Response ListNamespaces(Request& r) override {
    if (!service_) return routingUnavailable();
    auto limit = parseLimit(r.QueryValue("limit"));
    if (!limit) return writeStableError(400, "limit must be a non-negative integer", "NAMESPACE_INVALID_CURSOR");
    driver::NamespacePageRequest page;
    page.Limit = *limit;
    page.Cursor = r.QueryValue("cursor");
    auto result = service_->ListNamespaces(r.ctx, r.PathValue("id"), page);
    if (!result) return writeDestinationRoutingError(result.error());
    return envelope(result->to_json());
  }

  Response ResolveNamespace(Request& r) override {
    if (!service_) return routingUnavailable();
    resolveNamespaceBody body;
    // The decoder's detail is dropped here: the client gets a fixed text and code whatever was
    // wrong with the body.
    if (!decodeExactJSON(r, body)) {
      return writeStableError(400, "invalid request body", "NAMESPACE_INVALID_IDENTIFIER");
    }
    const namespaceSelectionBody& b = body.destination_namespace;
    domain::DestinationNamespace selection;
    selection.Mode = domain::DestinationNamespaceMode(b.mode);
    selection.Name = b.name;
    selection.CreatePolicy = domain::DestinationNamespaceCreatePolicy(b.create_policy);
    selection.Origin = domain::DestinationNamespaceOrigin(b.origin);
    auto result = service_->ResolveNamespace(r.ctx, r.PathValue("id"), selection);
    if (!result) return writeDestinationRoutingError(result.error());
    return envelope(resolutionJSON(*result));
  }

  Response PreflightModel(Request& r) override {
    if (!service_) return routingUnavailable();
    preflightModelBody body;
    // The version is read only after a successful decode; a bad body and a version of 0 or less
    // share one answer.
    if (!decodeExactJSON(r, body) || body.model_version <= 0) {
      return writeStableError(400, "model_version must be positive", "MODEL_VERSION_REQUIRED");
    }
    auto result = service_->PreflightModel(r.ctx, r.PathValue("id"), body.model_version);
    if (!result) return writeDestinationRoutingError(result.error());
    return envelope(result->to_json());
  }

 private:
  std::shared_ptr<DestinationRoutingService> service_;
};

}  // namespace

// Timeout and cancellation are tested first, so an error that matches them and also carries a
// namespace code gets the fixed 504 or 408. Whatever matches nothing ends in a 500 that shows none
// of its text.
http::Response writeDestinationRoutingError(const Error& err) {
  if (is(err, DeadlineExceeded())) {
    return writeStableError(504, "destination routing timed out", "NAMESPACE_RESOLUTION_TIMEOUT");
  }
  if (is(err, Canceled())) {
    return writeStableError(408, "destination routing canceled", "NAMESPACE_RESOLUTION_CANCELED");
  }
  if (const auto* e = as<ns::Error>(err)) {
    return writeStableError(routingStatusOfNamespaceCode(e->Code.str()), e->Message, e->Code.str());
  }
  if (const auto* e = as<assurance::PreflightError>(err)) {
    // A status of 0 makes this condition false, so the error falls through to the final 500 and
    // its code and message stay out of the answer.
    if (int status = routingStatusOfPreflightCode(e->Code.str())) {
      return writeStableError(status, e->Message, e->Code.str());
    }
  }
  return writeStableError(500, "destination routing failed", "DESTINATION_ROUTING_FAILED");
}

http::Response writeJobLaunchError(const Error& err) {
  if (const auto* e = as<store::JobLaunchError>(err)) {
    return writeStableError(launchStatusOfCode(e->Code), e->Message, e->Code);
  }
  // A separate type from the store's, with the same Code and Message members, so it needs its own
  // test but shares the status table.
  if (const auto* e = as<JobLaunchError>(err)) {
    return writeStableError(launchStatusOfCode(e->Code), e->Message, e->Code);
  }
  return writeStableError(500, "job launch failed", "JOB_LAUNCH_FAILED");
}

// A null service is allowed: the handler is still built, and its methods answer 503.
std::shared_ptr<DestinationRoutingHandler> NewDestinationRoutingHandler(
    std::shared_ptr<DestinationRoutingService> service) {
  return std::make_shared<DestinationRoutingRecord>(std::move(service));
}

}  // namespace cvx::api
