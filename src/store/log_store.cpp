/*
 * Holds recent warning and error events in memory and relays log traffic to a hub. An event given
 * to logBroadcaster passes through Keep into InMemoryLogStore::Append, which filters by level,
 * measures the event and evicts from the front of the deque until both bounds hold. Append, List
 * and DeleteAll share the deque and its byte total under one mutex.
 */
#include "store/log_store.hpp"

#include <malloc.h>

#include "base/unicode.hpp"

namespace cvx::store {

bool isActionableLogLevel(std::string_view level) {
  level = unicode::trim_space(level);
  auto equals_upper = [&](std::string_view want) {
    if (level.size() != want.size()) return false;
    for (size_t i = 0; i < want.size(); ++i) {
      char c = level[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != want[i]) return false;
    }
    return true;
  };
  return equals_upper("WARN") || equals_upper("ERROR");
}

namespace {

// Strings count their length, while containers and other scalars count a flat 16, so {"a":"xyz"}
// gives 16 + 1 + 3 = 20.
size_t jsonBytes(const json::Json& j) {
  switch (j.type()) {
    case json::Json::value_t::string: return j.get_ref<const std::string&>().size();
    case json::Json::value_t::array: {
      size_t n = 16;
      for (const auto& e : j) n += jsonBytes(e);
      return n;
    }
    case json::Json::value_t::object: {
      size_t n = 16;
      for (const auto& [k, v] : j.items()) n += k.size() + jsonBytes(v);
      return n;
    }
    default: return 16;
  }
}

}  // namespace

size_t InMemoryLogStore::EventBytes(const logging::LogEvent& event) {
  size_t n = sizeof(Entry) + event.Type.size() + event.Level.size() + event.Message.size() + event.Timestamp.size();
  for (const auto& [k, v] : event.Fields) n += 64 + k.size() + jsonBytes(v);
  return n;
}

void InMemoryLogStore::Append(logging::LogEvent event) {
  if (!isActionableLogLevel(event.Level)) return;
  // Measured before the event is moved away and stored beside it, so eviction later subtracts
  // exactly what was added here.
  size_t bytes = EventBytes(event);
  std::lock_guard lock(mu_);
  entries_.push_back(Entry{std::move(event), bytes});
  bytes_ += bytes;
  // The newest event stays even alone over the byte bound.
  while (entries_.size() > kMaxEntries || (bytes_ > kMaxBytes && entries_.size() > 1)) {
    bytes_ -= entries_.front().bytes;
    entries_.pop_front();
  }
}

std::vector<logging::LogEvent> InMemoryLogStore::List(const Context&) {
  std::lock_guard lock(mu_);
  std::vector<logging::LogEvent> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.event);
  return out;
}

Result<void> InMemoryLogStore::DeleteAll(const Context&) {
  std::deque<Entry> gone;
  {
    // Only the swap happens under the lock; the events are destroyed after it is released, so
    // Append and List do not wait for the frees.
    std::lock_guard lock(mu_);
    gone.swap(entries_);
    bytes_ = 0;
  }
  gone.clear();
  malloc_trim(0);  // give the freed pages back to the system
  return {};
}

std::shared_ptr<InMemoryLogStore> NewInMemoryLogStore() { return std::make_shared<InMemoryLogStore>(); }

void logBroadcaster::Broadcast(const json::Json& message) {
  if (hub_) hub_->Broadcast(message);
}

void logBroadcaster::Broadcast(const logging::LogEvent& event) {
  Keep(event);
  if (hub_) hub_->Broadcast(event);
}

void logBroadcaster::Keep(const logging::LogEvent& event) {
  if (problems_) problems_->Append(event);
}

}  // namespace cvx::store
