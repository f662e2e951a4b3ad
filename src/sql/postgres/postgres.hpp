// The PostgreSQL driver of the SQL layer, on libpq.
//
// Connections are made from libpq keywords given as separate values, so no character of a value can add
// a parameter. Each session pins the settings that the driver's text decoding and literal quoting rely
// on (UTF8, DateStyle ISO, standard_conforming_strings on, bytea_output hex). Rows are read in single-row
// mode: each next() takes one row off the wire. A context that ends interrupts the running statement
// with PQcancel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/driver.hpp"

namespace cvx::sql {

using PostgresKeywords = std::vector<std::pair<std::string, std::string>>;

// A connector on these libpq keywords (host, port, user, password, dbname, sslmode, connect_timeout, ...).
// connect_timeout (seconds) bounds each connection attempt; the caller's context bounds it too.
std::shared_ptr<Connector> postgres_connector(PostgresKeywords keywords);

// A COPY ... FROM STDIN left open between calls, so its data can go while the caller still produces it;
// every call takes the same connection (of this driver). start sends the statement; put hands data;
// finish ends the COPY and answers the number of rows stored, or the error: the context's or the server's;
// for the server's, *failed_line gets the 1-based data line it names, when it names one. abort ends it so
// the server keeps none of its rows and the connection stays usable (inside a transaction, the transaction
// is failed and must be rolled back). The context ending while a call waits on the server interrupts it.
// After a failed call the COPY is over (aborted when it was still open).
class PostgresCopyIn {
 public:
  Result<void> start(const Context& ctx, DriverConn& conn, std::string_view statement);
  Result<void> put(const Context& ctx, DriverConn& conn, std::string_view data);
  Result<std::int64_t> finish(const Context& ctx, DriverConn& conn, std::int64_t* failed_line = nullptr);
  void abort(DriverConn& conn);
  bool open() const { return open_; }

 private:
  Result<std::int64_t> end(const Context& ctx, DriverConn& conn, std::optional<Error> fed, std::int64_t* failed_line);
  bool open_ = false;
};

}  // namespace cvx::sql
