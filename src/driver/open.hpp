// Opening a saved connection: the one mapping of its settings to an adapter's, and the one way to read it,
// make its adapter and connect it. What comes back owns the adapter: destroying it closes the adapter.
#pragma once

#include <concepts>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "domain/connection.hpp"
#include "driver/driver.hpp"

namespace cvx::driver {

// Makes a new, unconnected adapter for an engine type. An empty factory means NewDriver.
using Factory = std::function<Result<std::unique_ptr<Driver>>(std::string_view sgbdType)>;

// The adapter settings of a saved connection, field by field; its passwords as the caller read them.
ConnectionConfig ConfigFor(const domain::Connection& c);

// Where opening a saved connection stopped: reading it, making its adapter, or connecting.
enum class OpenStage { Load, Make, Connect };

// The failure of an opening: its stage, the error as that step gave it, and the connection's engine type
// (empty when the connection could not be read).
struct OpenFailure {
  OpenStage stage;
  Error cause;
  domain::SGBDType engine;
};

// What an opening may do: read only (a file database must exist and is opened read-only, nothing is written
// to it), or write (a destination, which a file database may be created for).
enum class Access { Write, ReadOnly };

// A saved connection, read with its passwords opened, and its connected adapter.
struct OpenedConnection {
  domain::Connection conn;
  std::unique_ptr<Driver> drv;
};

// A new adapter for the connection's engine, connected with its settings (Database replaced by `database`
// when given) for the access asked. A factory that gives no adapter fails at Make with "unsupported driver type: \"<type>\"".
std::expected<std::unique_ptr<Driver>, OpenFailure> ConnectSaved(const Context& ctx, const Factory& drivers,
                                                                 const domain::Connection& conn,
                                                                 const std::string* database = nullptr,
                                                                 Access access = Access::Write);

// What reads a saved connection with its passwords opened (the store's GetForConnect, or a test's).
template <class Reader>
concept SavedConnectionReader = requires(Reader& r, const Context& ctx, const std::string& id) {
  { r.GetForConnect(ctx, id) } -> std::same_as<Result<domain::Connection>>;
};

// Reads the connection `id` for connecting, makes its adapter and connects it (ConnectSaved).
template <SavedConnectionReader Reader>
std::expected<OpenedConnection, OpenFailure> OpenSaved(const Context& ctx, Reader& reader, const Factory& drivers,
                                                       const std::string& id, const std::string* database = nullptr,
                                                       Access access = Access::Write) {
  auto conn = reader.GetForConnect(ctx, id);
  if (!conn) return std::unexpected(OpenFailure{OpenStage::Load, std::move(conn.error())});
  auto drv = ConnectSaved(ctx, drivers, *conn, database, access);
  if (!drv) return std::unexpected(std::move(drv.error()));
  return OpenedConnection{std::move(*conn), std::move(*drv)};
}

}  // namespace cvx::driver
