// The MySQL driver of the SQL layer against the MariaDB test server: exact floats, strict sessions and
// streams closed early.
#include <gtest/gtest.h>

#include <chrono>

#include "driver/engines/servers.hpp"
#include "support/matchers.hpp"

namespace cvx::sql {
namespace {

// Runs queries straight on the SQL layer's connection pool, without the adapter, and checks
// values, session mode and stream closing. pool() opens a pool on the scratch database, whose
// tables fixture() defines, and each test closes the pools it opened. Several tests run the same
// read with and without parameters, since the two reach the server in different ways. The session
// mode test changes a setting of the whole server and must put it back on each way out.
class MySQLDriverTest : public testing::ServerAdapterTest<MySQLDriverTest> {
 public:
  static constexpr const char* kEnv = "CVX_TEST_MARIADB";
  static constexpr std::string_view kType = "mariadb";
  static std::vector<std::string_view> fixture() {
    return {"CREATE TABLE floats (id int PRIMARY KEY, f float, d double)",
            "INSERT INTO floats VALUES (1, 16777216, 16777216), (2, 1234567, 1234567), (3, 0.1, 0.1), "
            "(4, -7654321, -7654321.123456789), (5, 3.40282e38, 1.7976931348623157e308), "
            "(6, 1.17549e-38, 2.2250738585072014e-308), (7, 123456.789, 123456.789), (8, 9.999999, 9.999999), "
            "(9, NULL, NULL)",
            "CREATE TABLE strict_t (d decimal(10,2), v varchar(5), dt date, t tinyint)",
            "CREATE TABLE kinds (id int PRIMARY KEY, ti tinyint, u bigint unsigned, b bigint, dec_ decimal(14,3), "
            "dbl double, da date, dt datetime(6), ts timestamp(3) NULL, tm time(3), yr year, v varchar(20), "
            "vb varbinary(8), bl blob, tx text, bits bit(10), en enum('x','y'), st set('p','q'), js json)",
            "INSERT INTO kinds VALUES (1, -128, 18446744073709551615, -9223372036854775808, -12345678901.125, "
            "2.5e-300, '1000-01-01', '2024-02-29 23:59:59.123456', '2038-01-19 03:14:07.999', '-838:59:59.500', "
            "1901, 'é€😀', x'00ff10', REPEAT('b', 1000), REPEAT('t', 300), b'1010000001', 'y', 'p,q', "
            "'{\"a\": [1, 2]}'), (2, NULL, NULL, NULL, NULL, NULL, '0000-00-00', NULL, NULL, '12:00:00', NULL, '', "
            "x'', '', NULL, b'0', NULL, '', NULL)",
            "CREATE PROCEDURE read_kinds() SELECT * FROM kinds ORDER BY id"};
  }

 protected:
  // Each call opens a separate pool. The session mode test needs this: a session takes over the
  // global mode when it connects, so a changed mode is seen only by a pool opened afterwards.
  std::shared_ptr<DB> pool() { return testing::open_pool(*scratch_); }
};

// The server writes a FLOAT as text with six significant digits, so 1234567 would arrive as
// 1234570 and 9.999999 as 10. The rows hold values that such rounding changes, next to the limits
// of both types.
TEST_F(MySQLDriverTest, FloatAndDoubleAreReadExactly) {
  auto db = pool();
  // What the server stores: the 4-byte float (and the double) nearest to each literal.
  struct Want {
    int id;
    float f;
    double d;
  };
  const Want want[] = {{1, 16777216.0f, 16777216.0},
                       {2, 1234567.0f, 1234567.0},
                       {3, 0.1f, 0.1},
                       {4, -7654321.0f, -7654321.123456789},
                       {5, 3.40282e38f, 1.7976931348623157e308},
                       {6, 1.17549e-38f, 2.2250738585072014e-308},
                       {7, 123456.789f, 123456.789},
                       {8, 9.999999f, 9.999999}};
  // Without and with parameters (the two ways a query reaches the server).
  for (bool with_args : {false, true}) {
    // The condition id > 0 holds for all nine rows, so both forms must return the same result.
    auto rows = with_args
                    ? db->query(ctx, "SELECT id, f, d FROM floats WHERE id > ? ORDER BY id", {Value(std::int64_t{0})})
                    : db->query(ctx, "SELECT id, f, d FROM floats ORDER BY id");
    CVX_ASSERT_OK(rows);
    size_t i = 0;
    while (rows->next()) {
      std::int64_t id = 0;
      // Optionals are needed for row 9, where both columns are NULL.
      std::optional<float> f;
      std::optional<double> d;
      auto s = rows->scan(&id, &f, &d);
      CVX_ASSERT_OK(s);
      // The array covers rows 1 to 8 at indexes 0 to 7; index 8 is the NULL row and takes the
      // other branch.
      if (i < std::size(want)) {
        EXPECT_EQ(id, want[i].id);
        ASSERT_TRUE(f && d) << id;
        EXPECT_EQ(*f, want[i].f) << "float of row " << id << (with_args ? " (with parameters)" : "");
        EXPECT_EQ(*d, want[i].d) << "double of row " << id << (with_args ? " (with parameters)" : "");
      } else {
        EXPECT_FALSE(f.has_value());
        EXPECT_FALSE(d.has_value());
      }
      ++i;
    }
    // next() returns false at the end and on a failure alike, so only err() tells a complete read
    // from a broken one.
    EXPECT_TRUE(rows->err().has_value());
    EXPECT_EQ(i, std::size(want) + 1);
  }
  (void)db->close();
}

TEST_F(MySQLDriverTest, BinaryAndTextProtocolsReadTheSameValues) {
  // A CALL is read through the text protocol, a SELECT through the binary one.
  auto db = pool();
  // Flattens the result row by row into one list of strings. A failed query gives an empty list,
  // which the size check below turns into the end of the test.
  auto read = [&](std::string_view q) {
    std::vector<std::string> out;
    auto rows = db->query(ctx, q);
    CVX_EXPECT_OK(rows);
    if (!rows) return out;
    while (rows->next())
      for (const auto& v : rows->values()) out.push_back(to_string(v));
    EXPECT_TRUE(rows->err().has_value());
    (void)rows->close();
    return out;
  };
  auto text = read("CALL read_kinds()");
  auto binary = read("SELECT * FROM kinds ORDER BY id");
  // Two rows of 19 columns make 38 values. A reported index divides back the same way: value 20 is
  // row 2, column ti.
  ASSERT_EQ(text.size(), 38u);
  ASSERT_EQ(binary.size(), text.size());
  for (size_t i = 0; i < text.size(); ++i) EXPECT_EQ(binary[i], text[i]) << "value " << i;
  (void)db->close();
}

TEST_F(MySQLDriverTest, EverySessionIsStrictWhateverTheServersMode) {
  auto admin = pool();
  auto mode = admin->query_row(ctx, "SELECT @@GLOBAL.sql_mode");
  std::string global;
  CVX_ASSERT_OK(mode.scan(&global));
  auto set = admin->exec(ctx, "SET GLOBAL sql_mode = ''");
  CVX_ASSERT_OK(set);
  // Puts the global mode back from its destructor, so it also happens when an assertion leaves the
  // test early. It refers to the admin pool, which therefore must be declared before it and still
  // be open when it runs.
  struct Restore {
    DB& db;
    std::string mode;
    ~Restore() { EXPECT_TRUE(db.exec(Context{}, "SET GLOBAL sql_mode = ?", {Value(mode)}).has_value()); }
  };
  // Built in place, because the destructor of a temporary copy would restore the mode at once. The
  // optional allows the restore to happen in the middle of the test.
  std::optional<Restore> restore(std::in_place, *admin, global);
  auto db = pool();  // sessions opened after the change
  struct Case {
    const char* insert;
    const char* error;
  };
  // Without strict mode the server would store a changed value with a mere warning: 0.00 for
  // 'abc', 'Jean-' for the name of 13 characters in varchar(5), a zero date for 30 February and
  // 127 for 300.
  for (auto c : {Case{"INSERT INTO strict_t (d) VALUES ('abc')", "Error 1366"},
                 Case{"INSERT INTO strict_t (v) VALUES ('Jean-Baptiste')", "Error 1406"},
                 Case{"INSERT INTO strict_t (dt) VALUES ('2024-02-30')", "Error 1292"},
                 Case{"INSERT INTO strict_t (t) VALUES (300)", "Error 1264"}}) {
    auto r = db->exec(ctx, c.insert);
    ASSERT_FALSE(r.has_value()) << c.insert;
    EXPECT_THAT(r, HasErrorText(c.error));
  }
  std::string session;
  CVX_ASSERT_OK(db->query_row(ctx, "SELECT @@SESSION.sql_mode").scan(&session));
  // The global mode is empty here, so this one mode is exactly what the driver adds by itself.
  EXPECT_EQ(session, "STRICT_TRANS_TABLES");
  std::int64_t n = -1;
  CVX_ASSERT_OK(db->query_row(ctx, "SELECT COUNT(*) FROM strict_t").scan(&n));
  EXPECT_EQ(n, 0);
  (void)db->close();
  // The original mode has to be back before the next pool opens, as its session starts from the
  // global value.
  restore.reset();
  // Modes the server already gives are kept, NO_BACKSLASH_ESCAPES excepted.
  auto db2 = pool();
  CVX_ASSERT_OK(db2->query_row(ctx, "SELECT @@SESSION.sql_mode").scan(&session));
  EXPECT_NE(session.find("STRICT_TRANS_TABLES"), std::string::npos) << session;
  EXPECT_EQ(session.find("NO_BACKSLASH_ESCAPES"), std::string::npos) << session;
  (void)db2->close();
  (void)admin->close();
}

TEST_F(MySQLDriverTest, ClosingALongStreamEarlyStopsTheQueryAndKeepsTheSession) {
  auto db = pool();
  db->set_max_open_conns(1);  // the same session serves the queries that follow
  for (bool with_args : {false, true}) {
    auto rows = with_args ? db->query(ctx, "SELECT seq, REPEAT('x', 100) FROM seq_1_to_500000 WHERE seq > ?",
                                      {Value(std::int64_t{0})})
                          : db->query(ctx, "SELECT seq, REPEAT('x', 100) FROM seq_1_to_500000");
    CVX_ASSERT_OK(rows);
    // Ten rows are read of 500000 with 100 characters each, so about 50 MB would remain to be read
    // if closing had to drain the result.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(rows->next());
    auto t0 = std::chrono::steady_clock::now();
    auto closed = rows->close();
    auto took = std::chrono::steady_clock::now() - t0;
    CVX_EXPECT_OK(closed);
    EXPECT_LT(took, std::chrono::milliseconds(250)) << (with_args ? "with parameters" : "without parameters");
    std::int64_t one = 0;
    // The pool has a single connection, so this fails if closing left unread rows on it or broke
    // it.
    auto after = db->query_row(ctx, "SELECT 1").scan(&one);
    CVX_EXPECT_OK(after);
    EXPECT_EQ(one, 1);
  }
  // Short results closed after their first row (a single-row read) are read to their end, and nothing
  // stops a later statement.
  for (int i = 0; i < 20; ++i) {
    // Each turn leaves 99 of 100 rows unread and at once runs another statement on the same
    // session. The repetition gives a late stop meant for the first statement many chances to hit
    // the second.
    std::int64_t v = 0;
    auto r = db->query_row(ctx, "SELECT seq FROM seq_1_to_100").scan(&v);
    CVX_ASSERT_OK(r);
    auto n = db->query_row(ctx, "SELECT COUNT(*) FROM seq_1_to_1000").scan(&v);
    CVX_ASSERT_OK(n);
    EXPECT_EQ(v, 1000);
  }
  (void)db->close();
}

}  // namespace
}  // namespace cvx::sql
