// Helpers shared by the HFSQL driver tests.
#pragma once

#include <chrono>

namespace cvx::testing {

// Seconds elapsed since `t`.
inline double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace cvx::testing
