// The SQL layer over real SQLite files.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <sqlite3.h>

#include "sql/sql.hpp"
#include "sql/sqlite/sqlite.hpp"
#include "support/matchers.hpp"

namespace cvx::sql {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test a directory of its own for real database files. Tests open their pools as locals
// through open_db, so these handles are let go at the end of the test body, before TearDown
// removes the directory.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_sqlite_driver();
    // The process id keeps parallel runs apart, and the test name keeps tests within one run
    // apart.
    dir_ = fs::temp_directory_path() / ("cvx_sql_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, and a database left by an aborted run would make CREATE
    // TABLE fail.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<DB> open_db(const std::string& name = "t.db") {
    // The part after '?' holds settings, not the file name. busy_timeout lets a connection wait up
    // to 5000 ms for a lock instead of failing at once, and WAL lets readers carry on while
    // another connection writes.
    auto db = DB::open("sqlite", (dir_ / name).string() + "?_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)");
    CVX_EXPECT_OK(db);
    return *db;
  }

  fs::path dir_;
  Context ctx;
};

TEST_F(SqliteTest, ValuesRoundTripThroughParametersAndScan) {
  auto db = open_db();
  // The declared types matter twice: column_types reports them as written, and SQLite derives from
  // them how it stores each value.
  ASSERT_TRUE(db->exec(ctx,
                       "CREATE TABLE t (i INTEGER, u BIGINT, f REAL, b BOOLEAN, s VARCHAR(20), y BLOB, "
                       "w DATETIME, d DECIMAL(10,2), n TEXT)"));
  // 120000000 ns is 0.12 s and 3600 s is one hour east, which is why the stored text ends in
  // 05.12+01:00.
  WallTime w{2024, 2, 29, 13, 4, 5, 120000000, 3600};
  auto r = db->exec(
      ctx, "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {std::int64_t{-42}, std::uint64_t{7}, 2.5, true, "héllo", Bytes{0, 1, 255}, w, Decimal{"12.30"}, nullptr});
  CVX_ASSERT_OK(r);
  EXPECT_EQ(r->rows_affected, 1);
  EXPECT_EQ(r->last_insert_id, 1);
  // The arguments stand in the opposite order to the placeholders, so they must be matched by
  // name. The bare name fits both the ':' and the '@' form. The columns not listed stay NULL,
  // which the second row below relies on.
  ASSERT_TRUE(db->exec(ctx, "INSERT INTO t (i, s) VALUES (:i, @s)", {named("s", "named"), named("i", 9)}));

  // rowid follows the order of insertion here, so the full row comes first and the mostly NULL one
  // second.
  auto rows = db->query(ctx, "SELECT i, u, f, b, s, y, w, d, n FROM t ORDER BY rowid");
  CVX_ASSERT_OK(rows);
  EXPECT_EQ(rows->columns(), (std::vector<std::string>{"i", "u", "f", "b", "s", "y", "w", "d", "n"}));
  auto types = rows->column_types();
  ASSERT_TRUE(types);
  EXPECT_EQ((*types)[1].database_type_name, "BIGINT");
  EXPECT_EQ((*types)[4].database_type_name, "VARCHAR(20)");

  ASSERT_TRUE(rows->next());
  // Values as SQLite stores them.
  const auto& v = rows->values();
  EXPECT_EQ(v[0], Value(std::int64_t{-42}));
  // SQLite has no boolean storage, so true comes back as the integer 1; scanning into a bool turns
  // it back.
  EXPECT_EQ(v[3], Value(std::int64_t{1}));
  EXPECT_EQ(v[5], Value(Bytes{0, 1, 255}));
  EXPECT_EQ(v[6], Value("2024-02-29 13:04:05.12+01:00"));
  EXPECT_EQ(v[7], Value(12.3));  // numeric affinity of DECIMAL turns the text into a REAL
  EXPECT_TRUE(v[8].is_null());

  std::int32_t i = 0;
  std::uint64_t u = 0;
  float f = 0;
  bool b = false;
  std::string s;
  Bytes y;
  std::string wt;
  Decimal d;
  // Starts with a value so that the check for null shows the scan clears an old one.
  std::optional<std::string> n = "stale";
  ASSERT_TRUE(rows->scan(&i, &u, &f, &b, &s, &y, &wt, &d, &n));
  EXPECT_EQ(i, -42);
  EXPECT_EQ(u, 7u);
  // 2.5 has an exact binary form, so narrowing it to float loses nothing and equality holds.
  EXPECT_EQ(f, 2.5f);
  EXPECT_TRUE(b);
  EXPECT_EQ(s, "héllo");
  EXPECT_EQ(y, (Bytes{0, 1, 255}));
  // The final zero of "12.30" was lost when the column stored a REAL, so the decimal is made from
  // 12.3.
  EXPECT_EQ(d.text, "12.3");
  EXPECT_FALSE(n.has_value());

  ASSERT_TRUE(rows->next());
  std::int64_t i2 = 0;
  std::string null_target;
  // A null pointer skips its column. The last column is NULL and a plain string cannot hold that,
  // so the scan fails there; the index in the message counts from zero, so 8 is the ninth column.
  auto e = rows->scan(&i2, nullptr, nullptr, nullptr, &s, nullptr, nullptr, nullptr, &null_target);
  ASSERT_THAT(e, ErrorText("sql: Scan error on column index 8, name \"n\": converting NULL to string is unsupported"));
  // Columns are converted from left to right, so s was already filled when the last one failed.
  EXPECT_EQ(s, "named");
  EXPECT_EQ(rows->values()[0], Value(9));  // values are still there after a scan straight from the engine
  EXPECT_TRUE(rows->values()[8].is_null());
  EXPECT_FALSE(rows->next());
  EXPECT_TRUE(rows->err());
  EXPECT_FALSE(rows->next());  // closed after the last row
  // Reading past the last row released the connection without a call to close.
  EXPECT_EQ(db->stats().in_use, 0);
}

// Failures must still carry the engine's record after passing through the pool, whereas wrong
// arguments are reported in the layer's own words.
TEST_F(SqliteTest, EngineErrorsKeepTheEngineRecord) {
  auto db = open_db();
  auto r = db->exec(ctx, "INSERT INTO missing VALUES (1)");
  ASSERT_THAT(r, HasErrorText("no such table: missing"));
  const auto* rec = as<EngineError>(r.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->engine, "sqlite");
  // 1 is SQLite's generic error code, so here only the message tells that the table is missing.
  EXPECT_EQ(rec->number, 1);

  ASSERT_TRUE(db->exec(ctx, "CREATE TABLE u (k TEXT UNIQUE)"));
  ASSERT_TRUE(db->exec(ctx, "INSERT INTO u VALUES ('a')"));
  r = db->exec(ctx, "INSERT INTO u VALUES ('a')");
  ASSERT_THAT(r, HasErrorText("UNIQUE constraint failed: u.k"));
  EXPECT_EQ(as<EngineError>(r.error())->number, 2067);  // SQLITE_CONSTRAINT_UNIQUE

  // Each call is refused for its arguments: too few, too many, an unknown name, and a number too
  // large. 1 << 63 is 9223372036854775808, one more than the largest signed 64-bit integer, and it
  // is refused rather than wrapped to a negative value.
  struct Case {
    const char* sql;
    std::vector<Arg> args;
    const char* want;
  } cases[] = {
      {"SELECT ?", {}, "sql: expected 1 arguments, got 0"},
      {"SELECT ?", {1, 2}, "sql: expected 1 arguments, got 2"},
      {"SELECT :a", {named("b", 1)}, "sqlite: statement has no parameter named \"b\""},
      {"SELECT ?", {std::uint64_t{1} << 63}, "sqlite: uint64 value 9223372036854775808 does not fit a 64-bit integer"},
  };
  for (const auto& c : cases) {
    auto q = db->query(ctx, c.sql, c.args);
    ASSERT_FALSE(q) << c.sql;
    EXPECT_THAT(q, ErrorText(c.want));
  }
  // A failed call leaves the connection usable.
  std::int64_t one = 0;
  // Run after four refused calls, to show that none of them left a connection stuck.
  ASSERT_TRUE(db->query_row(ctx, "SELECT 1").scan(&one));
  EXPECT_EQ(one, 1);
  // An empty result is not a failure of the statement, so it is reported as ErrNoRows when the row
  // is scanned.
  auto none = db->query_row(ctx, "SELECT k FROM u WHERE k = 'zz'").scan(&one);
  ASSERT_FALSE(none);
  EXPECT_TRUE(is(none.error(), ErrNoRows()));
}

TEST_F(SqliteTest, MultiStatementExecAndStatementsSharedAcrossOpenRows) {
  auto db = open_db();
  // The two arguments are shared out over the whole text in order: CREATE takes none, the first
  // INSERT takes 1 and the second takes 2.
  ASSERT_TRUE(db->exec(ctx, "CREATE TABLE a (x INTEGER); INSERT INTO a VALUES (?); INSERT INTO a VALUES (?);", {1, 2}));
  // Both queries must run on the same connection; asked directly, the pool could give each row set
  // its own, and nothing would be shared.
  auto c = db->conn(ctx);
  ASSERT_TRUE(c);
  // The same text twice while the first rows are open: each row set reads its own statement.
  auto r1 = c->query(ctx, "SELECT x FROM a ORDER BY x");
  auto r2 = c->query(ctx, "SELECT x FROM a ORDER BY x");
  ASSERT_TRUE(r1 && r2);
  std::int64_t x1 = 0, x2 = 0;
  // The steps are interleaved so that r1 stands on row 1 and r2 on row 2. With one statement
  // behind both, the steps of r2 would move r1 as well.
  ASSERT_TRUE(r1->next());
  ASSERT_TRUE(r2->next());
  ASSERT_TRUE(r2->next());
  ASSERT_TRUE(r1->scan(&x1));
  ASSERT_TRUE(r2->scan(&x2));
  EXPECT_EQ(x1, 1);
  EXPECT_EQ(x2, 2);
  ASSERT_TRUE(r1->close());
  ASSERT_TRUE(r2->close());

  auto st = c->prepare(ctx, "INSERT INTO a VALUES (?)");
  ASSERT_TRUE(st);
  // One prepared statement is run ten times with new values. With the two rows from the start that
  // makes 12.
  for (int i = 10; i < 20; ++i) ASSERT_TRUE(st->exec(ctx, {i}));
  std::int64_t count = 0;
  ASSERT_TRUE(c->query_row(ctx, "SELECT count(*) FROM a").scan(&count));
  EXPECT_EQ(count, 12);
}

// A load of large rows written as literals: each statement is run once, so keeping it compiled only holds
// its text and values in memory.
TEST_F(SqliteTest, LargeStatementsAreNotKeptCompiled) {
  auto db = open_db();
  ASSERT_TRUE(db->exec(ctx, "CREATE TABLE memo (id INTEGER PRIMARY KEY, note TEXT)"));
  // 1 << 20 is 1048576 bytes, so every INSERT text below is slightly more than 1 MiB.
  const std::string note(1 << 20, 'x');
  // The counter covers all of SQLite's memory in this process, so only the growth from here on is
  // compared.
  sqlite3_int64 before = sqlite3_memory_used();
  for (int i = 0; i < 40; ++i) {
    std::string text = "INSERT INTO memo VALUES (" + std::to_string(i) + ", '" + note + "')";
    CVX_ASSERT_OK(db->exec(ctx, text));
  }
  // Forty kept statements would hold at least 40 MiB of text. The limit of 16 MiB leaves room for
  // SQLite's own caches and still catches that.
  EXPECT_LT(sqlite3_memory_used() - before, sqlite3_int64{16} << 20);
  // Small statements are still kept and reused.
  for (int i = 0; i < 3; ++i) CVX_ASSERT_OK(db->exec(ctx, "UPDATE memo SET note = ? WHERE id = ?", {"y", i}));
  auto n = db->query(ctx, "SELECT count(*) FROM memo WHERE note = 'y'");
  CVX_ASSERT_OK(n);
  ASSERT_TRUE(n->next());
  std::int64_t count = 0;
  ASSERT_TRUE(n->scan(&count));
  EXPECT_EQ(count, 3);
}

// Three transactions end in three ways: committed, rolled back and dropped. Only the row of the
// first may remain.
TEST_F(SqliteTest, TransactionsCommitRollBackAndRollBackWhenDropped) {
  auto db = open_db();
  ASSERT_TRUE(db->exec(ctx, "CREATE TABLE a (x INTEGER PRIMARY KEY)"));
  {
    auto tx = db->begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->exec(ctx, "INSERT INTO a VALUES (1)"));
    ASSERT_TRUE(tx->commit());
    // After the commit the handle no longer reaches the connection, which may already serve
    // another caller; further calls get ErrTxDone.
    EXPECT_TRUE(is(tx->exec(ctx, "INSERT INTO a VALUES (9)").error(), ErrTxDone()));
    EXPECT_TRUE(is(tx->commit().error(), ErrTxDone()));
  }
  {
    auto tx = db->begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->exec(ctx, "INSERT INTO a VALUES (2)"));
    // The key 1 is taken by the committed row. The failed statement does not end the transaction,
    // so rollback still succeeds and also undoes the insert of 2.
    auto dup = tx->exec(ctx, "INSERT INTO a VALUES (1)");
    ASSERT_FALSE(dup);
    ASSERT_TRUE(tx->rollback());
  }
  {
    auto tx = db->begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->exec(ctx, "INSERT INTO a VALUES (3)"));
    // Declared after tx and so destroyed before it: the row set is closed first, then the
    // transaction is rolled back.
    auto rows = tx->query(ctx, "SELECT x FROM a");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->next());
    // Dropped with rows still open: the rows are closed and the transaction rolled back.
  }
  std::int64_t count = 0;
  ASSERT_TRUE(db->query_row(ctx, "SELECT count(*) FROM a").scan(&count));
  // Only the 1 is left; 2 was rolled back and 3 was dropped.
  EXPECT_EQ(count, 1);
  EXPECT_EQ(db->stats().in_use, 0);
}

TEST_F(SqliteTest, SingleConnectionPoolWaitsUnderTheCallersContext) {
  auto db = open_db();
  db->set_max_open_conns(1);
  ASSERT_TRUE(db->exec(ctx, "CREATE TABLE a (x INTEGER); INSERT INTO a VALUES (1), (2)"));
  // The open rows hold the pool's only connection until they are closed or read to the end.
  auto rows = db->query(ctx, "SELECT x FROM a");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->next());

  Instant start = now();  // before the deadline is set, so a slow with_timeout does not shorten the wait
  auto [short_ctx, cancel] = with_timeout(ctx, 100ms);
  // The wait is for a connection from the pool, before SQLite is reached, so the caller's 100 ms
  // apply and not the 5000 ms busy timeout.
  auto blocked = db->exec(short_ctx, "INSERT INTO a VALUES (3)");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(is(blocked.error(), DeadlineExceeded()));
  // The bound sits a little below 100 ms to allow for timer inaccuracy, yet it still rules out an
  // immediate refusal.
  EXPECT_GE(now() - start, 90ms);
  EXPECT_EQ(db->stats().wait_count, 1);

  // A waiter is served as soon as the rows give the connection back.
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (void)rows->close();  // what matters is the waiter served after it
  });
  auto [wait_ctx, cancel2] = with_timeout(ctx, 5s);
  // EXPECT and not ASSERT: an early return would skip the join below and destroy a running thread.
  EXPECT_TRUE(db->exec(wait_ctx, "INSERT INTO a VALUES (3)"));
  closer.join();
  EXPECT_EQ(db->stats().open, 1);
}

TEST_F(SqliteTest, ContextEndInterruptsARunningStatementAndOpenRows) {
  auto db = open_db();
  // The recursion has no end, and no x is below 0, so the count never produces a row. Only an
  // interrupt can stop it.
  const char* endless =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c WHERE x < 0";
  auto [cctx, cancel] = with_cancel(ctx);
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  Instant start = now();
  // The error comes from query itself, which shows that the statement is already being run inside
  // this call and not first by next().
  auto r = db->query(cctx, endless);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), Canceled())) << r.error().text();
  // The cancel comes after about 100 ms. The wide bound tolerates a slow machine but fails if the
  // interrupt had no effect for long.
  EXPECT_LT(now() - start, 5s);

  // Rows left open when the context ends: the next step stops with the context's error.
  ASSERT_TRUE(db->exec(ctx, "CREATE TABLE a (x INTEGER); INSERT INTO a VALUES (1), (2), (3)"));
  auto [rctx, rcancel] = with_cancel(ctx);
  auto rows = db->query(rctx, "SELECT x FROM a");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->next());
  // No statement is being stepped at this moment, so the cancellation has to be noticed by the
  // next call to next().
  rcancel();
  EXPECT_FALSE(rows->next());
  ASSERT_FALSE(rows->err());
  EXPECT_TRUE(is(rows->err().error(), Canceled()));
  EXPECT_EQ(db->stats().in_use, 0);
  // The connection went back and works for the next caller.
  std::int64_t n = 0;
  // Uses the context that was not cancelled; the interrupt must not carry over to the connection's
  // next user.
  ASSERT_TRUE(db->query_row(ctx, "SELECT count(*) FROM a").scan(&n));
  EXPECT_EQ(n, 3);
}

TEST_F(SqliteTest, SharedCacheMemoryDatabaseIsSeenByEveryConnection) {
  auto db =
      DB::open_connector(sqlite_connector({"file:cvx_sql_shared?mode=memory&cache=shared", true, {"foreign_keys(1)"}}));
  // Both are held at the same time, which forces the pool to open two separate connections.
  auto c1 = db->conn(ctx);
  auto c2 = db->conn(ctx);
  ASSERT_TRUE(c1 && c2);
  ASSERT_TRUE(c1->exec(ctx, "CREATE TABLE m (x INTEGER)"));
  ASSERT_TRUE(c1->exec(ctx, "INSERT INTO m VALUES (5)"));
  std::int64_t x = 0;
  ASSERT_TRUE(c2->query_row(ctx, "SELECT x FROM m").scan(&x));
  EXPECT_EQ(x, 5);
  std::int64_t fk = 0;
  ASSERT_TRUE(c2->query_row(ctx, "PRAGMA foreign_keys").scan(&fk));
  EXPECT_EQ(fk, 1);
}

TEST_F(SqliteTest, PathsAreFileNamesForTheConnector) {
  // A '?' in a path given to the connector is part of the file name, not the start of settings.
  fs::path odd = dir_ / "odd?_pragma=foreign_keys(1).db";
  auto db = DB::open_connector(sqlite_connector({odd.string(), false, {}}));
  ASSERT_TRUE(db->exec(ctx, "CREATE TABLE a (x)"));
  EXPECT_TRUE(fs::exists(odd));
  // Starts at 1 so that the expected 0 must come from the query.
  std::int64_t fk = 1;
  ASSERT_TRUE(db->query_row(ctx, "PRAGMA foreign_keys").scan(&fk));
  EXPECT_EQ(fk, 0);
  // A NUL byte would cut the name to another file: refused.
  auto cut = DB::open_connector(sqlite_connector({(dir_ / "cut.db").string() + std::string(1, '\0') + "x", false, {}}));
  // Making the pool opens no file, so the refusal first shows when ping needs a connection.
  auto r = cut->ping(ctx);
  ASSERT_THAT(r, HasErrorText("sqlite: file name holds a NUL byte"));
  // C strings end at the NUL, so a name passed on unchecked would have created cut.db.
  EXPECT_FALSE(fs::exists(dir_ / "cut.db"));
}

TEST_F(SqliteTest, ClosedPoolRefusesWork) {
  auto db = open_db();
  ASSERT_TRUE(db->ping(ctx));
  auto rows = db->query(ctx, "SELECT 1");
  ASSERT_TRUE(rows);
  // close succeeds while rows are still open; it does not wait for them.
  ASSERT_TRUE(db->close());
  EXPECT_TRUE(is(db->ping(ctx).error(), ErrDBClosed()));
  EXPECT_TRUE(is(db->query(ctx, "SELECT 1").error(), ErrDBClosed()));
  EXPECT_TRUE(rows->close());  // the connection in use is closed as it comes back
  EXPECT_EQ(db->stats().open, 0);
  // Closing a second time is not an error.
  EXPECT_TRUE(db->close());
}

}  // namespace
}  // namespace cvx::sql
