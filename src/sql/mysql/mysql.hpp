// The MySQL and MariaDB driver of the SQL layer, on MariaDB Connector/C.
//
// Host, port, user, password and database are handed to mysql_real_connect as separate arguments; the
// session always goes over TCP.
// Every session uses utf8mb4, keeps LOAD DATA LOCAL off and runs with an sql_mode without
// NO_BACKSLASH_ESCAPES, so backslash escapes in string literals mean what the literal writers expect.
// Statements without parameters use the text protocol with mysql_use_result (rows come off the wire as
// next() asks); statements with parameters are prepared on the server. A context that ends sends
// KILL QUERY for the connection from a side connection; the interrupted connection is not pooled again.
#pragma once

#include <memory>
#include <string>

#include "sql/driver.hpp"

namespace cvx::sql {

struct MysqlConfig {
  std::string host;
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string database;  // empty: no current database
  unsigned connect_timeout_s = 10;
};

std::shared_ptr<Connector> mysql_connector(MysqlConfig config);

}  // namespace cvx::sql
