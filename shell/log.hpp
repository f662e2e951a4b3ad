// The desktop program's own log: records of the target "corvane" on standard error. CVX_SHELL_LOG sets the
// level filter ("info", "corvane=debug", "warn,corvane=trace", "off"); without it only errors are written.
// CVX_SHELL_LOG_STYLE chooses colours: "always", "never", or "auto" (colours on a terminal).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/format.hpp"

namespace cvx::shell {

inline constexpr std::string_view kLogTarget = "corvane";

enum class Level { Off = 0, Error, Warn, Info, Debug, Trace };

struct LogSettings {
  Level max = Level::Error;
  bool colour = false;
};

// The settings from the two variables' values (null when unset); `terminal` is whether standard error is one.
LogSettings ParseLogSettings(const char* filter, const char* style, bool terminal);

// Installs the logger from the environment.
void InstallLogger();
// Installs the given settings (tests).
void InstallLogger(const LogSettings& settings);

// Also hands every written record (level and message) to `sink`; an empty function removes it.
void SetLogSink(std::function<void(Level, std::string_view)> sink);

bool LogEnabled(Level level);
void Log(Level level, std::string_view message);

template <typename... Args>
void LogError(std::string_view format, const Args&... args) {
  if (LogEnabled(Level::Error)) Log(Level::Error, cvx::vsprintf(format, {FmtArg(args)...}));
}
template <typename... Args>
void LogWarn(std::string_view format, const Args&... args) {
  if (LogEnabled(Level::Warn)) Log(Level::Warn, cvx::vsprintf(format, {FmtArg(args)...}));
}
template <typename... Args>
void LogInfo(std::string_view format, const Args&... args) {
  if (LogEnabled(Level::Info)) Log(Level::Info, cvx::vsprintf(format, {FmtArg(args)...}));
}

}  // namespace cvx::shell
