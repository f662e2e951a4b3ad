// Answers the crash-child flag before the test framework sees the arguments.
#include <gtest/gtest.h>

#include <string>

#include "telemetry/crash_child.hpp"

int main(int argc, char** argv) {
  if (argc == 4 && argv[1] == cvx::telemetry::kCrashChildFlag)
    return cvx::telemetry::RunCrashChild(argv[2], std::stoi(argv[3]));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
