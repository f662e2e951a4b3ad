// An upgraded WebSocket connection, as the event hub uses it. Reads happen on one thread and writes on
// another; every operation is safe to call from any thread, and blocking calls end when the connection is
// closed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace cvx::http {

using Deadline = std::chrono::steady_clock::time_point;

inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseNoStatus = 1005;
inline constexpr int kCloseAbnormal = 1006;
inline constexpr int kClosePolicyViolation = 1008;
inline constexpr int kCloseTryAgainLater = 1013;

// The end of a connection by a close frame (its code), or without one (1006).
struct WebSocketCloseError {
  int Code = kCloseAbnormal;
  std::string Text;
  std::string text() const;  // "websocket: close 1006 (abnormal closure): unexpected EOF"
};

// Blocking reads hold the one reading thread; asynchronous reads hold none. Writes are asynchronous and run one at a
// time; their completions, posted functions and the timer all run on the connection's own serial context, never two at
// once.
class WebSocket {
 public:
  using Completion = std::function<void(Result<void>)>;

  virtual ~WebSocket() = default;

  // Reads the next message. Control frames are handled inside: pings are answered, pongs reported to the
  // pong handler. Fails on the read deadline, a message over the read limit, a close frame
  // (`WebSocketCloseError`), the end of the connection or a local close.
  virtual Result<std::string> ReadMessage() = 0;
  // The same without waiting: `done` runs on the connection's context. One read at a time.
  virtual void AsyncReadMessage(std::function<void(Result<std::string>)> done) = 0;
  virtual void SetReadLimit(size_t bytes) = 0;
  // Once passed, the connection is closed and reads fail. Also callable from the pong handler.
  virtual void SetReadDeadline(Deadline deadline) = 0;
  // Runs on the connection's context whenever a pong arrives; keep it short.
  virtual void SetPongHandler(std::function<void()> handler) = 0;

  // Each write sends one frame; a write not done by its deadline fails and closes the connection. `done`
  // always runs, also when the connection is already closed. Start a write only after the previous one is done.
  virtual void AsyncWriteText(std::shared_ptr<const std::string> message, Deadline deadline, Completion done) = 0;
  virtual void AsyncWritePing(Deadline deadline, Completion done) = 0;
  // The close frame's reason text may be empty.
  virtual void AsyncWriteClose(int code, std::string_view reason, Deadline deadline, Completion done) = 0;

  // Runs fn on the connection's context.
  virtual void Post(std::function<void()> fn) = 0;
  // Runs fn on the connection's context at `when`, replacing the earlier timer; dropped once the connection
  // is closed.
  virtual void SetTimer(Deadline when, std::function<void()> fn) = 0;

  // Closes the connection at once; pending reads and writes fail. Safe to repeat; once it returns, no pong
  // handler or timer function starts any more.
  virtual void Close() = 0;
  virtual const std::string& RemoteAddr() const = 0;
};

}  // namespace cvx::http
