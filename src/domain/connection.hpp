// Saved database connections and the mail settings.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/time.hpp"
#include "domain/types.hpp"

namespace cvx::domain {

// The bounds of a connection's numbers; 0 always stands for the engine's default.
inline constexpr std::int64_t kMaxConnectionTimeoutSec = 3600;
inline constexpr std::int64_t kMaxConnectionPoolSize = 1000;
inline constexpr std::int64_t kMaxConnectionLifetimeSec = 86400;

// A saved database connection. Password and HFSQLPassword are sealed at rest by the store.
struct Connection {
  std::string ID;
  std::string Name;
  domain::SGBDType SGBDType;
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string DatabaseName;       // for SQLite the database file path
  std::string HFSQLBasePath;      // HFSQL Classic data folder
  std::string HFSQLMode;          // "client_server" or "classic"
  std::string HFSQLAnalysisPath;  // HFSQL Classic analysis file
  std::string HFSQLPassword;
  std::int64_t PoolMaxIdle = 0;
  std::int64_t PoolMaxOpen = 0;
  std::int64_t PoolMaxLifetime = 0;  // seconds
  std::int64_t TimeoutSec = 0;
  std::int64_t Revision = 0;
  Instant CreatedAt{};
  Instant UpdatedAt{};

  // Checks the record, numbers within their bounds included; fills an empty HFSQLMode of an HFSQL connection with
  // "client_server".
  Result<void> Validate();

  Json to_json() const;
  static Result<Connection> from_json(const Json& j);
};

// The single set of mail settings.
struct SMTPConfig {
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;
  domain::SecurityType SecurityType;
  std::string RecipientEmail;
  bool Enabled = false;

  Json to_json() const;
  static Result<SMTPConfig> from_json(const Json& j);
};

}  // namespace cvx::domain
