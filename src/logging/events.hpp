// Log problems for the user interface: the `LogEvent` message, the `Broadcaster` that distributes messages,
// and the `WSHandler` that turns every WARN and ERROR record into a `LogEvent`.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "logging/log.hpp"

namespace cvx::logging {

// One log record for the interface: {"type":"log","level","message","timestamp","fields" (left out when empty)}.
struct LogEvent {
  std::string Type = "log";
  std::string Level;
  std::string Message;
  std::string Timestamp;  // UTC, nine fraction digits, "Z"
  std::map<std::string, json::Json> Fields;

  json::Json to_json() const;
};

// "2006-01-02T15:04:05.000000000Z".
std::string FormatEventTimestamp(Instant t);

// Hands a message to whoever distributes it. Never fails and never blocks its caller for long. Holders keep
// it as a possibly absent reference and test it before use.
class Broadcaster {
 public:
  virtual ~Broadcaster() = default;
  // Any message: a JSON object with a "type" member.
  virtual void Broadcast(const json::Json& message) = 0;
  // A log record's event; by default sent as its JSON form.
  virtual void Broadcast(const LogEvent& event) { Broadcast(event.to_json()); }
  // A log record's event kept out of the stream (marked NotBroadcast): only remembered, where the broadcaster
  // remembers events. By default dropped.
  virtual void Keep(const LogEvent& event) {}
};

// Passes every record to `inner`; then, for WARN and above, builds a `LogEvent` and hands it to the
// broadcaster on the logging thread, whatever `inner` answered: to Broadcast, or to Keep when the record is
// marked NotBroadcast.
class WSHandler final : public Handler {
 public:
  WSHandler(std::shared_ptr<const Handler> inner, std::shared_ptr<Broadcaster> broadcaster,
            std::vector<Attr> attrs = {}, std::vector<std::string> groups = {});

  // True for WARN and above; below, what `inner` answers.
  bool Enabled(Level level) const override;
  Result<void> Handle(const Record& record) const override;
  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const override;

 private:
  std::shared_ptr<const Handler> inner_;
  std::shared_ptr<Broadcaster> broadcaster_;
  std::vector<Attr> attrs_;
  std::vector<std::string> groups_;  // the program opens no groups
};

std::shared_ptr<WSHandler> NewWSHandler(std::shared_ptr<const Handler> inner, std::shared_ptr<Broadcaster> broadcaster);

}  // namespace cvx::logging
