// The connection endpoints: saved connections (list, create, update, delete), their test, and what a saved
// connection reaches (its databases, its tables, a table's structure and first rows). A password enters
// here on create and update and never leaves: answers are built from the store's plain reads, and only
// the operations that connect read the connection with its passwords opened.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/handlers.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "domain/connection.hpp"
#include "driver/open.hpp"
#include "services/browsing.hpp"
#include "store/passwords.hpp"

namespace cvx::api {

// Makes a new, unconnected adapter for an engine type (driver::NewDriver in the backend).
using DriverFactory = driver::Factory;

// The answer form of a saved connection: never a password or the revision; times in the store's form
// "2025-03-07 14:05:09".
json::Json toConnectionResponse(const domain::Connection& c);

// The browsing service's test for a missing table, under the name the handlers know it by.
using services::isMissingRelationError;

namespace detail {

// The collaborators of the connection endpoints.
struct ConnectionDeps {
  std::shared_ptr<store::ConnectionRepository> store;
  std::shared_ptr<const services::ConnectionBrowser> browser;
};

// The answer to a browsing call that stopped: 404 "connection not found", 500 "failed to retrieve connection",
// 400 "unsupported driver type: <type>", 500 "connection failed: <engine text>", and the listing and preview
// errors.
http::Response BrowseFailureAnswer(const services::BrowseError& error);

// The table preview operation (GET /api/connections/{id}/table-preview).
http::Response ServeTablePreview(const ConnectionDeps& deps, http::Request& r);

}  // namespace detail

std::shared_ptr<ConnectionHandler> NewConnectionHandler(std::shared_ptr<store::ConnectionRepository> store,
                                                        DriverFactory drivers);

}  // namespace cvx::api
