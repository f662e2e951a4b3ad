// The line-delimited JSON-RPC 2.0 frame: requests and responses, a router of method handlers, and the loop
// that reads one request per line and writes one response per line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "mcp/jsonrpc/decode.hpp"

namespace cvx::mcp::jsonrpc {

inline constexpr int CodeParseError = -32700;
inline constexpr int CodeInvalidRequest = -32600;
inline constexpr int CodeMethodNotFound = -32601;
inline constexpr int CodeInvalidParams = -32602;
inline constexpr int CodeInternalError = -32603;

// The longest line read, LF excluded; a longer one is answered with a parse error and skipped.
inline constexpr size_t MaxLineBytes = 4 * 1024 * 1024;

struct Request {
  std::string JSONRPC;
  Json ID;  // null when absent
  std::string Method;
  std::string Params;  // the raw text of "params"; empty when absent

  // Reads one line; the error text is the reader's description of the fault.
  static Result<Request> Decode(std::string_view line);
};

struct Error {
  int Code = 0;
  std::string Message;
  std::optional<Json> Data;

  const std::string& text() const { return Message; }
  Json to_json() const;
};

struct Response {
  Json ID;  // written as given, null included
  std::optional<Json> Result;
  std::optional<jsonrpc::Error> Error;

  Json to_json() const;
  // Compact, with <, >, &, U+2028 and U+2029 escaped; no line end.
  std::string Encode() const;
};

// What a handler hands back: a result, or an error.
struct HandlerResult {
  std::optional<Json> result;
  std::optional<jsonrpc::Error> err;
};

// Runs under a context that carries the request's deadline; gets the raw params. It may be abandoned when
// the deadline passes and must then finish on its own.
using Handler = std::function<HandlerResult(const Context& ctx, const std::string& params)>;

class Router {
 public:
  // Each request runs under `deadline`; at most `max_running` handlers run at once, abandoned ones included.
  explicit Router(std::chrono::milliseconds deadline = std::chrono::seconds(30), int max_running = 4);

  // Stores the handler under the method name (case-sensitive), replacing an earlier one.
  void Register(const std::string& method, Handler handler);

  // Answers one decoded request; never fails. The handler runs on a task of its own; when the deadline or
  // ctx ends first (also while waiting for a free slot), the answer is -32603 and the task runs on alone.
  Response Handle(const Context& ctx, const Request& req);

  // The loop: one line read, handled and answered before the next. Returns at the end of input, with the
  // read error when a line cannot be read, or with ctx's error when ctx has ended before a read. A line
  // over MaxLineBytes is answered -32700 (null id) and skipped. Requests without id (or with a null id) are answered by
  // nothing.
  Result<void> Run(const Context& ctx, std::istream& in, std::ostream& out);

 private:
  struct Slots;
  std::chrono::milliseconds deadline_;
  std::shared_ptr<Slots> slots_;
  std::shared_mutex mu_;
  std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace cvx::mcp::jsonrpc
