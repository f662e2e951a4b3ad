// Pool rules, checked on the scripted stand-in driver.
#include <gtest/gtest.h>

#include <thread>

#include "sql/sql.hpp"
#include "sql/sqlite/sqlite.hpp"
#include "support/matchers.hpp"
#include "support/sqlscript/sqlscript.hpp"

namespace cvx::sql {
namespace {

using namespace std::chrono_literals;
using sqlscript::Call;
using sqlscript::Response;
using sqlscript::Script;

// Runs the real pool over a scripted driver. The script answers statements by their text and
// records each call, so a test compares what the pool reports in stats() with what the driver saw
// through opened(), closed(), interrupts() and calls(). The two answers set up here stand for the
// whole test unless a once() answer goes first.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script = std::make_shared<Script>();
    script->on("SELECT 1", Response::rows_of({"one"}, {{1}}));
    script->on("UPDATE t", Response::affected(3));
    db = sqlscript::Open(script);
  }
  // Counts over the whole recorded history, so the result covers everything since the script was
  // made, not just the latest step.
  int count(Call::Kind k) {
    int n = 0;
    for (const auto& c : script->calls())
      if (c.kind == k) ++n;
    return n;
  }
  std::shared_ptr<Script> script;
  std::shared_ptr<DB> db;
  Context ctx;
};

TEST_F(PoolTest, ConnectionsAreOpenedOnDemandAndAtMostTwoKeptIdle) {
  // Creating the pool opens nothing; the first connection is made when a caller asks for one.
  EXPECT_EQ(script->opened(), 0);
  std::vector<Conn> held;
  for (int i = 0; i < 4; ++i) {
    auto c = db->conn(ctx);
    ASSERT_TRUE(c);
    held.push_back(std::move(*c));
  }
  EXPECT_EQ(script->opened(), 4);
  // All four come back together. Two fit in the idle set and the other two are closed, hence open
  // 2, idle 2 and max_idle_closed 2.
  held.clear();
  auto s = db->stats();
  EXPECT_EQ(s.open, 2);
  EXPECT_EQ(s.idle, 2);
  EXPECT_EQ(s.max_idle_closed, 2);
  EXPECT_EQ(script->closed(), 2);

  // Pooled connections are reused, and their session is reset before reuse.
  auto r = db->exec(ctx, "UPDATE t");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rows_affected, 3);
  // Still four, so the exec took an idle connection. The single Reset belongs to that reuse; the
  // four fresh connections were handed out without one.
  EXPECT_EQ(script->opened(), 4);
  EXPECT_EQ(count(Call::Kind::Reset), 1);

  // Lowering the limit also closes connections that are already idle, at once and not on their
  // next use.
  db->set_max_idle_conns(0);
  EXPECT_EQ(db->stats().open, 0);
}

TEST_F(PoolTest, OpenLimitMakesCallersWaitUntilAConnectionComesBack) {
  db->set_max_open_conns(2);
  auto a = db->conn(ctx);
  auto b = db->conn(ctx);
  ASSERT_TRUE(a && b);

  // Both permitted connections are held by a and b, so this request can only wait until its own
  // context runs out.
  auto [short_ctx, cancel] = with_timeout(ctx, 50ms);
  auto c = db->conn(short_ctx);
  ASSERT_FALSE(c);
  EXPECT_TRUE(is(c.error(), DeadlineExceeded()));

  // The connection has to come back from another thread, because this one is blocked inside query.
  std::thread giver([&] {
    std::this_thread::sleep_for(50ms);
    (void)a->close();  // only the pool's state matters here
  });
  // The long deadline makes a missed wake-up fail the test instead of hanging it.
  auto [wait_ctx, cancel2] = with_timeout(ctx, 5s);
  auto rows = db->query(wait_ctx, "SELECT 1");
  // Joined before any ASSERT, which returns early on failure: destroying a std::thread that is
  // still joinable ends the process.
  giver.join();
  ASSERT_TRUE(rows);
  // The waiter received the returned connection; a third one was not opened.
  EXPECT_EQ(script->opened(), 2);
  EXPECT_GE(db->stats().wait_count, 1);

  // Closing the pool wakes a waiter with the closed-pool error.
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (void)db->close();  // only the pool's state matters here
  });
  // b and the unread rows hold both connections, so this call waits. It must end with ErrDBClosed,
  // which shows that close woke it and not the deadline of wait_ctx.
  auto late = db->conn(wait_ctx);
  closer.join();
  ASSERT_FALSE(late);
  EXPECT_TRUE(is(late.error(), ErrDBClosed()));
}

TEST_F(PoolTest, BadConnectionsAreDiscardedAndTheCallRetried) {
  ASSERT_TRUE(db->ping(ctx));  // one pooled connection
  // The failure is given once, so the retry meets the standing answer. The pooled connection is
  // closed and a second one opened, which leaves one open.
  script->once("UPDATE t", Response::fails(ErrBadConn()));
  auto r = db->exec(ctx, "UPDATE t");
  CVX_ASSERT_OK(r);
  EXPECT_EQ(script->closed(), 1);
  EXPECT_EQ(script->opened(), 2);
  EXPECT_EQ(db->stats().open, 1);

  // An engine error that declares itself a bad connection is discarded too.
  EngineError rec;
  rec.message = "server closed the connection";
  rec.sqlstate = "08006";
  rec.bad_connection = true;
  // Three failures use up the attempts. If the pool tried a fourth time, it would reach the
  // standing answer and succeed, so the error below also bounds the retries.
  for (int i = 0; i < 3; ++i) script->once("UPDATE t", Response::fails(engine_error(rec)));
  auto dead = db->exec(ctx, "UPDATE t");
  ASSERT_THAT(dead, ErrorText("server closed the connection (SQLSTATE 08006)"));
  EXPECT_EQ(as<EngineError>(dead.error())->sqlstate, "08006");
  EXPECT_EQ(db->stats().open, 0);

  // A reset that finds the connection broken discards it before use.
  ASSERT_TRUE(db->ping(ctx));
  // This failure stays in force until it is cleared. The ping still succeeds, because the broken
  // connection is replaced by a fresh one, which needs no reset.
  script->fail_reset(ErrBadConn());
  int closed = script->closed();
  auto again = db->ping(ctx);
  script->fail_reset(std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(script->closed(), closed + 1);

  // Rows that end on a bad connection give it back for discarding.
  Response broken = Response::rows_of({"x"}, {{1}});
  broken.row_error = ErrBadConn();
  script->on("SELECT x", broken);
  auto rows = db->query(ctx, "SELECT x");
  ASSERT_TRUE(rows);
  // Reads to the end because the row error appears only after the last row. next() returns false
  // both at a normal end and on a failure; err() tells them apart.
  while (rows->next()) {
  }
  EXPECT_TRUE(is(rows->err().error(), ErrBadConn()));
  EXPECT_EQ(db->stats().open, 0);
}

TEST_F(PoolTest, ContextEndInterruptsTheDriverAndEndsOpenRows) {
  Response slow;
  // A blocked answer keeps the call inside the driver, so only the interrupt sent when the
  // deadline passes can end it.
  slow.block = true;
  script->on("SELECT slow", slow);
  auto [tctx, cancel] = with_timeout(ctx, 50ms);
  auto r = db->query(tctx, "SELECT slow");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), DeadlineExceeded())) << r.error().text();
  EXPECT_EQ(script->interrupts(), 1);

  script->on("SELECT many", Response::rows_of({"x"}, {{1}, {2}, {3}}));
  auto [cctx, cancel2] = with_cancel(ctx);
  auto rows = db->query(cctx, "SELECT many");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->next());
  cancel2();
  // Already 2 before the rows are touched again: cancelling reaches the driver straight away, even
  // with no call in progress.
  EXPECT_EQ(script->interrupts(), 2);
  // Two rows are still unread, yet the ended context stops the set and gives its connection back.
  EXPECT_FALSE(rows->next());
  EXPECT_TRUE(is(rows->err().error(), Canceled()));
  EXPECT_EQ(db->stats().in_use, 0);
}

TEST_F(PoolTest, LifetimeLimitRetiresConnections) {
  ASSERT_TRUE(db->ping(ctx));
  // The limit is set after the connection was opened and still applies to it. At 30 ms it is older
  // than the 20 ms allowed, so the next ping retires it and opens a second.
  db->set_conn_max_lifetime(20ms);
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(db->ping(ctx));
  EXPECT_EQ(script->opened(), 2);
  EXPECT_EQ(db->stats().max_lifetime_closed, 1);
}

TEST_F(PoolTest, TransactionsStayOnOneConnection) {
  {
    auto tx = db->begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->exec(ctx, "UPDATE t"));
    // The returned rows are a temporary and are gone at the end of this statement, so no row set
    // is open when commit runs.
    ASSERT_TRUE(tx->query(ctx, "SELECT 1"));
    ASSERT_TRUE(tx->commit());
  }
  {
    auto tx = db->begin(ctx);
    ASSERT_TRUE(tx);
    // dropped: rolled back
  }
  {
    // A failed commit: the engine may still hold the transaction, so the pool rolls it back.
    script->fail_commit(Error("commit refused"));
    auto tx = db->begin(ctx);
    ASSERT_TRUE(tx);
    EXPECT_FALSE(tx->commit());
    script->fail_commit(std::nullopt);
  }
  std::vector<Call::Kind> kinds;
  std::vector<int> conns;
  for (const auto& c : script->calls()) {
    // Opening and resetting are the pool's housekeeping between transactions and would blur the
    // order being checked.
    if (c.kind == Call::Kind::Open || c.kind == Call::Kind::Reset) continue;
    kinds.push_back(c.kind);
    conns.push_back(c.conn);
  }
  using K = Call::Kind;
  // The nine calls are the three blocks in turn: Begin, Exec, Query, Commit; then Begin, Rollback
  // for the dropped one; then Begin, Commit, Rollback for the refused commit.
  EXPECT_EQ(kinds, (std::vector<K>{K::Begin, K::Exec, K::Query, K::Commit, K::Begin, K::Rollback, K::Begin, K::Commit,
                                   K::Rollback}));
  // Each transaction gives its connection back before the next begins, so all of them run on
  // connection 1.
  for (int c : conns) EXPECT_EQ(c, 1);
}

TEST_F(PoolTest, DriversAreFoundByName) {
  // The name given here is what DB::open receives as its second argument; the first one selects
  // the driver.
  sqlscript::Install("catalog", script);
  auto named = DB::open("script", "catalog");
  ASSERT_TRUE(named);
  std::int64_t one = 0;
  ASSERT_TRUE((*named)->query_row(ctx, "SELECT 1").scan(&one));
  EXPECT_EQ(one, 1);
  auto unknown = DB::open("nosuch", "");
  ASSERT_THAT(unknown, ErrorText("sql: unknown driver \"nosuch\" (forgotten register_driver call?)"));
  register_sqlite_driver();
  auto names = drivers();
  EXPECT_NE(std::find(names.begin(), names.end(), "sqlite"), names.end());
}

}  // namespace
}  // namespace cvx::sql
