// Rows loaded in bulk: one statement whose rows come as a stream of data in the engine's own text format
// (PostgreSQL's COPY ... FROM STDIN, MySQL and MariaDB's LOAD DATA LOCAL INFILE served from memory). A
// capability of the connections whose engine has one, found with bulk_load.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "sql/driver.hpp"

namespace cvx::sql {

// What a finished load stored.
struct BulkLoaded {
  std::int64_t rows = 0;
  std::uint64_t warnings = 0;  // where the engine counts them: a value it changed or a row it skipped
};

// One load at a time on its connection, whose calls it makes: bulk_start sends the statement, bulk_put hands
// data, bulk_finish ends the load with what it stored, or the error (the context's or the server's; for the
// server's, *failed_line gets the 1-based data line it names, where it names one). bulk_abort ends it so the
// server keeps none of its rows and the connection stays usable (inside a transaction, the transaction must
// then be rolled back). After a failed call the load is over. The context ending while a call waits on the
// server interrupts it.
class BulkLoad {
 public:
  // Whether data goes to the server as it is put, while the caller still produces it. Where it does not,
  // the pieces put are held by reference and sent by bulk_finish: they must stay valid until it returns.
  virtual bool bulk_streams() const = 0;
  virtual Result<void> bulk_start(const Context& ctx, std::string_view statement) = 0;
  virtual Result<void> bulk_put(const Context& ctx, std::string_view data) = 0;
  virtual Result<BulkLoaded> bulk_finish(const Context& ctx, std::int64_t* failed_line = nullptr) = 0;
  virtual void bulk_abort() = 0;
  virtual bool bulk_open() const = 0;

 protected:
  ~BulkLoad() = default;  // owned by its connection
};

// The connection's bulk load, or null where its engine has none.
inline BulkLoad* bulk_load(DriverConn& conn) { return dynamic_cast<BulkLoad*>(&conn); }

}  // namespace cvx::sql
