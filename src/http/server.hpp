// The HTTP server on the loopback interface: keep-alive connections, handlers on a thread pool where they
// may block, WebSocket hand-over, and a graceful stop with a time limit.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/time.hpp"
#include "http/message.hpp"

namespace cvx::http {

// What the server makes of a request once its header is in, before any byte of its body is read: a refusal
// is sent at once and the connection closed; an admitted request may carry at most `body_limit` bytes.
struct HeadVerdict {
  std::optional<Response> refusal;
  size_t body_limit = 1 << 20;
};
// Runs on the server's own threads: it must answer at once, without blocking. It sees the request without
// body, context or upgrader.
using HeadCheck = std::function<HeadVerdict(const Request& head)>;

// The server listens on 127.0.0.1 only. Connections are served on `io_threads` threads with asynchronous
// reads and writes, whatever their number; handlers run on the worker pool, where they may block.
struct ServerOptions {
  int port = 0;  // 0: the system picks a free port
  int io_threads = 4;
  int min_workers = 4;   // handler threads kept when idle
  int max_workers = 64;  // handler threads at most; more requests at once wait for one
  size_t max_header_bytes = 32 << 10;
  size_t max_body_bytes = 64 << 20;  // the most any request may carry, whatever its route
  // Connections open at once, WebSockets included; a connection past it is closed as soon as it is accepted.
  // 0: half the open-file limit, at most 16384.
  size_t max_connections = 0;
  // A request's header must be whole within this time of its first byte (of the accept for a new connection).
  Duration header_timeout = std::chrono::seconds(10);
  // A body must arrive at this average rate at least, once a grace of `header_timeout` has passed.
  size_t min_body_bytes_per_second = 256 << 10;
  // A kept-alive connection without a new request for this long is closed.
  Duration idle_timeout = std::chrono::seconds(60);
  // Absent: every request is admitted with `max_body_bytes`.
  HeadCheck head_check;
};

// Raises the soft limit of open files to the hard limit; answers the limit now in force.
size_t RaiseOpenFileLimit();

class Server {
 public:
  // Opens the listener; connections wait in its backlog until Start.
  static Result<std::unique_ptr<Server>> Listen(const ServerOptions& options, Handler handler);
  // Closes everything and waits for running handlers.
  ~Server();

  // The port actually bound.
  int port() const;
  // Connections open now, WebSockets included.
  size_t connections() const;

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
