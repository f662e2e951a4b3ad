// The engine errors of libpq's connections and results.
#include "sql/postgres/detail/postgres.hpp"
#include "sql/text_values.hpp"

namespace cvx::sql::detail::pg {

namespace {

// Trailing newlines and blanks are cut because libpq ends its messages with a newline. Null gives
// an empty string, which the callers replace with a text of their own.
std::string trim_message(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

Error conn_error(PGconn* c, bool bad_connection) {
  EngineError e;
  e.engine = kEngine;
  e.message = trim_message(c ? PQerrorMessage(c) : "out of memory");
  if (e.message.empty()) e.message = "connection failed";
  e.bad_connection = bad_connection;
  return engine_error(std::move(e));
}

// An error that already carries a SQLSTATE is passed through unchanged. Anything else, no error
// included, becomes a connection failure (08006) with the connection's last message, so the caller
// can rely on a code being present.
Error sent_error(PGconn* c, const std::optional<Error>& err) {
  if (err) {
    const auto* e = as<EngineError>(*err);
    if (e && !e->sqlstate.empty()) return *err;
  }
  EngineError e;
  e.engine = kEngine;
  e.message = trim_message(c ? PQerrorMessage(c) : "");
  if (e.message.empty()) e.message = "connection lost";
  e.sqlstate = "08006";
  return engine_error(std::move(e));
}

Error result_error(const PGresult* r) {
  EngineError e;
  e.engine = kEngine;
  // The nonlocalized severity reads the same under any server language; the localized field is
  // only the fallback.
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (!severity) severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (primary) e.message = std::string(severity ? severity : "ERROR") + ": " + primary;
  else e.message = trim_message(PQresultErrorMessage(r));
  if (e.message.empty()) e.message = "unknown error";
  if (const char* st = PQresultErrorField(r, PG_DIAG_SQLSTATE)) e.sqlstate = st;
  if (const char* name = PQresultErrorField(r, PG_DIAG_CONSTRAINT_NAME)) e.constraint = name;
  if (const char* name = PQresultErrorField(r, PG_DIAG_COLUMN_NAME)) e.column = name;
  if (const char* pos = PQresultErrorField(r, PG_DIAG_STATEMENT_POSITION))
    if (auto p = text::parse_int64(pos)) e.position = *p;
  return engine_error(std::move(e));
}

// Commands without a row count, such as CREATE TABLE, have an empty PQcmdTuples string and give 0;
// "UPDATE 3" gives 3.
std::int64_t affected(PGresult* r) {
  const char* t = PQcmdTuples(r);
  if (!t || !*t) return 0;
  return text::parse_int64(t).value_or(0);
}

}  // namespace cvx::sql::detail::pg
