// Connections, statements, parameters, transactions, errors and cancellation through the stand-in driver.
#include <gmock/gmock.h>

#include <chrono>

#include "fixture.hpp"
#include "odbc/detail/stmt.hpp"
#include "sql/errors.hpp"
#include "sql/sql.hpp"
#include "support/matchers.hpp"

namespace cvx::odbc::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

class ConnTest : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    sqlite("CREATE TABLE t(id 'INTEGER', v 'VARCHAR(20)'); INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c');");
  }
  void TearDown() override {
    EXPECT_EQ(handleStats().StmtCount, 0) << "statement handles left allocated";
    StandinTest::TearDown();
  }
};

TEST_F(ConnTest, ParametersOfEveryKindRoundTrip) {
  auto c = open();
  ASSERT_TRUE(c);
  WallTime half{2024, 3, 9, 12, 34, 56, 500000000, 7200};  // the fields are bound as they stand
  const std::vector<std::pair<sql::Value, sql::Value>> cases = {
      {std::int64_t{2147483646}, std::int64_t{2147483646}},
      {std::int64_t{2147483647}, std::int64_t{2147483647}},
      {std::int64_t{-2147483648LL}, std::int64_t{-2147483648LL}},
      {std::int64_t{-9000000000000000000LL}, std::int64_t{-9000000000000000000LL}},
      {true, std::int64_t{1}},
      {2.5, 2.5},
      {"", ""},
      {"x", "x"},
      {"Éléonore ∑𝄞", "Éléonore ∑𝄞"},
      {std::string(4000, 'w'), std::string(4000, 'w')},
      {sql::Value(Bytes{0, 1, 2}), sql::Value(Bytes{0, 1, 2})},
      {sql::Value(Bytes(8000, 7)), sql::Value(Bytes(8000, 7))},
      {sql::Value(), sql::Value()},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(sql::to_string(in).substr(0, 40));
    auto v = scalar(*c, "SELECT ?", {in});
    ASSERT_THAT(v, IsOkAndHolds(want));
  }
  // An empty byte list is bound without a buffer; SQLite reads it back as an empty value or NULL.
  auto empty = scalar(*c, "SELECT length(?)", {sql::Value(Bytes{})});
  CVX_ASSERT_OK(empty);

  auto ts = scalar(*c, "SELECT ?", {half});
  CVX_ASSERT_OK(ts);
  EXPECT_THAT(sql::to_string(*ts), StartsWith("2024-03-09"));
  EXPECT_THAT(sql::to_string(*ts), HasSubstr("12:34:56.5"));

  auto dec = scalar(*c, "SELECT ? + 0", {sql::Decimal{"12.75"}});
  CVX_ASSERT_OK(dec);
  EXPECT_EQ(sql::to_string(*dec), "12.75");
}

TEST_F(ConnTest, ArgumentErrors) {
  auto c = open();
  ASSERT_TRUE(c);
  auto wrong = read(*c, "SELECT ? + ?", {std::int64_t{1}});
  ASSERT_THAT(wrong, ErrorText("wrong number of arguments 1, 2 expected"));
  auto named = read(*c, "SELECT ?", {sql::named("a", std::int64_t{1})});
  ASSERT_THAT(named, ErrorText("sql: driver does not support the use of Named Parameters"));
  auto big = read(*c, "SELECT ?", {std::uint64_t{1} << 63});
  ASSERT_THAT(big, ErrorText("unsupported type uint64"));
}

TEST_F(ConnTest, ExecutionSumsEveryResultAndReportsALaterFailure) {
  auto c = open();
  ASSERT_TRUE(c);
  auto r = c->exec(Context::background(),
                   "INSERT INTO t VALUES (4, 'd'); UPDATE t SET v = 'z' WHERE id <= 2; DELETE FROM t WHERE id = 3", {});
  CVX_ASSERT_OK(r);
  EXPECT_EQ(r->rows_affected, 4);

  // The first statement runs; the failure of the second is the execution's outcome, not a partial count.
  auto bad = c->exec(Context::background(), "INSERT INTO t VALUES (5, 'e'); INSERT INTO missing VALUES (1)", {});
  ASSERT_THAT(bad, HasErrorText(StartsWith("SQLMoreResults: {")));
  EXPECT_THAT(bad, HasErrorText(HasSubstr("missing")));
  auto n = scalar(*c, "SELECT count(*) FROM t WHERE id = 5");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, sql::Value(std::int64_t{1}));
}

TEST_F(ConnTest, PreparedStatementSharesItsHandleWithOpenRows) {
  auto c = open();
  ASSERT_TRUE(c);
  auto st = c->prepare(Context::background(), "SELECT id FROM t WHERE id >= ? ORDER BY id");
  CVX_ASSERT_OK(st);
  EXPECT_EQ((*st)->num_input(), 1);
  auto first = (*st)->query(Context::background(), {std::int64_t{1}});
  CVX_ASSERT_OK(first);
  std::vector<sql::Value> row(1);
  ASSERT_TRUE((*first)->next(row).value_or(false));
  EXPECT_EQ(row[0], sql::Value(std::int64_t{1}));
  EXPECT_EQ(handleStats().StmtCount, 1);

  // A second query while the first rows are open takes a handle of its own.
  auto second = (*st)->query(Context::background(), {std::int64_t{3}});
  CVX_ASSERT_OK(second);
  EXPECT_EQ(handleStats().StmtCount, 2);
  ASSERT_TRUE((*first)->next(row).value_or(false));
  EXPECT_EQ(row[0], sql::Value(std::int64_t{2}));
  ASSERT_TRUE((*first)->close());
  EXPECT_EQ(handleStats().StmtCount, 1);  // the old handle is freed with its rows

  // Closing rows while the statement is open only closes the cursor; the statement reuses its handle.
  ASSERT_TRUE((*second)->next(row).value_or(false));
  EXPECT_EQ(row[0], sql::Value(std::int64_t{3}));
  ASSERT_TRUE((*second)->close());
  EXPECT_EQ(handleStats().StmtCount, 1);
  auto again = (*st)->exec(Context::background(), {std::int64_t{2}});
  CVX_ASSERT_OK(again);
  EXPECT_EQ(handleStats().StmtCount, 1);

  ASSERT_TRUE((*st)->close());
  EXPECT_EQ((*st)->num_input(), -1);
  EXPECT_THAT((*st)->close(), ErrorText("Stmt is already closed"));
  EXPECT_THAT((*st)->exec(Context::background(), {}), ErrorText("Stmt is closed"));
}

TEST_F(ConnTest, RowsMoveThroughSeveralResultSets) {
  auto c = open();
  ASSERT_TRUE(c);
  auto rows = c->query(Context::background(), "SELECT id FROM t WHERE id = 1; SELECT v, id FROM t WHERE id = 2", {});
  CVX_ASSERT_OK(rows);
  std::vector<sql::Value> row(1);
  ASSERT_TRUE((*rows)->next(row).value_or(false));
  EXPECT_FALSE((*rows)->next(row).value_or(true));
  EXPECT_TRUE((*rows)->has_next_result_set());
  ASSERT_TRUE((*rows)->next_result_set().value_or(false));
  EXPECT_EQ((*rows)->columns(), (std::vector<std::string>{"v", "id"}));
  row.resize(2);
  ASSERT_TRUE((*rows)->next(row).value_or(false));
  EXPECT_EQ(row[0], sql::Value("b"));
  EXPECT_FALSE((*rows)->next_result_set().value_or(true));
  EXPECT_TRUE((*rows)->close());
}

TEST_F(ConnTest, Transactions) {
  auto c = open();
  ASSERT_TRUE(c);
  auto ctx = Context::background();
  ASSERT_TRUE(c->begin(ctx));
  EXPECT_THAT(c->begin(ctx), ErrorText("already in a transaction"));
  ASSERT_TRUE(c->exec(ctx, "INSERT INTO t VALUES (10, 'r')", {}));
  ASSERT_TRUE(c->rollback());
  EXPECT_THAT(c->commit(), ErrorText("not in a transaction"));
  EXPECT_EQ(*scalar(*c, "SELECT count(*) FROM t WHERE id = 10"), sql::Value(std::int64_t{0}));

  ASSERT_TRUE(c->begin(ctx));
  ASSERT_TRUE(c->exec(ctx, "INSERT INTO t VALUES (11, 'k')", {}));
  ASSERT_TRUE(c->commit());
  EXPECT_EQ(*scalar(*c, "SELECT count(*) FROM t WHERE id = 11"), sql::Value(std::int64_t{1}));

  // Closing a connection rolls its open transaction back.
  ASSERT_TRUE(c->begin(ctx));
  ASSERT_TRUE(c->exec(ctx, "INSERT INTO t VALUES (12, 'x')", {}));
  ASSERT_TRUE(c->close());
  auto d = open();
  EXPECT_EQ(*scalar(*d, "SELECT count(*) FROM t WHERE id = 12"), sql::Value(std::int64_t{0}));
}

TEST_F(ConnTest, ErrorsCarryTheDiagnostics) {
  auto c = open();
  ASSERT_TRUE(c);
  auto bad = c->prepare(Context::background(), "SELEC nonsense");
  ASSERT_THAT(bad, HasErrorText(StartsWith("SQLPrepare: {")));
  const Error* oe = cvx::as<Error>(bad.error());
  ASSERT_NE(oe, nullptr);
  ASSERT_FALSE(oe->Diag.empty());
  EXPECT_EQ(oe->APIName, "SQLPrepare");
  EXPECT_THAT(bad, ErrorText("SQLPrepare: " + oe->Diag[0].String()));
  const sql::EngineError* ee = cvx::as<sql::EngineError>(bad.error());
  ASSERT_NE(ee, nullptr);
  EXPECT_EQ(ee->sqlstate, oe->Diag[0].State);
  EXPECT_EQ(ee->message, oe->Diag[0].Message);

  Error two{"SQLExecute", {{"42000", 1, "first"}, {"01000", 2, "second"}}};
  EXPECT_EQ(two.text(), "SQLExecute: {42000} first\n{01000} second");
  EXPECT_EQ((Error{"SQLFetch", {}}.text()), "SQLFetch: ");

  auto refused = Open("DRIVER={No Such Driver};");
  ASSERT_THAT(refused, HasErrorText(StartsWith("SQLDriverConnect: {")));
  EXPECT_THAT(refused, HasErrorText(HasSubstr("No Such Driver")));
  EXPECT_EQ(handleStats().ConnCount, 1);  // the refused handle was freed; c remains
}

TEST_F(ConnTest, LostLinkMarksTheConnectionBad) {
  auto c = open("CVX_STANDIN_LOSE_MATCH=boom;");
  ASSERT_TRUE(c);
  ASSERT_TRUE(scalar(*c, "SELECT 1"));
  // The stand-in answers HY000 first and 08S01 second: the second record decides.
  auto lost = read(*c, "SELECT 'boom'");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(cvx::is(lost.error(), sql::ErrBadConn()));
  // The diagnostics stay in the text, so a refused connect still says what the driver said.
  EXPECT_THAT(lost, HasErrorText("{08S01}"));
  EXPECT_TRUE(c->bad());
  EXPECT_FALSE(c->is_valid());
  EXPECT_TRUE(cvx::is(c->prepare(Context::background(), "SELECT 1").error(), sql::ErrBadConn()));
  EXPECT_TRUE(cvx::is(c->begin(Context::background()).error(), sql::ErrBadConn()));
}

// The query hangs in the driver until SQLCancel stops it: the call returns soon after the context ends,
// with the context's error, and only once the execution has ended and its handle is freed.
TEST_F(ConnTest, CancellationSendsSQLCancelAndWaitsForTheExecution) {
  auto c = open("CVX_STANDIN_HANG_QUERY=30;CVX_STANDIN_HANG_QUERY_MATCH=slow;");
  ASSERT_TRUE(c);
  auto [ctx, cancel] = with_timeout(Context::background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto rows = c->query(ctx, "SELECT 'slow'", {});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error() == DeadlineExceeded()) << rows.error().text();
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(handleStats().StmtCount, 0);
  // A connection whose statement hung is not handed out again.
  EXPECT_FALSE(c->is_valid());

  // A context that ended before the call runs nothing.
  auto d = open();
  auto [done, stop] = with_cancel(Context::background());
  stop();
  auto none = d->query(done, "SELECT 1", {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error() == Canceled());
  EXPECT_TRUE(d->is_valid());
}

// Through the SQL layer's pool: a lost connection is discarded, a new one serves the next call, and a
// hung query is interrupted when its context ends.
TEST_F(ConnTest, PoolDiscardsBadConnections) {
  initDriver();
  auto db = sql::DB::open("odbc", dsn("CVX_STANDIN_LOSE_MATCH=boom;CVX_STANDIN_HANG_QUERY=30;"
                                      "CVX_STANDIN_HANG_QUERY_MATCH=slow;"));
  CVX_ASSERT_OK(db);
  auto ctx = Context::background();
  ASSERT_TRUE((*db)->ping(ctx));
  std::int64_t n = 0;
  ASSERT_TRUE((*db)->query_row(ctx, "SELECT count(*) FROM t").scan(&n));
  EXPECT_EQ(n, 3);
  EXPECT_EQ((*db)->stats().open, 1);

  auto lost = (*db)->exec(ctx, "SELECT 'boom'");
  ASSERT_FALSE(lost);
  EXPECT_EQ((*db)->stats().open, 0);  // discarded, not kept idle
  ASSERT_TRUE((*db)->query_row(ctx, "SELECT count(*) FROM t").scan(&n));
  EXPECT_EQ((*db)->stats().open, 1);

  auto [tctx, cancel] = with_timeout(ctx, 300ms);
  auto start = std::chrono::steady_clock::now();
  auto hung = (*db)->query(tctx, "SELECT 'slow'");
  ASSERT_FALSE(hung);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ((*db)->stats().open, 0);
  ASSERT_TRUE((*db)->query_row(ctx, "SELECT count(*) FROM t").scan(&n));
  ASSERT_TRUE((*db)->close());
  EXPECT_EQ(handleStats().ConnCount, 0);
}

}  // namespace
}  // namespace cvx::odbc::testing
