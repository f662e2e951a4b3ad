/*
 * Pins one destination connection for a table and runs its INSERT statements on it in
 * transactions, wording each failure per engine. Acquire picks the engine's texts and makes a
 * MySQL or MariaDB session strict before the object is handed out. Write routes a batch by whether
 * it binds values: plain statements go through ExecBatch, which words errors itself, while the
 * parameterized writers drive a transaction from Begin and add their own prefixes. Release must
 * come last, since it empties the connection these calls share, after which they answer "not
 * connected".
 */
#include "transfer/writer.hpp"

#include "base/format.hpp"

namespace cvx::transfer {

// The adapter's own wording of each step, per engine.
struct PinnedConn::texts {
  // Prefix of the "not connected", pin and restore errors; the function pointers below carry their
  // own prefix.
  std::string_view label;
  Error (*exec)(const Error&);
  Error (*begin)(const Error&);
  // Takes the zero-based position in the batch; engines whose wording has no number ignore it.
  Error (*statement)(size_t, const Error&);
  Error (*commit)(const Error&);
};

namespace {

// For steps where the driver's error passes through unworded, so the caller sees it as it came.
Error same(const Error& e) { return e; }

using T = PinnedConn::texts;

// MariaDB shares these texts, so its errors also begin with "mysql:". A failure of the third
// statement reads "mysql: exec batch statement 2: ...", as positions count from 0.
const T kMySQL{"mysql", [](const Error& e) { return errorf("mysql: exec sql: %w", e); },
               [](const Error& e) { return errorf("mysql: begin tx: %w", e); },
               [](size_t i, const Error& e) { return errorf("mysql: exec batch statement %d: %w", i, e); },
               [](const Error& e) { return errorf("mysql: commit tx: %w", e); }};
const T kPostgres{"postgres", same, [](const Error& e) { return errorf("postgres: begin tx: %w", e); },
                  [](size_t, const Error& e) { return errorf("postgres: exec batch: %w", e); },
                  [](const Error& e) { return errorf("postgres: commit: %w", e); }};
const T kFirebird{"firebird", [](const Error& e) { return errorf("firebird: execute statement: %w", e); },
                  [](const Error& e) { return errorf("firebird: begin transaction: %w", e); },
                  [](size_t i, const Error& e) { return errorf("firebird: execute batch statement %d: %w", i, e); },
                  [](const Error& e) { return errorf("firebird: commit transaction: %w", e); }};
const T kSQLite{"sqlite", same, same, [](size_t, const Error& e) { return e; }, same};
const T kSQLServer{"sqlserver", [](const Error& e) { return errorf("sqlserver: exec sql: %w", e); },
                   [](const Error& e) { return errorf("sqlserver: begin transaction: %w", e); },
                   [](size_t, const Error& e) { return errorf("sqlserver: exec batch statement: %w", e); },
                   [](const Error& e) { return errorf("sqlserver: commit transaction: %w", e); }};
const T kOracle{"oracle", [](const Error& e) { return errorf("oracle: exec: %w", e); },
                [](const Error& e) { return errorf("oracle: begin tx: %w", e); },
                [](size_t, const Error& e) { return errorf("oracle: exec batch stmt: %w", e); },
                [](const Error& e) { return errorf("oracle: commit: %w", e); }};
const T kHFSQL{"hfsql", [](const Error& e) { return errorf("hfsql: exec: %w", e); },
               [](const Error& e) { return errorf("hfsql: begin: %w", e); },
               [](size_t i, const Error& e) { return errorf("hfsql: exec batch statement %d: %w", i, e); },
               [](const Error& e) { return errorf("hfsql: commit: %w", e); }};

// The result points to a constant that lives as long as the program, so a PinnedConn can keep the
// bare pointer. A name matched by none of the tests gets the hfsql texts, so a new engine needs
// its own line here.
const T* textsFor(std::string_view sgbd) {
  if (sgbd == "mysql" || sgbd == "mariadb") return &kMySQL;
  if (sgbd == "postgresql" || sgbd == "neon" || sgbd == "supabase") return &kPostgres;
  if (sgbd == "firebird") return &kFirebird;
  if (sgbd == "sqlite") return &kSQLite;
  if (sgbd == "sqlserver") return &kSQLServer;
  if (sgbd == "oracle") return &kOracle;
  return &kHFSQL;
}

bool isMySQLFamily(std::string_view s) { return s == "mysql" || s == "mariadb"; }

}  // namespace

Result<std::unique_ptr<PinnedConn>> PinnedConn::Acquire(const Context& ctx, driver::Driver& dest) {
  std::string sgbd = dest.SGBDType().String();
  const texts* t = textsFor(sgbd);
  auto db = dest.DB();
  // Checked before anything is pinned, so this failure has nothing to give back.
  if (!db) return fail(Error(std::string(t->label) + ": not connected"));
  auto conn = db->conn(ctx);
  if (!conn) return fail(errorf("%s: pin destination connection: %w", t->label, conn.error()));
  // The constructor is private, which rules out make_unique. From here on p owns the connection:
  // an error return below destroys p, and its destructor releases the connection.
  std::unique_ptr<PinnedConn> p(new PinnedConn(std::move(*conn), std::move(sgbd), t));
  if (isMySQLFamily(p->sgbd_)) {
    std::string mode;
    if (auto r = p->conn_->query_row(ctx, "SELECT @@SESSION.sql_mode").scan(&mode); !r)
      return fail(errorf("mysql: read sql_mode: %w", r.error()));
    bool strict = false;
    // Compares whole comma-separated items, so a longer mode name containing the text does not
    // count. With "ANSI_QUOTES,STRICT_TRANS_TABLES" the first pass takes bytes 0 to 10 and moves i
    // to 12; the second finds no comma, takes j = 31, matches, and i = 32 ends the loop. An empty
    // mode gives one empty item and stops at i = 1.
    for (size_t i = 0; i <= mode.size();) {
      size_t j = mode.find(',', i);
      if (j == std::string::npos) j = mode.size();
      strict = strict || std::string_view(mode).substr(i, j - i) == "STRICT_TRANS_TABLES";
      i = j + 1;
    }
    if (!strict) {
      // SET replaces the whole sql_mode, so the modes already in force are repeated in front; an
      // empty one must not leave a leading comma.
      std::string set = mode.empty() ? "STRICT_TRANS_TABLES" : mode + ",STRICT_TRANS_TABLES";
      if (auto r = p->conn_->exec(ctx, "SET SESSION sql_mode = ?", {set}); !r)
        return fail(errorf("mysql: set sql_mode: %w", r.error()));
    }
  }
  return p;
}

// Uses the background context so that the restore does not depend on a caller's context that may
// already be cancelled. After an explicit Release this does nothing.
PinnedConn::~PinnedConn() { (void)Release(Context::background()); }  // failures already close the connection

Result<sql::ExecResult> PinnedConn::ExecSQL(const Context& ctx, std::string_view statement) {
  if (!conn_) return fail(Error(std::string(t_->label) + ": not connected"));
  auto r = conn_->exec(ctx, statement);
  if (!r) return fail(t_->exec(r.error()));
  return r;
}

// *failedAt is written only when a statement fails; after a failed begin or commit it keeps the
// caller's value, so callers must initialize it. An empty span still begins and commits a
// transaction.
Result<void> PinnedConn::ExecBatch(const Context& ctx, std::span<const std::string_view> statements, size_t* failedAt) {
  if (!conn_) return fail(Error(std::string(t_->label) + ": not connected"));
  auto tx = conn_->begin(ctx);
  if (!tx) return fail(t_->begin(tx.error()));
  for (size_t i = 0; i < statements.size(); ++i) {
    if (auto r = tx->exec(ctx, statements[i]); !r) {
      (void)tx->rollback();  // the statement's error is the one reported
      if (failedAt) *failedAt = i;
      return fail(t_->statement(i, r.error()));
    }
  }
  if (auto r = tx->commit(); !r) return fail(t_->commit(r.error()));
  return {};
}

// Hands back the driver's begin error without the engine's wording, unlike ExecBatch; the
// DestWriter methods put their own prefix on it.
Result<sql::Tx> PinnedConn::Begin(const Context& ctx) {
  if (!conn_) return fail(Error(std::string(t_->label) + ": not connected"));
  return conn_->begin(ctx);
}

// There is no Result to return here, so a missing connection travels inside the Row as its error.
sql::Row PinnedConn::QueryRow(const Context& ctx, std::string_view query, sql::Args args) {
  if (!conn_) return sql::Row(fail(Error(std::string(t_->label) + ": not connected")));
  return conn_->query_row(ctx, query, args);
}

Result<void> PinnedConn::Release(const Context& ctx) {
  if (!conn_) return {};
  std::string_view restore;
  // Sent whether or not the caller ever switched the checks off, as no record of that is kept.
  // Other engines have nothing to restore and go straight to the close.
  if (isMySQLFamily(sgbd_)) restore = "SET FOREIGN_KEY_CHECKS = 1";
  else if (sgbd_ == "sqlite") restore = "PRAGMA foreign_keys = ON";
  Result<void> out;
  if (!restore.empty()) {
    if (auto r = conn_->exec(ctx, restore); !r) {
      out = fail(errorf("%s: restore foreign keys: %w", t_->label, r.error()));
      // A connection whose switch is still off must not serve anyone else: it is discarded.
      (void)conn_->raw([](sql::DriverConn&) -> Result<void> { return fail(sql::ErrBadConn()); });
    }
  }
  auto closed = conn_->close();
  // Emptied even when the restore or the close failed; this is what makes later calls return at
  // once. A restore error takes precedence over a close error.
  conn_.reset();
  if (!out) return out;
  return closed;
}

// Counts bytes: a text of 1000 stays whole, while one of 1001 becomes 1015, the first 1000 plus
// the 15 of the marker.
std::string truncateSQL(std::string_view sql) {
  if (sql.size() <= 1000) return std::string(sql);
  std::string out(sql.substr(0, 1000));
  out += "... [truncated]";
  return out;
}

namespace {
struct stringErrorPayload {
  std::string s;
  std::string text() const { return s; }
};
}  // namespace

Error stringError(std::string text) { return Error::typed(stringErrorPayload{std::move(text)}); }

// Counts the SQL text only; bound values in Args add nothing.
std::int64_t statementBytes(std::span<const parameterizedStatement> statements) {
  std::int64_t n = 0;
  for (const auto& s : statements) n += static_cast<std::int64_t>(s.SQL.size());
  return n;
}

namespace {

// Copies the statement, shortened, into the result, so the view passed in need not outlive the
// call.
BatchResult failed(Error e, std::string_view sql) {
  BatchResult r;
  r.Error = std::move(e);
  r.SQL = truncateSQL(sql);
  return r;
}

BatchResult succeeded(std::int64_t rows = 0) {
  BatchResult r;
  r.Success = true;
  r.RowsAffected = rows;
  return r;
}

}  // namespace

BatchResult DestWriter::WriteBatch(const Context& ctx, std::span<const parameterizedStatement> statements) {
  // No statements, or a single empty one, is a success that never touches the connection. It also
  // guarantees that statements[0] exists for the error below.
  if (statements.empty() || (statements.size() == 1 && statements[0].SQL.empty())) return succeeded();
  if (!conn_) return failed(Error("batch INSERT failed: destination database is not connected"), statements[0].SQL);
  std::vector<std::string_view> texts;
  texts.reserve(statements.size());
  for (const auto& s : statements) texts.push_back(s.SQL);
  // Stays 0 when begin or commit fails, so the result then names the first statement.
  size_t at = 0;
  if (auto r = conn_->ExecBatch(ctx, texts, &at); !r)
    return failed(errorf("batch INSERT failed: %w", r.error()), at < texts.size() ? texts[at] : texts.front());
  return succeeded();
}

BatchResult DestWriter::WriteParameterizedBatch(const Context& ctx,
                                                std::span<const parameterizedStatement> statements) {
  if (statements.empty() || (statements.size() == 1 && statements[0].SQL.empty())) return succeeded();
  std::string_view first = statements.front().SQL;
  // Covers a writer without a PinnedConn. One already released fails in Begin instead, as in
  // "parameterized batch INSERT failed: begin transaction: mysql: not connected".
  if (!conn_) return failed(Error("parameterized batch INSERT failed: destination database is not connected"), first);
  auto tx = conn_->Begin(ctx);
  if (!tx) return failed(errorf("parameterized batch INSERT failed: begin transaction: %w", tx.error()), first);
  for (const auto& s : statements) {
    if (auto r = tx->exec(ctx, s.SQL, s.Args); !r) {
      (void)tx->rollback();  // the statement's error is the one reported
      return failed(errorf("parameterized batch INSERT failed: %w", r.error()), s.SQL);
    }
  }
  // A commit failure belongs to no single statement, so the first stands for the batch.
  if (auto r = tx->commit(); !r)
    return failed(errorf("parameterized batch INSERT failed: commit transaction: %w", r.error()), first);
  return succeeded();
}

BatchResult DestWriter::WriteParameterizedStatements(const Context& ctx,
                                                     std::span<const parameterizedStatement> statements) {
  if (statements.empty()) return succeeded(0);
  if (!conn_) return failed(Error("parameterized Firebird batch failed: destination database is not connected"), "");
  auto tx = conn_->Begin(ctx);
  if (!tx) return failed(errorf("parameterized Firebird batch failed: begin transaction: %w", tx.error()), "");
  for (size_t i = 0; i < statements.size(); ++i) {
    if (auto r = tx->exec(ctx, statements[i].SQL, statements[i].Args); !r) {
      (void)tx->rollback();  // the statement's error is the one reported
      // Rows are numbered from 1 here: a failure at i = 2 reads "failed at row 3".
      return failed(errorf("parameterized Firebird batch failed at row %d: %w", i + 1, r.error()), statements[i].SQL);
    }
  }
  if (auto r = tx->commit(); !r)
    return failed(errorf("parameterized Firebird batch failed: commit transaction: %w", r.error()), "");
  // Counts the statements run, one per row, not what the server reported; the other two writers
  // leave RowsAffected at 0.
  return succeeded(static_cast<std::int64_t>(statements.size()));
}

BatchResult DestWriter::Write(const Context& ctx, std::span<const parameterizedStatement> statements) {
  // One statement with bound values sends the whole batch the parameterized way, because ExecBatch
  // passes on only the SQL text and would drop the values.
  for (const auto& s : statements)
    if (!s.Args.empty()) return WriteParameterizedBatch(ctx, statements);
  return WriteBatch(ctx, statements);
}

}  // namespace cvx::transfer
