// The connection handler behind the real server and router, on a migrated store of its own, with the real
// adapters (or a factory a test sets); and small helpers to send requests and read answers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "api/handlers/connections.hpp"
#include "base/json.hpp"
#include "store/passwords.hpp"
#include "support/api/api_fixture.hpp"
#include "support/matchers.hpp"

namespace cvx::api::testing {

using cvx::testing::HttpReply;

class ConnectionHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data = std::make_unique<cvx::testing::TestStore>();
    ASSERT_TRUE(data->store());
    repo = std::make_shared<store::ConnectionRepository>(data->store(), data->key());
    handler = NewConnectionHandler(repo, [this](std::string_view type) { return drivers(type); });
    RouterConfig config;
    config.ConnectionHandler = handler;
    api = std::make_unique<cvx::testing::TestAPI>(std::move(config));
  }
  void TearDown() override {
    api.reset();
    data.reset();
  }

  // GET /api/connections/{id}/<what>?<query>.
  HttpReply get(const std::string& id, const std::string& what, const std::string& query = "") {
    return api->Get("/api/connections/" + id + "/" + what + (query.empty() ? "" : "?" + query));
  }

  static json::Json body(const HttpReply& r) {
    auto j = json::parse(r.body);
    EXPECT_TRUE(j) << r.body;
    return j ? *j : json::Json();
  }

  // Stores a connection and returns its id.
  std::string save(domain::Connection c) {
    auto created = repo->Create(Context(), std::move(c));
    CVX_EXPECT_OK(created);
    return created ? created->ID : std::string();
  }

  std::unique_ptr<cvx::testing::TestStore> data;
  std::shared_ptr<store::ConnectionRepository> repo;
  DriverFactory drivers = [](std::string_view type) { return driver::NewDriver(type); };
  std::shared_ptr<ConnectionHandler> handler;
  std::unique_ptr<cvx::testing::TestAPI> api;
};

}  // namespace cvx::api::testing
