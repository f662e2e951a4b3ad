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
#include "driver/driver.hpp"
#include "driver/open.hpp"
#include "store/passwords.hpp"

namespace cvx::api {

// Makes a new, unconnected adapter for an engine type (driver::NewDriver in the backend).
using DriverFactory = driver::Factory;

// The answer form of a saved connection: never a password or the revision; times in the store's form
// "2025-03-07 14:05:09".
json::Json toConnectionResponse(const domain::Connection& c);

// Whether an engine's error says that the table (relation) does not exist, by its text.
bool isMissingRelationError(const Error& err);

namespace detail {

// The collaborators of the connection endpoints.
struct ConnectionDeps {
  std::shared_ptr<store::ConnectionRepository> store;
  DriverFactory drivers;
};

// Opens the connection `id` (Database replaced when `database` is set), or the answer that ends the
// request (OpenFailureAnswer).
std::expected<driver::OpenedConnection, http::Response> OpenForRequest(const ConnectionDeps& deps, const Context& ctx,
                                                                       const std::string& id,
                                                                       const std::string* database = nullptr);
// The answer to a failed opening: 404 "connection not found", 500 "failed to retrieve connection",
// 400 "unsupported driver type: <type>", 500 "connection failed: <engine text>".
http::Response OpenFailureAnswer(const driver::OpenFailure& failure);

// The table preview operation (GET /api/connections/{id}/table-preview).
http::Response ServeTablePreview(const ConnectionDeps& deps, http::Request& r);

}  // namespace detail

std::shared_ptr<ConnectionHandler> NewConnectionHandler(std::shared_ptr<store::ConnectionRepository> store,
                                                        DriverFactory drivers);

}  // namespace cvx::api
