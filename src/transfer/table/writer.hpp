// The table's pinned destination connection and the writer that runs the Batcher's statements on it.
#pragma once

#include <chrono>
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
#include "domain/types.hpp"
#include "driver/driver.hpp"
#include "sql/sql.hpp"
#include "transfer/table/detail/batcher.hpp"

namespace cvx::transfer {

// One destination connection held for a whole table: every destination statement of the table runs on it,
// with the adapter's error texts. Session switches made on it (foreign-key checks) reach no other
// connection. On MySQL and MariaDB it adds STRICT_TRANS_TABLES to sql_mode, so no value is cut silently.
class PinnedConn {
 public:
  // A dedicated connection from the adapter's pool: "<engine>: not connected" without one.
  static Result<std::unique_ptr<PinnedConn>> Acquire(const Context& ctx, driver::Driver& dest);
  ~PinnedConn();
  PinnedConn(const PinnedConn&) = delete;
  PinnedConn& operator=(const PinnedConn&) = delete;

  const domain::SGBDType& sgbd() const { return sgbd_; }
  // The largest statement the server takes, in bytes: MySQL and MariaDB's max_allowed_packet of this session,
  // read when the connection is pinned; 0 where no such bound applies.
  std::int64_t StatementLimit() const { return statementLimit_; }

  Result<sql::ExecResult> ExecSQL(const Context& ctx, std::string_view statement);
  // The statements in one transaction, rolled back at the first failure; *failedAt gets its position.
  Result<void> ExecBatch(const Context& ctx, std::span<const std::string_view> statements, size_t* failedAt = nullptr);
  // The same, the statements given one at a time by `next` (none after the last), each dropped once run;
  // *failed gets the one that failed.
  Result<void> ExecBatch(const Context& ctx, const std::function<std::optional<std::string>()>& next,
                         std::string* failed);
  Result<sql::Tx> Begin(const Context& ctx);
  // Runs fn with the driver's own connection (sql::Conn::raw).
  Result<void> Raw(const std::function<Result<void>(sql::DriverConn&)>& fn);
  sql::Row QueryRow(const Context& ctx, std::string_view query, sql::Args args = {});
  Result<sql::Rows> Query(const Context& ctx, std::string_view query, sql::Args args = {});

  // Discards the session (lost: killed, or the server gone) and pins a new one from the adapter's pool, set up
  // as Acquire sets one up; the session switches the caller made are the caller's to make again.
  Result<void> Reopen(const Context& ctx, driver::Driver& dest);

  // Sets FOREIGN_KEY_CHECKS or PRAGMA foreign_keys back on and gives the connection back; when that fails
  // the connection is closed instead. Later calls do nothing; the destructor releases.
  Result<void> Release(const Context& ctx);

  struct texts;  // the adapter's error wording

 private:
  PinnedConn(sql::Conn conn, domain::SGBDType sgbd, const texts* t)
      : conn_(std::move(conn)), sgbd_(std::move(sgbd)), t_(t) {}
  std::optional<sql::Conn> conn_;
  domain::SGBDType sgbd_;
  const texts* t_;
  std::int64_t statementLimit_ = 0;
};

// The outcome of one write.
struct BatchResult {
  bool Success = false;
  std::optional<cvx::Error> Error;
  std::string SQL;  // the failing statement, cut by truncateSQL
  std::int64_t RowsAffected = 0;
};

// A text over 1000 bytes as its first 1000 bytes and "... [truncated]".
std::string truncateSQL(std::string_view sql);

// An error that is only its text.
Error stringError(std::string text);

// Sum of the statement texts' lengths.
std::int64_t statementBytes(std::span<const parameterizedStatement> statements);

class DestWriter;

// What a write measures, whether or not the batch was taken: the length of the INSERT statements of its rows
// (on Firebird the count of its statements), and the time spent building statements.
struct WriteMeasure {
  std::int64_t bytes = 0;
  std::chrono::steady_clock::duration building{0};
};

// Asked after a failed INSERT write: true when the cause was mended (a too-narrow column widened) and the
// same statements go again.
using WriteAgain = std::function<bool(const Error&)>;

// One way a table's batches reach the destination: COPY FROM STDIN or LOAD DATA LOCAL through the bulk load
// of the destination's client, Firebird's per-row statements, or the INSERT statements. A DestWriter holds
// the one its choices made (DestWriter::Path). Stateless: the reader's thread may Prepare while the
// writer's thread writes.
class BatchPath {
 public:
  virtual ~BatchPath() = default;
  // What can be made of a batch before its write, off the writer's thread: COPY's text, LOAD DATA's data.
  virtual void Prepare(Batcher& b) const {}
  // Writes the Batcher's rows in one transaction and empties its buffer; m adds what the batch measures.
  // A LOAD DATA the server did not take whole goes by the INSERT instead; a failed INSERT write that
  // `again` mends is written again.
  virtual BatchResult Write(const Context& ctx, DestWriter& w, Batcher& b, WriteMeasure& m,
                            const WriteAgain& again) const = 0;
};

// Runs the Batcher's statements on the table's pinned connection; every write is one transaction, all or
// nothing. Never retries on its own, never logs, never fails on its own: failures come back in
// BatchResult, the engine's error kept as the cause.
class DestWriter {
 public:
  explicit DestWriter(PinnedConn* conn);
  DestWriter(const DestWriter&) = delete;
  DestWriter& operator=(const DestWriter&) = delete;

  // Statements without bound values, through ExecBatch: "batch INSERT failed: %w".
  BatchResult WriteBatch(const Context& ctx, std::span<const parameterizedStatement> statements);
  // Statements with bound values: "parameterized batch INSERT failed: ...".
  BatchResult WriteParameterizedBatch(const Context& ctx, std::span<const parameterizedStatement> statements);
  // Firebird's per-row statements: "parameterized Firebird batch failed at row %d: %w".
  BatchResult WriteParameterizedStatements(const Context& ctx, std::span<const parameterizedStatement> statements);
  // WriteParameterizedBatch when a statement binds values, else WriteBatch.
  BatchResult Write(const Context& ctx, std::span<const parameterizedStatement> statements);
  // Write of the statements FlushParameterized would give, each built, sent and dropped in turn, the
  // buffer kept. On success *bytes adds their length; *building adds the time spent building them.
  BatchResult WriteInserts(const Context& ctx, const Batcher& b, std::int64_t* bytes,
                           std::chrono::steady_clock::duration* building);

  // Decides once for the table whether its batches go by COPY FROM STDIN (PostgreSQL, neon, supabase), from
  // the destination's column types: not where COPY would store or refuse what the INSERT would not (a
  // number through an assignment cast, a boolean word into text ...), nor into a view, a foreign table or a
  // table with INSERT rules. Answers why a PostgreSQL table keeps the INSERT (a line for the log), else "".
  // Where every column's type has a binary form that stores what its text does, b and the Batchers made
  // from it render in COPY's binary format (each batch whose values all have one).
  std::string ChooseCopy(const Context& ctx, Batcher& b);
  bool copies() const { return copy_; }

  // Decides once for the table whether its batches may go by LOAD DATA LOCAL from memory (MySQL, MariaDB):
  // only into a table of a transactional engine, of column types that read a field as the INSERT's literal,
  // on a server that allows LOCAL. Answers why a MySQL or MariaDB table keeps the INSERT, else "".
  std::string ChooseLoad(const Context& ctx, const Batcher& b);
  bool loads() const { return load_; }
  // For a table that goes by LOAD DATA: the batch by LOAD DATA in its own transaction, kept only when the
  // server stored every row with no warning; then the buffer is emptied and *bytes adds the INSERT's size.
  // Otherwise nothing is kept, the buffer stays and the caller writes it by INSERT. A server refusing LOCAL
  // ends the LOAD DATA for the table.
  bool TryLoad(const Context& ctx, Batcher& b, std::int64_t* bytes);

  // Chooses once for the table how its batches go: ChooseCopy, then ChooseLoad. Answers why a PostgreSQL,
  // MySQL or MariaDB table keeps the INSERT (lines for the log).
  std::vector<std::string> ChoosePath(const Context& ctx, Batcher& b);
  // The way the choices made for batches of b: COPY, LOAD DATA (until the server refuses LOCAL), Firebird's
  // per-row statements, else the INSERT statements.
  const BatchPath& Path(const Batcher& b) const;

  // Writes the Batcher's rows and empties its buffer by Path; m adds what the batch measures.
  BatchResult WriteRows(const Context& ctx, Batcher& b, WriteMeasure& m, const WriteAgain& again = {});
  // The same; *bytes adds the measured bytes.
  BatchResult WriteRows(const Context& ctx, Batcher& b, std::int64_t* bytes);
  // The batch by COPY in its own transaction, with the INSERT's observables: the same error prefixes, and
  // as SQL the INSERT piece holding the row COPY names (the first piece when it names none).
  BatchResult WriteCopy(const Context& ctx, Batcher& b, std::int64_t* bytes);

 private:
  // Whether the destination's client loads in bulk on the connection (streaming: as data is put).
  bool bulkLoads(bool streaming) const;

  PinnedConn* conn_;
  bool copy_ = false;
  bool load_ = false;
};

}  // namespace cvx::transfer
