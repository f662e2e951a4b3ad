// The hub over real WebSocket connections on 127.0.0.1, with shortened deadlines.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "http/server.hpp"
#include "logging/handlers.hpp"
#include "support/matchers.hpp"
#include "support/wsclient/ws_client.hpp"
#include "ws/client.hpp"

namespace cvx::ws {
namespace {

using namespace std::chrono_literals;
using json::Json;
using testing::WsClient;
using Clock = std::chrono::steady_clock;

// The server that start() sets up expects this token, and connect() sends it, so both sides of a
// fixture test agree on one value.
constexpr const char* kToken = "run-token";

// Log sink kept in memory. Server threads write while the test thread searches, so both methods
// take the mutex. Each Write call becomes one entry, which means the counts in the tests are
// counts of Write calls.
class LogLines : public logging::Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(bytes);
    return bytes.size();
  }
  // Lines holding every one of the texts.
  std::vector<std::string> matching(std::initializer_list<std::string_view> texts) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      bool all = true;
      // Once one text is missing, all stays false for that line and the remaining searches are
      // skipped.
      for (auto t : texts) all = all && l.find(t) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Polls about every millisecond until pred holds or the limit passes. The predicate runs many
// times, so it must be repeatable. The last call after the loop catches a condition that became
// true during the final sleep.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 3s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// Runs one hub behind a real server. A test calls start() first, because connect() reads the port
// from server, which is null until then. The hub and log are shared with the handler and can be
// inspected while connections are live.
class Loopback : public ::testing::Test {
 protected:
  void start(Settings settings, http::ServerOptions options = {}) {
    logging::Logger logger(std::make_shared<logging::JSONHandler>(log, logging::Level::Debug));
    http::Handler ws = Handler(hub, logger, http::AllowedOrigins(), kToken, settings);
    // The handler is captured by value, since the server keeps calling this lambda after start()
    // has returned and its local ws is gone.
    auto s = http::Server::Listen(options, [ws](http::Request& req) {
      if (req.path == "/ws") return ws(req);
      return http::Response::Error(404, "404 page not found");
    });
    CVX_ASSERT_OK(s);
    server = std::move(*s);
    server->Start();
  }
  // Ends the server while the hub and log still exist. Resetting an already empty pointer does
  // nothing, so a test may drop the server itself.
  void TearDown() override { server.reset(); }

  // Connects and completes the token exchange before returning. A failed connection gives null, so
  // callers assert the pointer before using it.
  std::unique_ptr<WsClient> connect(std::optional<std::string> origin = std::nullopt, int rcvbuf = 0) {
    WsClient::Options o;
    o.origin = std::move(origin);
    o.receive_buffer = rcvbuf;
    auto c = WsClient::Connect(server->port(), o);
    CVX_EXPECT_OK(c);
    if (!c) return nullptr;
    // The pieces join into {"type":"auth","token":"run-token"}.
    CVX_EXPECT_OK((*c)->Write(R"({"type":"auth","token":")" + std::string(kToken) + "\"}"));
    // Admitted: the acknowledgement comes first, and every broadcast from here on reaches the client.
    EXPECT_THAT((*c)->Read(3s), IsOkAndHolds(R"({"type":"auth_ok"})"));
    EXPECT_GT(hub->ClientCount(), 0u);
    return std::move(*c);
  }
  // Clients leave the hub on server threads some time after the event that ends them, so the count
  // is polled rather than read once.
  bool clients(size_t n) {
    return eventually([&] { return hub->ClientCount() == n; });
  }

  std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
  std::shared_ptr<Hub> hub = NewHub();
  std::unique_ptr<http::Server> server;
};

TEST_F(Loopback, PlainRequestGets426) {
  start({});
  auto r = testing::HttpRequest(server->port(), "GET", "/ws");
  CVX_ASSERT_OK(r);
  EXPECT_EQ(r->status, 426);
  EXPECT_EQ(r->body, "websocket upgrade required\n");
  // The last text spans three adjacent fields, so it also fixes their order. It stops after the
  // address because the client's port differs on each run.
  EXPECT_EQ(log->matching({R"("level":"DEBUG")", "ignored non-WebSocket request on WebSocket endpoint",
                           R"("method":"GET","path":"/ws","remote_addr":"127.0.0.1:)"})
                .size(),
            1u);
}

TEST_F(Loopback, OriginRule) {
  start({});
  auto refused = WsClient::Connect(server->port(), {.origin = "http://evil.example"});
  ASSERT_FALSE(refused.has_value());
  const auto* why = as<testing::HandshakeRefused>(refused.error());
  ASSERT_NE(why, nullptr) << refused.error().text();
  EXPECT_EQ(why->status, 403);
  EXPECT_EQ(hub->ClientCount(), 0u);
  EXPECT_EQ(log->matching({R"("level":"WARN")", "WebSocket upgrade failed", "origin not allowed"}).size(), 1u);

  // The origin's host matches despite its upper case and explicit port, and a client that sets no
  // origin is admitted too.
  auto allowed = connect("http://LOCALHOST:5173");
  auto without = connect();
  ASSERT_TRUE(allowed && without);
  EXPECT_TRUE(clients(2));
  EXPECT_EQ(log->matching({"WebSocket client connected"}).size(), 2u);
}

TEST_F(Loopback, EveryClientGetsTheSameOrderedStream) {
  start({});
  auto a = connect(), b = connect();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(clients(2));
  constexpr int kCount = 200;
  // All 200 messages go out before the first read below, so each client's queue and socket buffers
  // must absorb the burst. A much larger kCount could lose messages and break the exact sequence.
  for (int i = 0; i < kCount; ++i) hub->Broadcast(Json{{"type", "progress"}, {"seq", i}});
  for (auto* c : {a.get(), b.get()}) {
    for (int i = 0; i < kCount; ++i) {
      auto m = c->Read(2s);
      ASSERT_THAT(m, IsOkAndHolds(R"({"type":"progress","seq":)" + std::to_string(i) + "}"));
    }
  }
}

// The limit is inclusive: 512 bytes leave the connection open, while 513 end it with close code
// 1009 (message too big).
TEST_F(Loopback, ClientMessagesAreIgnoredUpToTheLimit) {
  start({});
  auto c = connect();
  ASSERT_TRUE(c && clients(1));
  CVX_ASSERT_OK(c->Write(std::string(512, 'a')));
  hub->Broadcast(Json{{"type", "still-here"}});
  auto m = c->Read(2s);
  ASSERT_THAT(m, IsOkAndHolds(R"({"type":"still-here"})"));
  CVX_ASSERT_OK(c->Write(std::string(513, 'a')));
  EXPECT_FALSE(c->Read(2s).has_value());
  EXPECT_EQ(c->close_code(), 1009);
  EXPECT_TRUE(clients(0));
  EXPECT_TRUE(eventually([&] { return log->matching({"WebSocket client disconnected"}).size() == 1; }));
}

TEST_F(Loopback, CloseCodesDecideTheLogLevel) {
  start({});
  auto normal = connect(), away = connect(), odd = connect(), dropped = connect();
  ASSERT_TRUE(normal && away && odd && dropped && clients(4));
  CVX_ASSERT_OK(normal->Close(1000));
  CVX_ASSERT_OK(away->Close(1001));
  CVX_ASSERT_OK(odd->Close(4000));
  dropped.reset();  // the connection ends without a close frame
  ASSERT_TRUE(clients(0));
  // Four disconnect lines mean all four clients are finished. The checks below look only once, so
  // they rely on each unexpected-close line being written before its client's disconnect line.
  EXPECT_TRUE(eventually([&] { return log->matching({"WebSocket client disconnected"}).size() == 4; }));
  auto unexpected = log->matching({"WebSocket unexpected close", R"("client_id":")", R"("error":")"});
  // Codes 1000 and 1001 count as expected. The two lines come from 4000, logged as a warning, and
  // from the missing close frame, reported as 1006 at debug level.
  ASSERT_EQ(unexpected.size(), 2u);
  auto warns = log->matching({"WebSocket unexpected close", R"("level":"WARN")", "websocket: close 4000"});
  EXPECT_EQ(warns.size(), 1u);
  auto debugs = log->matching({"WebSocket unexpected close", R"("level":"DEBUG")", "websocket: close 1006"});
  EXPECT_EQ(debugs.size(), 1u);
}

// Drives a client directly, with no token exchange, so the test can learn its id and unregister it
// by hand. The promise is declared before the server and therefore outlives the handler that
// refers to it.
TEST(LoopbackClient, UnregisterSendsNormalCloseAfterQueuedMessages) {
  auto hub = NewHub();
  std::promise<std::string> id_promise;
  auto id_future = id_promise.get_future();
  auto s = http::Server::Listen({}, [&](http::Request& req) {
    auto conn = req.AcceptWebSocket();
    if (!conn) return http::Response{};
    auto client = NewClient(hub, std::move(*conn), logging::Logger());
    // Publishing the id releases the test thread, which broadcasts at once, so the client must
    // already be registered here. A promise can be set only once, so this handler serves a single
    // connection.
    id_promise.set_value(client->id());
    client->Run();
    return http::Response{};
  });
  CVX_ASSERT_OK(s);
  auto server = std::move(*s);
  server->Start();
  auto c = WsClient::Connect(server->port(), {});
  CVX_ASSERT_OK(c);
  ASSERT_EQ(id_future.wait_for(3s), std::future_status::ready);
  std::string id = id_future.get();
  // The shape of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  hub->Broadcast(Json{{"type", "last"}});
  hub->Unregister(id);
  auto m = (*c)->Read(2s);
  ASSERT_THAT(m, IsOkAndHolds(R"({"type":"last"})"));
  EXPECT_FALSE((*c)->Read(2s).has_value());
  EXPECT_EQ((*c)->close_code(), 1000);
}

TEST_F(Loopback, StalledClientMissesMessagesWithoutSlowingOthersAndIsEnded) {
  start({.write_wait = 500ms});
  auto stalled = connect(std::nullopt, 4096);  // never reads
  auto reader = connect();
  ASSERT_TRUE(stalled && reader && clients(2));

  constexpr int kCount = 400;
  // 400 messages of 16 KiB come to about 6.5 MB, meant to be far more than the stalled
  // connection's small receive buffer can take in.
  std::string pad(16 * 1024, 'p');
  std::atomic<int> received{0};
  std::atomic<bool> in_order{true};
  std::jthread reading([&] {
    for (int i = 0; i < kCount; ++i) {
      auto m = reader->Read(5s);
      // A failed read ends the thread early, leaving received short of kCount, which the check
      // after the join reports.
      if (!m) return;
      auto j = json::parse(*m);
      if (!j || (*j)["seq"] != i) in_order = false;
      ++received;
    }
  });
  Clock::duration slowest{};
  for (int i = 0; i < kCount; ++i) {
    auto t0 = Clock::now();
    hub->Broadcast(Json{{"type", "progress"}, {"seq", i}, {"pad", pad}});
    slowest = std::max(slowest, Clock::now() - t0);
    // In steps of 50 (well inside a queue), the reader keeps up: it never waits on the stalled client.
    if (i % 50 == 49) {
      // At i = 49 this waits for the 50th message, and so on for each batch.
      ASSERT_TRUE(eventually([&] { return received.load() > i; }, 2s)) << "reader stuck at " << i;
    }
  }
  reading.join();
  EXPECT_EQ(received.load(), kCount);
  EXPECT_TRUE(in_order);
  // The bound is well under the 500 ms write deadline, so a broadcast that waited for the stalled
  // write would fail here.
  EXPECT_LT(slowest, 100ms);

  // The stalled client's write passes its deadline and the client is dropped; it got only part of the stream.
  EXPECT_TRUE(clients(1));
  int got = 0;
  while (stalled->Read(1s)) ++got;
  EXPECT_LT(got, kCount);
}

TEST_F(Loopback, PingsKeepReadersAliveAndSilentClientsAreDropped) {
  // With a ping every 100 ms, a reading client has several chances to answer within each 300 ms
  // pong wait.
  start({.pong_wait = 300ms, .ping_period = 100ms});
  auto silent = connect();  // never reads, so never answers a ping
  auto reader = connect();
  ASSERT_TRUE(silent && reader && clients(2));
  std::optional<std::string> late;
  std::jthread reading([&] {
    auto m = reader->Read(5s);  // pongs go out while this read waits
    if (m) late = *m;
  });
  EXPECT_TRUE(clients(1));
  std::this_thread::sleep_for(1s);  // several pong waits
  EXPECT_EQ(hub->ClientCount(), 1u);
  hub->Broadcast(Json{{"type", "alive"}});
  // The join must come before late is read, since the other thread writes it without a lock.
  reading.join();
  EXPECT_EQ(late, R"({"type":"alive"})");
}

// Linux lists one entry per thread of the process in this directory.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Upgrades that never present the token cost a timer each, not a thread: with two handler threads, 60 of
// them waiting leave the server answering, and the thread count does not move.
TEST_F(Loopback, WaitingForTheTokenHoldsNoThread) {
  start({.auth_wait = 1500ms}, {.min_workers = 1, .max_workers = 2});
  // Taken after start(), so the server's initial threads are part of the baseline.
  auto before = threadCount();
  std::vector<std::unique_ptr<WsClient>> silent;
  for (int i = 0; i < 60; ++i) {
    auto c = WsClient::Connect(server->port());
    CVX_ASSERT_OK(c);
    silent.push_back(std::move(*c));
  }
  // The margin leaves room for the pool to grow from one worker to two, whereas a thread per
  // waiting connection would add 60.
  EXPECT_LE(threadCount(), before + 2);
  auto t0 = Clock::now();
  auto admitted = connect();
  ASSERT_TRUE(admitted);
  auto plain = testing::HttpRequest(server->port(), "GET", "/other");
  CVX_ASSERT_OK(plain);
  EXPECT_EQ(plain->status, 404);
  // Had the waiting connections held both workers, these requests would have stalled until the
  // 1500 ms token deadline.
  EXPECT_LT(Clock::now() - t0, 500ms);
  EXPECT_EQ(hub->ClientCount(), 1u);
  // Each silent connection is then refused on its own timer.
  for (auto& c : silent) {
    EXPECT_FALSE(c->Read(3s).has_value());
    EXPECT_EQ(c->close_code(), 1008);
  }
  // The admitted client has outlived the token deadline that ended the others, so its own timer no
  // longer applies.
  hub->Broadcast(Json{{"type", "still"}});
  EXPECT_THAT(admitted->Read(2s), IsOkAndHolds(R"({"type":"still"})"));
}

TEST_F(Loopback, ClosingTheServerEndsConnectedClients) {
  start({});
  auto c = connect();
  ASSERT_TRUE(c && clients(1));
  server.reset();
  // Read without polling: clients must have left the hub by the time the server's destruction
  // returns.
  EXPECT_EQ(hub->ClientCount(), 0u);
  EXPECT_FALSE(c->Read(2s).has_value());
}

}  // namespace
}  // namespace cvx::ws
