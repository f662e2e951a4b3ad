// The assistant's tools and their registration with the server.
#pragma once

#include "mcp/server/server.hpp"

namespace cvx::mcp::tools {

// The answer of a failure with nothing more to say.
inline constexpr const char* InternalErrorText =
    R"({"code":"INTERNAL_ERROR","message":"Erreur interne du serveur","retryable":false,"details":null})";

// list_connections: the saved connections without secrets, {"connections":[...]}.
Result<server::ToolResult> HandleListConnections(const Context& ctx, const std::string& arguments);

// Fills the server's definitions and its table of tool handlers.
void Register(server::Server& server);

}  // namespace cvx::mcp::tools
