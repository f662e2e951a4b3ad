// The API's test fixture.
//
//   testing::TestStore data;                                   // a migrated store in a folder of its own
//   api::RouterConfig config;
//   config.ScheduleHandler = api::NewScheduleHandler(...);     // only the records under test
//   testing::TestAPI api(std::move(config));                   // the real server on 127.0.0.1, own token
//
//   EXPECT_THAT(api.Get("/api/schedules"), JSONAnswer(200, R"([])"));
//   ExpectAnswers(api, {
//       {"unknown id", "GET", "/api/schedules/nope", "", 404, R"({"error":"schedule not found"})"},
//       {"bad body", "POST", "/api/schedules", "{", 400, R"({"error":"invalid JSON body"})"},
//   });
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/router.hpp"
#include "http/server.hpp"
#include "sealing/sealing.hpp"
#include "store/store.hpp"
#include "support/wsclient/ws_client.hpp"

namespace cvx::testing {

// 32 fixed bytes: sealed values of one test run open in the next.
sealing::Key TestSealingKey();

// A store file in a fresh temporary data folder, opened with Store::New and migrated. The folder goes
// when the object does. A failure to open or migrate fails the test and leaves store() empty.
class TestStore {
 public:
  TestStore();
  ~TestStore();
  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;

  const std::shared_ptr<store::Store>& store() const { return store_; }
  const sealing::Key& key() const { return key_; }
  const std::string& dataDir() const { return dir_; }
  // The store file's path.
  std::string path() const { return dir_ + "/corvane.db"; }

 private:
  std::string dir_;
  std::shared_ptr<store::Store> store_;
  sealing::Key key_ = TestSealingKey();
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The real HTTP server on 127.0.0.1 (a free port) behind NewRouter with the given configuration: only the
// records placed in it, and an API token of the fixture's own (config.Token is replaced). Requests go on a
// fresh loopback connection each, with "Authorization: Bearer <token>" unless the headers given hold their own
// Authorization or the request goes without the token; a body goes as "application/json". A request that
// cannot be sent fails the test and gives status 0.
class TestAPI {
 public:
  explicit TestAPI(api::RouterConfig config);
  ~TestAPI();
  TestAPI(const TestAPI&) = delete;
  TestAPI& operator=(const TestAPI&) = delete;

  int port() const;
  const std::string& token() const { return token_; }
  // Stops the server: handlers still running see their request's context end.
  void Close();

  HttpReply Do(const std::string& method, const std::string& target, const std::string& body = "",
               const Headers& headers = {});
  HttpReply DoWithoutToken(const std::string& method, const std::string& target, const std::string& body = "",
                           const Headers& headers = {});
  HttpReply Get(const std::string& target) { return Do("GET", target); }
  HttpReply Post(const std::string& target, const std::string& body) { return Do("POST", target, body); }
  HttpReply Put(const std::string& target, const std::string& body) { return Do("PUT", target, body); }
  HttpReply Patch(const std::string& target, const std::string& body) { return Do("PATCH", target, body); }
  HttpReply Delete(const std::string& target) { return Do("DELETE", target); }

 private:
  std::string token_;
  std::unique_ptr<http::Server> server_;
};

void PrintTo(const HttpReply& reply, std::ostream* os);

// golden as the answer's exact body: golden may be written with blanks and line breaks; it is read (keeping
// its key order and the digits of its numbers) and written compactly by json::dump, then followed by
// one line feed. Empty when golden is not JSON.
std::string GoldenBody(std::string_view golden);

// An answer with this status, Content-Type "application/json" and the golden body (see GoldenBody).
MATCHER_P2(JSONAnswer, status, golden, "answers " + ::testing::PrintToString(status) + " " + std::string(golden)) {
  std::string want = GoldenBody(golden);
  if (want.empty()) {
    *result_listener << "the golden body is not JSON";
    return false;
  }
  bool ok = true;
  if (arg.status != status) ok = false;
  if (arg.header("Content-Type") != "application/json") {
    *result_listener << "Content-Type is " << ::testing::PrintToString(arg.header("Content-Type")) << "; ";
    ok = false;
  }
  if (arg.body != want) {
    *result_listener << "wanted body " << ::testing::PrintToString(want);
    ok = false;
  }
  return ok;
}

// One request and the answer it must get.
struct AnswerCase {
  std::string name;  // shown when the case fails
  std::string method;
  std::string target;
  std::string body;
  int status = 0;
  std::string answer;  // golden JSON body
};

// Sends each case's request with the token and checks its answer with JSONAnswer.
void ExpectAnswers(TestAPI& api, const std::vector<AnswerCase>& cases);

}  // namespace cvx::testing
