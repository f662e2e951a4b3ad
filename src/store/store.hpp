// The backend's store: one SQLite file (or a private in-memory database) reached through the SQL layer on a
// single connection, its schema migrations, and the small kit every repository shares (the connection
// lease, identifiers, the stored time forms, busy recognition and schema probes).
//
// All database work of the process runs on the store's one connection, one piece after another: a
// repository takes a Lease for a statement or a transaction and gives it back before any engine I/O.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/format.hpp"
#include "base/time.hpp"
#include "sql/sql.hpp"

namespace cvx::store {

class Store;

// Exclusive use of the store's connection, from Store::lease until destruction (or release()).
// A transaction the holder left open is rolled back when the lease ends. Not to be held across engine I/O.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) noexcept;
  ~Lease();

  sql::Conn& conn() { return conn_; }
  Result<sql::ExecResult> exec(const Context& ctx, std::string_view query, sql::Args args = {}) {
    return conn_.exec(ctx, query, args);
  }
  Result<sql::Rows> query(const Context& ctx, std::string_view query, sql::Args args = {}) {
    return conn_.query(ctx, query, args);
  }
  sql::Row query_row(const Context& ctx, std::string_view query, sql::Args args = {}) {
    return conn_.query_row(ctx, query, args);
  }
  // The transaction must end before the lease does (else the lease rolls it back).
  Result<sql::Tx> begin(const Context& ctx) { return conn_.begin(ctx); }

  // Gives the connection back; later calls do nothing.
  void release();

 private:
  friend class Store;
  struct Gate;
  Lease(std::shared_ptr<Gate> gate, sql::Conn conn) : gate_(std::move(gate)), conn_(std::move(conn)) {}
  std::shared_ptr<Gate> gate_;
  sql::Conn conn_;
};

// The store's default file: corvane.db in the data folder (created 0700 when absent).
Result<std::string> defaultStorePath();

class Store {
 public:
  // Opens (creating when absent, mode 0600) the SQLite file at path, or a private in-memory database for
  // exactly ":memory:". Errors: "store: open database: %w", "store: ping database: %w",
  // "store: enable WAL mode: %w", "store: set busy timeout: %w", "store: enable foreign keys: %w".
  static Result<std::shared_ptr<Store>> New(const std::string& path);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database handle; its own error is returned unchanged.
  Result<void> Close();
  // The handle, limited to one open connection.
  const std::shared_ptr<sql::DB>& DB() const { return db_; }
  // Repairs cascade orphans, brings the schema to the current version and checks foreign-key enforcement.
  // Runs once at start-up, before anything else uses the store.
  Result<void> Migrate();

  // Waits (under ctx) for the connection. Taking it again on the thread that holds it fails at once.
  Result<Lease> lease(const Context& ctx);

  struct Private {};
  Store(Private, std::shared_ptr<sql::DB> db);

 private:
  std::shared_ptr<sql::DB> db_;
  std::shared_ptr<Lease::Gate> gate_;
};

// ---- The kit ----

// 32 lower-case hexadecimal characters from 16 secure random bytes.
std::string generateID();

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros (and an empty fraction) dropped, "Z".
std::string formatSQLiteTime(Instant t);
// formatSQLiteTime of the current time.
std::string nowText();
// The plain form: UTC date and time to the whole second ("2024-05-01 10:20:30"); fractions are cut.
std::string formatSQLiteSeconds(Instant t);
// Reads RFC 3339 first, then the plain form (as UTC); else "invalid SQLite timestamp %q".
Result<Instant> parseSQLiteTime(std::string_view text);
// Reads the plain form; text that does not parse gives the zero time.
Instant readSQLiteSeconds(std::string_view text);
// Reads the RFC 3339 form; text that does not parse gives the zero time.
Instant readSQLiteTime(std::string_view text);

// True for SQLite's busy and locked results, recognised by the engine's result code and, for errors that
// carry none, by the texts "database is locked", "busy", "sqlite_busy" or "sqlite_locked".
bool isSQLiteBusy(const Error& err);

// A table of that name exists (any read error counts as absent).
bool tableExists(sql::Conn& conn, std::string_view table);
// The table has a column of exactly that name (any read error counts as absent).
bool columnExists(sql::Conn& conn, std::string_view table, std::string_view column);

// The row `query` finds for `id` (its one placeholder), read by `scan` (sql::Rows& to Result<T>):
// "<table>: not found: <id>" when there is none, any other failure as "<table>: get by id: <error>".
template <class Scan>
auto getByID(const Context& ctx, Lease& lease, const std::string& table, std::string_view query,
             const std::string& id, Scan&& scan) -> decltype(scan(std::declval<sql::Rows&>())) {
  auto rows = lease.query(ctx, query, {sql::Value(id)});
  if (!rows) return fail(errorf("%s: get by id: %w", table, rows.error()));
  if (!rows->next()) {
    if (auto r = rows->err(); !r) return fail(errorf("%s: get by id: %w", table, r.error()));
    return fail(cvx::sprintf("%s: not found: %s", table, id));
  }
  auto row = scan(*rows);
  if (!row) return fail(errorf("%s: get by id: %w", table, row.error()));
  return row;
}

// A unique-name failure on `table`.name becomes the domain's NameTakenError; any other error stays.
Error nameTaken(const Error& err, std::string_view table, std::string_view subject, std::string_view name,
                std::string_view scope);

// A name written as a double-quoted SQL identifier, embedded double quotes doubled.
std::string quoteIdent(std::string_view name);

}  // namespace cvx::store
