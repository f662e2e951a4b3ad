/*
 * Takes one named usage event per request, refuses names outside a fixed list and passes an
 * accepted name, with nothing else from the request, to the telemetry reporter.
 */
#include "api/handlers/analytics.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "api/handlers/respond.hpp"

namespace cvx::api {

namespace {

// Compared exactly.
constexpr std::array<std::string_view, 1> usageEventAllowList = {"support_requested"};

struct analyticsEventRequest {
  std::string EventType;
  static constexpr auto JSONKeys() { return std::tuple{Key("event_type", &analyticsEventRequest::EventType)}; }
};

class TelemetryAnalyticsHandler final : public AnalyticsHandler {
 public:
  explicit TelemetryAnalyticsHandler(std::shared_ptr<telemetry::Reporter> reporter) : reporter_(std::move(reporter)) {}

  // Whether the event is sent (telemetry off, network failure) never changes the answer.
  Response TrackEvent(Request& r) override {
    analyticsEventRequest body;
    if (auto d = decodeJSON(r, body); !d) return writeInvalidBody(d.error());
    if (body.EventType.empty()) return writeError(400, "event_type is required");
    // An empty name was caught above with its own message. The match is exact, so
    // "Support_requested" is refused.
    if (std::find(usageEventAllowList.begin(), usageEventAllowList.end(), body.EventType) == usageEventAllowList.end())
      return writeError(400, "event_type is not allowed");
    // The reporter may be null. The event is then dropped and the caller still gets 204, so the
    // interface needs no knowledge of whether telemetry is set up.
    if (reporter_) reporter_->ReportAnalytics(body.EventType);
    Response out;
    out.status = 204;
    return out;
  }

 private:
  std::shared_ptr<telemetry::Reporter> reporter_;
};

}  // namespace

std::shared_ptr<AnalyticsHandler> NewAnalyticsHandler(std::shared_ptr<telemetry::Reporter> reporter) {
  return std::make_shared<TelemetryAnalyticsHandler>(std::move(reporter));
}

}  // namespace cvx::api
