#include "ws/client.hpp"

#include <atomic>
#include <future>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "http/token.hpp"

namespace cvx::ws {

using Clock = std::chrono::steady_clock;

namespace {

// Whether a client's message is {"type":"auth","token":<token>}.
bool presentsToken(const std::string& message, const std::string& token) {
  auto j = json::parse(message);
  if (!j || !j->is_object()) return false;
  auto type = j->find("type");
  auto given = j->find("token");
  if (type == j->end() || given == j->end() || !type->is_string() || !given->is_string()) return false;
  return type->get_ref<const std::string&>() == "auth" &&
         http::TokenMatches(given->get_ref<const std::string&>(), token);
}

// Waits for the connection's first message; true when it presents the token. Otherwise, and when nothing
// comes within the limit, the connection is sent the close frame 1008 "token required" and closed.
bool authenticate(http::WebSocket& conn, const std::string& token, const Settings& settings) {
  struct Gate {
    std::atomic<bool> decided{false};  // the first of the reader and the timer to set it decides
    std::promise<void> closed;
  };
  auto gate = std::make_shared<Gate>();
  auto refuse = [gate, &conn, wait = settings.write_wait] {
    conn.AsyncWriteClose(http::kClosePolicyViolation, "token required", Clock::now() + wait,
                         [gate, &conn](Result<void>) {
                           conn.Close();
                           gate->closed.set_value();
                         });
  };
  conn.SetReadLimit(settings.max_message_size);
  conn.SetTimer(Clock::now() + settings.auth_wait, [gate, refuse] {
    if (!gate->decided.exchange(true)) refuse();
  });
  auto first = conn.ReadMessage();
  if (gate->decided.exchange(true)) {  // the limit passed first
    gate->closed.get_future().wait();
    return false;
  }
  if (first && presentsToken(*first, token)) return true;
  if (!first) {  // the connection ended
    conn.Close();
    return false;
  }
  refuse();
  gate->closed.get_future().wait();
  return false;
}

}  // namespace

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
        conn_.AsyncWriteClose(http::kCloseNormal, "", deadline,
                              [self = shared_from_this()](Result<void>) { self->end(); });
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
                                  logging::Logger logger, Settings settings, Message first) {
  auto c = std::make_unique<Client>(new_uuid(), std::move(hub), std::move(conn), std::move(logger), settings);
  c->hub_->Register(c->id_, c->send_, first);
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

http::Handler Handler(std::shared_ptr<Hub> hub, logging::Logger logger, http::AllowedOrigins origins, std::string token,
                      Settings settings) {
  return [hub = std::move(hub), logger = std::move(logger), origins = std::move(origins), token = std::move(token),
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
    if (!authenticate(**conn, token, settings)) {
      logger.Debug("WebSocket client refused: token required", "remote_addr", req.remote_addr);
      return {};
    }
    static const Message admitted = std::make_shared<const std::string>(kAdmitted);
    auto client = NewClient(hub, std::move(*conn), logger, settings, admitted);
    client->Run();
    return {};
  };
}

}  // namespace cvx::ws
