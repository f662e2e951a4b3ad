/*
 * Writes batches of rows to a destination table over one pinned session, by COPY, LOAD DATA LOCAL,
 * Firebird row statements or plain INSERTs. A DestWriter borrows a PinnedConn; ChoosePath probes
 * the catalogue and sets the writer's copy_ or load_ flag, and WriteRows then sends each Batcher
 * through the BatchPath those flags select. A batch is written inside a transaction, and a bulk
 * load that cannot match the INSERT's result gives way to the INSERT. Errors keep the wording of
 * the engine's adapter whichever path ran. Releasing the PinnedConn restores foreign key checks
 * before the session goes back to the pool.
 */
#include "transfer/table/writer.hpp"

#include <algorithm>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "convert/copy_binary.hpp"
#include "ddl/ddl.hpp"
#include "sql/bulk.hpp"
#include "transfer/table/records.hpp"
#include "transfer/table/verification.hpp"

namespace cvx::transfer {

// The adapter's own wording of each step, per engine.
struct PinnedConn::texts {
  std::string_view label;
  Error (*exec)(const Error&);
  Error (*begin)(const Error&);
  // Receives the zero-based index of the failed statement; some engines' wording leaves it out.
  Error (*statement)(size_t, const Error&);
  Error (*commit)(const Error&);
};

namespace {

// For the steps where an adapter adds no prefix of its own.
Error same(const Error& e) { return e; }

using T = PinnedConn::texts;

// The lambdas capture nothing, so they convert to the plain function pointers of the struct. A
// failure of the second statement reads "mysql: exec batch statement 1: ...", as the index starts
// at 0.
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

// The result points to a constant with static lifetime, so a PinnedConn can keep it. An engine
// that matches none of the tests gets the HFSQL wording.
const T* textsFor(const domain::SGBDType& sgbd) {
  using S = domain::SGBDType;
  if (sgbd.IsMySQLFamily()) return &kMySQL;
  if (sgbd.IsPostgresFamily()) return &kPostgres;
  if (sgbd == S::Firebird) return &kFirebird;
  if (sgbd == S::SQLite) return &kSQLite;
  if (sgbd == S::SQLServer) return &kSQLServer;
  if (sgbd == S::Oracle) return &kOracle;
  return &kHFSQL;
}

}  // namespace

// Takes one connection out of the pool and prepares its session. On MySQL-family servers this also
// turns on strict mode and reads the packet limit into statementLimit_; elsewhere statementLimit_
// keeps its initial value.
Result<std::unique_ptr<PinnedConn>> PinnedConn::Acquire(const Context& ctx, driver::Driver& dest) {
  domain::SGBDType sgbd = dest.SGBDType();
  const texts* t = textsFor(sgbd);
  auto db = dest.DB();
  if (!db) return fail(Error(std::string(t->label) + ": not connected"));
  auto conn = db->conn(ctx);
  if (!conn) return fail(errorf("%s: pin destination connection: %w", t->label, conn.error()));
  // The connection gets its owner before the session is set up, so an error return below still
  // releases it through the destructor.
  std::unique_ptr<PinnedConn> p(new PinnedConn(std::move(*conn), std::move(sgbd), t));
  // Outside strict mode the server shortens a value that is too long and only warns. The "data too
  // long" error that column widening depends on would then not be raised.
  if (p->sgbd_.IsMySQLFamily()) {
    std::string mode;
    if (auto r = p->conn_->query_row(ctx, "SELECT @@SESSION.sql_mode").scan(&mode); !r)
      return fail(errorf("mysql: read sql_mode: %w", r.error()));
    bool strict = false;
    // Compares whole comma-separated names, so STRICT_ALL_TABLES does not count. For
    // "ANSI_QUOTES,NO_ZERO_DATE" (24 characters) the tokens start at 0 and 12, then i becomes 25
    // and the loop ends. An empty mode gives one empty token.
    for (size_t i = 0; i <= mode.size();) {
      size_t j = mode.find(',', i);
      if (j == std::string::npos) j = mode.size();
      strict = strict || std::string_view(mode).substr(i, j - i) == "STRICT_TRANS_TABLES";
      i = j + 1;
    }
    if (!strict) {
      // The modes already set are kept and the strict one is appended; an empty mode must not
      // produce a leading comma.
      std::string set = mode.empty() ? "STRICT_TRANS_TABLES" : mode + ",STRICT_TRANS_TABLES";
      if (auto r = p->conn_->exec(ctx, "SET SESSION sql_mode = ?", {set}); !r)
        return fail(errorf("mysql: set sql_mode: %w", r.error()));
    }
    // A larger statement makes the server drop the connection.
    if (auto r = p->conn_->query_row(ctx, "SELECT @@max_allowed_packet").scan(&p->statementLimit_); !r)
      return fail(errorf("mysql: read max_allowed_packet: %w", r.error()));
  }
  return p;
}

// Release does nothing on a connection already released, so a caller that needs the restore error
// calls it first and reads the result there.
PinnedConn::~PinnedConn() { (void)Release(Context::background()); }  // failures already close the connection

// Replaces a lost session with a new one to the same destination; the engine and its wording are
// not chosen again. Acquire repeats its own session setup, but anything else set on the old
// session, such as foreign key checks switched off, is not carried over.
Result<void> PinnedConn::Reopen(const Context& ctx, driver::Driver& dest) {
  if (conn_) {
    // The lost session goes back to no one: the pool discards it.
    (void)conn_->raw([](sql::DriverConn&) -> Result<void> { return fail(sql::ErrBadConn()); });
    (void)conn_->close();
    conn_.reset();
  }
  // The old session is already gone here, so a failure leaves this object disconnected and its
  // later calls answer "not connected".
  auto fresh = Acquire(ctx, dest);
  if (!fresh) return fail(fresh.error());
  // The temporary's conn_ is emptied right after the move; otherwise its destructor would run
  // Release on a connection that now belongs to this object.
  conn_ = std::move((*fresh)->conn_);
  (*fresh)->conn_.reset();
  statementLimit_ = (*fresh)->statementLimit_;
  return {};
}

Result<sql::ExecResult> PinnedConn::ExecSQL(const Context& ctx, std::string_view statement) {
  if (!conn_) return fail(Error(std::string(t_->label) + ": not connected"));
  auto r = conn_->exec(ctx, statement);
  if (!r) return fail(t_->exec(r.error()));
  return r;
}

// Runs the statements in one transaction, so a failure keeps none of them. failedAt is written
// only when a statement fails; a begin or commit error leaves the caller's value as it was.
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

// Pulls the statements one at a time inside the open transaction, so only the current one needs to
// be in memory. Since the caller no longer holds the text, the failed statement itself is moved
// into `failed`; a begin or commit error leaves that string untouched.
Result<void> PinnedConn::ExecBatch(const Context& ctx, const std::function<std::optional<std::string>()>& next,
                                   std::string* failed) {
  if (!conn_) return fail(Error(std::string(t_->label) + ": not connected"));
  auto tx = conn_->begin(ctx);
  if (!tx) return fail(t_->begin(tx.error()));
  for (size_t i = 0;; ++i) {
    std::optional<std::string> statement = next();
    if (!statement) break;
    if (auto r = tx->exec(ctx, *statement); !r) {
      (void)tx->rollback();  // the statement's error is the one reported
      if (failed) *failed = std::move(*statement);
      return fail(t_->statement(i, r.error()));
    }
  }
  if (auto r = tx->commit(); !r) return fail(t_->commit(r.error()));
  return {};
}

// The error comes back without the engine's prefix, unlike in ExecBatch; DestWriter adds its own
// wording. The caller must commit or roll back the transaction.
Result<sql::Tx> PinnedConn::Begin(const Context& ctx) {
  if (!conn_) return fail(Error(std::string(t_->label) + ": not connected"));
  return conn_->begin(ctx);
}

// A missing connection is reported through the row, so the caller sees it when it scans.
sql::Row PinnedConn::QueryRow(const Context& ctx, std::string_view query, sql::Args args) {
  if (!conn_) return sql::Row(fail(Error(std::string(t_->label) + ": not connected")));
  return conn_->query_row(ctx, query, args);
}

Result<sql::Rows> PinnedConn::Query(const Context& ctx, std::string_view query, sql::Args args) {
  if (!conn_) return fail(Error(std::string(t_->label) + ": not connected"));
  return conn_->query(ctx, query, args);
}

// Gives fn the driver's own connection, which the bulk loads need. fn is not called when there is
// no connection, so results it captures keep their initial values.
Result<void> PinnedConn::Raw(const std::function<Result<void>(sql::DriverConn&)>& fn) {
  if (!conn_) return fail(Error(std::string(t_->label) + ": not connected"));
  return conn_->raw(fn);
}

// Sends the engine's statement that turns foreign key checks on, when it has one, whether or not
// they were turned off. A restore error takes precedence over a close error.
Result<void> PinnedConn::Release(const Context& ctx) {
  if (!conn_) return {};
  const std::string restore = ddl::NewDDLGenerator(sgbd_)->ForeignKeyChecks().on;
  Result<void> out;
  if (!restore.empty()) {
    if (auto r = conn_->exec(ctx, restore); !r) {
      out = fail(errorf("%s: restore foreign keys: %w", t_->label, r.error()));
      // A connection whose switch is still off must not serve anyone else: it is discarded.
      (void)conn_->raw([](sql::DriverConn&) -> Result<void> { return fail(sql::ErrBadConn()); });
    }
  }
  // Closing happens even after a failed restore, and conn_ is emptied before either result is
  // returned, so a second call succeeds without doing anything.
  auto closed = conn_->close();
  conn_.reset();
  if (!out) return out;
  return closed;
}

// The limit counts bytes: a statement of 1000 is returned whole, one of 1001 is cut to 1000 and
// marked. A caller that stores a shortened copy must therefore keep at least 1001 bytes for the
// mark to appear.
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

// Makes an error whose text is exactly the given string, carried as a typed payload.
Error stringError(std::string text) { return Error::typed(stringErrorPayload{std::move(text)}); }

// Adds up the SQL text only; bound arguments are not counted.
std::int64_t statementBytes(std::span<const parameterizedStatement> statements) {
  std::int64_t n = 0;
  for (const auto& s : statements) n += static_cast<std::int64_t>(s.SQL.size());
  return n;
}

namespace {

// Names the statement in its truncated form, so a result never holds a multi-megabyte INSERT.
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

// Sends the SQL text only and ignores Args; Write picks this method when no statement has any. An
// empty batch, or a single statement with no text, succeeds without opening a transaction.
BatchResult DestWriter::WriteBatch(const Context& ctx, std::span<const parameterizedStatement> statements) {
  if (statements.empty() || (statements.size() == 1 && statements[0].SQL.empty())) return succeeded();
  if (!conn_) return failed(Error("batch INSERT failed: destination database is not connected"), statements[0].SQL);
  std::vector<std::string_view> texts;
  texts.reserve(statements.size());
  for (const auto& s : statements) texts.push_back(s.SQL);
  // Stays 0 when the begin or the commit fails, so the first statement is the one named then.
  size_t at = 0;
  if (auto r = conn_->ExecBatch(ctx, texts, &at); !r)
    return failed(errorf("batch INSERT failed: %w", r.error()), at < texts.size() ? texts[at] : texts.front());
  return succeeded();
}

// Binds each statement's arguments in one transaction. A statement's failure names that statement;
// a begin or commit failure names the first.
BatchResult DestWriter::WriteParameterizedBatch(const Context& ctx,
                                                std::span<const parameterizedStatement> statements) {
  if (statements.empty() || (statements.size() == 1 && statements[0].SQL.empty())) return succeeded();
  std::string_view first = statements.front().SQL;
  if (!conn_) return failed(Error("parameterized batch INSERT failed: destination database is not connected"), first);
  auto tx = conn_->Begin(ctx);
  if (!tx) return failed(errorf("parameterized batch INSERT failed: begin transaction: %w", tx.error()), first);
  for (const auto& s : statements) {
    if (auto r = tx->exec(ctx, s.SQL, s.Args); !r) {
      (void)tx->rollback();  // the statement's error is the one reported
      return failed(errorf("parameterized batch INSERT failed: %w", r.error()), s.SQL);
    }
  }
  if (auto r = tx->commit(); !r)
    return failed(errorf("parameterized batch INSERT failed: commit transaction: %w", r.error()), first);
  return succeeded();
}

// Expects one row per statement, which is why success reports the statement count as the rows
// affected: 3 statements give 3. Begin and commit failures name no SQL.
BatchResult DestWriter::WriteParameterizedStatements(const Context& ctx,
                                                     std::span<const parameterizedStatement> statements) {
  if (statements.empty()) return succeeded(0);
  if (!conn_) return failed(Error("parameterized Firebird batch failed: destination database is not connected"), "");
  auto tx = conn_->Begin(ctx);
  if (!tx) return failed(errorf("parameterized Firebird batch failed: begin transaction: %w", tx.error()), "");
  for (size_t i = 0; i < statements.size(); ++i) {
    if (auto r = tx->exec(ctx, statements[i].SQL, statements[i].Args); !r) {
      (void)tx->rollback();  // the statement's error is the one reported
      // Rows are numbered from 1 in the message, so a failure at index 0 reads "at row 1".
      return failed(errorf("parameterized Firebird batch failed at row %d: %w", i + 1, r.error()), statements[i].SQL);
    }
  }
  if (auto r = tx->commit(); !r)
    return failed(errorf("parameterized Firebird batch failed: commit transaction: %w", r.error()), "");
  return succeeded(static_cast<std::int64_t>(statements.size()));
}

// One statement with arguments is enough to send the whole batch through the binding path; the
// others then go with an empty argument list.
BatchResult DestWriter::Write(const Context& ctx, std::span<const parameterizedStatement> statements) {
  for (const auto& s : statements)
    if (!s.Args.empty()) return WriteParameterizedBatch(ctx, statements);
  return WriteBatch(ctx, statements);
}

// Renders and sends the INSERT statements one piece at a time. It leaves the Batcher's rows in
// place, so the caller can write them again after a failure and must empty the Batcher itself.
// Rendering time is added to `building` even when the write fails, the length to `bytes` only
// after a commit.
BatchResult DestWriter::WriteInserts(const Context& ctx, const Batcher& b, std::int64_t* bytes,
                                     std::chrono::steady_clock::duration* building) {
  Batcher::insertPieces pieces = b.Pieces();
  std::int64_t length = 0;
  // Times the rendering alone, so the time spent waiting for the server stays out of `building`.
  auto next = [&]() -> std::optional<parameterizedStatement> {
    auto began = std::chrono::steady_clock::now();
    auto piece = pieces.next();
    if (building) *building += std::chrono::steady_clock::now() - began;
    if (piece) length += static_cast<std::int64_t>(piece->SQL.size());
    return piece;
  };
  // Taken before the transaction opens, so a batch without rows never opens one.
  std::optional<parameterizedStatement> first = next();
  if (!first) return succeeded();
  // What a failure outside a statement names: the first statement, as far as truncateSQL keeps it.
  const std::string firstSQL = first->SQL.substr(0, 1001);
  if (!b.bindsValues()) {
    if (!conn_) return failed(Error("batch INSERT failed: destination database is not connected"), firstSQL);
    std::string failedSQL;
    auto r = conn_->ExecBatch(
        ctx,
        [&]() -> std::optional<std::string> {
          // The first call hands over the piece already rendered, and the reset sends later calls
          // on to the remaining pieces.
          if (first) {
            std::string sql = std::move(first->SQL);
            first.reset();
            return sql;
          }
          auto piece = next();
          if (!piece) return std::nullopt;
          return std::move(piece->SQL);
        },
        &failedSQL);
    // No captured statement means that the begin or the commit failed, so the first statement is
    // named instead.
    if (!r) return failed(errorf("batch INSERT failed: %w", r.error()), failedSQL.empty() ? firstSQL : failedSQL);
  } else {
    if (!conn_)
      return failed(Error("parameterized batch INSERT failed: destination database is not connected"), firstSQL);
    auto tx = conn_->Begin(ctx);
    if (!tx) return failed(errorf("parameterized batch INSERT failed: begin transaction: %w", tx.error()), firstSQL);
    // Assigning the next piece frees the previous one, so one statement is held at a time, as on
    // the unbound path.
    for (std::optional<parameterizedStatement> s = std::move(first); s; s = next()) {
      if (auto r = tx->exec(ctx, s->SQL, s->Args); !r) {
        (void)tx->rollback();  // the statement's error is the one reported
        return failed(errorf("parameterized batch INSERT failed: %w", r.error()), s->SQL);
      }
    }
    if (auto r = tx->commit(); !r)
      return failed(errorf("parameterized batch INSERT failed: commit transaction: %w", r.error()), firstSQL);
  }
  // Added only here, so a failed attempt followed by a good one counts the length once.
  if (bytes) *bytes += length;
  return succeeded();
}

namespace {

// The kinds of bare literal (a token written without quotes) a source column may give. Through COPY such a
// token reaches the column by the type's input; through the INSERT by a cast from a number or a boolean.
enum : unsigned {
  kInt = 1,       // canonical integers: 42, -7, the 1 or 0 of a boolean in a numeric column
  kNumber = 2,    // numbers as a text or a decimal wrote them: 12.50, +5, 5., .5
  kFloat = 4,     // shortest float digits
  kBoolWord = 8,  // TRUE, FALSE
};

bool isOneOf(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// What a source column gives, from its description and the kind of its values.
struct sourceKinds {
  // Zero means that the column gives no bare literal, only quoted text or NULL, and sameByCopy
  // then accepts any type.
  unsigned bare = 0;
  // The default of 65 is wider than a signed 64-bit column, so a source of unknown width never
  // passes as an integer that fits.
  int intBits = 65;  // integers fit in this many bits with a sign
  bool float32 = false;
};

// Works out which bare literals a source column can give. The plan's boolean mark decides alone;
// otherwise the kind of the values decides, and an unknown kind is assumed to give all four forms,
// which makes sameByCopy refuse most types.
sourceKinds kindsOf(const convert::ColumnPlan& c, const driver::ColumnInfo& col) {
  sourceKinds k;
  std::string_view go = col.GoType;
  if (c.boolean) {
    k.bare = kBoolWord;
    return k;
  }
  bool intGo = isIntegerKind(go);
  // Values of a number kind are written as that kind; texts in a numeric column as the numbers they hold.
  if (c.numeric && !intGo && !isOneOf(go, {"float32", "float64", "decimal"})) k.bare |= kInt | kNumber;
  // Quoted kinds such as strings, bytes and dates add nothing here, but a string in a numeric
  // column already has its bits from the line above.
  if (intGo) k.bare |= kInt;
  else if (isOneOf(go, {"float32", "float64"})) k.bare |= kFloat;
  else if (go == "decimal" && c.numericDest) k.bare |= kNumber;
  else if (go == "bool") k.bare |= c.numeric ? kInt : kBoolWord;
  else if (!isOneOf(go, {"string", "[]byte", "time.Time", "date", "time", "datetime"}))
    k.bare |= kInt | kNumber | kFloat | kBoolWord;  // any kind of value may come
  k.float32 = go == "float32";
  // The database's type name decides the width first, and the value kind only when the name is not
  // recognised. "int(10) unsigned" becomes base "int" with 32 bits, plus one for the missing sign:
  // 33, which fits int8 but not int4. "bigint unsigned" gives 65 and fits neither.
  if (intGo) {
    std::string d = unicode::to_lower(col.DataType);
    // Searched in the full type text, because the base name below is cut at the first parenthesis
    // or space and loses the word.
    bool unsignedType = d.find("unsigned") != std::string::npos || go.starts_with("uint");
    std::string_view base = unicode::trim_space(std::string_view(d).substr(0, d.find('(')));
    if (auto sp = base.find(' '); sp != std::string_view::npos) base = base.substr(0, sp);
    int bits = 64;
    if (base == "tinyint") bits = 8;
    else if (isOneOf(base, {"smallint", "int2", "smallserial"})) bits = 16;
    else if (base == "mediumint") bits = 24;
    else if (isOneOf(base, {"int", "integer", "int4", "serial"})) bits = 32;
    else if (go == "int32" || go == "uint32") bits = 32;
    else if (go == "int16" || go == "uint16") bits = 16;
    else if (go == "int8" || go == "uint8") bits = 8;
    // An unsigned value needs one more bit in a signed column: 255 takes 8 bits unsigned but 9
    // with a sign.
    k.intBits = bits + (unsignedType ? 1 : 0);
  }
  return k;
}

// Whether every bare literal of the source reaches a column of this type through COPY as the INSERT's
// cast stores it, refusals included: the INSERT reads 42 as an int4 and 12.5 as a numeric, then casts.
bool sameByCopy(const sourceKinds& k, std::string_view type) {
  // Quoted text is read by the column type's own input on both routes, so only bare literals can
  // make a difference.
  if (!k.bare) return true;
  int bits = type == "int2" ? 16 : type == "int4" ? 32 : type == "int8" ? 64 : 0;
  // Only integers qualify: a 16-bit source passes for int4, a 33-bit one does not.
  if (bits) return k.bare == kInt && k.intBits <= bits;  // a wider value fails with another message
  if (type == "numeric") return !(k.bare & kBoolWord);
  if (type == "float8") return !(k.bare & kBoolWord);
  // Decimal texts are excluded because the INSERT reads them as numeric before casting, and float
  // digits are accepted only when the source itself is a 32-bit float.
  if (type == "float4") return !(k.bare & (kBoolWord | kNumber)) && (!(k.bare & kFloat) || k.float32);
  // An integer gives the same text both ways. A number such as +5 would be stored as "+5" by COPY
  // but as "5" by the cast, and TRUE as "TRUE" instead of "true".
  if (isOneOf(type, {"text", "varchar", "bpchar", "citext", "name"})) return k.bare == kInt;
  if (type == "bool") return k.bare == kBoolWord;
  return false;
}

}  // namespace

// Decides whether this table can take COPY and returns the reason when it cannot. The text is
// empty both when COPY is chosen and when the destination is not PostgreSQL-like, so copy_ holds
// the actual answer. It is cleared first, so an early return leaves the INSERT in place.
std::string DestWriter::ChooseCopy(const Context& ctx, Batcher& b) {
  copy_ = false;
  if (!b.sgbd().IsPostgresFamily()) return "";
  if (!conn_) return "INSERT kept: destination database is not connected";
  if (!bulkLoads(/*streaming=*/true)) return "INSERT kept: the destination's client has no streaming bulk load";
  // to_regclass gives NULL for an unknown name, so a missing table yields no row instead of an
  // error. The left joins keep one row for a table without columns, so its kind is still read.
  auto rows = conn_->Query(ctx,
                           "SELECT c.relkind::text, EXISTS (SELECT 1 FROM pg_rewrite r WHERE r.ev_class = c.oid AND "
                           "r.ev_type = '3'), a.attname::text, t.typname::text, a.atttypid::int8, "
                           "current_setting('integer_datetimes') FROM pg_class c "
                           "LEFT JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped "
                           "LEFT JOIN pg_type t ON t.oid = a.atttypid WHERE c.oid = to_regclass($1)",
                           {b.targetSQL()});
  if (!rows) return sprintf("INSERT kept: read the destination columns: %s", rows.error().text());
  std::string relkind, integerTimes;
  bool rules = false;
  struct column {
    std::string name, type;
    std::int64_t oid = 0;
  };
  std::vector<column> types;
  while (rows->next()) {
    // Optional because the left joins give NULL here for a table that has no columns.
    std::optional<std::string> name, type;
    std::optional<std::int64_t> oid;
    if (auto r = rows->scan(&relkind, &rules, &name, &type, &oid, &integerTimes); !r)
      return sprintf("INSERT kept: read the destination columns: %s", r.error().text());
    if (name && type) types.push_back({std::move(*name), std::move(*type), oid.value_or(0)});
  }
  // The loop also ends on a read error; without this test a broken read would look like a missing
  // table or column.
  if (auto r = rows->err(); !r) return sprintf("INSERT kept: read the destination columns: %s", r.error().text());
  if (relkind.empty()) return sprintf("INSERT kept: %s not found in the catalogue", b.targetSQL());
  if (relkind == "v" || relkind == "m") return sprintf("INSERT kept: %s is a view", b.targetSQL());
  if (relkind == "f") return sprintf("INSERT kept: %s is a foreign table", b.targetSQL());
  if (relkind != "r" && relkind != "p") return sprintf("INSERT kept: %s is not a table", b.targetSQL());
  // COPY does not apply rewrite rules, so the rows would bypass what the rules do to an INSERT.
  if (rules) return sprintf("INSERT kept: %s has INSERT rules", b.targetSQL());
  const auto& infos = b.columnInfos();
  std::vector<convert::CopyBinaryType> binary;
  for (size_t i = 0; i < b.columns().size(); ++i) {
    const std::string& name = b.columns()[i];
    // The comparison is exact, because PostgreSQL's catalogue names are case-sensitive.
    auto it = std::find_if(types.begin(), types.end(), [&](const column& c) { return c.name == name; });
    if (it == types.end()) return sprintf("INSERT kept: column %q not found in %s", name, b.targetSQL());
    // Stands in for a column that has no description. Its empty kind makes kindsOf assume any form
    // of value, unless the plan marks the column as boolean.
    static const driver::ColumnInfo untyped;
    if (!sameByCopy(kindsOf(b.plan().column(i), i < infos.size() ? infos[i] : untyped), it->type))
      return sprintf("INSERT kept: column %q of type %s would not read every value as the INSERT casts it", name,
                     it->type);
    // Times go as integers only to a server that keeps them so.
    using convert::CopyBinaryType;
    auto form = convert::copyBinaryType(it->oid);
    if (form && ((*form != CopyBinaryType::Timestamp && *form != CopyBinaryType::Time) || integerTimes == "on"))
      binary.push_back(*form);
  }
  copy_ = true;
  // Binary COPY has one format for the whole row, so every column needs a binary form: with 3
  // forms for 4 columns the batch goes as text, and copy_ stays on.
  if (binary.size() == b.columns().size()) b.UseBinaryCopy(std::move(binary));
  return "";
}

namespace {

// Destination types into which a LOAD DATA field stores what the INSERT's literal stores.
bool loadsAsInsert(std::string_view type) {
  // A type outside this list, such as enum, set, bit or year, keeps the INSERT for the whole
  // table, even if it is the type of a single column.
  return isOneOf(type, {"tinyint", "smallint",   "mediumint", "int",      "bigint", "decimal",    "float",
                        "double",  "char",       "varchar",   "tinytext", "text",   "mediumtext", "longtext",
                        "date",    "datetime",   "timestamp", "time",     "binary", "varbinary",  "tinyblob",
                        "blob",    "mediumblob", "longblob",  "json"});
}

// The server refuses LOAD DATA LOCAL: ER_NOT_ALLOWED_COMMAND, or MariaDB's ER_LOAD_INFILE_CAPABILITY_DISABLED.
bool localRefused(const Error& e) {
  const auto* ee = as<sql::EngineError>(e);
  return ee && (ee->number == 1148 || ee->number == 3948 || ee->number == 4166);
}

}  // namespace

// The LOAD DATA counterpart of ChooseCopy, with the same convention: load_ holds the answer, and
// the text is empty for another engine as well as on success. Unlike ChooseCopy it leaves the
// Batcher unchanged.
std::string DestWriter::ChooseLoad(const Context& ctx, const Batcher& b) {
  load_ = false;
  if (!b.sgbd().IsMySQLFamily()) return "";
  if (!conn_) return "INSERT kept: destination database is not connected";
  if (!bulkLoads(/*streaming=*/false)) return "INSERT kept: the destination's client has no bulk load";
  std::int64_t local = 0;
  if (auto r = conn_->QueryRow(ctx, "SELECT @@GLOBAL.local_infile").scan(&local); !r)
    return sprintf("INSERT kept: read local_infile: %s", r.error().text());
  if (!local) return "INSERT kept: the server refuses LOAD DATA LOCAL (local_infile is OFF)";
  const auto& t = b.tableFacts();
  // An engine without a row in ENGINES counts as not transactional. An empty catalogue name falls
  // back to the current database.
  auto rows = conn_->Query(ctx,
                           "SELECT t.TABLE_TYPE, COALESCE(e.TRANSACTIONS, 'NO'), c.COLUMN_NAME, c.DATA_TYPE "
                           "FROM information_schema.TABLES t "
                           "LEFT JOIN information_schema.ENGINES e ON e.ENGINE = t.ENGINE "
                           "LEFT JOIN information_schema.COLUMNS c ON c.TABLE_SCHEMA = t.TABLE_SCHEMA AND "
                           "c.TABLE_NAME = t.TABLE_NAME "
                           "WHERE t.TABLE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) AND t.TABLE_NAME = ?",
                           {t.catalog, t.name});
  if (!rows) return sprintf("INSERT kept: read the destination columns: %s", rows.error().text());
  std::string kind, transactions;
  std::vector<std::pair<std::string, std::string>> types;
  while (rows->next()) {
    std::optional<std::string> name, type;
    if (auto r = rows->scan(&kind, &transactions, &name, &type); !r)
      return sprintf("INSERT kept: read the destination columns: %s", r.error().text());
    if (name && type) types.emplace_back(std::move(*name), unicode::to_lower(*type));
  }
  if (auto r = rows->err(); !r) return sprintf("INSERT kept: read the destination columns: %s", r.error().text());
  if (kind.empty()) return sprintf("INSERT kept: %s not found in the catalogue", b.targetSQL());
  if (kind != "BASE TABLE") return sprintf("INSERT kept: %s is not a table", b.targetSQL());
  // TryLoad rolls back a load that is not exact and the INSERT then writes the same rows. Without
  // transactions the loaded rows would stay and be written twice.
  if (transactions != "YES") return sprintf("INSERT kept: %s is not transactional", b.targetSQL());
  for (const std::string& name : b.columns()) {
    // Column names compare without case, as the server does.
    auto it = std::find_if(types.begin(), types.end(),
                           [&](const auto& p) { return unicode::to_lower(p.first) == unicode::to_lower(name); });
    if (it == types.end()) return sprintf("INSERT kept: column %q not found in %s", name, b.targetSQL());
    if (!loadsAsInsert(it->second))
      return sprintf("INSERT kept: column %q of type %s would not read every value as the INSERT writes it", name,
                     it->second);
  }
  load_ = true;
  return "";
}

// Returns true only once the load is committed and the Batcher emptied. False is not an error: the
// rows are still in the Batcher and the caller writes them by INSERT, which reports any real
// problem.
bool DestWriter::TryLoad(const Context& ctx, Batcher& b, std::int64_t* bytes) {
  if (!load_ || !conn_ || b.Len() == 0) return false;
  auto batch = b.TakeLoad();
  if (!batch) return false;
  // Read before Reset empties the Batcher, to be compared with the count the server reports.
  const auto sent = static_cast<std::int64_t>(b.Len());
  bool kept = false;
  (void)conn_->Raw([&](sql::DriverConn& dc) -> Result<void> {
    if (auto e = ctx.err()) return fail(*e);
    sql::BulkLoad* bulk = sql::bulk_load(dc);
    if (!bulk) return fail("the destination's client has no bulk load");
    CVX_TRY(dc.begin(ctx));
    auto loaded = [&]() -> Result<sql::BulkLoaded> {
      CVX_TRY(bulk->bulk_start(ctx, b.loadStatement()));
      CVX_TRY(bulk->bulk_put(ctx, batch->data));
      return bulk->bulk_finish(ctx);
    }();
    // The load counts only if it is exact. With 1000 rows sent and one skipped as a duplicate, the
    // server reports 999, the load is rolled back and the INSERT meets the duplicate itself.
    if (loaded && loaded->rows == sent && loaded->warnings == 0) {
      kept = static_cast<bool>(dc.commit());
      return {};
    }
    // Refused rows, skipped duplicates and warnings are the INSERT's to report: nothing is kept.
    (void)dc.rollback();
    // A refusal of LOAD DATA LOCAL would repeat for later batches, so the writer stops trying;
    // Path then selects the INSERT. Other failures concern this batch only and leave load_ on.
    if (!loaded && localRefused(loaded.error())) load_ = false;
    return {};
  });
  if (!kept) return false;
  // Counts what the INSERT statements would have measured, not the size of the load data, so the
  // totals compare across paths.
  if (bytes) *bytes += batch->insertBytes;
  b.Reset();
  return true;
}

namespace {

// The length of the INSERT statements the Batcher's rows make.
std::int64_t insertLength(const Batcher& b) {
  std::int64_t n = 0;
  Batcher::insertPieces pieces = b.Pieces();
  while (auto piece = pieces.next()) n += static_cast<std::int64_t>(piece->SQL.size());
  return n;
}

// The INSERT statements, each built, sent and dropped in turn, then the buffer emptied; written again while
// `again` mends the failure.
BatchResult insertRows(const Context& ctx, DestWriter& w, Batcher& b, WriteMeasure& m, const WriteAgain& again) {
  std::int64_t bytes = 0;
  std::chrono::steady_clock::duration building{0};
  BatchResult written = w.WriteInserts(ctx, b, &bytes, &building);
  // WriteInserts leaves the rows in the Batcher, so each retry renders and sends the whole batch
  // again. The loop ends on success or once `again` returns false; without a callback there is no
  // retry.
  while (!written.Success && written.Error && again && again(*written.Error))
    written = w.WriteInserts(ctx, b, &bytes, &building);
  m.building += building;
  // A failed write adds nothing to `bytes`, so its length is found by rendering the pieces once
  // more. This has to come before the Reset that drops the rows.
  m.bytes += written.Success ? bytes : insertLength(b);
  b.Reset();
  return written;
}

class insertPath final : public BatchPath {
 public:
  BatchResult Write(const Context& ctx, DestWriter& w, Batcher& b, WriteMeasure& m,
                    const WriteAgain& again) const override {
    return insertRows(ctx, w, b, m, again);
  }
};

// Firebird's per-row statements; the measure counts the statements.
class firebirdPath final : public BatchPath {
 public:
  // The retry callback is ignored here: a failed batch is returned as it is.
  BatchResult Write(const Context& ctx, DestWriter& w, Batcher& b, WriteMeasure& m, const WriteAgain&) const override {
    if (b.Len() == 0) return succeeded();
    const auto began = std::chrono::steady_clock::now();
    std::vector<parameterizedStatement> statements = b.FlushFirebirdParameterizedStatements();
    m.building += std::chrono::steady_clock::now() - began;
    BatchResult written = w.WriteParameterizedStatements(ctx, statements);
    // Callers can rely on a failed result carrying an error.
    if (!written.Success && !written.Error) written.Error = Error("batch failed");
    // Added on failure too, as the other paths do with their lengths.
    m.bytes += static_cast<std::int64_t>(statements.size());
    return written;
  }
};

// COPY FROM STDIN; the reader renders a narrow batch's text.
class copyPath final : public BatchPath {
 public:
  // Renders ahead of the write. The result can be dropped because WriteCopy asks the Batcher for
  // its data again.
  void Prepare(Batcher& b) const override { (void)b.RenderCopy(); }
  BatchResult Write(const Context& ctx, DestWriter& w, Batcher& b, WriteMeasure& m, const WriteAgain&) const override {
    return w.WriteCopy(ctx, b, &m.bytes);
  }
};

// LOAD DATA LOCAL, else the INSERT; the reader prepares a narrow batch's data.
class loadPath final : public BatchPath {
 public:
  void Prepare(Batcher& b) const override { b.PrepareLoad(); }
  BatchResult Write(const Context& ctx, DestWriter& w, Batcher& b, WriteMeasure& m,
                    const WriteAgain& again) const override {
    // rows refused before the write are not in the batch
    if (std::int64_t bytes = 0; w.TryLoad(ctx, b, &bytes)) {
      m.bytes += bytes;
      return succeeded();
    }
    // Falls back within the same call, so the caller sees a single result for the batch and
    // `again` still applies.
    return insertRows(ctx, w, b, m, again);
  }
};

}  // namespace

// Run this before the first WriteRows, because it sets the flags that Path reads. Each choice
// returns an empty text outside its own engine family, so a reason concerns the destination in
// use; an empty list can also mean that its engine has no bulk path.
std::vector<std::string> DestWriter::ChoosePath(const Context& ctx, Batcher& b) {
  std::vector<std::string> why;
  for (std::string reason : {ChooseCopy(ctx, b), ChooseLoad(ctx, b)})
    if (!reason.empty()) why.push_back(std::move(reason));
  return why;
}

// The path objects hold no state, so one static instance of each serves every writer. The choice
// is made again for each batch, because TryLoad can clear load_ along the way.
const BatchPath& DestWriter::Path(const Batcher& b) const {
  static const copyPath copy;
  static const loadPath load;
  static const firebirdPath firebird;
  static const insertPath insert;
  if (copy_) return copy;
  if (load_) return load;
  if (b.sgbd() == domain::SGBDType::Firebird) return firebird;
  return insert;
}

BatchResult DestWriter::WriteRows(const Context& ctx, Batcher& b, WriteMeasure& m, const WriteAgain& again) {
  return Path(b).Write(ctx, *this, b, m, again);
}

// For callers that want only the length: the building time is dropped and no retry callback is
// passed.
BatchResult DestWriter::WriteRows(const Context& ctx, Batcher& b, std::int64_t* bytes) {
  WriteMeasure m;
  BatchResult written = WriteRows(ctx, b, m);
  if (bytes) *bytes += m.bytes;
  return written;
}

// The pointer may be null; the write and choose methods test it and report a missing connection.
DestWriter::DestWriter(PinnedConn* conn) : conn_(conn) {}

// Asks the live connection whether its client offers a bulk load and, with `streaming`, whether it
// takes data in pieces. conn_ must not be null: the callers test it first.
bool DestWriter::bulkLoads(bool streaming) const {
  bool has = false;
  (void)conn_->Raw([&](sql::DriverConn& dc) -> Result<void> {
    const sql::BulkLoad* bulk = sql::bulk_load(dc);
    has = bulk && (!streaming || bulk->bulk_streams());
    return {};
  });
  return has;
}

namespace {

// COPY data is rendered and sent in pieces of about this size.
constexpr size_t kCopyPieceBytes = 1 << 20;

}  // namespace

// Sends the batch by COPY in one transaction, a piece at a time, and empties the Batcher whatever
// the outcome. A failure is worded as the INSERT path would word it and names the INSERT statement
// that would have held the failing row.
BatchResult DestWriter::WriteCopy(const Context& ctx, Batcher& b, std::int64_t* bytes) {
  if (b.Len() == 0) {
    (void)b.FlushCopy();
    return succeeded();
  }
  // The rows and the INSERT's measures, taken once the data is sent (or could not be).
  Batcher::copyBatch batch;
  // The statement an entry names: the INSERT piece holding the data line, rendered only as far as the cut.
  auto pieceSQL = [&](std::int64_t line) {
    size_t row = line > 0 ? static_cast<size_t>(line - 1) : 0;
    auto it = std::upper_bound(batch.pieceStart.begin(), batch.pieceStart.end(), row);
    size_t piece = it == batch.pieceStart.begin() ? 0 : static_cast<size_t>(it - batch.pieceStart.begin()) - 1;
    return b.insertPiecePrefix(batch, piece, 1000);
  };
  if (!conn_) {
    // Flushed even though nothing can be sent, so the buffer is emptied and the batch measured as
    // after any other failure.
    batch = b.FlushCopy();
    if (bytes) *bytes += batch.insertBytes;
    const std::string_view prefix = batch.binds ? "parameterized batch INSERT failed" : "batch INSERT failed";
    return failed(Error(std::string(prefix) + ": destination database is not connected"), pieceSQL(0));
  }

  // The first piece is rendered before the statement, which names the format its values could take.
  std::string piece = b.TakeCopyData(kCopyPieceBytes);
  // Remembers how far the transaction got, because the wording of the error depends on the step
  // that failed.
  enum class Step { Begin, Copy, Commit } step = Step::Begin;
  std::int64_t line = 0;
  bool again = false;  // a later value had no binary form: the batch goes again, as text
  auto write = [&] {
    return conn_->Raw([&](sql::DriverConn& dc) -> Result<void> {
      // May be null; that is reported inside the copy step, after the transaction has begun, and
      // so it is rolled back and worded like a COPY failure.
      sql::BulkLoad* bulk = sql::bulk_load(dc);
      if (auto e = ctx.err()) return fail(*e);
      CVX_TRY(dc.begin(ctx));
      step = Step::Copy;
      auto n = [&]() -> Result<std::int64_t> {
        if (!bulk) return fail("the destination's client has no bulk load");
        CVX_TRY(bulk->bulk_start(ctx, b.copyStatement()));
        // Each piece is freed once sent.
        for (; !piece.empty(); piece = b.TakeCopyData(kCopyPieceBytes)) {
          // Tested before the piece is sent. The piece in hand is kept, and the second run sends
          // it first, after a rollback has removed the binary data already sent.
          if (b.TakeCopyRestart()) {
            again = true;
            bulk->bulk_abort();
            return fail("COPY started again as text");
          }
          CVX_TRY(bulk->bulk_put(ctx, piece));
        }
        // The binary format needs its end marker once, after the last piece; the text format has
        // none.
        if (b.copyBinary()) CVX_TRY(bulk->bulk_put(ctx, convert::kCopyBinaryTrailer));
        // The finish call can fill in `line` when the server refuses a row. An earlier failure
        // leaves it at 0, and the first piece is named.
        return CVX_TRY(bulk->bulk_finish(ctx, &line)).rows;
      }();
      if (!n) {
        (void)dc.rollback();  // the COPY's error is the one reported; a broken connection is discarded
        return fail(n.error());
      }
      step = Step::Commit;
      return dc.commit();
    });
  };
  auto r = write();
  // The first run was rolled back, so its step and line no longer apply and its result is replaced
  // by the second run's.
  if (again) {
    step = Step::Begin;
    line = 0;
    r = write();
  }
  // Comes after both runs, which still draw data from the Batcher, and before pieceSQL, which
  // reads `batch`.
  batch = b.FlushCopy();
  if (bytes) *bytes += batch.insertBytes;
  if (r) return succeeded();
  const Error& e = r.error();
  // A batch whose INSERT would bind values gets the wording of the parameterized path; the others
  // get the engine prefixes that ExecBatch adds, such as "batch INSERT failed: postgres: exec
  // batch: ...". Only the copy step knows a line, so the begin and commit steps name the first
  // piece.
  if (batch.binds) {
    switch (step) {
      case Step::Begin:
        return failed(errorf("parameterized batch INSERT failed: begin transaction: %w", e), pieceSQL(0));
      case Step::Copy: return failed(errorf("parameterized batch INSERT failed: %w", e), pieceSQL(line));
      case Step::Commit:
        return failed(errorf("parameterized batch INSERT failed: commit transaction: %w", e), pieceSQL(0));
    }
  }
  switch (step) {
    case Step::Begin:
      return failed(errorf("batch INSERT failed: %w", errorf("postgres: begin tx: %w", e)), pieceSQL(0));
    case Step::Copy:
      return failed(errorf("batch INSERT failed: %w", errorf("postgres: exec batch: %w", e)), pieceSQL(line));
    case Step::Commit: break;
  }
  return failed(errorf("batch INSERT failed: %w", errorf("postgres: commit: %w", e)), pieceSQL(0));
}

}  // namespace cvx::transfer
