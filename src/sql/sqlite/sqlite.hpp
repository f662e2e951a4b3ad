// The SQLite driver of the SQL layer. register_sqlite_driver registers it as "sqlite" for data source texts;
// the connector takes the file name and the session pragmas as separate values, so no character of a path
// can add a setting.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sql/driver.hpp"

struct sqlite3;

namespace cvx::sql {

struct SqliteOptions {
  std::string filename;  // a file path, or a "file:" URI when uri is set
  bool uri = false;
  std::vector<std::string> pragmas;  // each run as "PRAGMA <text>" on every new connection
  bool read_only = false;            // opened without write access; the file must exist
};

std::shared_ptr<Connector> sqlite_connector(SqliteOptions options);

// The SQLite handle of a connection this driver opened (nullptr for another driver's connection or a closed
// one), for connection-level work the generic calls cannot express. The caller must not close it or keep it.
sqlite3* sqlite_handle(DriverConn& conn);

// Registers the driver as "sqlite" for DB::open; later calls do nothing.
void register_sqlite_driver();

}  // namespace cvx::sql
