/*
 * Reads the saved connections from the keystore and writes them as one JSON object; a failed read
 * becomes a non-retryable internal error that keeps the keystore's message, sanitized, behind a
 * French prefix.
 */
#include "base/format.hpp"
#include "mcp/keystore/keystore.hpp"
#include "mcp/tools/errors.hpp"
#include "mcp/tools/tools.hpp"

namespace cvx::mcp::tools {

Result<server::ToolResult> HandleListConnections(const Context&, const std::string&) {
  auto list = keystore::ListConnections();
  if (!list)
    return appErrorToToolResult(
        {CodeInternal,
         sanitizeMessage(cvx::sprintf("Impossible de lire les connexions enregistrées: %s", list.error().text())),
         false, nullptr});
  json::Json out = json::Json::object();
  out["connections"] = json::to_value(*list);
  return server::ToolResult::text(json::dump(out));
}

}  // namespace cvx::mcp::tools
