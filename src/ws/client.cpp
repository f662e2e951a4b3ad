#include "ws/client.hpp"

#include <future>

#include "base/encoding.hpp"

namespace cvx::ws {

using Clock = std::chrono::steady_clock;

// The write task: a chain of writes on the connection's own context. It takes the next queued message when
// the previous write is done, and sleeps on the queue's waker when there is none.
class Writer : public std::enable_shared_from_this<Writer> {
 public:
  Writer(http::WebSocket& conn, std::shared_ptr<SendQueue> send, const Settings& settings)
      : conn_(conn), send_(std::move(send)), settings_(settings) {}

  void start() {
    conn_.Post([self = shared_from_this()] {
      self->arm_ping();
      self->pump();
    });
  }
  void wake() {
    conn_.Post([self = shared_from_this()] { self->pump(); });
  }
  void wait_ended() { ended_future_.wait(); }

 private:
  void arm_ping() {
    conn_.SetTimer(Clock::now() + settings_.ping_period, [self = shared_from_this()] {
      self->ping_due_ = true;
      self->pump();
    });
  }

  void pump() {
    if (ended_ || busy_) return;
    auto deadline = Clock::now() + settings_.write_wait;
    if (ping_due_) {  // due pings go out even while messages keep coming
      ping_due_ = false;
      busy_ = true;
      conn_.AsyncWritePing(deadline, [self = shared_from_this()](Result<void> r) {
        self->busy_ = false;
        if (!r) return self->end();
        self->arm_ping();
        self->pump();
      });
      return;
    }
    Message m;
    switch (send_->TryPop(m)) {
      case SendQueue::Next::Message:
        busy_ = true;
        conn_.AsyncWriteText(std::move(m), deadline, [self = shared_from_this()](Result<void> r) {
          self->busy_ = false;
          if (!r) return self->end();
          self->pump();
        });
        return;
      case SendQueue::Next::Closed:  // unregistered: say goodbye and stop
        busy_ = true;
        conn_.AsyncWriteClose(http::kCloseNormal, deadline, [self = shared_from_this()](Result<void>) { self->end(); });
        return;
      case SendQueue::Next::Empty: return;
    }
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    conn_.Close();  // also ends the read loop's wait
    ended_promise_.set_value();
  }

  http::WebSocket& conn_;
  std::shared_ptr<SendQueue> send_;
  Settings settings_;
  bool busy_ = false;
  bool ping_due_ = false;
  bool ended_ = false;
  std::promise<void> ended_promise_;
  std::shared_future<void> ended_future_ = ended_promise_.get_future().share();
};

Client::Client(std::string id, std::shared_ptr<Hub> hub, std::unique_ptr<http::WebSocket> conn, logging::Logger logger,
               Settings settings)
    : id_(std::move(id)),
      hub_(std::move(hub)),
      conn_(std::move(conn)),
      send_(std::make_shared<SendQueue>(settings.queue_capacity)),
      logger_(std::move(logger)),
      settings_(settings),
      writer_(std::make_shared<Writer>(*conn_, send_, settings_)) {
  send_->SetWaker([w = std::weak_ptr<Writer>(writer_)] {
    if (auto writer = w.lock()) writer->wake();
  });
}

Client::~Client() = default;

std::unique_ptr<Client> NewClient(std::shared_ptr<Hub> hub, std::unique_ptr<http::WebSocket> conn,
                                  logging::Logger logger, Settings settings) {
  auto c = std::make_unique<Client>(new_uuid(), std::move(hub), std::move(conn), std::move(logger), settings);
  c->hub_->Register(c->id_, c->send_);
  return c;
}

void Client::Run() {
  writer_->start();
  read_loop();
  writer_->wait_ended();
}

void Client::read_loop() {
  conn_->SetReadLimit(settings_.max_message_size);
  conn_->SetReadDeadline(Clock::now() + settings_.pong_wait);
  conn_->SetPongHandler([c = conn_.get(), wait = settings_.pong_wait] { c->SetReadDeadline(Clock::now() + wait); });
  while (true) {
    auto msg = conn_->ReadMessage();
    if (msg) continue;  // what clients send is ignored
    if (const auto* closed = as<http::WebSocketCloseError>(msg.error())) {
      if (closed->Code == http::kCloseAbnormal) {
        logger_.Debug("WebSocket unexpected close", "client_id", id_, "error", msg.error());
      } else if (closed->Code != http::kCloseNormal && closed->Code != http::kCloseGoingAway) {
        logger_.Warn("WebSocket unexpected close", "client_id", id_, "error", msg.error());
      }
    }
    break;
  }
  hub_->Unregister(id_);
  conn_->Close();
  logger_.Debug("WebSocket client disconnected", "client_id", id_);
}

http::Handler Handler(std::shared_ptr<Hub> hub, logging::Logger logger, http::AllowedOrigins origins,
                      Settings settings) {
  return [hub = std::move(hub), logger = std::move(logger), origins = std::move(origins),
          settings](http::Request& req) -> http::Response {
    if (!http::IsWebSocketUpgrade(req)) {
      logger.Debug("ignored non-WebSocket request on WebSocket endpoint", "method", req.method, "path", req.path,
                   "remote_addr", req.remote_addr);
      return http::Response::Error(426, "websocket upgrade required");
    }
    std::string origin = req.headers.Get("Origin");
    if (!origin.empty() && !origins.Allows(origin)) {
      logger.Warn("WebSocket upgrade failed", "error", "websocket: request origin not allowed");
      return http::Response::Error(403, "Forbidden");
    }
    auto conn = req.AcceptWebSocket();
    if (!conn) {
      logger.Warn("WebSocket upgrade failed", "error", conn.error());
      return {};
    }
    logger.Debug("WebSocket client connected", "remote_addr", req.remote_addr);
    auto client = NewClient(hub, std::move(*conn), logger, settings);
    client->Run();
    return {};
  };
}

}  // namespace cvx::ws
