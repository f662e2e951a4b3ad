/*
 * Sets up what an API test runs against: a migrated store in its own temporary folder, and the
 * real HTTP server with a random token. The constructors report a failed start as a test failure
 * and leave the object empty, so callers then get an empty store pointer, port 0 or an empty
 * reply. Do adds the token and hands the request to DoWithoutToken, which sends it. ExpectAnswers
 * drives a table of cases along that path and compares each reply with its golden JSON.
 */
#include "support/api/api_fixture.hpp"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "base/json.hpp"

namespace cvx::testing {

sealing::Key TestSealingKey() {
  sealing::Key k;
  for (std::size_t i = 0; i < k.bytes.size(); ++i) k.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  return k;
}

TestStore::TestStore() {
  std::string pattern = (std::filesystem::path(::testing::TempDir()) / "cvx_api_XXXXXX").string();
  // mkdtemp replaces the X's in pattern itself, so afterwards pattern is the folder's real name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
    return;
  }
  // Set before the store is opened: path() is built from it, and the destructor removes the folder
  // even when opening fails.
  dir_ = pattern;
  auto s = store::Store::New(path());
  if (!s) {
    ADD_FAILURE() << "open the test store: " << s.error().text();
    return;
  }
  auto migrated = (*s)->Migrate();
  if (!migrated) {
    ADD_FAILURE() << "migrate the test store: " << migrated.error().text();
    return;
  }
  store_ = std::move(*s);
}

TestStore::~TestStore() {
  if (store_) (void)store_->Close();  // the folder goes anyway
  store_.reset();
  if (!dir_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

namespace {

std::string randomToken() {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) out += hex[rd() % 16];
  return out;
}

}  // namespace

TestAPI::TestAPI(api::RouterConfig config) : token_(randomToken()) {
  config.Token = token_;
  auto server = http::Server::Listen(http::ServerOptions{}, api::NewRouter(std::move(config)));
  if (!server) {
    ADD_FAILURE() << "listen: " << server.error().text();
    return;
  }
  server_ = std::move(*server);
  server_->Start();
}

TestAPI::~TestAPI() { Close(); }

// server_ is kept, so the destructor calls Server::Close again after an explicit Close.
void TestAPI::Close() {
  if (server_) server_->Close();
}

int TestAPI::port() const { return server_ ? server_->port() : 0; }

HttpReply TestAPI::DoWithoutToken(const std::string& method, const std::string& target, const std::string& body,
                                  const Headers& headers) {
  if (!server_) {
    ADD_FAILURE() << "the test server did not start";
    return {};
  }
  Headers all = headers;
  if (!body.empty()) all.emplace_back("Content-Type", "application/json");
  auto reply = HttpRequest(server_->port(), method, target, all, body);
  if (!reply) {
    ADD_FAILURE() << method << " " << target << ": " << reply.error().text();
    return {};
  }
  return std::move(*reply);
}

HttpReply TestAPI::Do(const std::string& method, const std::string& target, const std::string& body,
                      const Headers& headers) {
  Headers all = headers;
  // The name is compared with exact case: a header given as "authorization" would not count, and
  // the token would be sent as well.
  bool own = std::any_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "Authorization"; });
  if (!own) all.emplace_back("Authorization", "Bearer " + token_);
  return DoWithoutToken(method, target, body, all);
}

void PrintTo(const HttpReply& reply, std::ostream* os) {
  *os << "status " << reply.status << ", Content-Type " << ::testing::PrintToString(reply.header("Content-Type"))
      << ", body " << ::testing::PrintToString(reply.body);
}

std::string GoldenBody(std::string_view golden) {
  auto j = json::parse_exact(golden);
  if (!j) return {};
  return json::dump(*j) + "\n";
}

void ExpectAnswers(TestAPI& api, const std::vector<AnswerCase>& cases) {
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(api.Do(c.method, c.target, c.body), JSONAnswer(c.status, c.answer));
  }
}

}  // namespace cvx::testing
