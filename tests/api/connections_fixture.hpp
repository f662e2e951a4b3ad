// The connection handler on a migrated store in memory, with the real adapters (or a factory a test sets),
// and small helpers to build requests and read answers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "api/handlers/connections.hpp"
#include "base/json.hpp"
#include "store/passwords.hpp"
#include "store/store.hpp"

namespace cvx::api::testing {

class ConnectionHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::New(":memory:");
    ASSERT_TRUE(s) << s.error().text();
    store_ = *s;
    auto m = store_->Migrate();
    ASSERT_TRUE(m) << m.error().text();
    sealing::Key key;
    key.bytes.fill(0x42);
    repo = std::make_shared<store::ConnectionRepository>(store_, key);
    handler = NewConnectionHandler(repo, [this](std::string_view type) { return drivers(type); });
  }

  // A request for the connection `id` with the query text and body given.
  static http::Request request(const std::string& id, std::string query = "", std::string body = "") {
    http::Request r;
    if (!id.empty()) r.params.emplace_back("id", id);
    r.query = std::move(query);
    r.body = std::move(body);
    return r;
  }

  static json::Json body(const http::Response& r) {
    auto j = json::parse(r.body);
    EXPECT_TRUE(j) << r.body;
    return j ? *j : json::Json();
  }

  // Stores a connection and returns its id.
  std::string save(domain::Connection c) {
    auto created = repo->Create(Context(), std::move(c));
    EXPECT_TRUE(created) << created.error().text();
    return created ? created->ID : std::string();
  }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<store::ConnectionRepository> repo;
  DriverFactory drivers = [](std::string_view type) { return driver::NewDriver(type); };
  std::shared_ptr<ConnectionHandler> handler;
};

}  // namespace cvx::api::testing
