// The HTTP server on the loopback interface: keep-alive connections, handlers on a thread pool where they
// may block, WebSocket hand-over, and a graceful stop with a time limit.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/time.hpp"
#include "http/message.hpp"

namespace cvx::http {

// The server listens on 127.0.0.1 only.
struct ServerOptions {
  int port = 0;  // 0: the system picks a free port
  int io_threads = 2;
  int min_workers = 4;     // handler threads kept when idle
  int max_workers = 1024;  // handler threads at most; WebSocket clients each hold one
  size_t max_header_bytes = 1 << 20;
  size_t max_body_bytes = 64 << 20;
};

class Server {
 public:
  // Opens the listener; connections wait in its backlog until Start.
  static Result<std::unique_ptr<Server>> Listen(const ServerOptions& options, Handler handler);
  // Closes everything and waits for running handlers.
  ~Server();

  // The port actually bound.
  int port() const;

  // Begins accepting and serving on background threads.
  void Start();
  // Blocks until serving ends: success after Shutdown or Close, the failure otherwise.
  Result<void> Wait();

  // Stops accepting, closes idle connections and waits for requests in progress to be answered, at most
  // `limit`; then fails with DeadlineExceeded. Upgraded WebSocket connections are not waited for.
  Result<void> Shutdown(Duration limit);
  // Closes the listener and every connection, WebSockets included, and waits for running handlers.
  void Close();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace cvx::http
