/*
 * Gives the server its tool definitions and binds each tool name to the handler that answers it,
 * replacing any earlier binding.
 */
#include "mcp/tools/tools.hpp"

namespace cvx::mcp::tools {

void Register(server::Server& server) {
  server.toolDefs = server::Definitions();
  server.tools["list_connections"] = HandleListConnections;
  server.tools["get_schema"] = HandleGetSchema;
  server.tools["analyze_complexity"] = HandleAnalyzeComplexity;
  server.tools["migration_strategy"] = HandleMigrationStrategy;
  server.tools["generate_ddl"] = HandleGenerateDDL;
}

}  // namespace cvx::mcp::tools
