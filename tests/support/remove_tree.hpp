// Removing a test's temporary folder once the processes the test started have let go of it.
#pragma once

#include <chrono>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <thread>

namespace cvx::testing {

// Removes `dir` and all it holds. A child the test started (a window's helper process, a backend) may go on
// writing there for a moment after it was told to end, so a removal that fails is tried again every 100 ms
// for up to `limit`; a folder still there then is reported on standard error and leaves the test's verdict
// to its checks.
inline void RemoveTreeWhenFree(const std::filesystem::path& dir,
                               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!ec) return;
    if (std::chrono::steady_clock::now() >= end) {
      std::cerr << "could not remove " << dir << ": " << ec.message() << "\n";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace cvx::testing
