// Literals written by ValueToSQL into real tables of PostgreSQL, MariaDB, Firebird and SQLite, and read
// back through the SQL layer: what the engine stored is what the value meant, or the row is refused.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>

#include "base/encoding.hpp"
#include "base/unicode.hpp"
#include "convert/type_converter.hpp"
#include "support/engines/targets.hpp"
#include "support/matchers.hpp"
#include "support/values.hpp"

namespace cvx::convert {
namespace {

using driver::ColumnInfo;
using sql::Value;

using ::cvx::testing::bytes;
using ::cvx::testing::wall;

using Target = testing::EngineTarget;

// The engine's target; null when its server is not set, or when it cannot be made (the test then fails).
Target* target(const std::string& engine) {
  auto t = testing::engine_target(engine);
  if (!t) {
    ADD_FAILURE() << engine << ": " << t.error().text();
    return nullptr;
  }
  return *t;
}

#define NEED_TARGET(engine, out) CVX_NEED_TARGET(engine, out)

// A new table "(id, c <type>[, more])"; the description of c as the engine's adapter reads it.
Result<ColumnInfo> new_table(Target& t, std::string& table, std::string_view type, std::string_view more = "") {
  table = "lit_" + std::to_string(++t.tables);
  std::string ddl = "CREATE TABLE " + table + " (id integer NOT NULL PRIMARY KEY, c " + std::string(type) +
                    (more.empty() ? "" : ", " + std::string(more)) + ")";
  if (auto r = t.drv->ExecSQL(Context(), ddl); !r) return fail(errorf("%s: %w", ddl, r.error()));
  auto schema = t.drv->GetTableSchema(Context(), table);
  if (!schema) return fail(schema.error());
  for (const auto& c : *schema->Columns)
    if (unicode::equal_fold(c.Name, "c")) return c;
  return fail("no column c in " + table);
}

struct Written {
  std::string literal;
  Result<void> stored;  // the insert's outcome
  Value back;           // the stored value read back (when stored)
};

// Inserts row id with ValueToSQL's literal for c (bound values too when `bind`), then reads `read` back.
Written write_read(Target& t, const std::string& table, const ColumnInfo& col, int id, const Value& v,
                   std::string_view read = "c", bool bind = false) {
  Written w;
  std::vector<sql::Arg> args;
  auto writer = NewTypeConverter(t.engine);
  w.literal = bind ? writer->ValueToSQLOrBind(v, col, args) : writer->ValueToSQL(v, col);
  auto db = t.drv->DB();
  std::string insert = "INSERT INTO " + table + " (id, c) VALUES (" + std::to_string(id) + ", " + w.literal + ")";
  if (auto r = db->exec(Context(), insert, args); !r) {
    w.stored = fail(r.error());
    return w;
  }
  auto q = "SELECT " + std::string(read) + " FROM " + table + " WHERE id = " + std::to_string(id);
  if (auto r = db->query_row(Context(), q).scan(&w.back); !r) w.stored = fail(r.error().wrap("read back"));
  return w;
}

std::string raw_of(const Value& v) {
  if (const auto* b = std::get_if<Bytes>(&v)) return std::string(b->begin(), b->end());
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return sql::to_string(v);
}

std::string shown(std::string_view s) { return s.size() > 80 ? std::string(s.substr(0, 80)) + "..." : std::string(s); }

// One case: a value of a kind into a column type, and the text the engine must give back for `read`
// (nullopt: the engine must refuse the row).
struct EngineCase {
  std::string engine;
  std::string type;
  Value value;
  std::optional<std::string> want;
  std::string read = "c";
};

void run(const std::vector<EngineCase>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    const EngineCase& c = cases[i];
    Target* t = target(c.engine);
    if (!t) continue;
    std::string table;
    auto made = new_table(*t, table, c.type);
    CVX_ASSERT_OK(made);
    ColumnInfo col = *made;
    Written w = write_read(*t, table, col, 1, c.value, c.read);
    std::string where =
        "case " + std::to_string(i) + " on " + c.engine + " " + c.type + " (" + col.DataType + "): " + shown(w.literal);
    if (!c.want) {
      EXPECT_FALSE(w.stored.has_value()) << where << " stored " << shown(raw_of(w.back));
      continue;
    }
    CVX_ASSERT_OK(w.stored) << "; " << where;
    EXPECT_EQ(raw_of(w.back), *c.want) << where;
  }
}

// Bytes into a binary column keep every byte, whatever they look like.
TEST(LiteralsOnEngines, BytesIntoBinaryColumnsKeepEveryByte) {
  const std::string samples[] = {"\\x41", "\\xDEADBEEF", "C:\\new\\table.txt",   "\x01\x02\x03",
                                 "A\xE9", "it's",        std::string("a\0b", 3), "{\\rtf1 Bonjour}",
                                 ""};
  std::vector<EngineCase> cases;
  for (const auto& [engine, type] :
       std::vector<std::pair<std::string, std::string>>{{"postgresql", "bytea"},
                                                        {"mariadb", "longblob"},
                                                        {"mariadb", "varbinary(40)"},
                                                        {"mariadb", "blob"},
                                                        {"firebird", "blob"},
                                                        {"firebird", "blob sub_type binary"},
                                                        {"sqlite", "blob"}})
    for (const auto& s : samples) cases.push_back({engine, type, bytes(s), s});
  run(cases);
}

// A binary column keeps its bytes under a file-path name too.
TEST(LiteralsOnEngines, BinaryColumnWithFilePathName) {
  for (std::string engine : {"postgresql", "mariadb", "firebird"}) {
    Target* t = target(engine);
    if (!t) continue;
    std::string table;
    auto made = new_table(*t, table, engine == "postgresql" ? "bytea" : "blob");
    CVX_ASSERT_OK(made);
    ColumnInfo col = *made;
    col.Name = "chemin";
    Written w = write_read(*t, table, col, 1, bytes("C:\\new\\x41.txt"));
    CVX_ASSERT_OK(w.stored) << "; " << engine << ": " << w.literal;
    EXPECT_EQ(raw_of(w.back), "C:\\new\\x41.txt") << engine << ": " << w.literal;
  }
}

std::uint64_t ulps_apart(double a, double b) {
  auto key = [](double x) {
    auto u = std::bit_cast<std::int64_t>(x);
    return u < 0 ? std::numeric_limits<std::int64_t>::min() - u : u;
  };
  std::int64_t d = key(a) - key(b);
  return static_cast<std::uint64_t>(d < 0 ? -d : d);
}

// Doubles across the whole range, the ends included, read back bit for bit.
TEST(LiteralsOnEngines, DoublesReadBackExactly) {
  std::vector<double> values = {std::numeric_limits<double>::max(),
                                -std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::min(),
                                1e-100,
                                1.5e-130,
                                1e19,
                                1e15,
                                1e-6,
                                9.99e-7,
                                1.2345678901234567e-7,
                                123456789012345680.0,
                                0.1,
                                -2.5,
                                1e300,
                                0.0,
                                1e-307,
                                std::numeric_limits<double>::denorm_min()};
  std::mt19937_64 rng(20240301);
  while (values.size() < 600) {
    // Random bit patterns (mostly extreme magnitudes), and values spread over 1e-9 to 1e18.
    double x = values.size() % 2 ? std::bit_cast<double>(rng())
                                 : std::pow(10.0, std::uniform_real_distribution<double>(-9, 18)(rng));
    if (std::isfinite(x)) values.push_back(x);
  }
  struct Run {
    std::string engine, type;
    bool bind;
  };
  for (const auto& [engine, type, bind] :
       {Run{"postgresql", "double precision", false}, Run{"mariadb", "double", false}, Run{"sqlite", "real", false},
        Run{"firebird", "double precision", true}, Run{"firebird", "double precision", false}}) {
    Target* t = target(engine);
    if (!t) continue;
    std::string table;
    auto made = new_table(*t, table, type);
    CVX_ASSERT_OK(made);
    ColumnInfo col = *made;
    int changed = 0, last_bits = 0;
    bool firebird_literal = engine == "firebird" && !bind;
    for (size_t i = 0; i < values.size(); ++i) {
      double x = values[i];
      Written w = write_read(*t, table, col, static_cast<int>(i) + 1, Value(x), "c", bind);
      if (bind) {
        EXPECT_EQ(w.literal, x == 0 || std::isfinite(x) ? "?" : w.literal);
      }
      // As literals, Firebird refuses some values near the bottom of the range (its parser underflows and it
      // has no subnormals); never stores them changed.
      if (firebird_literal && !w.stored && x != 0 && std::fabs(x) < 1e-290) continue;
      CVX_ASSERT_OK(w.stored) << "; " << engine << ": " << w.literal;
      const double* back = std::get_if<double>(&w.back);
      ASSERT_NE(back, nullptr) << engine << ": " << sql::kind_name(w.back);
      std::uint64_t apart = ulps_apart(*back, x);
      // Firebird's reading of decimal digits is not correctly rounded: the last bits may differ (hence binding).
      if (firebird_literal && apart > 0 && apart <= 4) {
        ++last_bits;
        continue;
      }
      // SQLite reads digits below 1e-290 with an error in the last bit, whatever their form.
      if (engine == "sqlite" && apart == 1 && std::fabs(x) < 1e-290) continue;
      if (apart != 0 && changed++ < 5)
        ADD_FAILURE() << engine << ": " << w.literal << " read back as " << sql::to_string(w.back);
    }
    EXPECT_EQ(changed, 0) << engine << ": values changed";
    if (last_bits)
      std::printf("firebird literals: %d of %zu values off in their last bits\n", last_bits, values.size());
  }
}

// NaN and the infinities: PostgreSQL stores them; elsewhere the row is refused, never stored as another value.
TEST(LiteralsOnEngines, NaNAndInfinities) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  run({
      {"postgresql", "double precision", Value(nan), "NaN", "c::text"},
      {"postgresql", "double precision", Value(inf), "Infinity", "c::text"},
      {"postgresql", "real", Value(-std::numeric_limits<float>::infinity()), "-Infinity", "c::text"},
      {"firebird", "double precision", Value(nan), std::nullopt},
      {"firebird", "double precision", Value(-inf), std::nullopt},
      // SQLite keeps the words as text in a REAL column.
      {"sqlite", "real", Value(inf), "text", "typeof(c)"},
  });
  // MariaDB reads a bare nan or inf as a column of that name: such a table must refuse the row.
  NEED_TARGET("mariadb", t);
  for (double x : {nan, inf, -inf}) {
    std::string table;
    auto made = new_table(*t, table, "double", "nan double DEFAULT 7, inf double DEFAULT 8");
    CVX_ASSERT_OK(made);
    ColumnInfo col = *made;
    Written w = write_read(*t, table, col, 1, Value(x));
    EXPECT_FALSE(w.stored.has_value()) << w.literal << " stored " << sql::to_string(w.back);
  }
}

// A time-of-day column takes the time alone, with its offset for timetz.
TEST(LiteralsOnEngines, TimeOfDayColumns) {
  WallTime morning = wall(0, 1, 1, 8, 30, 0, 120'456'789);
  WallTime zoned = wall(0, 1, 1, 8, 30, 0, 120'456'789, 7200);
  WallTime stamp = wall(2024, 3, 1, 8, 30, 5);  // a date-time from a timestamp source
  run({
      {"postgresql", "time", Value(morning), "08:30:00.120456", "c::text"},
      {"postgresql", "time(3)", Value(morning), "08:30:00.12", "c::text"},
      {"postgresql", "time without time zone", Value(stamp), "08:30:05", "c::text"},
      {"postgresql", "timetz", Value(zoned), "08:30:00.120456+02", "c::text"},
      {"postgresql", "time with time zone", Value(wall(0, 1, 1, 23, 0, 0, 0, -19800)), "23:00:00-05:30", "c::text"},
      {"postgresql", "time", Value("08:30:00"), "08:30:00", "c::text"},
      {"mariadb", "time(6)", Value(morning), "08:30:00.120456", "CAST(c AS CHAR)"},
      {"firebird", "time", Value(morning), "08:30:00.1204", "CAST(c AS VARCHAR(20))"},
  });
}

// Offsets with seconds (local mean time before standard zones) keep the instant.
TEST(LiteralsOnEngines, OffsetsWithSeconds) {
  const std::string utc = "to_char(c AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS')";
  run({
      {"postgresql", "timestamptz", Value(wall(1900, 1, 1, 12, 0, 0, 0, 561)), "1900-01-01 11:50:39", utc},
      {"postgresql", "timestamp with time zone", Value(wall(1930, 6, 1, 12, 0, 0, 0, 1172)), "1930-06-01 11:40:28",
       utc},
      {"postgresql", "timestamptz", Value(wall(1890, 1, 1, 0, 0, 0, 0, -17762)), "1890-01-01 04:56:02", utc},
      {"postgresql", "timetz", Value(wall(0, 1, 1, 12, 0, 0, 0, 561)), "12:00:00+00:09:21", "c::text"},
  });
}

// Sub-millisecond digits are kept as far as the column holds them when its type text gives no precision.
TEST(LiteralsOnEngines, FractionDigitsOfTheColumn) {
  WallTime t = wall(2024, 3, 1, 14, 5, 9, 120'456'789);
  WallTime late = wall(2024, 3, 1, 14, 5, 9, 999'000'000);
  run({
      {"postgresql", "timestamp", Value(t), "2024-03-01 14:05:09.120456", "c::text"},
      {"postgresql", "timestamptz", Value(wall(2024, 3, 1, 14, 5, 9, 120'456'789, 0)), "2024-03-01 14:05:09.120456",
       "to_char(c AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US')"},
      {"postgresql", "timestamp(2)", Value(t), "2024-03-01 14:05:09.12", "c::text"},
      {"firebird", "timestamp", Value(t), "2024-03-01 14:05:09.1204", "CAST(c AS VARCHAR(30))"},
      {"firebird", "time", Value(t), "14:05:09.1204", "CAST(c AS VARCHAR(30))"},
      // MySQL rounds fractions it cannot store: none are written, so 09.999 stays at second 09.
      {"mariadb", "datetime", Value(late), "2024-03-01 14:05:09", "CAST(c AS CHAR)"},
      {"mariadb", "datetime(6)", Value(t), "2024-03-01 14:05:09.120456", "CAST(c AS CHAR)"},
      {"mariadb", "timestamp(3)", Value(t), "2024-03-01 14:05:09.120", "CAST(c AS CHAR)"},
  });
}

// Firebird refuses long literals: past the limits the value is bound, and a BLOB column takes it whole.
TEST(LiteralsOnEngines, FirebirdLongValuesAreBound) {
  NEED_TARGET("firebird", t);
  std::string e_acute;
  for (int i = 0; i < 16384; ++i) e_acute += "\xC3\xA9";
  std::string quotes;
  while (quotes.size() < 70000) quotes += "it's a \\ line\n";
  std::string random_bytes(200000, '\0');
  std::mt19937 rng(7);
  for (char& ch : random_bytes) ch = static_cast<char>(rng());
  struct Long {
    std::string type;
    Value value;
    std::string want;
    bool bound;
  };
  const Long cases[] = {
      {"blob sub_type text", Value(std::string(16383, 'a')), std::string(16383, 'a'), false},
      {"blob sub_type text", Value(std::string(16384, 'a')), std::string(16384, 'a'), true},
      {"blob sub_type text", Value(e_acute), e_acute, true},
      {"blob sub_type text", Value(quotes), quotes, true},
      // The bound text is the cleaned text, as the literal would have held it.
      {"blob sub_type text", Value("{\\rtf1 " + std::string(20000, 'x') + "}"), std::string(20000, 'x'), true},
      {"blob sub_type text", bytes("Caf\xE9 " + std::string(20000, 'y')), "Caf\xC3\xA9 " + std::string(20000, 'y'),
       true},
      {"blob", bytes(std::string(65535, '\x01')), std::string(65535, '\x01'), false},
      {"blob", bytes(std::string(65536, '\x01')), std::string(65536, '\x01'), true},
      {"blob", bytes(random_bytes), random_bytes, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Long& c = cases[i];
    std::string table;
    auto made = new_table(*t, table, c.type);
    CVX_ASSERT_OK(made);
    ColumnInfo col = *made;
    Written w = write_read(*t, table, col, 1, c.value, "c", true);
    CVX_ASSERT_OK(w.stored) << "; "
                            << "case " << i << ": " << shown(w.literal);
    EXPECT_EQ(w.literal == "?", c.bound) << "case " << i;
    EXPECT_TRUE(raw_of(w.back) == c.want) << "case " << i << ": " << raw_of(w.back).size() << " bytes read back";
  }
  // Without binding, the same long value is refused by the engine: the reason to bind.
  std::string table;
  auto made = new_table(*t, table, "blob sub_type text");
  CVX_ASSERT_OK(made);
  ColumnInfo col = *made;
  Written w = write_read(*t, table, col, 1, Value(std::string(16384, 'a')));
  EXPECT_FALSE(w.stored.has_value());
}

// An exact decimal into a text column keeps its digits.
TEST(LiteralsOnEngines, DecimalsIntoTextColumns) {
  const std::string big = "12345678901234567890123456789.123456789";
  std::vector<EngineCase> cases;
  for (const auto& [engine, type] : std::vector<std::pair<std::string, std::string>>{
           {"sqlite", "text"}, {"mariadb", "varchar(60)"}, {"postgresql", "text"}, {"firebird", "varchar(60)"}})
    for (const auto& d : {big, std::string("0.10"), std::string("-0.000"), std::string("100")})
      cases.push_back({engine, type, Value(sql::Decimal{d}), d});
  // Numeric columns still take the bare number.
  cases.push_back({"postgresql", "numeric(38,9)", Value(sql::Decimal{big}), big, "c::text"});
  cases.push_back({"mariadb", "decimal(38,9)", Value(sql::Decimal{big}), big, "CAST(c AS CHAR)"});
  run(cases);
}

// BIT(n) above 1 holds an integer; BIT(1) a boolean.
TEST(LiteralsOnEngines, MySQLWideBitColumns) {
  run({
      {"mariadb", "bit(8)", Value(5), "5", "CAST(c+0 AS CHAR)"},
      {"mariadb", "bit(8)", bytes("\x05"), "5", "CAST(c+0 AS CHAR)"},
      {"mariadb", "bit(16)", bytes(std::string("\x01\x00", 2)), "256", "CAST(c+0 AS CHAR)"},
      {"mariadb", "bit(64)", Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615",
       "CAST(c+0 AS CHAR)"},
      {"mariadb", "bit(1)", Value(7), "1", "CAST(c+0 AS CHAR)"},
      {"mariadb", "bit(1)", bytes("\x01"), "1", "CAST(c+0 AS CHAR)"},
      {"mariadb", "bit", Value("yes"), "1", "CAST(c+0 AS CHAR)"},
  });
}

}  // namespace
}  // namespace cvx::convert
