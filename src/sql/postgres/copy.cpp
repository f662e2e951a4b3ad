// COPY ... FROM STDIN on a connection of the driver: started, fed and ended across calls.
#include <algorithm>
#include <optional>

#include "sql/postgres/detail/postgres.hpp"
#include "sql/text_values.hpp"

namespace cvx::sql {

using detail::pg::affected;
using detail::pg::conn_error;
using detail::pg::PgConn;
using detail::pg::result_error;
using detail::pg::sent_error;

Result<void> PostgresCopyIn::start(const Context& ctx, DriverConn& conn, std::string_view statement) {
  auto* pg = dynamic_cast<PgConn*>(&conn);
  if (!pg) return fail("postgres: COPY needs a PostgreSQL connection");
  if (open_) return fail("postgres: a COPY is already open");
  if (auto e = ctx.err()) return fail(*e);
  ContextRegistration reg = ctx.on_done([pg] { pg->interrupt(); });
  CVX_TRY(pg->send(statement, {}, nullptr));
  PGconn* c = pg->raw();

  // The server's answer to the statement: COPY_IN, or an error and the end of the results.
  PGresult* first = PQgetResult(c);
  if (!first || PQresultStatus(first) != PGRES_COPY_IN) {
    std::optional<Error> err;
    if (first && PQresultStatus(first) != PGRES_COMMAND_OK) err = result_error(first);
    PQclear(first);
    while (PGresult* r = PQgetResult(c)) PQclear(r);
    if (auto e = ctx.err()) return fail(*e);
    if (err) return fail(*err);
    if (PQstatus(c) == CONNECTION_BAD) return fail(conn_error(c, false));
    return fail("postgres: the statement did not start a COPY FROM STDIN");
  }
  PQclear(first);
  open_ = true;
  return {};
}

Result<void> PostgresCopyIn::put(const Context& ctx, DriverConn& conn, std::string_view data) {
  auto* pg = dynamic_cast<PgConn*>(&conn);
  if (!pg || !open_) return fail("postgres: no COPY is open");
  std::optional<Error> err;
  if (auto e = ctx.err()) err = *e;
  if (!err && !data.empty()) {
    // A full socket makes the server's pace the caller's; the context ending interrupts the wait.
    ContextRegistration reg = ctx.on_done([pg] { pg->interrupt(); });
    PGconn* c = pg->raw();
    while (!data.empty()) {
      int n = static_cast<int>(std::min<size_t>(data.size(), 1 << 20));
      if (PQputCopyData(c, data.data(), n) != 1) {
        err = conn_error(c, false);
        break;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  if (err) {
    if (auto r = end(ctx, conn, *err, nullptr); !r) return fail(r.error());
    return fail(*err);  // end answers the given error whenever there is one
  }
  return {};
}

Result<std::int64_t> PostgresCopyIn::finish(const Context& ctx, DriverConn& conn, std::int64_t* failed_line) {
  if (!open_) return fail("postgres: no COPY is open");
  std::optional<Error> fed;
  if (auto e = ctx.err()) fed = *e;
  return end(ctx, conn, std::move(fed), failed_line);
}

void PostgresCopyIn::abort(DriverConn& conn) {
  if (!open_) return;
  // The result is the abort's own error: nothing to report.
  (void)end(Context(), conn, Error("COPY aborted by the client"), nullptr);
}

Result<std::int64_t> PostgresCopyIn::end(const Context& ctx, DriverConn& conn, std::optional<Error> fed,
                                         std::int64_t* failed_line) {
  open_ = false;
  auto* pg = dynamic_cast<PgConn*>(&conn);
  if (!pg) return fail("postgres: COPY needs a PostgreSQL connection");
  ContextRegistration reg = ctx.on_done([pg] { pg->interrupt(); });
  PGconn* c = pg->raw();
  // An end with an error message makes the server drop the whole COPY.
  if (PQputCopyEnd(c, fed ? "COPY aborted by the client" : nullptr) != 1 && !fed) fed = conn_error(c, false);

  std::optional<Error> err;
  std::int64_t rows = 0;
  while (PGresult* r = PQgetResult(c)) {
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_COMMAND_OK) {
      rows = affected(r);
    } else if (st == PGRES_COPY_IN) {
      // Only after a failed end: the connection cannot leave the COPY.
      (void)PQputCopyEnd(c, "COPY aborted by the client");
    } else if (!err) {
      err = result_error(r);
      if (failed_line)
        if (const char* context = PQresultErrorField(r, PG_DIAG_CONTEXT)) {
          // "COPY t, line 3, column n: ..."
          std::string_view cx(context);
          if (auto p = cx.find(", line "); p != std::string_view::npos) {
            std::string_view digits = cx.substr(p + 7);
            size_t k = 0;
            while (k < digits.size() && digits[k] >= '0' && digits[k] <= '9') ++k;
            if (auto n = text::parse_int64(digits.substr(0, k))) *failed_line = *n;
          }
        }
    }
    PQclear(r);
    if (PQstatus(c) == CONNECTION_BAD) break;
  }
  if (fed) return fail(*fed);
  if (auto e = ctx.err()) return fail(*e);
  if (PQstatus(c) == CONNECTION_BAD) return fail(sent_error(c, err));
  if (err) return fail(*err);
  return rows;
}

}  // namespace cvx::sql
