/*
 * Checks the test server and test store that API tests are built on. FakeLogs answers the log
 * routes from fixed data, so the replies show the router, the token check and the shared decoding
 * and response helpers at work. The context test runs on two threads that meet through promises:
 * the handler reports that it has started, the test then closes the connection, and the handler
 * reports how its wait ended. The store test needs no server and looks at the folder during and
 * after the store's lifetime.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "api/handlers/respond.hpp"
#include "support/api/api_fixture.hpp"
#include "support/matchers.hpp"

namespace cvx::api {
namespace {

using namespace std::chrono_literals;
using cvx::testing::AnswerCase;
using cvx::testing::JSONAnswer;

struct clearRequest {
  bool confirm = false;
  static constexpr auto JSONKeys() { return std::tuple{Key("confirm", &clearRequest::confirm)}; }
};

// A log record that answers through the shared helpers, and waits on its request's context when asked.
class FakeLogs : public LogHandler {
 public:
  // Both promises can be set once, so a FakeLogs serves a single wait request; a second set_value
  // would throw std::future_error.
  std::promise<void> waiting;
  std::promise<bool> ended;

  Response Export(Request&) override { return writeJSON(200, Fields{{"b", 2}, {"a", "<x>"}}); }
  Response List(Request& r) override {
    if (r.HasQuery("wait")) {
      // Signalled before blocking, so the test closes the connection while this handler is inside
      // its wait.
      waiting.set_value();
      ended.set_value(r.ctx.wait_for(20s));
      return writeJSON(200, Fields{});
    }
    return writeJSON(200, Fields{{"entries", json::Json::array()}, {"count", 0}});
  }
  Response Clear(Request& r) override {
    clearRequest req;
    // An empty body and an undeclared key both fail here, before confirm is looked at.
    if (!decodeExactJSON(r, req)) return writeError(400, "invalid request body");
    if (!req.confirm) return writeStableError(409, "Confirmez la suppression.", "CONSENT_REQUIRED");
    return writeJSON(200, Fields{{"status", "cleared"}});
  }
};

TEST(TestAPI, ServesTheRecordUnderTestWithItsToken) {
  auto logs = std::make_shared<FakeLogs>();
  RouterConfig config;
  config.LogHandler = logs;
  cvx::testing::TestAPI api(std::move(config));

  EXPECT_THAT(api.Get("/api/logs"), JSONAnswer(200, R"({ "count": 0, "entries": [] })"));
  EXPECT_THAT(api.Get("/api/logs/export"), JSONAnswer(200, R"({"a":"<x>","b":2})"));
  cvx::testing::ExpectAnswers(
      api, {
               {"no body", "DELETE", "/api/logs", "", 400, R"({"error":"invalid request body"})"},
               {"undeclared key", "DELETE", "/api/logs", R"({"confirm":true,"all":true})", 400,
                R"({"error":"invalid request body"})"},
               {"not confirmed", "DELETE", "/api/logs", R"({"confirm":false})", 409,
                R"({"error":"Confirmez la suppression.","code":"CONSENT_REQUIRED"})"},
               {"confirmed", "DELETE", "/api/logs", R"({"confirm":true})", 200, R"({"status":"cleared"})"},
           });
  EXPECT_THAT(api.DoWithoutToken("GET", "/api/logs"), JSONAnswer(401, R"({"error":"token required"})"));
  // One extra character after the real token is enough for a 401.
  EXPECT_THAT(api.Do("GET", "/api/logs", "", {{"Authorization", "Bearer " + api.token() + "x"}}),
              JSONAnswer(401, R"({"error":"token required"})"));
}

TEST(TestAPI, TheRequestContextCrossesTheRouter) {
  auto logs = std::make_shared<FakeLogs>();
  RouterConfig config;
  config.LogHandler = logs;
  cvx::testing::TestAPI api(std::move(config));
  auto conn = cvx::testing::HttpConn::Connect(api.port());
  ASSERT_TRUE(conn.has_value());
  CVX_ASSERT_OK((*conn)->Send("GET", "/api/logs?wait=1", {{"Authorization", "Bearer " + api.token()}}));
  ASSERT_EQ(logs->waiting.get_future().wait_for(10s), std::future_status::ready);
  (*conn)->Close();
  auto ended = logs->ended.get_future();
  // The handler waits up to 20s but the test only 10s, so a context that ignores the close fails
  // here instead of passing late.
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ended.get());
}

TEST(TestStore, IsMigratedInAFolderOfItsOwn) {
  // Copied out of the inner scope because the path is needed after the store is destroyed.
  std::string dir;
  {
    cvx::testing::TestStore data;
    ASSERT_TRUE(data.store());
    dir = data.dataDir();
    EXPECT_TRUE(std::filesystem::exists(data.path()));
    auto lease = data.store()->lease(Context::background());
    ASSERT_TRUE(lease.has_value());
    std::int64_t version = 0;
    CVX_ASSERT_OK(
        lease->query_row(Context::background(), "SELECT MAX(version) FROM cvx_schema_version").scan(&version));
    EXPECT_EQ(version, 17);
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace cvx::api
