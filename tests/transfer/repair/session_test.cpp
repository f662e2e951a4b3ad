// The SQL repair session on SQLite: statements, transactions, and what close() does with the connection.
#include "transfer/repair/session.hpp"

#include <gtest/gtest.h>

#include "support/matchers.hpp"

#include "sql/sqlite/sqlite.hpp"

namespace cvx::transfer {
namespace {

// One in-memory database per connection: a table shows which connection a session got.
class RepairSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sql::register_sqlite_driver();
    auto opened = sql::DB::open("sqlite", ":memory:");
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    db = *opened;
    db->set_max_open_conns(1);
  }
  std::unique_ptr<SQLRepairSession> Open(std::vector<std::string> resets) {
    auto conn = db->conn(ctx);
    EXPECT_TRUE(conn.has_value());
    return std::make_unique<SQLRepairSession>(std::move(*conn), std::move(resets));
  }
  std::int64_t Rows(const char* table) {
    std::int64_t n = -1;
    auto r = db->query_row(ctx, std::string("SELECT count(*) FROM ") + table).scan(&n);
    return r ? n : -1;  // -1: no such table on this connection
  }

  Context ctx;
  std::shared_ptr<sql::DB> db;
};

TEST_F(RepairSessionTest, TransactionsAndResetsKeepTheConnection) {
  auto s = Open({"PRAGMA foreign_keys = OFF"});
  CVX_ASSERT_OK(s->exec(ctx, "CREATE TABLE t (a int)"));
  CVX_ASSERT_OK(s->begin(ctx));
  CVX_ASSERT_OK(s->exec(ctx, "INSERT INTO t VALUES (1)"));
  CVX_ASSERT_OK(s->rollback(ctx));
  CVX_ASSERT_OK(s->begin(ctx));
  CVX_ASSERT_OK(s->exec(ctx, "INSERT INTO t VALUES (2)"));
  CVX_ASSERT_OK(s->commit(ctx));
  CVX_ASSERT_OK(s->begin(ctx));
  CVX_ASSERT_OK(s->exec(ctx, "INSERT INTO t VALUES (3)"));
  s->close();  // rolls the open transaction back, resets, gives the connection back
  EXPECT_EQ(Rows("t"), 1);
}

TEST_F(RepairSessionTest, AFailedResetDiscardsTheConnection) {
  auto s = Open({"NOT SQL"});
  CVX_ASSERT_OK(s->exec(ctx, "CREATE TABLE t (a int)"));
  s.reset();                 // the destructor closes
  EXPECT_EQ(Rows("t"), -1);  // a fresh connection
}

}  // namespace
}  // namespace cvx::transfer
