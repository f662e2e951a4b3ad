// The PostgreSQL driver of the SQL layer, on libpq.
//
// Connections are made from libpq keywords given as separate values, so no character of a value can add
// a parameter. Each session pins the settings that the driver's text decoding and literal quoting rely
// on (UTF8, DateStyle ISO, standard_conforming_strings on, bytea_output hex). Rows are read in single-row
// mode: each next() takes one row off the wire. A context that ends interrupts the running statement
// with PQcancel.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sql/driver.hpp"

namespace cvx::sql {

using PostgresKeywords = std::vector<std::pair<std::string, std::string>>;

// A connector on these libpq keywords (host, port, user, password, dbname, sslmode, connect_timeout, ...).
// connect_timeout (seconds) bounds each connection attempt; the caller's context bounds it too.
std::shared_ptr<Connector> postgres_connector(PostgresKeywords keywords);

}  // namespace cvx::sql
