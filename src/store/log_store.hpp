// The in-memory list of recent warnings and errors behind the log endpoints, and the backend's log
// broadcaster that feeds it.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "logging/events.hpp"

namespace cvx::store {

// What the log endpoints need of the list.
class LogStore {
 public:
  virtual ~LogStore() = default;
  virtual std::vector<logging::LogEvent> List(const Context& ctx) = 0;
  virtual Result<void> DeleteAll(const Context& ctx) = 0;
};

// True only for "WARN" and "ERROR", after trimming blanks and upper-casing.
bool isActionableLogLevel(std::string_view level);

// Keeps the newest actionable events, oldest first, for the life of the process: at most 1000 of them and
// at most 8 MiB of their texts.
class InMemoryLogStore final : public LogStore {
 public:
  static constexpr size_t kMaxEntries = 1000;
  static constexpr size_t kMaxBytes = 8 << 20;

  // About what an event holds in memory: its texts, its fields' keys and values.
  static size_t EventBytes(const logging::LogEvent& event);

  // Keeps the event, unchanged, when its level is actionable.
  void Append(logging::LogEvent event);
  // A copy of the entries, oldest first.
  std::vector<logging::LogEvent> List(const Context& ctx) override;
  Result<void> DeleteAll(const Context& ctx) override;

 private:
  struct Entry {
    logging::LogEvent event;
    size_t bytes = 0;
  };
  std::mutex mu_;
  std::deque<Entry> entries_;
  size_t bytes_ = 0;
};

std::shared_ptr<InMemoryLogStore> NewInMemoryLogStore();

// The backend's broadcaster for log records: a `LogEvent` is first offered to the list of recent problems,
// then every message goes on to the hub. Either may be absent.
class logBroadcaster final : public logging::Broadcaster {
 public:
  logBroadcaster(std::shared_ptr<logging::Broadcaster> hub, std::shared_ptr<InMemoryLogStore> problems)
      : hub_(std::move(hub)), problems_(std::move(problems)) {}

  void Broadcast(const json::Json& message) override;
  void Broadcast(const logging::LogEvent& event) override;
  // Kept among the recent problems, never sent on the stream.
  void Keep(const logging::LogEvent& event) override;

 private:
  std::shared_ptr<logging::Broadcaster> hub_;
  std::shared_ptr<InMemoryLogStore> problems_;
};

}  // namespace cvx::store
