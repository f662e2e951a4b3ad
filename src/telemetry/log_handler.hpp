// The log handler that turns WARN and ERROR records into telemetry reports, through the privacy filter,
// and passes every record on unchanged.
#pragma once

#include <memory>
#include <vector>

#include "logging/log.hpp"
#include "telemetry/client.hpp"

namespace cvx::telemetry {

class slogTelemetryHandler final : public logging::Handler {
 public:
  slogTelemetryHandler(std::shared_ptr<const logging::Handler> next, std::shared_ptr<Reporter> reporter,
                       std::vector<logging::Attr> attrs = {});

  // The wrapped handler's answer.
  bool Enabled(logging::Level level) const override;
  // Reports the record when it is WARN or above and not skipped, then returns the wrapped handler's result.
  Result<void> Handle(const logging::Record& record) const override;
  std::shared_ptr<const logging::Handler> WithAttrs(std::vector<logging::Attr> attrs) const override;

 private:
  std::shared_ptr<const logging::Handler> next_;
  std::shared_ptr<Reporter> reporter_;
  FingerprintReporter* fingerprints_;  // the reporter's fingerprint operations, when it offers them
  std::vector<logging::Attr> attrs_;
};

std::shared_ptr<const logging::Handler> NewSlogHandler(std::shared_ptr<const logging::Handler> next,
                                                       std::shared_ptr<Reporter> reporter);

}  // namespace cvx::telemetry
