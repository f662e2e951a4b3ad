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

// Waits for the connection's first message without holding a thread: `admitted` runs on the connection's
// context when it presents the token. Otherwise, and when nothing comes within the limit, the connection is
// sent the close frame 1008 "token required" and closed.
void authenticate(std::shared_ptr<http::WebSocket> conn, const std::string& token, const Settings& settings,
                  std::function<void()> admitted, std::function<void()> refused) {
  struct Gate {
    bool decided = false;  // the first of the reader and the timer to set it decides; both run on the context
  };
  auto gate = std::make_shared<Gate>();
  auto refuse = [conn, wait = settings.write_wait, refused] {
    conn->AsyncWriteClose(http::kClosePolicyViolation, "token required", Clock::now() + wait,
                          [conn, refused](Result<void>) {
                            conn->Close();
                            refused();
                          });
  };
  conn->SetReadLimit(settings.max_message_size);
  conn->SetTimer(Clock::now() + settings.auth_wait, [gate, refuse] {
    if (std::exchange(gate->decided, true)) return;
    refuse();
  });
  conn->AsyncReadMessage(
      [conn, gate, token, refuse, refused, admitted = std::move(admitted)](Result<std::string> first) {
        if (std::exchange(gate->decided, true)) return;                      // the limit passed first
        conn->SetTimer(Clock::now() + std::chrono::hours(24 * 365), [] {});  // the limit's timer is done with
        if (first && presentsToken(*first, token)) return admitted();
        if (!first) {  // the connection ended
          conn->Close();
          return refused();
        }
        refuse();
      });
}

}  // namespace

// The write task: a chain of writes on the connection's own context. It takes the next queued message when
// the previous write is done, and sleeps on the queue's waker when there is none.
class Writer : public std::enable_shared_from_this<Writer> {
 public:
  Writer(http::WebSocket& conn, std::shared_ptr<SendQueue> send, const Settings& settings)
      : conn_(conn), send_(std::move(send)), settings_(settings) {}

  // Runs once, when the write task ends.
  void on_end(std::function<void()> fn) { on_end_ = std::move(fn); }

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
      case SendQueue::Next::Overflowed:  // a message that matters was lost: the interface reconnects and reloads
        busy_ = true;
        conn_.AsyncWriteClose(http::kCloseTryAgainLater, "client too slow", deadline,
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
    if (auto fn = std::exchange(on_end_, nullptr)) fn();
  }

  http::WebSocket& conn_;
  std::shared_ptr<SendQueue> send_;
  Settings settings_;
  bool busy_ = false;
  bool ping_due_ = false;
  bool ended_ = false;
  std::function<void()> on_end_;
  std::promise<void> ended_promise_;
  std::shared_future<void> ended_future_ = ended_promise_.get_future().share();
};

Client::Client(std::string id, std::shared_ptr<Hub> hub, std::shared_ptr<http::WebSocket> conn, logging::Logger logger,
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

std::shared_ptr<Client> NewSharedClient(std::shared_ptr<Hub> hub, std::shared_ptr<http::WebSocket> conn,
                                        logging::Logger logger, Settings settings, Message first) {
  auto c = std::make_shared<Client>(new_uuid(), std::move(hub), std::move(conn), std::move(logger), settings);
  c->hub_->Register(c->id_, c->send_, first);
  return c;
}

void Client::Run() {
  writer_->start();
  read_loop();
  writer_->wait_ended();
}

void Client::Start(std::shared_ptr<Client> self) {
  // The client lives until both tasks have ended: the write task holds it, the read chain too.
  writer_->on_end([self] {});
  conn_->SetReadLimit(settings_.max_message_size);
  conn_->SetReadDeadline(Clock::now() + settings_.pong_wait);
  conn_->SetPongHandler([c = conn_.get(), wait = settings_.pong_wait] { c->SetReadDeadline(Clock::now() + wait); });
  writer_->start();
  read_next(std::move(self));
}

void Client::read_next(std::shared_ptr<Client> self) {
  conn_->AsyncReadMessage([self](Result<std::string> msg) mutable {
    if (msg) return self->read_next(std::move(self));  // what clients send is ignored
    self->read_ended(msg.error());
  });
}

void Client::read_ended(const cvx::Error& error) {
  if (const auto* closed = as<http::WebSocketCloseError>(error)) {
    if (closed->Code == http::kCloseAbnormal) {
      logger_.Debug("WebSocket unexpected close", "client_id", id_, "error", error);
    } else if (closed->Code != http::kCloseNormal && closed->Code != http::kCloseGoingAway) {
      logger_.Warn("WebSocket unexpected close", "client_id", id_, "error", error);
    }
  }
  hub_->Unregister(id_);
  conn_->Close();
  logger_.Debug("WebSocket client disconnected", "client_id", id_);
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
    // From here on the connection costs no thread: its handshake, the wait for the token and the client's
    // reads and writes all run on the server's own threads.
    req.AcceptWebSocketAsync(
        [hub, logger, token, settings, remote = req.remote_addr](Result<std::unique_ptr<http::WebSocket>> accepted) {
          if (!accepted) {
            logger.Warn("WebSocket upgrade failed", "error", accepted.error());
            return;
          }
          logger.Debug("WebSocket client connected", "remote_addr", remote);
          std::shared_ptr<http::WebSocket> conn = std::move(*accepted);
          // Holds the connection until the gate decides; the admitted client then owns it.
          auto held = std::make_shared<std::shared_ptr<http::WebSocket>>(conn);
          authenticate(
              conn, token, settings,
              [hub, logger, settings, held] {
                static const Message admitted = std::make_shared<const std::string>(kAdmitted);
                std::shared_ptr<Client> client = NewSharedClient(hub, std::move(*held), logger, settings, admitted);
                client->Start(client);
              },
              [logger, remote, held] {
                logger.Debug("WebSocket client refused: token required", "remote_addr", remote);
                held->reset();
              });
        });
    return {};
  };
}

}  // namespace cvx::ws
