// One line of the MCP transport: a request it decodes is answered with its id, and the answer reads as JSON.
#include "mcp/jsonrpc/decode.hpp"
#include "mcp/jsonrpc/jsonrpc.hpp"
#include "target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvx::mcp::jsonrpc;
  auto request = Request::Decode(cvx::fuzz::text(data, size));
  if (!request) return 0;
  Response response;
  response.ID = request->ID;
  response.Result = Json(nullptr);
  auto back = ParseValue(response.Encode());
  cvx::fuzz::require(back.has_value());
  // The tool arguments, read as the tools read them.
  std::string name, raw;
  std::int64_t limit = 0;
  std::optional<std::string> schema;
  const Field fields[] = {TextField("name", name), IntField("limit", limit), OptionalTextField("schema", schema),
                          RawField("arguments", raw)};
  (void)DecodeObject(request->Params, fields);
  return 0;
}
