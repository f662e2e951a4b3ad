// With the driver manager's own pooling on (odbcinst.ini "Pooling = Yes"), a connection the SQL layer's pool
// discards goes back to the driver manager's pool: a broken or hung one must not come out of it again.
// These tests run as the CTest entry odbc_driver_manager_pooling, which points ODBCSYSINI at such a file.
#include <chrono>
#include <cstdlib>

#include "fixture.hpp"
#include "sql/sql.hpp"
#include "support/matchers.hpp"

namespace cvx::odbc::testing {
namespace {

using namespace std::chrono_literals;

class DriverManagerPooling : public StandinTest {
 protected:
  void SetUp() override {
    if (std::getenv("CVX_ODBC_DM_POOLING") == nullptr) {
      GTEST_SKIP() << "runs as the test odbc_driver_manager_pooling, with the driver manager's pooling on";
    }
    StandinTest::SetUp();
    initDriver();
  }

  // A pool that keeps no idle connection: every call opens one, and closing it hands the physical
  // connection back to the driver manager.
  std::shared_ptr<sql::DB> pool(const std::string& switches) {
    auto db = sql::DB::open("odbc", dsn(switches));
    CVX_EXPECT_OK(db);
    if (!db) return nullptr;
    (*db)->set_max_idle_conns(0);
    return *db;
  }

  // Whether the session's temporary table is there, i.e. the physical connection is the one that made it.
  static bool sameSession(sql::DB& db) {
    std::int64_t n = 0;
    return db.query_row(Context::background(), "SELECT count(*) FROM temp.marker").scan(&n).has_value();
  }
};

TEST_F(DriverManagerPooling, HealthyConnectionsAreReused) {
  auto db = pool("");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec(Context::background(), "CREATE TEMP TABLE marker(x)"));
  EXPECT_TRUE(sameSession(*db)) << "the driver manager does not pool: check the odbcinst.ini of this run";
}

TEST_F(DriverManagerPooling, LostConnectionIsNotReused) {
  auto db = pool("CVX_STANDIN_LOSE_MATCH=boom;");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec(Context::background(), "CREATE TEMP TABLE marker(x)"));
  ASSERT_TRUE(sameSession(*db));
  ASSERT_FALSE(db->exec(Context::background(), "SELECT 'boom'"));
  EXPECT_FALSE(sameSession(*db));
  std::int64_t n = 0;
  EXPECT_TRUE(db->query_row(Context::background(), "SELECT 41 + 1").scan(&n));
  EXPECT_EQ(n, 42);
}

TEST_F(DriverManagerPooling, HungConnectionIsNotReused) {
  // The statement hangs until SQLCancel; the link does not survive the hang.
  auto db = pool("CVX_STANDIN_HANG_QUERY=30;CVX_STANDIN_HANG_QUERY_MATCH=slow;CVX_STANDIN_HANG_LOSES=1;");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec(Context::background(), "CREATE TEMP TABLE marker(x)"));
  ASSERT_TRUE(sameSession(*db));
  auto [ctx, cancel] = with_timeout(Context::background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto hung = db->query(ctx, "SELECT 'slow'");
  ASSERT_FALSE(hung);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(sameSession(*db));
  std::int64_t n = 0;
  EXPECT_TRUE(db->query_row(Context::background(), "SELECT 41 + 1").scan(&n));
  EXPECT_EQ(n, 42);
}

}  // namespace
}  // namespace cvx::odbc::testing
