// A hub that keeps every message it is given, for the tests of progress and run events.
#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "logging/events.hpp"

namespace cvx::transfer::testing {

struct RecordingHub : logging::Broadcaster {
  std::mutex mu;
  std::vector<json::Json> messages;
  void Broadcast(const json::Json& m) override {
    std::lock_guard lock(mu);
    messages.push_back(m);
  }
  using logging::Broadcaster::Broadcast;
  // The messages of one "type", in order.
  std::vector<json::Json> of(std::string_view type) {
    std::lock_guard lock(mu);
    std::vector<json::Json> out;
    for (const auto& m : messages)
      if (m["type"] == type) out.push_back(m);
    return out;
  }
};

}  // namespace cvx::transfer::testing
