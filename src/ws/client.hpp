// One WebSocket client of the hub, and the HTTP handler of `/ws` that makes them.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "http/origins.hpp"
#include "http/websocket.hpp"
#include "logging/log.hpp"
#include "ws/hub.hpp"

namespace cvx::ws {

// The constants of a connection; tests shorten the times.
struct Settings {
  size_t queue_capacity = 256;
  size_t max_message_size = 512;  // largest message read from a client
  std::chrono::steady_clock::duration pong_wait = std::chrono::seconds(60);
  std::chrono::steady_clock::duration ping_period = std::chrono::seconds(54);
  std::chrono::steady_clock::duration write_wait = std::chrono::seconds(10);
  // How long a new connection may take to present the token.
  std::chrono::steady_clock::duration auth_wait = std::chrono::seconds(10);
};

class Writer;

// Serves one connection with two tasks: the caller's reads, which only keep the connection alive and notice
// its end, and the write task, which alone writes frames: the queued messages in order, a ping every period,
// and a close frame once the client is unregistered.
class Client {
 public:
  Client(std::string id, std::shared_ptr<Hub> hub, std::shared_ptr<http::WebSocket> conn, logging::Logger logger,
         Settings settings);
  ~Client();

  // Serves the connection until it ends and the write task has stopped; unregisters the client on the way out.
  void Run();
  // The same without holding the calling thread: both tasks run on the connection's context, and `self`
  // (this client) lives until both have ended.
  void Start(std::shared_ptr<Client> self);

  const std::string& id() const { return id_; }

 private:
  friend std::unique_ptr<Client> NewClient(std::shared_ptr<Hub>, std::unique_ptr<http::WebSocket>, logging::Logger,
                                           Settings, Message);
  friend std::shared_ptr<Client> NewSharedClient(std::shared_ptr<Hub>, std::shared_ptr<http::WebSocket>,
                                                 logging::Logger, Settings, Message);
  void read_loop();
  void read_next(std::shared_ptr<Client> self);
  void read_ended(const cvx::Error& error);

  std::string id_;
  std::shared_ptr<Hub> hub_;
  std::shared_ptr<http::WebSocket> conn_;
  std::shared_ptr<SendQueue> send_;
  logging::Logger logger_;
  Settings settings_;
  std::shared_ptr<Writer> writer_;
};

// A client under a new random UUID, already registered with the hub. `first`, when given, goes out ahead of
// every broadcast, and every broadcast made once it has been received reaches the client.
std::unique_ptr<Client> NewClient(std::shared_ptr<Hub> hub, std::unique_ptr<http::WebSocket> conn,
                                  logging::Logger logger, Settings settings = {}, Message first = nullptr);

// The same, shared, for Start.
std::shared_ptr<Client> NewSharedClient(std::shared_ptr<Hub> hub, std::shared_ptr<http::WebSocket> conn,
                                        logging::Logger logger, Settings settings = {}, Message first = nullptr);

// The first message of an admitted client: from it on, the client receives every broadcast.
inline constexpr std::string_view kAdmitted = R"({"type":"auth_ok"})";

// The handler of `/ws`: 426 for a request that is not an upgrade, 403 for an Origin outside the allow-list
// (a request without Origin is accepted), otherwise the handshake and the client's whole life. The client
// is registered with the hub only once its first message, within `auth_wait`, is the text
// {"type":"auth","token":<token>}, and is then sent kAdmitted ahead of any broadcast; otherwise the
// connection gets the close frame 1008 "token required" and nothing else. An empty token admits nobody. The
// handler returns once the upgrade is handed over: the connection then holds no thread, waiting or served.
http::Handler Handler(std::shared_ptr<Hub> hub, logging::Logger logger, http::AllowedOrigins origins, std::string token,
                      Settings settings = {});

}  // namespace cvx::ws
