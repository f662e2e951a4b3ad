/*
 * Checks that a request is bounded by the router's timeout even when its handler keeps running.
 * Blocking handlers wait on a gate that counts permits and is shared between the test's thread and
 * theirs, so a test decides how many end and when. The tests that use it first let requests time
 * out or be cancelled, then hand out one permit per blocked handler and poll the finished count
 * before the gate leaves scope. Frame errors need no gate and are compared as encoded text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include "mcp/jsonrpc/jsonrpc.hpp"

namespace cvx::mcp::jsonrpc {
namespace {

using namespace std::chrono_literals;

Request call(std::string method, double id = 1) {
  Request r;
  r.JSONRPC = "2.0";
  r.ID = id;
  r.Method = std::move(method);
  return r;
}

// The message is compared too, since the code alone would not tell a timeout from another internal
// error.
bool timed_out(const Response& r) {
  return r.Error && r.Error->Code == CodeInternalError && r.Error->Message == "Request timeout exceeded";
}

// A handler that holds its slot until released, whatever its context says.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // A count of permits rather than a flag, guarded by mu: each handler takes one, so release(3)
  // frees three, and a permit given before a handler starts waiting is kept for it.
  int released = 0;
  std::atomic<int> finished = 0;

  Handler handler() {
    return [this](const Context&, const std::string&) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return released > 0; });
      --released;
      ++finished;
      return HandlerResult{Json("late"), std::nullopt};
    };
  }
  void release(int n) {
    std::lock_guard lock(mu);
    released += n;
    cv.notify_all();
  }
};

// The params text comes back as one JSON string, unparsed: "[1]" gives a string of three
// characters, not an array.
Handler echo() {
  return [](const Context&, const std::string& params) { return HandlerResult{Json(params), std::nullopt}; };
}

TEST(Router, AnswersATimeoutAndServesTheNextRequestWhileTheHandlerRunsOn) {
  Gate gate;
  Router router(100ms);
  router.Register("hang", gate.handler());
  router.Register("echo", echo());
  auto start = std::chrono::steady_clock::now();
  Response hung = router.Handle(Context::background(), call("hang", 7));
  EXPECT_TRUE(timed_out(hung));
  EXPECT_EQ(hung.ID, Json(7.0));
  // The gate is still shut here, so a router that waited for its handler would never return.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  Request next = call("echo");
  next.Params = "[1]";
  Response served = router.Handle(Context::background(), next);
  ASSERT_TRUE(served.Result.has_value());
  EXPECT_EQ(*served.Result, Json("[1]"));
  gate.release(1);
  while (gate.finished < 1) std::this_thread::sleep_for(1ms);
}

TEST(Router, AFifthRequestWaitsForOneOfFourOrphansUnderItsOwnDeadline) {
  Gate gate;
  Router router(400ms);
  router.Register("hang", gate.handler());
  router.Register("echo", echo());
  std::vector<std::future<Response>> orphans;
  for (int i = 0; i < 4; ++i)
    orphans.push_back(
        std::async(std::launch::async, [&] { return router.Handle(Context::background(), call("hang")); }));
  for (auto& f : orphans) EXPECT_TRUE(timed_out(f.get()));

  // All four slots are held: without a release the fifth times out waiting.
  EXPECT_TRUE(timed_out(router.Handle(Context::background(), call("echo"))));

  // One orphan ends while the fifth waits: it is served.
  std::thread releaser([&] {
    // 100ms falls well inside the fifth request's 400ms, so the slot comes free while it is still
    // waiting.
    std::this_thread::sleep_for(100ms);
    gate.release(1);
  });
  Response fifth = router.Handle(Context::background(), call("echo"));
  releaser.join();
  EXPECT_FALSE(fifth.Error.has_value());
  gate.release(3);
  while (gate.finished < 4) std::this_thread::sleep_for(1ms);
}

TEST(Router, ErrorsOfTheFrame) {
  Router router(1s);
  router.Register("fail", [](const Context&, const std::string&) {
    return HandlerResult{std::nullopt, Error{-32602, "bad", std::nullopt}};
  });
  // "fail" is registered and would answer -32602, so getting -32600 shows that the version is
  // checked before the handler's answer counts.
  Request old = call("fail");
  old.JSONRPC = "1.0";
  EXPECT_EQ(
      router.Handle(Context::background(), old).Encode(),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid JSON-RPC version, expected \"2.0\""}})");
  EXPECT_EQ(router.Handle(Context::background(), call("Fail")).Encode(),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: Fail"}})");
  EXPECT_EQ(router.Handle(Context::background(), call("fail")).Encode(),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"bad"}})");
}

TEST(Router, TheServersEndStopsTheWaitAndTheLoop) {
  Gate gate;
  Router router(10s);
  router.Register("hang", gate.handler());
  auto [ctx, cancel] = with_cancel(Context::background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  // Two requests are queued, yet one answer is expected: the cancelled wait is answered like a
  // timeout, then the loop ends without answering the second.
  std::istringstream in(R"({"jsonrpc":"2.0","id":1,"method":"hang"})"
                        "\n"
                        R"({"jsonrpc":"2.0","id":2,"method":"hang"})"
                        "\n");
  std::ostringstream out;
  auto done = router.Run(ctx, in, out);
  canceller.join();
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(is(done.error(), Canceled()));
  EXPECT_EQ(out.str(), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Request timeout exceeded"}})"
                       "\n");
  gate.release(1);
  while (gate.finished < 1) std::this_thread::sleep_for(1ms);
}

}  // namespace
}  // namespace cvx::mcp::jsonrpc
