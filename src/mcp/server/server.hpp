// The protocol methods of the assistant server: initialize, tools/list and tools/call over a table of tools.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mcp/jsonrpc/jsonrpc.hpp"

namespace cvx::mcp::server {

using jsonrpc::Json;

inline constexpr const char* ProtocolVersion = "2024-11-05";
inline constexpr const char* ServerName = "corvane-mcp";
inline constexpr const char* ServerVersion = "0.1.0";

struct ContentItem {
  std::string Type = "text";
  std::string Text;

  Json to_json() const;
};

struct ToolResult {
  std::vector<ContentItem> Content;
  bool IsError = false;

  Json to_json() const;
  // One text item.
  static ToolResult text(std::string text, bool is_error = false);
};

// Gets the raw "arguments" text (empty when absent). The tools report their own failures as results with
// IsError; an error value is turned into such a result by the server.
using ToolHandler = std::function<Result<ToolResult>(const Context& ctx, const std::string& arguments)>;

struct ToolDefinition {
  std::string Name;
  std::string Description;
  std::string InputSchema;  // raw JSON, written compact with its keys in their order

  Json to_json() const;
};

struct ToolCallParams {
  std::string Name;
  std::string Arguments;  // raw; empty when absent

  static Result<ToolCallParams> Decode(std::string_view params);
};

struct ToolsCapability {
  Json to_json() const { return Json::object(); }
};
struct Capabilities {
  std::optional<ToolsCapability> Tools;
  Json to_json() const;
};
struct ServerInfo {
  std::string Name;
  std::string Version;
  Json to_json() const;
};
struct InitializeResult {
  std::string ProtocolVersion;
  server::ServerInfo ServerInfo;
  server::Capabilities Capabilities;
  Json to_json() const;
};

// The five tools' names, descriptions and input schemas, in the order tools/list gives them.
std::vector<ToolDefinition> Definitions();

class Server {
 public:
  // Filled once before the loop starts; only read afterwards.
  std::map<std::string, ToolHandler, std::less<>> tools;
  std::vector<ToolDefinition> toolDefs;

  jsonrpc::HandlerResult HandleInitialize(const Context& ctx, const std::string& params) const;
  jsonrpc::HandlerResult HandleToolsList(const Context& ctx, const std::string& params) const;
  jsonrpc::HandlerResult HandleToolsCall(const Context& ctx, const std::string& params) const;

  // Registers "initialize", "tools/list" and "tools/call"; the handlers hold the server.
  static void Bind(std::shared_ptr<const Server> server, jsonrpc::Router& router);
};

}  // namespace cvx::mcp::server
