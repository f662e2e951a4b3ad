/*
 * Runs a real HTTP server and pins down when the context handed to a handler ends: when the client
 * closes its connection, when the server closes, and once the handler has returned. In the first
 * two tests the handler blocks on its context and reports through two promises, one for its start
 * and one for the error it saw; the test waits for the start before closing anything, so that a
 * handler is there to see the end. The third test keeps copies of the contexts and looks at them
 * after the replies.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

#include "http/server.hpp"
#include "support/matchers.hpp"
#include "support/wsclient/ws_client.hpp"

namespace cvx::http {
namespace {

using namespace std::chrono_literals;

// A handler that waits on its request's context and reports what it saw.
struct WaitingHandler {
  std::promise<void> started;
  std::promise<std::optional<Error>> ended;
  std::atomic<bool> once{false};

  Handler handler() {
    return [this](Request& r) {
      // A promise takes one value and throws on a second, so later requests skip both.
      bool first = !once.exchange(true);
      if (first) started.set_value();
      r.ctx.wait_for(20s);
      if (first) ended.set_value(r.ctx.err());
      return Response{};
    };
  }
};

std::unique_ptr<Server> startServer(Handler h) {
  auto s = Server::Listen(ServerOptions{}, std::move(h));
  EXPECT_TRUE(s.has_value());
  if (!s) return nullptr;
  (*s)->Start();
  return std::move(*s);
}

TEST(RequestContext, EndsWhenTheClientClosesItsConnection) {
  // Declared before the server and so destroyed after it: the handler holds a pointer to `w`.
  WaitingHandler w;
  auto server = startServer(w.handler());
  ASSERT_TRUE(server);
  auto conn = testing::HttpConn::Connect(server->port());
  ASSERT_TRUE(conn.has_value());
  CVX_ASSERT_OK((*conn)->Send("GET", "/wait"));
  ASSERT_EQ(w.started.get_future().wait_for(10s), std::future_status::ready);
  auto ended = w.ended.get_future();
  EXPECT_EQ(ended.wait_for(300ms), std::future_status::timeout) << "cancelled while the client was there";
  (*conn)->Close();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ended.get(), Canceled());
}

TEST(RequestContext, EndsWhenTheServerCloses) {
  WaitingHandler w;
  auto server = startServer(w.handler());
  ASSERT_TRUE(server);
  auto conn = testing::HttpConn::Connect(server->port());
  ASSERT_TRUE(conn.has_value());
  CVX_ASSERT_OK((*conn)->Send("GET", "/wait"));
  ASSERT_EQ(w.started.get_future().wait_for(10s), std::future_status::ready);
  auto start = std::chrono::steady_clock::now();
  server->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  auto ended = w.ended.get_future();
  // No waiting here: Close may return only after the handler has finished.
  ASSERT_EQ(ended.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(ended.get(), Canceled());
}

TEST(RequestContext, LivesThroughItsHandlerOnAKeptConnectionAndEndsAfter) {
  std::mutex mu;
  std::vector<Context> seen;
  std::atomic<int> cancelledDuring{0};
  auto server = startServer([&](Request& r) {
    std::this_thread::sleep_for(50ms);
    if (r.ctx.done()) ++cancelledDuring;
    std::lock_guard lock(mu);
    seen.push_back(r.ctx);
    return Response{};
  });
  ASSERT_TRUE(server);
  auto conn = testing::HttpConn::Connect(server->port());
  ASSERT_TRUE(conn.has_value());
  for (int i = 0; i < 3; ++i) {
    auto reply = (*conn)->Roundtrip("POST", "/x", {}, "{}");
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    EXPECT_EQ(reply->status, 200);
  }
  EXPECT_EQ(cancelledDuring.load(), 0);
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 3u);
  // The connection is still open, so the handlers' return ended these.
  for (const Context& c : seen) EXPECT_TRUE(c.done());
}

}  // namespace
}  // namespace cvx::http
