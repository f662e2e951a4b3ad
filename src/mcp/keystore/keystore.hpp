// A read-only view of the connections the user saved in the backend's store: listed without secrets, or
// read one by id with its passwords opened. Every call opens the store file read-only for itself and
// closes it before returning; the file is never created, migrated or written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace cvx::mcp::keystore {

// A saved connection as list_connections shows it.
struct ConnectionSummary {
  std::string ID;
  std::string Name;
  std::string SGBDType;
  std::string Host;
  std::int64_t Port = 0;     // 0 when none is stored
  std::string DatabaseName;  // empty when none is stored

  json::Json to_json() const;
};

// A saved connection with its secrets opened. Never written out.
struct ConnectionFull : ConnectionSummary {
  std::string Username;
  std::string Password;
  std::string HFSQLBasePath;
  std::string HFSQLPassword;
};

// corvane.db in the data folder; "resolving home directory: %w" when the folder cannot be determined.
Result<std::string> resolveDBPath();

// Every saved connection, by name in byte order.
Result<std::vector<ConnectionSummary>> ListConnections();

// The saved connection of that id; "connection not found: %s" when there is none.
Result<ConnectionFull> ResolveConnection(const std::string& id);

// Opens a sealed value with the installation's key, read only now: "" for "", else "hex decode: %w",
// "ciphertext too short", "decrypt: %w", or the key loader's error (this program never creates a key).
Result<std::string> decryptPassword(std::string_view sealed);

}  // namespace cvx::mcp::keystore
