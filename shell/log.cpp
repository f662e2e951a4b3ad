/*
 * Filters records by level and writes each accepted one as a single line to standard error, then
 * passes the level and the bare message to an optional sink. The level and the colour choice are
 * atomics, so LogEnabled takes no lock; InstallLogger replaces both, and until it runs only errors
 * are written, uncoloured. Log releases the output mutex before it takes the sink's.
 */
#include "shell/log.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/time.hpp"

namespace cvx::shell {

namespace {

std::atomic<int> g_max{static_cast<int>(Level::Error)};
std::atomic<bool> g_colour{false};
std::mutex g_write;

std::string Trim(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  std::string out(text.substr(begin, end - begin + 1));
  // Lower-casing here makes levels, targets and styles case-insensitive; the unsigned char cast
  // keeps bytes above 127 in the range tolower accepts.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<Level> ParseLevel(std::string_view word) {
  if (word == "off") return Level::Off;
  if (word == "error") return Level::Error;
  if (word == "warn") return Level::Warn;
  if (word == "info") return Level::Info;
  if (word == "debug") return Level::Debug;
  if (word == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view Name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "";
}

std::string_view Colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    default: return "\x1b[35m";
  }
}

}  // namespace

LogSettings ParseLogSettings(const char* filter, const char* style, bool terminal) {
  LogSettings out;
  if (filter != nullptr) {
    // Directives separated by commas: a bare level sets the default; "target=level" applies to that target.
    std::optional<Level> general;
    // The program's own directive beats the general one in either order: "corvane=debug,error"
    // gives Debug. Among directives of the same kind the last valid one wins, and an unknown level
    // changes nothing, so "info,loud" stays at Info.
    std::optional<Level> own;
    std::string_view rest = filter;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = ParseLevel(Trim(item))) general = level;
        continue;
      }
      std::string target = Trim(item.substr(0, eq));
      if (target != kLogTarget) continue;
      if (auto level = ParseLevel(Trim(item.substr(eq + 1)))) own = level;
    }
    // A variable that names nothing for this program writes errors only; a set but empty one writes errors.
    out.max = own ? *own : general ? *general : Level::Error;
  }
  std::string chosen = style == nullptr ? "auto" : Trim(style);
  // A style other than "always" or "never" acts as "auto" and follows the terminal flag.
  out.colour = chosen == "always" || (chosen != "never" && terminal);
  return out;
}

void InstallLogger() {
  InstallLogger(ParseLogSettings(std::getenv("CVX_SHELL_LOG"), std::getenv("CVX_SHELL_LOG_STYLE"), isatty(2) == 1));
}

void InstallLogger(const LogSettings& settings) {
  g_max.store(static_cast<int>(settings.max));
  g_colour.store(settings.colour);
}

namespace {
std::mutex g_sink_mu;
std::function<void(Level, std::string_view)> g_sink;
}  // namespace

void SetLogSink(std::function<void(Level, std::string_view)> sink) {
  std::lock_guard lock(g_sink_mu);
  g_sink = std::move(sink);
}

// Levels grow with detail, so a maximum of Warn (2) admits Error (1) and Warn but not Info (3).
// Off is 0 and would pass the comparison at every maximum, hence its own test.
bool LogEnabled(Level level) { return level != Level::Off && static_cast<int>(level) <= g_max.load(); }

void Log(Level level, std::string_view message) {
  if (!LogEnabled(level)) return;
  std::string when = format_rfc3339(cvx::now());
  std::string line;
  if (g_colour.load()) {
    line = "[" + when + " " + std::string(Colour(level)) + std::string(Name(level)) + "\x1b[0m " +
           std::string(kLogTarget) + "] " + std::string(message) + "\n";
  } else {
    line = "[" + when + " " + std::string(Name(level)) + " " + std::string(kLogTarget) + "] " + std::string(message) +
           "\n";
  }
  {
    std::lock_guard lock(g_write);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  // The sink runs with g_sink_mu held, so it must not log an enabled record or call SetLogSink
  // itself: the mutex is not recursive and the thread would block on itself.
  std::lock_guard lock(g_sink_mu);
  if (g_sink) g_sink(level, message);
}

}  // namespace cvx::shell
