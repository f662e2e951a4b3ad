#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/context.hpp"
#include "http/message.hpp"
#include "http/origins.hpp"
#include "http/server.hpp"
#include "support/matchers.hpp"
#include "support/wsclient/ws_client.hpp"

namespace cvx::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpConn;
using testing::HttpRequest;

TEST(OriginsTest, Table) {
  struct Case {
    std::vector<std::string> patterns;
    std::string origin;
    bool allowed;
  };
  std::vector<Case> cases = {
      {{}, "http://localhost:5173", true},
      {{}, "http://localhost:", true},
      {{}, "HTTP://LocalHost:8080", true},
      {{}, "https://localhost:5173", false},
      {{}, "http://localhost", false},
      {{}, "http://127.0.0.1:5173", false},
      {{}, "http://evil.example", false},
      {{}, "", false},
      {{"tauri://localhost", "http://tauri.localhost"}, "TAURI://localhost", true},
      {{"tauri://localhost", "http://tauri.localhost"}, "tauri://localhost.evil", false},
      {{"http://*.example.com:*"}, "http://a.b.example.com:81", true},
      {{"http://*.example.com:*"}, "http://example.com:81", false},
      {{"*"}, "null", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AllowedOrigins(c.patterns).Allows(c.origin), c.allowed) << c.origin;
  }
  EXPECT_EQ(AllowedOrigins().patterns(), std::vector<std::string>{"http://localhost:*"});
}

TEST(MessageTest, WebSocketUpgradeDetection) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool upgrade;
  };
  std::vector<Case> cases = {
      {{{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}, true},
      {{{"connection", "keep-alive, UPGRADE"}, {"upgrade", "WebSocket"}}, true},
      {{{"Connection", "keep-alive"}, {"Connection", "upgrade"}, {"Upgrade", "websocket"}}, true},
      {{{"Connection", "upgrade"}}, false},
      {{{"Upgrade", "websocket"}}, false},
      {{{"Connection", "upgrades"}, {"Upgrade", "websocket"}}, false},
      {{{"Connection", "upgrade"}, {"Upgrade", "h2c"}}, false},
  };
  for (const Case& c : cases) {
    Request r;
    for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
    EXPECT_EQ(IsWebSocketUpgrade(r), c.upgrade);
  }
  Request plain;
  EXPECT_FALSE(plain.AcceptWebSocket().has_value());  // no connection behind it
}

struct Running {
  explicit Running(Handler h, ServerOptions o = {}) {
    auto s = Server::Listen(o, std::move(h));
    CVX_EXPECT_OK(s);
    server = std::move(*s);
    server->Start();
  }
  std::unique_ptr<Server> server;
};

TEST(ServerTest, ServesRequestsOnKeptAliveConnections) {
  std::atomic<int> calls{0};
  Running r([&](Request& req) {
    ++calls;
    Response res;
    res.status = req.path == "/missing" ? 404 : 200;
    res.headers.Set("Content-Type", "text/plain");
    res.body = req.method + " " + req.path + " ? " + req.query + " | " + req.headers.Get("x-test") + " | " + req.body +
               " | " + (req.remote_addr.starts_with("127.0.0.1:") ? "loopback" : req.remote_addr);
    return res;
  });
  ASSERT_GT(r.server->port(), 0);

  auto conn = HttpConn::Connect(r.server->port());
  CVX_ASSERT_OK(conn);
  auto a = (*conn)->Roundtrip("POST", "/api/x?y=1", {{"X-Test", "hdr"}}, "payload");
  CVX_ASSERT_OK(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "POST /api/x ? y=1 | hdr | payload | loopback");
  EXPECT_EQ(a->header("Content-Type"), "text/plain");
  EXPECT_TRUE(a->keep_alive);
  auto b = (*conn)->Roundtrip("GET", "/missing");  // same connection
  CVX_ASSERT_OK(b);
  EXPECT_EQ(b->status, 404);
  auto c = (*conn)->Roundtrip("GET", "/last", {{"Connection", "close"}});
  CVX_ASSERT_OK(c);
  EXPECT_FALSE(c->keep_alive);
  EXPECT_TRUE((*conn)->ClosedByPeer(2s));
  EXPECT_EQ(calls, 3);
}

TEST(ServerTest, HandlerFaultsAndOversizedBodies) {
  ServerOptions o;
  o.max_body_bytes = 1024;
  Running r(
      [](Request& req) -> Response {
        if (req.path == "/throw") throw std::runtime_error("boom");
        return Response::Error(418, "teapot");
      },
      o);
  auto a = HttpRequest(r.server->port(), "GET", "/throw");
  CVX_ASSERT_OK(a);
  EXPECT_EQ(a->status, 500);
  auto b = HttpRequest(r.server->port(), "POST", "/x", {}, std::string(2048, 'b'));
  CVX_ASSERT_OK(b);
  EXPECT_EQ(b->status, 413);
  auto c = HttpRequest(r.server->port(), "GET", "/ok");
  CVX_ASSERT_OK(c);
  EXPECT_EQ(c->status, 418);
  EXPECT_EQ(c->body, "teapot\n");
  EXPECT_EQ(c->header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(ServerTest, HeaderTextCannotAddFieldsOfItsOwn) {
  Running r([](Request&) {
    Response res;
    res.headers.Set("Content-Disposition", "attachment; filename=\"a\r\nX-Injected: 1\"");
    res.headers.Set("Bad Name", "x");
    return res;
  });
  auto a = HttpRequest(r.server->port(), "GET", "/export");
  CVX_ASSERT_OK(a);
  EXPECT_EQ(a->header("Content-Disposition"), "attachment; filename=\"a  X-Injected: 1\"");
  EXPECT_EQ(a->header("X-Injected"), "");
  EXPECT_EQ(a->header("Bad Name"), "");
}

TEST(ServerTest, BlockingHandlersRunSideBySide) {
  ServerOptions o;
  o.min_workers = 1;
  Running r(
      [](Request&) {
        std::this_thread::sleep_for(300ms);
        return Response{};
      },
      o);
  auto start = std::chrono::steady_clock::now();
  std::vector<std::future<Result<testing::HttpReply>>> replies;
  for (int i = 0; i < 8; ++i) {
    replies.push_back(std::async(std::launch::async, [&] { return HttpRequest(r.server->port(), "GET", "/slow"); }));
  }
  for (auto& f : replies) {
    auto rep = f.get();
    CVX_ASSERT_OK(rep);
    EXPECT_EQ(rep->status, 200);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(ServerTest, GracefulShutdownAnswersRequestsInProgress) {
  std::promise<void> entered;
  Running r([&](Request& req) {
    if (req.path == "/slow") {
      entered.set_value();
      std::this_thread::sleep_for(400ms);
    }
    Response res;
    res.body = "done";
    return res;
  });
  int port = r.server->port();
  auto idle = HttpConn::Connect(port);
  CVX_ASSERT_OK(idle);
  CVX_ASSERT_OK((*idle)->Roundtrip("GET", "/fast"));

  auto slow = std::async(std::launch::async, [&] { return HttpRequest(port, "GET", "/slow"); });
  entered.get_future().wait();
  auto waited = std::async(std::launch::async, [&] { return r.server->Wait(); });
  auto start = std::chrono::steady_clock::now();
  auto shut = r.server->Shutdown(5s);
  CVX_EXPECT_OK(shut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);  // it waited for the slow request
  auto rep = slow.get();
  CVX_ASSERT_OK(rep);
  EXPECT_EQ(rep->body, "done");
  EXPECT_FALSE(rep->keep_alive);
  EXPECT_TRUE((*idle)->ClosedByPeer(1s));
  CVX_EXPECT_OK(waited.get());
  EXPECT_FALSE(HttpRequest(port, "GET", "/after").has_value());
}

TEST(ServerTest, ShutdownGivesUpAtItsLimit) {
  std::promise<void> entered;
  Running r([&](Request&) {
    entered.set_value();
    std::this_thread::sleep_for(800ms);
    return Response{};
  });
  auto pending = std::async(std::launch::async, [&] { return HttpRequest(r.server->port(), "GET", "/stuck"); });
  entered.get_future().wait();
  auto shut = r.server->Shutdown(100ms);
  ASSERT_FALSE(shut.has_value());
  EXPECT_TRUE(is(shut.error(), DeadlineExceeded()));
  r.server.reset();  // closing waits for the handler
  (void)pending.get();
}

TEST(ServerTest, ListenFailures) {
  Running first([](Request&) { return Response{}; });
  ServerOptions o;
  o.port = first.server->port();
  auto busy = Server::Listen(o, [](Request&) { return Response{}; });
  ASSERT_THAT(busy, ErrorText("listen tcp 127.0.0.1:" + std::to_string(o.port) + ": bind: Address already in use"));
  o.port = -1;
  auto bad = Server::Listen(o, [](Request&) { return Response{}; });
  ASSERT_THAT(bad, ErrorText("listen tcp: address -1: invalid port"));
}

}  // namespace
}  // namespace cvx::http
