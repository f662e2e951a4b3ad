/*
 * Turns a saved connection into a connected adapter in two steps, make then connect, and tells the
 * caller which one stopped it. The settings are first copied into a config that belongs to the
 * call, so the database override and the access flag change this opening alone and not the saved
 * connection.
 */
#include "driver/open.hpp"

#include "base/format.hpp"

namespace cvx::driver {

// ReadOnly is left unset here, as it belongs to an opening and not to the saved settings;
// ConnectSaved sets it after this copy.
ConnectionConfig ConfigFor(const domain::Connection& c) {
  ConnectionConfig cfg;
  cfg.Host = c.Host;
  cfg.Port = static_cast<int>(c.Port);
  cfg.Username = c.Username;
  cfg.Password = c.Password;
  cfg.Database = c.DatabaseName;
  cfg.SGBDType = c.SGBDType;
  cfg.MaxIdleConns = static_cast<int>(c.PoolMaxIdle);
  cfg.MaxOpenConns = static_cast<int>(c.PoolMaxOpen);
  cfg.MaxLifetimeSec = static_cast<int>(c.PoolMaxLifetime);
  cfg.TimeoutSec = static_cast<int>(c.TimeoutSec);
  cfg.HFSQLPassword = c.HFSQLPassword;
  cfg.HFSQLBasePath = c.HFSQLBasePath;
  cfg.HFSQLMode = HFSQLMode(c.HFSQLMode);
  cfg.HFSQLAnalysisPath = c.HFSQLAnalysisPath;
  return cfg;
}

std::expected<std::unique_ptr<Driver>, OpenFailure> ConnectSaved(const Context& ctx, const Factory& drivers,
                                                                 const domain::Connection& conn,
                                                                 const std::string* database, Access access) {
  const std::string engine = conn.SGBDType.str();
  auto made = drivers ? drivers(engine) : NewDriver(engine);
  if (!made) return std::unexpected(OpenFailure{OpenStage::Make, std::move(made.error()), conn.SGBDType});
  // A factory may succeed and still hand back a null pointer, which Connect below would
  // dereference.
  if (!*made) {
    return std::unexpected(
        OpenFailure{OpenStage::Make, errorf("%w: %q", ErrUnsupportedDriverType(), engine), conn.SGBDType});
  }
  ConnectionConfig cfg = ConfigFor(conn);
  if (database) cfg.Database = *database;
  cfg.ReadOnly = access == Access::ReadOnly;
  // A failed Connect may leave part of the adapter open: its destructor closes it.
  if (auto c = (*made)->Connect(ctx, cfg); !c)
    return std::unexpected(OpenFailure{OpenStage::Connect, c.error(), conn.SGBDType});
  return std::move(*made);
}

}  // namespace cvx::driver
