// The telemetry tests' program doubles as the child that crashes with the panic handler set.
#pragma once

#include <string>
#include <string_view>

namespace cvx::telemetry {

// argv[1] of the crash child; argv[2] is the service origin, argv[3] the number of threads between main and the throw.
inline constexpr std::string_view kCrashChildFlag = "--telemetry-crash-child";

// Throws out of a thread with the panic handler reporting to origin; returns only if nothing aborted.
int RunCrashChild(const std::string& origin, int depth);

}  // namespace cvx::telemetry
