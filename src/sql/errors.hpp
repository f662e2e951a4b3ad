// Errors of the SQL layer: the sentinels callers test with cvx::is, and the engine's error record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace cvx::sql {

// "driver: bad connection": a driver returns it (or an error that declares itself equal to it) when the
// connection is unusable; the pool then discards the connection and, where nothing was sent, retries.
const Error& ErrBadConn();
// "sql: database is closed": every call on a pool after close().
const Error& ErrDBClosed();
// "sql: no rows in result set": query_row().scan() on an empty result.
const Error& ErrNoRows();
// "sql: transaction has already been committed or rolled back".
const Error& ErrTxDone();
// "sql: connection is already closed": a Conn used after close().
const Error& ErrConnDone();
// "sql: Rows are closed".
const Error& ErrRowsClosed();

// What an engine said about a failure. Its text is the engine's message, followed by " (SQLSTATE xxxxx)"
// when the engine gave a SQLSTATE and the message does not already hold it.
struct EngineError {
  std::string engine;                    // "sqlite", "postgres", "mysql", "odbc", ...
  std::string message;                   // the engine's own message
  std::string sqlstate;                  // five characters, or empty
  std::int64_t number = 0;               // the engine's own error number (0 when none)
  std::optional<std::int64_t> position;  // position in the failing statement, where the engine gives one
  bool bad_connection = false;           // the connection is unusable: is(err, ErrBadConn()) holds

  std::string text() const;
  bool is(const Error& target) const;
};

// Makes an Error carrying the record; cvx::as<EngineError>(err) finds it through any wrapping.
Error engine_error(EngineError e);

}  // namespace cvx::sql
