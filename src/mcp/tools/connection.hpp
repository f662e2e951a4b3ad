// The connection arguments that every tool but list_connections takes, their completion from a saved
// connection and their check: the first steps of each such tool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mcp/jsonrpc/decode.hpp"

namespace cvx::mcp::tools {

// The port taken when neither the caller nor the saved connection gives one.
inline constexpr std::int64_t DefaultPort = 4900;

// The engines that "targetDb" may name, as written in the tool schemas.
inline constexpr std::string_view TargetEngines[] = {"PostgreSQL", "MySQL", "MariaDB", "SQL Server", "Oracle"};

struct ConnectionInput {
  std::string Host;
  std::int64_t Port = 0;
  bool PortGiven = false;  // a number was given (0 included)
  std::string Database;
  std::string Username;
  std::string Password;
  bool PasswordGiven = false;                // a text was given (empty included: an account may have none)
  std::optional<std::string> HfsqlPassword;  // absent and empty differ
  std::optional<std::string> BasePath;       // likewise
  std::optional<std::string> ConnectionID;

  // The fields of the "arguments" object, for records that add their own.
  std::vector<jsonrpc::Field> Fields();
};

// With a connection id, fills what the caller left empty from that saved connection (values given always
// win; an explicitly empty basePath or hfsqlPassword stays empty). A saved secret goes only to its own
// server: when one is filled in, a host, port or username given must equal the saved one. The saved
// connection's errors come back unchanged.
Result<void> ResolveFromSavedConnection(ConnectionInput& in);

// The names of the missing required fields, in the order host, port, database, username, password. The
// password is missing only when none was given.
std::vector<std::string> Validate(const ConnectionInput& in);

// Decodes the arguments into `in` and the `extra` fields of a larger record, resolves the saved connection,
// applies the default port and validates (required fields, port from 1 to 65535); a failure is an AppError
// error ready for WrapError.
// An AppError error when a given "targetDb" is not one of TargetEngines.
Result<void> CheckTargetDb(const std::string& targetDb);

Result<void> PrepareConnection(std::string_view arguments, ConnectionInput& in,
                               std::span<const jsonrpc::Field> extra = {});

}  // namespace cvx::mcp::tools
