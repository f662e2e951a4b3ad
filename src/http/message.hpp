// The request and response that HTTP handlers see. No Beast types here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "http/websocket.hpp"

namespace cvx::http {

// Header fields in arrival order; names compare without regard to letter case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  void Add(std::string name, std::string value);
  // Replaces every field of that name.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

// The connection behind a request, which can be handed over to a WebSocket (the server's side).
using WebSocketAccepted = std::function<void(Result<std::unique_ptr<WebSocket>>)>;

class Upgrader {
 public:
  virtual ~Upgrader() = default;
  virtual Result<std::unique_ptr<WebSocket>> AcceptWebSocket() = 0;
  virtual void AcceptWebSocketAsync(WebSocketAccepted done) = 0;
};

struct Request {
  std::string method;
  std::string target;  // as received: path and query
  std::string path;    // the target up to "?", not decoded
  std::string query;   // after "?", not decoded
  unsigned version = 11;
  Headers headers;
  std::string body;
  std::string remote_addr;  // "127.0.0.1:54321"

  // Ends when the client closes its connection or the server closes; every store and engine call made for
  // the request takes it.
  Context ctx;

  // Set by the router: the matched route pattern joined over its groups ("/api/connections/{id}/test"),
  // empty when nothing matched, and the values of its {name} segments, in path order.
  std::string route;
  std::vector<std::pair<std::string, std::string>> params;

  // The value of the path segment {name}, or "" when the matched route has none.
  std::string PathValue(std::string_view name) const;
  // The first value of the query parameter, percent-decoded ("+" read as a space), or "" when absent.
  std::string QueryValue(std::string_view name) const;
  // Whether the query holds the parameter, even empty.
  bool HasQuery(std::string_view name) const;

  // Completes the WebSocket handshake on this request's connection and hands the connection over; the
  // handler's response is then not sent. On failure the handshake has been answered with the matching
  // status and the connection is closed.
  Result<std::unique_ptr<WebSocket>> AcceptWebSocket() const;
  // The same without waiting: the handler returns at once, and `done` runs on the connection's own context
  // once the handshake is over (or at once on failure).
  void AcceptWebSocketAsync(WebSocketAccepted done) const;

  std::shared_ptr<Upgrader> upgrader;  // set by the server
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // A plain-text error answer: the text and a line feed, "text/plain; charset=utf-8", "nosniff".
  static Response Error(int status, std::string_view text);
};

using Handler = std::function<Response(Request&)>;

// Whether the Connection header holds the token "upgrade" and the Upgrade header the token "websocket",
// in any letter case.
bool IsWebSocketUpgrade(const Request& request);

// "Not Found" and the other reason phrases; "" for an unknown code.
std::string_view StatusText(int status);

}  // namespace cvx::http
