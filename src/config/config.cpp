/*
 * Builds the settings by overwriting one Config in turn: its defaults, then the keys found in a
 * TOML file, then the environment. Load drives this, and the order of its two calls is what gives
 * the environment the last word. File problems stop the load with an error, while a malformed port
 * in the environment is passed over. The database path is filled in last, once both sources have
 * had their chance to set it.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <filesystem>
#include <string_view>

#include <toml++/toml.h>

#include "base/format.hpp"
#include "base/paths.hpp"

namespace cvx::config {

namespace {

// The value of a variable; empty when unset.
std::string_view env(const char* name) {
  // The view points into the process environment, so it must be copied before the variable can
  // change; applyEnvironment copies the strings it keeps.
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

// A decimal integer with an optional leading sign, nothing else.
bool parseInt(std::string_view text, std::int64_t& out) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Refuses a lone sign as well as empty text. out is written only on success.
  if (digits.empty()) return false;
  // The digits are read as an unsigned magnitude, for which from_chars accepts no minus sign, so
  // "--5" and "+-5" fail.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return false;
    // INT64_MIN has a magnitude one above INT64_MAX, so it cannot be made by negating a positive
    // int64 and is assigned directly.
    out = magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  } else {
    if (magnitude > kMax) return false;
    out = static_cast<std::int64_t>(magnitude);
  }
  return true;
}

// Exactly "true" or "1".
bool envTrue(std::string_view text) { return text == "true" || text == "1"; }

std::string_view typeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    default: return "a date or time";
  }
}

Error wrongType(std::string_view key, const toml::node& node, std::string_view want) {
  const auto& where = node.source().begin;
  return Error(cvx::sprintf("toml: line %d: key %q: expected %s, got %s", static_cast<std::int64_t>(where.line), key,
                            want, typeName(node)));
}

template <class T>
Result<void> take(const toml::table& table, std::string_view key, std::string_view want, T& out) {
  const toml::node* node = table.get(key);
  if (!node) return {};
  // value_exact does no conversion, so 8080.0 is refused for an integer key. An absent key has
  // already returned with out unchanged, which keeps the default.
  auto value = node->value_exact<T>();
  if (!value) return fail(wrongType(key, *node, want));
  out = *value;
  return {};
}

// The file's bytes; an absent file is an empty optional.
Result<std::optional<std::string>> readBytes(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(cvx::sprintf("open %s: %s", path, std::strerror(errno)));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read error is saved first.
      int err = errno;
      ::close(fd);
      return fail(cvx::sprintf("read %s: %s", path, std::strerror(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

Result<void> readFile(const std::string& path, Config& cfg) {
  auto bytes = CVX_TRY(readBytes(path));
  if (!bytes) return {};
  toml::table table;
  try {
    // The parser reports syntax errors by throwing; they are turned into a Result here, so callers
    // see one kind of failure.
    table = toml::parse(*bytes, path);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return fail(Error(cvx::sprintf("toml: line %d (column %d): %s", static_cast<std::int64_t>(where.line),
                                   static_cast<std::int64_t>(where.column), std::string(e.description()))));
  }
  // The keys are stored as they are checked, so a wrong type leaves cfg partly filled. Load drops
  // it in that case.
  CVX_TRY(take(table, "port", "an integer", cfg.Port));
  CVX_TRY(take(table, "log_level", "a string", cfg.LogLevel));
  CVX_TRY(take(table, "db_path", "a string", cfg.DBPath));
  CVX_TRY(take(table, "dev_mode", "a boolean", cfg.DevMode));
  CVX_TRY(take(table, "telemetry_enabled", "a boolean", cfg.TelemetryEnabled));
  return {};
}

void applyEnvironment(Config& cfg) {
  if (auto v = env("CVX_PORT"); !v.empty()) {
    std::int64_t port = 0;
    // A port that does not parse leaves the value from the file or the default.
    if (parseInt(v, port)) cfg.Port = port;
  }
  if (auto v = env("CVX_LOG_LEVEL"); !v.empty()) cfg.LogLevel = std::string(v);
  if (auto v = env("CVX_DB_PATH"); !v.empty()) cfg.DBPath = std::string(v);
  // Non-empty text other than "true" or "1" means false, so CVX_DEV_MODE=yes turns off a dev_mode
  // the file had turned on.
  if (auto v = env("CVX_DEV_MODE"); !v.empty()) cfg.DevMode = envTrue(v);
  if (auto v = env("CVX_TELEMETRY_ENABLED"); !v.empty()) cfg.TelemetryEnabled = envTrue(v);
}

}  // namespace

Result<std::string> AppDataDir() {
  // The path is worked out before the folder is created, so that a creation error can name it.
  auto where = data_folder_path();
  if (!where) return fail(errorf("resolving home directory: %w", where.error()));
  auto made = data_folder();
  if (!made) return fail(errorf("creating app data directory %q: %w", *where, made.error()));
  return *made;
}

Result<std::string> ConfigFilePath() {
  auto dir = CVX_TRY(AppDataDir());
  return (std::filesystem::path(dir) / "config.toml").string();
}

Result<Config> Load(const std::string& path) {
  Config cfg;
  if (!path.empty()) {
    if (auto r = readFile(path, cfg); !r) return fail(errorf("loading config file %q: %w", path, r.error()));
  }
  applyEnvironment(cfg);
  // The data folder is looked up and created here only when neither source named a database, so a
  // configured path does not depend on it.
  if (cfg.DBPath.empty()) {
    auto dir = AppDataDir();
    if (!dir) return fail(errorf("resolving app data directory: %w", dir.error()));
    cfg.DBPath = (std::filesystem::path(*dir) / "corvane.db").string();
  }
  return cfg;
}

}  // namespace cvx::config
