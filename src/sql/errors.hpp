// Errors of the SQL layer: the sentinels callers test with cvx::is, and the engine's error record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
  std::vector<std::int64_t> codes;       // every code of the engine's status, first to last (Firebird's
                                         // GDS codes; number is the first), else empty
  std::string constraint;                // the constraint the failure names, where the engine gives it apart
  std::string column;                    // the column the failure names, where the engine gives it apart

  std::string text() const;
  bool is(const Error& target) const;
};

// Makes an Error carrying the record; cvx::as<EngineError>(err) finds it through any wrapping.
Error engine_error(EngineError e);

// What a failure is, read from the engine's own codes in the error's chain, never from its words.
enum class ErrorKind {
  Uncoded,  // no engine code, or only a generic one (SQLite's SQLITE_ERROR, SQLSTATE HY000): read the text
  Other,    // the engine's code says it is none of the kinds below
  MissingTable,
  // The destination refused the values of one row; the row is not written.
  BadDate,
  BadNumber,
  BadText,
  TooLong,
  NullValue,
  Duplicate,
  MissingParent,
  OutOfRange,
  CheckFailed,
  BadValue,          // a value refused, the code naming no kind (SQLSTATE class 22, MariaDB 1292 and 1366)
  ConstraintFailed,  // a constraint refused the row, the code naming no kind (SQLSTATE class 23)
  // The statement failed for a reason that is not its values: a lock wait, a deadlock, a serialization
  // failure or a cancellation by the server; the same statement may succeed when tried again.
  Transient,
  // The session is gone (killed, server shut down, network cut): nothing more can be sent on it.
  LostSession,
};

ErrorKind error_kind(const Error& err);

// Whether the kind is a refusal of one row's values.
bool refuses_row(ErrorKind kind);

}  // namespace cvx::sql
