// The driver side of the SQL layer: what an engine client implements, and the registry of drivers by name.
//
// A driver's objects are used by one task at a time, except DriverConn::interrupt, which the layer calls
// from the task that ends a caller's context while another task is inside a call on that connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "sql/errors.hpp"
#include "sql/value.hpp"

namespace cvx::sql {

// Outcome of a statement that returns no rows.
struct ExecResult {
  std::int64_t rows_affected = 0;
  std::optional<std::int64_t> last_insert_id;  // where the engine gives one
};

// What the engine tells about one result column; an unknown fact stays empty.
struct ColumnType {
  std::string name;
  std::string database_type_name;      // the engine's type name, upper-case ("VARCHAR", "INT8", "")
  std::optional<std::int64_t> length;  // characters for text types, bytes for binary ones
  std::optional<bool> nullable;
  std::optional<std::int64_t> precision;  // set together with scale
  std::optional<std::int64_t> scale;
};

// The rows of one executed statement, possibly several result sets.
class DriverRows {
 public:
  virtual ~DriverRows() = default;
  // Column names of the current result set.
  virtual const std::vector<std::string>& columns() = 0;
  // Type facts of column i of the current result set; by default only its name.
  virtual ColumnType column_type(size_t i);
  // Writes the next row into `row`, which the caller has sized to the column count and reuses between
  // rows (assign in place: Value::set_text and set_bytes keep the buffers). false at the end of the
  // current result set.
  virtual Result<bool> next(std::vector<Value>& row) = 0;
  // Whether another result set may follow; next_result_set moves to it (false when there is none).
  virtual bool has_next_result_set() { return false; }
  virtual Result<bool> next_result_set() { return false; }
  virtual Result<void> close() = 0;

  // Column-at-a-time reading, for drivers that can leave the current row in the engine until it is read:
  // next_lazy moves to the next row without copying it; load copies one column of that row; scan_column
  // converts one column straight into a destination where the conversion is plain (false: the layer loads
  // the value and converts it itself, with its errors).
  virtual bool lazy() const { return false; }
  virtual Result<bool> next_lazy() { return false; }
  virtual void load(size_t i, Value& v) {}
  virtual bool scan_column(size_t i, const Dest& d) { return false; }
};

// A statement prepared on one connection.
class DriverStmt {
 public:
  virtual ~DriverStmt() = default;
  // Number of parameter markers, or -1 when the driver does not know.
  virtual int num_input() { return -1; }
  virtual Result<ExecResult> exec(const Context& ctx, Args args) = 0;
  // The rows may outlive neither the statement nor its connection.
  virtual Result<std::unique_ptr<DriverRows>> query(const Context& ctx, Args args) = 0;
  virtual Result<void> close() = 0;
};

// One open engine connection.
class DriverConn {
 public:
  virtual ~DriverConn() = default;
  virtual Result<std::unique_ptr<DriverStmt>> prepare(const Context& ctx, std::string_view query) = 0;
  // Direct execution and query; the defaults prepare, run and close a statement (the query's statement is
  // closed with its rows).
  virtual Result<ExecResult> exec(const Context& ctx, std::string_view query, Args args);
  virtual Result<std::unique_ptr<DriverRows>> query(const Context& ctx, std::string_view query, Args args);
  // Transactions with the engine's default options.
  virtual Result<void> begin(const Context& ctx) = 0;
  virtual Result<void> commit() = 0;
  virtual Result<void> rollback() = 0;
  // Checks the connection; the default trusts an open connection.
  virtual Result<void> ping(const Context& ctx) { return {}; }
  // Called before a used connection is handed out again; an ErrBadConn answer discards it.
  virtual Result<void> reset_session(const Context& ctx) { return {}; }
  // false when the connection must not go back to the pool.
  virtual bool is_valid() { return true; }
  // Interrupts the call in progress on this connection (sqlite3_interrupt, PQcancel, SQLCancel ...).
  // Called from another task; must be safe while a call runs, and harmless when none does.
  virtual void interrupt() {}
  // The calls that could be interrupted have all ended: an interrupt no call has seen yet is forgotten.
  // Called with the same exclusion as interrupt().
  virtual void interrupt_done() {}
  virtual Result<void> close() = 0;
};

// How long an interrupt waits for its cancel request to be sent and answered before leaving it to go on alone.
inline constexpr Duration kInterruptWait = std::chrono::milliseconds(100);

// Runs send (a cancel request to the server, which may wait on a server that does not answer) on a task of
// its own and waits for it at most kInterruptWait, so that the cancelling thread is never held longer; send
// must own what it uses. Runs send here when no task can start. true when send ended within the wait.
bool send_interrupt(std::function<void()> send);

// Opens connections from a data source name.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual Result<std::unique_ptr<DriverConn>> open(const Context& ctx, std::string_view dsn) = 0;
};

// Opens connections from a fixed configuration (no data source text to escape).
class Connector {
 public:
  virtual ~Connector() = default;
  virtual Result<std::unique_ptr<DriverConn>> connect(const Context& ctx) = 0;
};

// Registers a driver under a name; a second registration of the same name fails.
Result<void> register_driver(std::string name, std::shared_ptr<Driver> driver);
// The driver of that name, once registered (each engine's library has its own register function).
std::shared_ptr<Driver> lookup_driver(std::string_view name);
// Names of the registered drivers, sorted.
std::vector<std::string> drivers();

}  // namespace cvx::sql
