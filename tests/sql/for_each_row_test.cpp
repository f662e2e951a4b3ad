// sql::for_each_row over SQLite: values reach the function, and every way out closes the row set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sql/for_each_row.hpp"
#include "sql/sqlite/sqlite.hpp"
#include "support/matchers.hpp"

namespace cvx::sql {
namespace {

using ::testing::HasSubstr;

// Gives each test its own in-memory database behind a pool of one connection. Tests get a row set
// from query, hand it to for_each_row and then ask expectReleased whether the connection came
// back.
class ForEachRowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_sqlite_driver();
    auto opened = DB::open("sqlite", ":memory:");
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    db = *opened;
    // With a single connection, a row set left open would hold the only one and the next query
    // would have to wait for it.
    db->set_max_open_conns(1);
  }
  Rows query(std::string_view q) {
    auto rows = db->query(ctx, q);
    EXPECT_TRUE(rows.has_value()) << rows.error().text();
    return std::move(*rows);
  }
  // The row set gave its connection back to the pool.
  void expectReleased() { EXPECT_EQ(db->stats().in_use, 0); }

  std::shared_ptr<DB> db;
  Context ctx;
};

// These texts become prefixes that tell the two failing stages apart, as in "scan: " and "iterate:
// " below.
const RowLoopTexts kTexts{.scan = "scan", .iterate = "iterate"};

// The lambda's parameter types choose the conversions. The optional takes the NULL of the first
// row and prints "-", while 2.5 prints as 2.500000 because std::to_string writes six decimals.
TEST_F(ForEachRowTest, ScansEachRowIntoTheParameters) {
  Rows rows = query("SELECT 1, 'a', NULL UNION ALL SELECT 2, 'b', 2.5");
  std::vector<std::string> seen;
  CVX_ASSERT_OK(for_each_row(rows, [&](std::int64_t n, const std::string& s, std::optional<double> f) {
    seen.push_back(std::to_string(n) + s + (f ? std::to_string(*f) : "-"));
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"1a-", "2b2.500000"}));
  expectReleased();

  // WHERE 0 yields no rows: the function is not called, and that counts as success.
  Rows empty = query("SELECT 1 WHERE 0");
  int calls = 0;
  CVX_ASSERT_OK(for_each_row(empty, [&](std::int64_t) { ++calls; }));
  EXPECT_EQ(calls, 0);
}

TEST_F(ForEachRowTest, EveryFailureStopsTheLoopAndClosesTheRows) {
  const Error stop("stop");
  // want_calls shows how far the loop got. 'x' does not convert to an integer, so the function
  // sees no row. In the iterate case row 1 is delivered first, then abs of the smallest 64-bit
  // integer overflows inside SQLite while stepping to row 2, which leaves one call.
  struct Case {
    const char* name;
    const char* query;
    bool fn_fails;
    const char* want;  // substring of the error
    int want_calls;
  } cases[] = {
      {"function", "SELECT 1 UNION ALL SELECT 2", true, "stop", 1},
      {"scan", "SELECT 'x' UNION ALL SELECT 2", false, "scan: ", 0},
      {"iterate",
       "SELECT CASE WHEN v = 2 THEN abs(-9223372036854775807 - 1) ELSE v END FROM (SELECT 1 AS v UNION ALL SELECT 2)",
       false, "iterate: ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rows rows = query(c.query);
    int calls = 0;
    auto r = for_each_row(
        rows,
        [&](std::int64_t) -> Result<void> {
          // Counted before the failure is returned, so the failing call is included.
          ++calls;
          if (c.fn_fails) return fail(stop);
          return {};
        },
        kTexts);
    EXPECT_THAT(r, ErrorText(HasSubstr(c.want)));
    EXPECT_EQ(calls, c.want_calls);
    if (c.fn_fails) {
      // The caller's own error must stay recognisable by identity, not only by its text.
      EXPECT_THAT(r, ErrorIs(stop));
    }
    expectReleased();
  }
}

}  // namespace
}  // namespace cvx::sql
