// The MySQL and MariaDB driver of the SQL layer, on MariaDB Connector/C.
//
// Host, port, user, password and database are handed to mysql_real_connect as separate arguments; the
// session always goes over TCP.
// Every session uses utf8mb4, serves LOAD DATA LOCAL only from memory (mysql_load_local; a file the server
// asks for at any other time is refused) and runs with an sql_mode without NO_BACKSLASH_ESCAPES, so backslash escapes
// in string literals mean what the literal writers expect. Statements without parameters use the text protocol with
// mysql_use_result (rows come off the wire as next() asks); statements with parameters are prepared on the server. A
// context that ends sends KILL QUERY for the connection from a side connection; the interrupted connection is not
// pooled again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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

// What the server reports for a LOAD DATA.
struct MysqlLoad {
  std::int64_t rows = 0;
  unsigned warnings = 0;
};

// Runs `statement`, a LOAD DATA LOCAL INFILE, on conn (a connection of this driver), the file's content
// being `data`: nothing is read from or written to disk, whatever file name the server asks for. Answers
// the rows stored and the warnings, or the server's error (1148 or 4166 when it refuses LOCAL).
Result<MysqlLoad> mysql_load_local(const Context& ctx, DriverConn& conn, std::string_view statement,
                                   std::string_view data);

}  // namespace cvx::sql
