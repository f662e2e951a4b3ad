// A token bucket: at most `burst` events at once, then `per_second` on average. Safe to use from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace cvx {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimit(double per_second, double burst) : rate_(per_second), burst_(burst), tokens_(burst), last_(Clock::now()) {}

  // Takes a token when one is left. On success, `skipped` (when given) receives how many calls were refused
  // since the last success.
  bool Allow(std::uint64_t* skipped = nullptr, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mu_);
    double elapsed = std::chrono::duration<double>(now - last_).count();
    if (elapsed > 0) {
      tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
      last_ = now;
    }
    if (tokens_ < 1) {
      ++refused_;
      return false;
    }
    tokens_ -= 1;
    if (skipped) *skipped = refused_;
    refused_ = 0;
    return true;
  }

 private:
  const double rate_;
  const double burst_;
  std::mutex mu_;
  double tokens_;
  Clock::time_point last_;
  std::uint64_t refused_ = 0;
};

}  // namespace cvx
