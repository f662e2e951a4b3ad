// Loopback clients for tests and benchmarks: plain HTTP/1.1 requests and a WebSocket client.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace cvx::testing {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keep_alive = false;
  std::string header(std::string_view name) const;
};

// One connection to 127.0.0.1:port that can carry several requests.
class HttpConn {
 public:
  static Result<std::unique_ptr<HttpConn>> Connect(int port);
  ~HttpConn();
  Result<HttpReply> Roundtrip(const std::string& method, const std::string& target,
                              const std::vector<std::pair<std::string, std::string>>& headers = {},
                              const std::string& body = "");
  // Writes a request without waiting for its answer.
  Result<void> Send(const std::string& method, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "");
  // Closes the connection from the client's side.
  void Close();
  // Whether the server has closed the connection (a read sees the end within the time).
  bool ClosedByPeer(std::chrono::milliseconds wait);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// One request on a fresh connection.
Result<HttpReply> HttpRequest(int port, const std::string& method, const std::string& target,
                              const std::vector<std::pair<std::string, std::string>>& headers = {},
                              const std::string& body = "");

// A refused WebSocket handshake.
struct HandshakeRefused {
  int status = 0;
  std::string text() const { return "handshake refused with status " + std::to_string(status); }
};

class WsClient {
 public:
  struct Options {
    std::string path = "/ws";
    std::optional<std::string> origin;
    int receive_buffer = 0;  // SO_RCVBUF before connecting, when set
  };
  static Result<std::unique_ptr<WsClient>> Connect(int port, const Options& options);
  static Result<std::unique_ptr<WsClient>> Connect(int port) { return Connect(port, Options{}); }
  ~WsClient();

  // The next message; pings are answered while reading. A timeout leaves the client unusable.
  Result<std::string> Read(std::chrono::milliseconds timeout);
  Result<void> Write(const std::string& text);
  // Sends a close frame with the code and waits for the answer.
  Result<void> Close(int code);
  // The close code the server sent, once a read has failed on its close frame.
  int close_code() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace cvx::testing
