// The Firebird driver of the SQL layer, on fbclient.
//
// The user name, password and character set go into the attachment's parameter block as separate values;
// only host, port and database path make up the attachment string. Every session uses the UTF8 character
// set. DATE and TIMESTAMP values are read as wall-clock times in the configured time zone (Europe/Paris):
// Firebird 4 and later are told that zone and bind their zoned types to the plain ones; Firebird 3 has no
// session zone, so the driver attaches the zone's offset itself. Statements outside a transaction run in a
// transaction of their own (a query's lasts until its rows are closed). A context that ends interrupts the
// running call with fb_cancel_operation; the interrupted connection is not pooled again.
#pragma once

#include <memory>
#include <string>

#include "sql/driver.hpp"

namespace cvx::sql {

struct FirebirdConfig {
  std::string host;
  unsigned port = 3050;
  std::string user;
  std::string password;
  std::string database;  // the database file path (or alias) on the server
  std::string time_zone = "Europe/Paris";
  unsigned connect_timeout_s = 0;  // 0: the client's default
};

std::shared_ptr<Connector> firebird_connector(FirebirdConfig config);

// The attachment string "host/port:path" ("[v6]/port:path" for an IPv6 literal); a host holding a "/"
// is refused, since it would change the port or the path.
Result<std::string> firebird_attachment_name(const FirebirdConfig& config);

}  // namespace cvx::sql
