// The user side of the SQL layer: a connection pool (DB), streaming row sets (Rows), transactions (Tx),
// dedicated connections (Conn) and prepared statements (Stmt).
//
// Every call takes a Context first and honours it: waiting for a connection ends with the context's error,
// and a statement running when the context ends is interrupted through the driver (DriverConn::interrupt).
// A Rows, Tx, Conn or Stmt is used by one task at a time; a DB serves any number of tasks at once.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "sql/driver.hpp"
#include "sql/errors.hpp"
#include "sql/value.hpp"

namespace cvx::sql {

class DB;
struct PooledConn;
struct RowsState;
struct HolderState;

namespace detail {
// Makes the handles below from their shared states; only the layer's own sources use it.
struct Access;
}  // namespace detail

// A streaming row set. It holds its connection until it is closed: by close(), by its destructor, after the
// last row of the last result set, or on an error.
class Rows {
 public:
  Rows();
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Column names of the current result set (empty once closed).
  const std::vector<std::string>& columns() const;
  // Type facts of the current result set's columns; ErrRowsClosed once closed.
  Result<std::vector<ColumnType>> column_types() const;
  // Advances to the next row; false at the end or on an error (see err()).
  bool next();
  // Copies the current row into the destinations, one per column, in column order.
  Result<void> scan(std::span<const Dest> dest);
  template <class... T>
  requires(std::constructible_from<Dest, T>&&...) Result<void> scan(T... dest) {
    const Dest d[] = {Dest(dest)...};
    return scan(std::span<const Dest>(d, sizeof...(T)));
  }
  // The current row as the driver gave it; valid until the next call to next().
  const std::vector<Value>& values() const;
  // The error that ended the iteration; success after a normal end.
  Result<void> err() const;
  // Moves to the next result set; false when there is none (or on an error, see err()).
  bool next_result_set();
  // Releases the row set and its connection; later calls do nothing.
  Result<void> close();

 private:
  friend struct detail::Access;
  explicit Rows(std::shared_ptr<RowsState> s);
  std::shared_ptr<RowsState> s_;
};

// The single row of query_row: scan reads its first row and closes it; ErrNoRows when there is none.
class Row {
 public:
  explicit Row(Result<Rows> rows) : rows_(std::move(rows)) {}
  Result<void> scan(std::span<const Dest> dest);
  template <class... T>
  requires(std::constructible_from<Dest, T>&&...) Result<void> scan(T... dest) {
    const Dest d[] = {Dest(dest)...};
    return scan(std::span<const Dest>(d, sizeof...(T)));
  }
  // The query's error, if it failed before any row was read.
  Result<void> err() const;

 private:
  Result<Rows> rows_;
};

// A statement prepared on a Conn or a Tx; closed with it at the latest.
class Stmt {
 public:
  Stmt();
  Stmt(Stmt&&) noexcept;
  Stmt& operator=(Stmt&&) noexcept;
  ~Stmt();
  Result<ExecResult> exec(const Context& ctx, Args args = {});
  Result<Rows> query(const Context& ctx, Args args = {});
  Row query_row(const Context& ctx, Args args = {});
  Result<void> close();

  struct State;

 private:
  friend struct detail::Access;
  explicit Stmt(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

// A transaction pinned to one connection. Destroying an unfinished transaction rolls it back.
// When the context given to begin ends, the running statement is interrupted and the transaction can
// only be rolled back (commit answers the context's error after rolling back).
class Tx {
 public:
  Tx();
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();
  Result<ExecResult> exec(const Context& ctx, std::string_view query, Args args = {});
  Result<Rows> query(const Context& ctx, std::string_view query, Args args = {});
  Row query_row(const Context& ctx, std::string_view query, Args args = {});
  Result<Stmt> prepare(const Context& ctx, std::string_view query);
  // Each ends the transaction; afterwards every call answers ErrTxDone.
  Result<void> commit();
  Result<void> rollback();

 private:
  friend struct detail::Access;
  explicit Tx(std::shared_ptr<HolderState> s);
  std::shared_ptr<HolderState> s_;
};

// A dedicated connection taken from the pool: session settings made on it stay on it. close() (or the
// destructor) gives it back.
class Conn {
 public:
  Conn();
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();
  Result<void> ping(const Context& ctx);
  Result<ExecResult> exec(const Context& ctx, std::string_view query, Args args = {});
  Result<Rows> query(const Context& ctx, std::string_view query, Args args = {});
  Row query_row(const Context& ctx, std::string_view query, Args args = {});
  Result<Stmt> prepare(const Context& ctx, std::string_view query);
  Result<Tx> begin(const Context& ctx);
  // Runs fn with the driver's own connection object, for work the generic calls do not cover.
  // fn must not keep the object. An ErrBadConn answer discards the connection when it is given back.
  Result<void> raw(const std::function<Result<void>(DriverConn&)>& fn);
  Result<void> close();

 private:
  friend struct detail::Access;
  explicit Conn(std::shared_ptr<HolderState> s);
  std::shared_ptr<HolderState> s_;
};

struct PoolStats {
  int max_open = 0;  // 0: unlimited
  int open = 0;
  int in_use = 0;
  int idle = 0;
  std::int64_t wait_count = 0;
  Duration wait_duration{};
  std::int64_t max_idle_closed = 0;
  std::int64_t max_lifetime_closed = 0;
};

struct PoolImpl;

// A pool of connections to one data source. Connections are opened on demand; at most 2 are kept idle,
// the number open is not limited and connections live without a time limit, unless the setters say
// otherwise. When every allowed connection is busy a call waits for one under its context.
class DB {
 public:
  // A pool on the registered driver of that name; no connection is made yet.
  static Result<std::shared_ptr<DB>> open(std::string_view driver_name, std::string dsn);
  static std::shared_ptr<DB> open_connector(std::shared_ptr<Connector> connector);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  Result<void> ping(const Context& ctx);
  Result<ExecResult> exec(const Context& ctx, std::string_view query, Args args = {});
  Result<Rows> query(const Context& ctx, std::string_view query, Args args = {});
  Row query_row(const Context& ctx, std::string_view query, Args args = {});
  Result<Tx> begin(const Context& ctx);
  Result<Conn> conn(const Context& ctx);

  // n <= 0 keeps no idle connection; a limit above the open limit is lowered to it.
  void set_max_idle_conns(int n);
  // n <= 0: unlimited.
  void set_max_open_conns(int n);
  // d <= 0: connections live without a time limit.
  void set_conn_max_lifetime(Duration d);
  PoolStats stats() const;

  // Closes the idle connections and refuses new work (ErrDBClosed); connections in use are closed when
  // they are given back. A second close does nothing.
  Result<void> close();

 private:
  struct Private {};

 public:
  explicit DB(Private, std::shared_ptr<PoolImpl> p);

 private:
  friend class Conn;
  friend class Tx;
  friend class Rows;
  std::shared_ptr<PoolImpl> p_;
};

}  // namespace cvx::sql
