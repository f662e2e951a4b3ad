// The send gate of telemetry reports: repeats suppressed, per-minute and per-process caps, bounded memory,
// and a back-off after failures or a delay the service asked for. Also reduces a stack text to its head.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/time.hpp"

namespace cvx::telemetry {

struct gateConfig {
  Duration dedupeWindow;
  Duration window;
  std::int64_t perWindow;
  std::int64_t perSession;
  size_t maxKeys;
  Duration backoffBase;
  Duration backoffMax;
  Duration retryAfterMax;
};

gateConfig defaultGateConfig();

using Clock = std::function<Instant()>;
using RandomSource = std::function<double()>;  // a number in [0, 1)

// Every operation takes the gate's one lock for its whole duration.
class gate {
 public:
  gate(gateConfig cfg, Clock now, RandomSource rnd);

  // Whether a report with this de-duplication key may be sent; on admission, the number of reports
  // refused or dropped since the previous admission (0 on a refusal).
  std::pair<bool, std::int64_t> admit(const std::string& key, bool priority);
  void noteDropped(std::int64_t count);
  void recordSuccess();
  // `server_delay` is zero unless the service asked for one.
  void recordFailure(Duration server_delay);

  // Inspection for tests and diagnostics.
  Instant retryAt() const;
  int failures() const;

 private:
  void pruneRecent(Instant now);

  gateConfig cfg_;
  Clock now_;
  RandomSource rnd_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Instant> seen_;
  std::deque<Instant> recent_;
  std::int64_t sessionCount_ = 0;
  std::int64_t dropped_ = 0;
  int failures_ = 0;
  Instant retryAt_{};
};

struct stackFrame {
  std::string fn;
  std::string loc;
  friend bool operator==(const stackFrame&, const stackFrame&) = default;
};

// Frames of a stack text written one frame per two lines: the function, then a tab and its location.
// A first line naming the thread ("thread 12 [running]:") is skipped.
std::vector<stackFrame> parseFrames(std::string_view stack);

// The C++ runtime's and unwinder's frames, the stack capture's own, and this package's.
bool isPlumbingFrame(std::string_view fn);

// Up to three frames after the throw, or else after the plumbing frames: "fn\n\tloc\n" each.
std::string stackHead(std::string_view stack);

}  // namespace cvx::telemetry
