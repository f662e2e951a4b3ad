// The engine errors of the client library.
#include <cstring>

#include "sql/mysql/detail/mysql.hpp"

namespace cvx::sql::detail::my {

// After one of these numbers failure() and stmt_failure() mark the connection broken, and prepare,
// exec and query then answer ErrBadConn.
bool connection_lost(unsigned n) { return n == 2006 || n == 2013 || n == 2055; }

Error make_error(unsigned number, const char* state, const char* message) {
  EngineError e;
  e.engine = kEngine;
  e.number = number;
  // The two general states leave sqlstate unset, while the message still shows one: 2008 with
  // HY000 reads "Error 2008 (HY000): out of memory".
  if (state && std::strcmp(state, "00000") != 0 && std::strcmp(state, "HY000") != 0) e.sqlstate = state;
  std::string st = state && *state ? state : "HY000";
  e.message = sprintf("Error %d (%s): %s", number, st, message ? message : "");
  return engine_error(std::move(e));
}

Error conn_error(MYSQL* m) { return make_error(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }
Error stmt_error(MYSQL_STMT* s) { return make_error(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s)); }

}  // namespace cvx::sql::detail::my
