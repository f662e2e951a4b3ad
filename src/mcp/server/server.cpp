/*
 * Writes the protocol records as JSON and answers initialize, tools/list, tools/call and ping.
 * Bind puts one function per method into the router; those that need the tool tables share the
 * server through a shared_ptr and call its const handlers. A handler returns either a value or a
 * protocol error: malformed params and unknown tool names take the error side, while a tool's own
 * failure travels as an ordinary result marked as an error.
 */
#include "mcp/server/server.hpp"

namespace cvx::mcp::server {

Json ContentItem::to_json() const {
  Json j = Json::object();
  j["type"] = Type;
  j["text"] = Text;
  return j;
}

Json ToolResult::to_json() const {
  Json j = Json::object();
  json::put(j, "content", Content);
  json::put_omitempty(j, "isError", IsError);
  return j;
}

ToolResult ToolResult::text(std::string text, bool is_error) {
  ToolResult r;
  r.Content.push_back({"text", std::move(text)});
  r.IsError = is_error;
  return r;
}

Json ToolDefinition::to_json() const {
  Json j = Json::object();
  j["name"] = Name;
  j["description"] = Description;
  // The schema text is parsed anew at each listing. Text that does not parse gives a null schema
  // for that tool instead of failing the whole list.
  auto schema = jsonrpc::ParseValue(InputSchema);
  j["inputSchema"] = schema ? std::move(*schema) : Json(nullptr);
  return j;
}

// "arguments" is kept as raw text because only the tool called knows its fields; each tool decodes
// them itself.
Result<ToolCallParams> ToolCallParams::Decode(std::string_view params) {
  ToolCallParams p;
  const jsonrpc::Field fields[] = {jsonrpc::TextField("name", p.Name), jsonrpc::RawField("arguments", p.Arguments)};
  if (auto ok = jsonrpc::DecodeObject(params, fields); !ok) return fail(ok.error());
  return p;
}

Json Capabilities::to_json() const {
  Json j = Json::object();
  // A present capability is written as an empty object, which is enough to announce it; an absent
  // one leaves no key.
  if (Tools) j["tools"] = Tools->to_json();
  return j;
}

Json ServerInfo::to_json() const {
  Json j = Json::object();
  j["name"] = Name;
  j["version"] = Version;
  return j;
}

Json InitializeResult::to_json() const {
  Json j = Json::object();
  j["protocolVersion"] = ProtocolVersion;
  j["serverInfo"] = ServerInfo.to_json();
  j["capabilities"] = Capabilities.to_json();
  return j;
}

jsonrpc::HandlerResult Server::HandleInitialize(const Context&, const std::string&) const {
  // The params are not read, so the reply names this one protocol version whatever the client
  // asked for.
  InitializeResult r{server::ProtocolVersion, {ServerName, ServerVersion}, {ToolsCapability{}}};
  return {r.to_json(), std::nullopt};
}

// The params are ignored here too: the complete list goes out in one reply, with no cursor for
// further pages.
jsonrpc::HandlerResult Server::HandleToolsList(const Context&, const std::string&) const {
  Json j = Json::object();
  json::put(j, "tools", toolDefs);
  return {std::move(j), std::nullopt};
}

jsonrpc::HandlerResult Server::HandleToolsCall(const Context& ctx, const std::string& params) const {
  auto call = ToolCallParams::Decode(params);
  if (!call)
    return {std::nullopt,
            jsonrpc::Error{jsonrpc::CodeInvalidParams, "Invalid tool call params: " + call.error().text(), {}}};
  // The lookup is exact, so a name in another letter case is an unknown tool.
  auto it = tools.find(call->Name);
  if (it == tools.end())
    return {std::nullopt, jsonrpc::Error{jsonrpc::CodeInvalidParams, "Unknown tool: " + call->Name, {}}};
  auto result = it->second(ctx, call->Arguments);
  // An error value becomes a successful reply whose content is the error text, so the assistant
  // can read the reason and react to it.
  if (!result) return {ToolResult::text(result.error().text(), true).to_json(), std::nullopt};
  return {result->to_json(), std::nullopt};
}

void Server::Bind(std::shared_ptr<const Server> server, jsonrpc::Router& router) {
  router.Register("initialize",
                  [server](const Context& ctx, const std::string& p) { return server->HandleInitialize(ctx, p); });
  router.Register("tools/list",
                  [server](const Context& ctx, const std::string& p) { return server->HandleToolsList(ctx, p); });
  router.Register("tools/call",
                  [server](const Context& ctx, const std::string& p) { return server->HandleToolsCall(ctx, p); });
  // Hosts check that the server is alive: an empty result.
  router.Register("ping", [](const Context&, const std::string&) {
    return jsonrpc::HandlerResult{Json::object(), std::nullopt};
  });
}

}  // namespace cvx::mcp::server
