// The backend's settings, read once at start-up from three layers, later ones winning: the defaults, the
// TOML file config.toml in the data folder, and the CVX_ environment variables.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace cvx::config {

struct Config {
  std::int64_t Port = 0;          // port / CVX_PORT; 0 lets the system choose
  std::string LogLevel = "INFO";  // log_level / CVX_LOG_LEVEL, handed to the logger as it is
  std::string DBPath;             // db_path / CVX_DB_PATH; the data folder's corvane.db when empty
  bool DevMode = false;           // dev_mode / CVX_DEV_MODE: a copy of the log on standard output
  bool TelemetryEnabled = true;   // telemetry_enabled / CVX_TELEMETRY_ENABLED

  friend bool operator==(const Config&, const Config&) = default;
};

// The data folder (created 0700 with its parents when missing; harmless when it exists). Errors:
// "resolving home directory: %w", "creating app data directory %q: %w".
Result<std::string> AppDataDir();

// config.toml in the data folder; an error of AppDataDir is returned unchanged.
Result<std::string> ConfigFilePath();

// The three layers. A missing file keeps the defaults; a file that cannot be read, is not TOML or holds one
// of the five keys with the wrong type fails with "loading config file %q: %w"; other keys are ignored. An
// unset or empty variable changes nothing, and a CVX_PORT that is not an integer is ignored. The default
// database path, when needed, fails with "resolving app data directory: %w".
Result<Config> Load(const std::string& path);

}  // namespace cvx::config
