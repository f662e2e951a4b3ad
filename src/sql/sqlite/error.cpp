// The engine errors of the library's result codes.
#include "base/format.hpp"
#include "sql/sqlite/detail/sqlite.hpp"

namespace cvx::sql::detail::sq {

// Builds the driver's error from a result code and, when there is a connection, its message,
// detailed code and error offset; call_error() puts the context's own error first after an
// interrupt.
Error sqlite_error(int rc, sqlite3* db) {
  std::string str = sqlite3_errstr(rc);
  std::string msg = db ? sqlite3_errmsg(db) : str;
  int code = db ? sqlite3_extended_errcode(db) : rc;
  // The connection's code is used only if it refines rc: 2067 and 19 share the low byte 19, so
  // 2067 stays, while an unrelated code gives way to rc.
  if ((code & 0xff) != (rc & 0xff)) code = rc;
  EngineError e;
  e.engine = "sqlite";
  e.message = msg == str ? cvx::sprintf("%s (%d)", str, code) : cvx::sprintf("%s: %s (%d)", str, msg, code);
  e.number = code;
  if (db) {
    int off = sqlite3_error_offset(db);
    if (off >= 0) e.position = off;
  }
  return engine_error(std::move(e));
}

Error call_error(const Context& ctx, int rc, sqlite3* db) {
  if ((rc & 0xff) == SQLITE_INTERRUPT)
    if (auto e = ctx.err()) return *e;
  return sqlite_error(rc, db);
}

}  // namespace cvx::sql::detail::sq
