/*
 * Limits how many reports go out and shortens stack texts to their telling frames. admit is asked
 * before a send, and recordSuccess or recordFailure feeds the outcome back, which moves the time
 * before which ordinary reports are refused. The counters, the recent admissions and the keys seen
 * are guarded by one mutex; pruneRecent takes no lock and relies on admit holding it. parseFrames,
 * isPlumbingFrame and stackHead keep no state.
 */
#include "telemetry/gate.hpp"

#include <algorithm>

namespace cvx::telemetry {

using namespace std::chrono;

gateConfig defaultGateConfig() {
  return gateConfig{
      .dedupeWindow = seconds(60),
      .window = seconds(60),
      .perWindow = 20,
      .perSession = 200,
      .maxKeys = 256,
      .backoffBase = seconds(30),
      .backoffMax = minutes(15),
      .retryAfterMax = hours(1),
  };
}

gate::gate(gateConfig cfg, Clock now, RandomSource rnd) : cfg_(cfg), now_(std::move(now)), rnd_(std::move(rnd)) {
  // admit keeps seen_ within maxKeys, so this room is enough.
  seen_.reserve(cfg_.maxKeys);
}

void gate::pruneRecent(Instant now) {
  while (!recent_.empty() && now - recent_.front() >= cfg_.window) recent_.pop_front();
}

// Priority bypasses the backoff and both caps, but not de-duplication or the key limit. Refusals
// are counted, and the next admission returns that count and resets it.
std::pair<bool, std::int64_t> gate::admit(const std::string& key, bool priority) {
  std::lock_guard lock(mu_);
  Instant now = now_();
  if (!priority && now < retryAt_) {
    ++dropped_;
    return {false, 0};
  }
  // A refused repeat does not renew the stored time, so a steadily repeated key gets through again
  // once the window has passed.
  if (auto it = seen_.find(key); it != seen_.end() && now - it->second < cfg_.dedupeWindow) {
    ++dropped_;
    return {false, 0};
  }
  pruneRecent(now);
  bool under_caps = static_cast<std::int64_t>(recent_.size()) < cfg_.perWindow && sessionCount_ < cfg_.perSession;
  if (!priority && !under_caps) {
    ++dropped_;
    return {false, 0};
  }
  if (seen_.size() >= cfg_.maxKeys) {
    // Expired keys are purged only when the table is full; if none has expired, the report is
    // refused so that memory stays bounded.
    std::erase_if(seen_, [&](const auto& entry) { return now - entry.second >= cfg_.dedupeWindow; });
    if (seen_.size() >= cfg_.maxKeys) {
      ++dropped_;
      return {false, 0};
    }
  }
  seen_[key] = now;
  // Priority admissions beyond the cap are not added, which bounds recent_, yet they still count
  // towards the session.
  if (static_cast<std::int64_t>(recent_.size()) < cfg_.perWindow) recent_.push_back(now);
  ++sessionCount_;
  std::int64_t dropped = dropped_;
  dropped_ = 0;
  return {true, dropped};
}

void gate::noteDropped(std::int64_t count) {
  std::lock_guard lock(mu_);
  dropped_ += count;
}

void gate::recordSuccess() {
  std::lock_guard lock(mu_);
  failures_ = 0;
}

void gate::recordFailure(Duration server_delay) {
  std::lock_guard lock(mu_);
  // Failures arriving while a backoff is running count as one step, so a burst of parallel sends
  // does not escalate the delay.
  if (now_() >= retryAt_) ++failures_;
  Duration backoff = cfg_.backoffBase;
  for (int i = 1; i < failures_ && backoff < cfg_.backoffMax; ++i) backoff *= 2;
  backoff = std::min(backoff, cfg_.backoffMax);
  // Jitter takes between half and all of the backoff: with the defaults, a third failure gives 30
  // s doubled twice, 120 s, and so a wait of 60 to 120 s. A longer server delay wins, up to
  // retryAfterMax.
  auto jittered = Duration(static_cast<Duration::rep>((0.5 + 0.5 * rnd_()) * static_cast<double>(backoff.count())));
  Duration delay = std::max(jittered, std::min(server_delay, cfg_.retryAfterMax));
  Instant until = now_() + delay;
  if (until > retryAt_) retryAt_ = until;
}

Instant gate::retryAt() const {
  std::lock_guard lock(mu_);
  return retryAt_;
}

int gate::failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

namespace {

bool isHeaderLine(std::string_view line) { return line.starts_with("thread ") && line.ends_with(":"); }

}  // namespace

std::vector<stackFrame> parseFrames(std::string_view stack) {
  std::vector<stackFrame> frames;
  bool first = true;
  while (!stack.empty()) {
    size_t nl = stack.find('\n');
    std::string_view line = stack.substr(0, nl);
    stack = nl == std::string_view::npos ? std::string_view{} : stack.substr(nl + 1);
    if (first) {
      first = false;
      if (isHeaderLine(line)) continue;
    }
    if (line.empty()) continue;
    if (line.front() == '\t') {
      if (frames.empty()) continue;
      // Drops the offset: "\trun.cpp:12 +0x1f" is kept as "\trun.cpp:12".
      size_t off = line.rfind(" +0x");
      frames.back().loc = std::string(off == std::string_view::npos ? line : line.substr(0, off));
      continue;
    }
    frames.push_back(stackFrame{std::string(line.substr(0, line.find('('))), ""});
  }
  return frames;
}

bool isPlumbingFrame(std::string_view fn) {
  static constexpr std::string_view prefixes[] = {"__cxa_", "__cxxabiv1::", "std::terminate", "_Unwind_",
                                                  "boost::stacktrace::"};
  for (std::string_view p : prefixes)
    if (fn.starts_with(p)) return true;
  return fn.find("cvx::telemetry::") != std::string_view::npos;
}

// Frames up to __cxa_throw, if it is among the first eight, belong to the throwing machinery, so
// the head starts right after it. Otherwise leading plumbing frames are skipped. At most three
// frames are kept.
std::string stackHead(std::string_view stack) {
  if (stack.empty()) return "";
  std::vector<stackFrame> frames = parseFrames(stack);
  size_t start = 0;
  bool thrown = false;
  for (size_t i = 0; i < frames.size() && i < 8 && !thrown; ++i) {
    if (frames[i].fn == "__cxa_throw") {
      start = i + 1;
      thrown = true;
    }
  }
  if (!thrown) {
    while (start < frames.size() && isPlumbingFrame(frames[start].fn)) ++start;
  }
  std::string head;
  for (size_t i = start; i < frames.size() && i < start + 3; ++i) {
    head += frames[i].fn;
    head += '\n';
    if (!frames[i].loc.empty()) {
      head += frames[i].loc;
      head += '\n';
    }
  }
  return head;
}

}  // namespace cvx::telemetry
