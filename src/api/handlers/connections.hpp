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
#include "store/passwords.hpp"

namespace cvx::api {

// Makes a new, unconnected adapter for an engine type (driver::NewDriver in the backend).
using DriverFactory = std::function<Result<std::unique_ptr<driver::Driver>>(std::string_view sgbdType)>;

// The answer form of a saved connection: never a password or the revision; times in the store's form
// "2025-03-07 14:05:09".
json::Json toConnectionResponse(const domain::Connection& c);

// The adapter settings of a saved connection, field by field.
driver::ConnectionConfig toDriverConfig(const domain::Connection& c);

// Whether an engine's error says that the table (relation) does not exist, by its text.
bool isMissingRelationError(const Error& err);

namespace detail {

// Closes an adapter before deleting it: the one owner of a request's adapter closes it on every way out.
struct DriverCloser {
  void operator()(driver::Driver* d) const {
    (void)d->Close();  // the request's answer is already decided
    delete d;
  }
};
using OwnedDriver = std::unique_ptr<driver::Driver, DriverCloser>;

// A saved connection (passwords opened) and its connected adapter.
struct OpenedConnection {
  domain::Connection conn;
  OwnedDriver drv;
};

// The collaborators of the connection endpoints.
struct ConnectionDeps {
  std::shared_ptr<store::ConnectionRepository> store;
  DriverFactory drivers;
};

// Loads the connection `id` for connecting and makes its adapter, or the answer that ends the request:
// 404 "connection not found", 500 "failed to retrieve connection", 400 "unsupported driver type: <type>".
std::expected<OpenedConnection, http::Response> LoadForConnect(const ConnectionDeps& deps, const Context& ctx,
                                                               const std::string& id);
// Connects the adapter with the connection's settings (Database replaced when `database` is set), or the
// 500 "connection failed: <engine text>".
std::optional<http::Response> ConnectOpened(const Context& ctx, OpenedConnection& opened,
                                            const std::string* database = nullptr);

// The table preview operation (GET /api/connections/{id}/table-preview).
http::Response ServeTablePreview(const ConnectionDeps& deps, http::Request& r);

}  // namespace detail

std::shared_ptr<ConnectionHandler> NewConnectionHandler(std::shared_ptr<store::ConnectionRepository> store,
                                                        DriverFactory drivers);

}  // namespace cvx::api
