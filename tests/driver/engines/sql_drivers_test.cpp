// The PostgreSQL, MariaDB and Firebird drivers of the SQL layer against the real servers: values in both
// directions, streaming with an early close, transactions, and interruption by a context.
#include <gtest/gtest.h>

#include <chrono>

#include "base/format.hpp"
#include "driver/engines/servers.hpp"
#include "support/matchers.hpp"

namespace cvx {
namespace {

using sql::Value;
using testing::ScratchDb;
using testing::ServerUrl;

struct Engine {
  const char* sgbd;
  const char* env;
};
void PrintTo(const Engine& e, std::ostream* os) { *os << e.sgbd; }

class SqlDriverTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    ServerUrl server;
    CVX_NEED_SERVER(GetParam().env, server);
    auto db = ScratchDb::create(GetParam().sgbd, server);
    CVX_ASSERT_OK(db);
    scratch_ = *db;
    pool_ = testing::open_pool(scratch_);
  }
  void TearDown() override {
    if (pool_) (void)pool_->close();  // teardown: the test has already judged
    if (!scratch_.name.empty()) {
      auto r = scratch_.drop();
      CVX_EXPECT_OK(r);
    }
  }
  std::string sgbd() const { return GetParam().sgbd; }
  bool pg() const { return sgbd() == "postgresql"; }
  bool my() const { return sgbd() == "mariadb"; }
  bool fb() const { return sgbd() == "firebird"; }

  ScratchDb scratch_;
  std::shared_ptr<sql::DB> pool_;
  Context ctx_;
};

WallTime wall(int y, int mo, int d, int h, int mi, int s, int ns = 0, std::optional<int> off = std::nullopt) {
  WallTime t;
  t.year = y, t.month = mo, t.day = d, t.hour = h, t.minute = mi, t.second = s, t.nanosecond = ns;
  t.offset_seconds = off;
  return t;
}

TEST_P(SqlDriverTest, ValuesRoundTripThroughParametersAndBothReadPaths) {
  std::string ddl;
  if (pg())
    ddl =
        "CREATE TABLE vals (id integer PRIMARY KEY, big bigint, price numeric(12,2), ratio double precision, "
        "label varchar(40), flag boolean, ts timestamp, dt date, raw bytea, note text)";
  else if (my())
    ddl =
        "CREATE TABLE vals (id int PRIMARY KEY, big bigint, price decimal(12,2), ratio double, label varchar(40), "
        "flag tinyint(1), ts datetime(6), dt date, raw varbinary(64), note mediumtext)";
  else
    ddl =
        "CREATE TABLE vals (id integer PRIMARY KEY, big bigint, price numeric(12,2), ratio double precision, "
        "label varchar(40), flag boolean, ts timestamp, dt date, raw blob, note blob sub_type text)";
  testing::exec_all(*pool_, {ddl});

  const std::string label = "l'é\\\"x";  // a quote, an accent, a backslash, a double quote
  const Bytes raw = {0, 1, 0xfe, 0xff, '\'', '\\'};
  const std::string note(70000, 'n');  // longer than any single buffer or segment
  const WallTime at = wall(2024, 7, 14, 9, 30, 15, 123400000);
  std::vector<sql::Arg> args = {1,
                                std::int64_t{-9007199254740993},
                                sql::Decimal{"-1234.50"},
                                0.1,
                                label,
                                true,
                                at,
                                wall(2024, 3, 31, 0, 0, 0),
                                raw,
                                note};
  std::string insert = pg() ? "INSERT INTO vals VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10)"
                            : "INSERT INTO vals (id, big, price, ratio, label, flag, ts, dt, raw, note) VALUES "
                              "(?,?,?,?,?,?,?,?,?,?)";
  auto ins = pool_->exec(ctx_, insert, args);
  CVX_ASSERT_OK(ins);
  EXPECT_EQ(ins->rows_affected, 1);
  std::string nulls = pg() ? "INSERT INTO vals (id) VALUES ($1)" : "INSERT INTO vals (id) VALUES (?)";
  CVX_ASSERT_OK(pool_->exec(ctx_, nulls, {2}));

  std::string select = "SELECT id, big, price, ratio, label, flag, ts, dt, raw, note FROM vals ORDER BY id";
  std::string select_param =
      pg() ? "SELECT id, big, price, ratio, label, flag, ts, dt, raw, note FROM vals WHERE id >= $1 ORDER BY id"
           : "SELECT id, big, price, ratio, label, flag, ts, dt, raw, note FROM vals WHERE id >= ? ORDER BY id";
  for (bool with_param : {false, true}) {
    SCOPED_TRACE(with_param ? "parameters" : "no parameters");
    auto rows = with_param ? pool_->query(ctx_, select_param, {0}) : pool_->query(ctx_, select);
    CVX_ASSERT_OK(rows);
    ASSERT_TRUE(rows->next()) << (rows->err() ? "" : rows->err().error().text());
    std::vector<Value> v = rows->values();
    ASSERT_EQ(v.size(), 10u);
    EXPECT_EQ(v[0], Value(1));
    EXPECT_EQ(v[1], Value(std::int64_t{-9007199254740993}));
    EXPECT_EQ(v[2], Value(sql::Decimal{"-1234.50"}));
    EXPECT_EQ(v[3], Value(0.1));
    EXPECT_EQ(v[4], Value(label));
    // MariaDB has no boolean type: tinyint(1) comes back as the integer.
    EXPECT_EQ(v[5], my() ? Value(1) : Value(true));
    // Firebird reads timestamps as wall times of Europe/Paris, which is at +02:00 in July.
    EXPECT_EQ(v[6], Value(fb() ? wall(2024, 7, 14, 9, 30, 15, 123400000, 7200) : at));
    EXPECT_EQ(v[7], Value(fb() ? wall(2024, 3, 31, 0, 0, 0, 0, 3600) : wall(2024, 3, 31, 0, 0, 0)));
    EXPECT_EQ(v[8], Value(raw));
    EXPECT_EQ(v[9], Value(note));
    ASSERT_TRUE(rows->next());
    for (size_t i = 1; i < 10; ++i) EXPECT_TRUE(rows->values()[i].is_null()) << "column " << i;
    EXPECT_FALSE(rows->next());
    EXPECT_TRUE(rows->err().has_value());
  }
}

TEST_P(SqlDriverTest, EarlyCloseOfALongStreamLeavesTheConnectionUsable) {
  pool_->set_max_open_conns(1);
  std::string big = pg()   ? "SELECT g, 'row ' || g FROM generate_series(1, 2000000) g"
                    : my() ? "SELECT seq, CONCAT('row ', seq) FROM seq_1_to_2000000"
                           : "SELECT a.rdb$field_name, b.rdb$field_name FROM rdb$fields a CROSS JOIN rdb$fields b";
  auto rows = pool_->query(ctx_, big);
  CVX_ASSERT_OK(rows);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rows->next());
  CVX_ASSERT_OK(rows->close());
  // The one connection serves the next statement, with nothing of the closed stream left on it.
  std::int64_t n = 0;
  auto r = pool_->query_row(ctx_, fb() ? "SELECT 42 FROM rdb$database" : "SELECT 42").scan(&n);
  CVX_ASSERT_OK(r);
  EXPECT_EQ(n, 42);
}

TEST_P(SqlDriverTest, TransactionRollbackLeavesNothingAndCommitKeeps) {
  testing::exec_all(*pool_, {"CREATE TABLE t (id integer PRIMARY KEY)"});
  {
    auto tx = pool_->begin(ctx_);
    CVX_ASSERT_OK(tx);
    CVX_ASSERT_OK(tx->exec(ctx_, "INSERT INTO t VALUES (1)"));
    CVX_ASSERT_OK(tx->rollback());
  }
  {
    auto tx = pool_->begin(ctx_);
    CVX_ASSERT_OK(tx->exec(ctx_, "INSERT INTO t VALUES (2)"));
    auto dup = tx->exec(ctx_, "INSERT INTO t VALUES (2)");
    ASSERT_FALSE(dup.has_value());
    auto* ee = as<sql::EngineError>(dup.error());
    ASSERT_NE(ee, nullptr);
    const char* state = pg() ? "23505" : "23000";
    EXPECT_EQ(ee->sqlstate, state) << dup.error().text();
    EXPECT_THAT(dup, HasErrorText(state));
    if (pg()) {
      // The server aborted the transaction: its commit must not pass for a success.
      auto c = tx->commit();
      ASSERT_THAT(c, HasErrorText("25P02"));
    } else {
      CVX_ASSERT_OK(tx->commit());
    }
  }
  std::int64_t n = -1;
  CVX_ASSERT_OK(pool_->query_row(ctx_, "SELECT COUNT(*) FROM t").scan(&n));
  EXPECT_EQ(n, pg() ? 0 : 1);
}

TEST_P(SqlDriverTest, AnEndingContextInterruptsALongQuery) {
  std::string slow = pg()   ? "SELECT pg_sleep(60)"
                     : my() ? "SELECT BENCHMARK(100000000000, SHA2('x', 256))"
                            : "SELECT COUNT(*) FROM rdb$fields a, rdb$fields b, rdb$fields c, rdb$fields d";
  auto [ctx, cancel] = with_timeout(Context(), std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto rows = pool_->query(ctx, slow);
  Result<void> outcome = rows ? Result<void>{} : Result<void>(fail(rows.error()));
  if (rows) {
    while (rows->next()) {
    }
    outcome = rows->err();
  }
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(is(outcome.error(), DeadlineExceeded())) << outcome.error().text();
  EXPECT_LT(took, std::chrono::seconds(20));
  // The pool still works afterwards.
  std::int64_t n = 0;
  CVX_ASSERT_OK(pool_->query_row(Context(), fb() ? "SELECT 1 FROM rdb$database" : "SELECT 1").scan(&n));
  EXPECT_EQ(n, 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, SqlDriverTest,
                         ::testing::Values(Engine{"postgresql", "CVX_TEST_PG"}, Engine{"mariadb", "CVX_TEST_MARIADB"},
                                           Engine{"firebird", "CVX_TEST_FIREBIRD"}),
                         [](const auto& info) { return std::string(info.param.sgbd); });

}  // namespace
}  // namespace cvx
