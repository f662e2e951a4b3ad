// Connections and prepared statements of the PostgreSQL driver.
#include <poll.h>

#include <algorithm>
#include <optional>

#include "base/format.hpp"
#include "sql/postgres/detail/postgres.hpp"
#include "sql/text_values.hpp"

namespace cvx::sql {

namespace detail::pg {

namespace {

// Session settings the text decoding and the literal quoting rely on.
constexpr const char* kSessionSetup =
    "SET standard_conforming_strings = on; SET DateStyle = 'ISO, MDY'; SET bytea_output = 'hex'; "
    "SET IntervalStyle = 'postgres'";

// A statement the server session keeps under name_. conn_ is borrowed and must outlive this
// object, since even the destructor uses it.
class PgStmt final : public DriverStmt {
 public:
  PgStmt(PgConn* conn, std::string name, int nparams) : conn_(conn), name_(std::move(name)), nparams_(nparams) {}
  ~PgStmt() override { (void)close(); }  // a destructor has nobody to report to
  int num_input() override { return nparams_; }
  Result<ExecResult> exec(const Context& ctx, Args args) override {
    CVX_TRY(check_open());
    CVX_TRY(conn_->send({}, args, &name_));
    return conn_->collect();
  }
  Result<std::unique_ptr<DriverRows>> query(const Context& ctx, Args args) override {
    CVX_TRY(check_open());
    // Read before sending, because the status becomes active once the statement is on its way.
    bool idle = PQtransactionStatus(conn_->raw()) == PQTRANS_IDLE;
    CVX_TRY(conn_->send({}, args, &name_));
    return conn_->open_rows(idle);
  }
  Result<void> close() override {
    if (closed_) return {};
    closed_ = true;
    // Without a working session there is nothing to free: the server drops prepared statements
    // when the session ends.
    if (!conn_->raw() || PQstatus(conn_->raw()) != CONNECTION_OK) return {};
    // In a failed transaction DEALLOCATE fails too; the statement then ends with the session.
    (void)conn_->simple(("DEALLOCATE " + name_).c_str());  // may fail, harmlessly (see above)
    return {};
  }

 private:
  Result<void> check_open() {
    if (closed_) return fail("postgres: statement is closed");
    return {};
  }
  PgConn* conn_;
  std::string name_;
  int nparams_;
  bool closed_ = false;
};

}  // namespace

// Reads the command tag as well as the error state, so a commit that the server turned into a
// rollback is reported as a failure with SQLSTATE 25P02.
Result<void> PgConn::commit() {
  CVX_TRY(send("COMMIT", {}, nullptr));
  // COMMIT of a failed transaction answers ROLLBACK instead of an error.
  std::string tag;
  auto r = collect(&tag);
  if (!r) return fail(r.error());
  if (tag == "ROLLBACK") {
    EngineError e{kEngine, "ERROR: the transaction was aborted and has been rolled back", "25P02"};
    return fail(engine_error(std::move(e)));
  }
  return {};
}

// Only queues the statement with libpq; the caller must then read all results before sending
// another on this connection.
Result<void> PgConn::send(std::string_view query, Args args, const std::string* prepared) {
  // Nothing has been sent at this point, so the error is marked as a bad connection. Once a send
  // has been tried, the mark is left off, because the statement may have reached the server.
  if (!c_ || PQstatus(c_) != CONNECTION_OK) return fail(conn_error(c_, true));
  int ok;
  if (prepared) {
    Params p;
    CVX_TRY(p.build(args));
    // No types are passed here: they were settled when the statement was prepared.
    ok = PQsendQueryPrepared(c_, prepared->c_str(), static_cast<int>(args.size()), p.values.data(), p.lengths.data(),
                             p.formats.data(), 0);
  } else if (args.empty()) {
    // libpq needs a terminated string, which a string_view does not guarantee.
    std::string q(query);
    ok = PQsendQuery(c_, q.c_str());
  } else {
    Params p;
    CVX_TRY(p.build(args));
    std::string q(query);
    ok = PQsendQueryParams(c_, q.c_str(), static_cast<int>(args.size()), p.types.data(), p.values.data(),
                           p.lengths.data(), p.formats.data(), 0);
  }
  if (!ok) return fail(conn_error(c_, false));
  return {};
}

// Reads until PQgetResult returns null, since libpq refuses a new statement before that. With
// several statements in one text the last count stays: updates of 3 and then 5 rows give 5.
Result<ExecResult> PgConn::collect(std::string* tag) {
  std::optional<Error> err;
  ExecResult out;
  while (PGresult* r = PQgetResult(c_)) {
    switch (PQresultStatus(r)) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
        out.rows_affected = affected(r);
        // Copied now, as the tag's text belongs to r and is freed with it.
        if (tag) *tag = PQcmdStatus(r);
        break;
      case PGRES_EMPTY_QUERY: break;
      case PGRES_COPY_IN:
        // The server answers the refusal with an error result; a send that fails leaves the connection bad.
        (void)PQputCopyEnd(c_, "COPY from the client is not supported here");
        break;
      // The data is read and thrown away so that the connection can leave the COPY state.
      case PGRES_COPY_OUT: {
        char* buf = nullptr;
        while (PQgetCopyData(c_, &buf, 0) > 0) PQfreemem(buf);
        break;
      }
      default:
        if (!err) err = result_error(r);
        break;
    }
    PQclear(r);
    // Stops reading once the connection is lost; sent_error then chooses between the server's
    // error and a connection failure.
    if (PQstatus(c_) == CONNECTION_BAD) {
      if (!err) err = conn_error(c_, false);
      break;
    }
  }
  if (PQstatus(c_) == CONNECTION_BAD) return fail(sent_error(c_, err));
  if (err) return fail(*err);
  return out;
}

// Runs two round trips: the first prepares under a name unique to this connection, the second asks
// for the number of parameters.
Result<std::unique_ptr<DriverStmt>> PgConn::prepare(const Context& ctx, std::string_view query) {
  if (!c_ || PQstatus(c_) != CONNECTION_OK) return fail(conn_error(c_, true));
  std::string name = next_statement_name();
  std::string q(query);
  if (!PQsendPrepare(c_, name.c_str(), q.c_str(), 0, nullptr)) return fail(conn_error(c_, false));
  CVX_TRY(collect());
  // Stays -1 when the description fails, which does not fail the prepare itself.
  int nparams = -1;
  if (PQsendDescribePrepared(c_, name.c_str())) {
    while (PGresult* r = PQgetResult(c_)) {
      if (PQresultStatus(r) == PGRES_COMMAND_OK) nparams = PQnparams(r);
      PQclear(r);
    }
  }
  return std::unique_ptr<DriverStmt>(std::make_unique<PgStmt>(this, std::move(name), nparams));
}

namespace {

class PgConnector final : public Connector {
 public:
  // connect_timeout is read here because libpq does not apply it to the non-blocking connect used
  // below. A value that does not parse counts as 0, no limit. client_encoding is forced to UTF8,
  // replacing a caller's setting.
  explicit PgConnector(PostgresKeywords kw) : kw_(std::move(kw)) {
    for (auto& [k, v] : kw_)
      if (k == "connect_timeout") timeout_s_ = text::parse_int64(v).value_or(0);
    set("client_encoding", "UTF8");
  }

  // Drives libpq's non-blocking connect by hand, so that the context and the deadline are looked
  // at between steps, then prepares the session and hands the connection over.
  Result<std::unique_ptr<DriverConn>> connect(const Context& ctx) override {
    std::vector<const char*> keys, vals;
    for (auto& [k, v] : kw_) {
      keys.push_back(k.c_str());
      vals.push_back(v.c_str());
    }
    // libpq finds the end of both arrays by a null entry.
    keys.push_back(nullptr);
    vals.push_back(nullptr);
    PGconn* c = PQconnectStartParams(keys.data(), vals.data(), 0);
    if (!c) return fail(conn_error(nullptr, false));
    // Closes the connection on every early return. It holds c by reference, so setting c to null
    // later turns it off.
    struct Finisher {
      PGconn*& c;
      ~Finisher() {
        if (c) PQfinish(c);
      }
    } finisher{c};
    if (PQstatus(c) == CONNECTION_BAD) return fail(conn_error(c, false));
    std::optional<Instant> deadline;
    if (timeout_s_ > 0) deadline = now() + std::chrono::seconds(timeout_s_);
    // libpq asks callers to begin as if the last poll had said writing, so the first wait is for a
    // writable socket.
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) return fail(conn_error(c, false));
      if (auto e = ctx.err()) return fail(*e);
      auto wait = std::chrono::milliseconds(100);
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now());
        if (left <= std::chrono::milliseconds::zero()) {
          EngineError e{kEngine, "connection to server timed out"};
          return fail(engine_error(std::move(e)));
        }
        // Waits at most 100 ms at a time: with 250 ms left it waits 100, with 40 ms left it waits
        // 40.
        wait = std::min(wait, left);
      }
      // The socket is fetched in each round because libpq may switch to another one while
      // connecting.
      pollfd pfd{PQsocket(c), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
      int pr = ::poll(&pfd, 1, static_cast<int>(wait.count()));
      if (pr == 0) continue;  // look at the context and the deadline again
      st = PQconnectPoll(c);
    }
    // Replaces libpq's default processor, which prints server notices to stderr.
    PQsetNoticeProcessor(
        c, [](void*, const char*) {}, nullptr);
    PGresult* r = PQexec(c, kSessionSetup);
    bool ok = r && PQresultStatus(r) == PGRES_COMMAND_OK;
    std::optional<Error> err;
    // The error is built before PQclear, while r can still be read.
    if (!ok) err = r ? result_error(r) : conn_error(c, false);
    PQclear(r);
    if (err) return fail(*err);
    auto conn = std::make_unique<PgConn>(c);
    // The PgConn now owns the connection and closes it; without this line the finisher would close
    // it too.
    c = nullptr;
    return std::unique_ptr<DriverConn>(std::move(conn));
  }

 private:
  void set(const std::string& key, const std::string& value) {
    for (auto& [k, v] : kw_)
      if (k == key) {
        v = value;
        return;
      }
    kw_.emplace_back(key, value);
  }

  PostgresKeywords kw_;
  std::int64_t timeout_s_ = 0;
};

}  // namespace

}  // namespace detail::pg

std::shared_ptr<Connector> postgres_connector(PostgresKeywords keywords) {
  return std::make_shared<detail::pg::PgConnector>(std::move(keywords));
}

}  // namespace cvx::sql
