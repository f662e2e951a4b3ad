#include "mcp/tools/tools.hpp"

namespace cvx::mcp::tools {
namespace {

// A tool whose work is not available in this build: the internal-error result.
Result<server::ToolResult> unavailable(const Context&, const std::string&) {
  return server::ToolResult::text(InternalErrorText, true);
}

}  // namespace

void Register(server::Server& server) {
  server.toolDefs = server::Definitions();
  server.tools["list_connections"] = HandleListConnections;
  server.tools["get_schema"] = HandleGetSchema;
  server.tools["analyze_complexity"] = unavailable;
  server.tools["migration_strategy"] = unavailable;
  server.tools["generate_ddl"] = HandleGenerateDDL;
}

}  // namespace cvx::mcp::tools
