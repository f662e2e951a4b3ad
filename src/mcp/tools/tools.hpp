// The assistant's tools and their registration with the server.
#pragma once

#include <vector>

#include "mcp/conn/conn.hpp"
#include "mcp/server/server.hpp"
#include "mcp/tools/connection.hpp"

namespace cvx::mcp::tools {

// The answer of a failure with nothing more to say.
inline constexpr const char* InternalErrorText =
    R"({"code":"INTERNAL_ERROR","message":"Erreur interne du serveur","retryable":false,"details":null})";

// list_connections: the saved connections without secrets, {"connections":[...]}.
Result<server::ToolResult> HandleListConnections(const Context& ctx, const std::string& arguments);

// get_schema: the tables, columns, indexes and foreign keys of the database the arguments name.
Result<server::ToolResult> HandleGetSchema(const Context& ctx, const std::string& arguments);

// analyze_complexity: each table's complexity level with its reasons, and the global score.
Result<server::ToolResult> HandleAnalyzeComplexity(const Context& ctx, const std::string& arguments);

// migration_strategy: an order of the tables, their cycles, the ranked engines and the incompatibilities
// with "targetDb" (the analyzer's default without it).
Result<server::ToolResult> HandleMigrationStrategy(const Context& ctx, const std::string& arguments);

// generate_ddl: one CREATE TABLE statement per table (or per table named in "tables") for "targetDb".
Result<server::ToolResult> HandleGenerateDDL(const Context& ctx, const std::string& arguments);

// The seconds a tool gives its connection and reading: five sixths of what is left before the request's
// deadline (25 of 30), at least 1; 25 without a deadline.
int WorkSeconds(const Context& ctx);

// The steps after the preamble that every reading tool shares: connects, introspects every table and closes
// the connection on every way out, all within WorkSeconds; past them, a CONNECTION_TIMEOUT error.
Result<std::vector<conn::TableMeta>> IntrospectInput(const Context& ctx, const ConnectionInput& in);

// Fills the server's definitions and its table of tool handlers.
void Register(server::Server& server);

}  // namespace cvx::mcp::tools
