// What the privacy filter lets through is neither sensitive nor identifying.
#include "telemetry/filter.hpp"
#include "target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvx;
  std::string input(fuzz::text(data, size));
  std::string message = telemetry::sanitizeTelemetryMessage(input);
  // The filter may drop a text entirely, and an empty result has nothing to check.
  if (!message.empty())
    fuzz::require(!telemetry::containsSensitiveTelemetryText(message) && !telemetry::containsIdentifyingText(message));
  std::string error = telemetry::scrubErrorValue(logging::Value(input));
  // Held to the sensitive-text check only, not to the identifying one that messages must also
  // pass.
  if (!error.empty()) fuzz::require(!telemetry::containsSensitiveTelemetryText(error));
  (void)telemetry::sanitizeStack(input);
  (void)telemetry::isSafeRoute(input);
  (void)telemetry::attrAsSafeOpaqueToken(logging::Value(input));
  (void)telemetry::attrAsHTTPStatus(logging::Value(input));
  // The four calls above have no property checked; they can fail only by crashing or tripping a
  // sanitizer.
  return 0;
}
