// A step's elapsed time, logged at DEBUG when the step ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "logging/log.hpp"

namespace cvx::logging {

// A DEBUG "step timing" record with the step's name and its elapsed milliseconds when it goes out of scope
// (or at `done`): where a job's time goes, step by step.
class StepTimer {
 public:
  StepTimer(Logger logger, std::string_view step)
      : logger_(std::move(logger)),
        on_(logger_.Enabled(Level::Debug)),
        step_(step),
        start_(std::chrono::steady_clock::now()) {}
  ~StepTimer() { done(); }
  StepTimer(const StepTimer&) = delete;
  StepTimer& operator=(const StepTimer&) = delete;

  void done() {
    if (!on_) return;
    on_ = false;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
    logger_.Debug("step timing", "step", step_, "elapsed_ms", static_cast<std::int64_t>(ms));
  }

 private:
  Logger logger_;
  bool on_;
  std::string step_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace cvx::logging
