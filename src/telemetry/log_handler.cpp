/*
 * Sits in front of another log handler and copies WARN and ERROR records to a reporter. Handle
 * asks the skip filter first, then builds the context, message and, where supported, the
 * fingerprint from the record together with the attributes gathered by WithAttrs. Forwarding to
 * the wrapped handler follows in either case and alone decides the returned result.
 */
#include "telemetry/log_handler.hpp"

#include "telemetry/filter.hpp"

namespace cvx::telemetry {

// fingerprints_ borrows from reporter_, which is declared before it, so it is initialised first
// and keeps the object alive. A null reporter gives a null pointer here.
slogTelemetryHandler::slogTelemetryHandler(std::shared_ptr<const logging::Handler> next,
                                           std::shared_ptr<Reporter> reporter, std::vector<logging::Attr> attrs)
    : next_(std::move(next)),
      reporter_(std::move(reporter)),
      fingerprints_(dynamic_cast<FingerprintReporter*>(reporter_.get())),
      attrs_(std::move(attrs)) {}

bool slogTelemetryHandler::Enabled(logging::Level level) const { return next_->Enabled(level); }

Result<void> slogTelemetryHandler::Handle(const logging::Record& record) const {
  if (record.level >= logging::Level::Warn && reporter_ && !shouldSkip(record, attrs_)) {
    EventContext context = recordContext(attrs_, record);
    std::string message = buildTelemetryMessage(record.level, record.message);
    bool error = record.level >= logging::Level::Error;
    if (fingerprints_) {
      std::string print = fingerprint(attrs_, record);
      if (error) fingerprints_->ReportErrorWithFingerprint(message, print, context);
      else fingerprints_->ReportWarningWithFingerprint(message, print, context);
    } else if (error) {
      reporter_->ReportError(message, context);
    } else {
      reporter_->ReportWarning(message, context);
    }
  }
  return next_->Handle(record);
}

std::shared_ptr<const logging::Handler> slogTelemetryHandler::WithAttrs(std::vector<logging::Attr> attrs) const {
  // Merged before attrs is moved below: the filter and the fingerprint need the full set, while
  // the wrapped handler is passed just the new ones.
  std::vector<logging::Attr> all = attrs_;
  all.insert(all.end(), attrs.begin(), attrs.end());
  return std::make_shared<slogTelemetryHandler>(next_->WithAttrs(std::move(attrs)), reporter_, std::move(all));
}

std::shared_ptr<const logging::Handler> NewSlogHandler(std::shared_ptr<const logging::Handler> next,
                                                       std::shared_ptr<Reporter> reporter) {
  return std::make_shared<slogTelemetryHandler>(std::move(next), std::move(reporter));
}

}  // namespace cvx::telemetry
