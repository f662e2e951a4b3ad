// Conversions of Rows::scan into typed destinations.
#include <gtest/gtest.h>

#include "sql/sql.hpp"

namespace cvx::sql {
namespace {

// Converts v into a fresh T and reports the result as text ("ok:<value>" or "err:<message>").
template <class T>
std::string into(const Value& v) {
  // A fresh, value-initialised target, so nothing left over from another case can pass for a
  // result.
  T out{};
  auto r = convert_assign(Dest(&out), v);
  if (!r) return "err:" + r.error().text();
  // The chain is resolved at compile time, so each type needs a branch that compiles for it. The
  // optional has its own branch to show null; types without one go back through Value and
  // to_string.
  if constexpr (std::is_same_v<T, std::string>) return "ok:" + out;
  else if constexpr (std::is_same_v<T, bool>) return out ? "ok:true" : "ok:false";
  else if constexpr (std::is_same_v<T, Decimal>) return "ok:" + out.text;
  else if constexpr (std::is_same_v<T, Bytes>) return "ok:" + std::string(out.begin(), out.end());
  else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>)
    return out ? "ok:" + std::to_string(*out) : "ok:null";
  else return "ok:" + to_string(Value(out));
}

// Fixes both the results and the exact error texts. NULL is refused by std::string and integers,
// becomes empty in Bytes and null in an optional. Numbers are not rounded or cut: 3.0 gives 3 but
// 3.5 is refused, and 40000 is out of range for int16, whose largest value is 32767. Bool takes 1
// and "F" but not 2 or "yes". Text is not parsed into a WallTime.
TEST(ScanTest, ConversionTable) {
  // The conversions run while the array is being built; the loop afterwards only compares strings.
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {into<std::string>(Value(std::int64_t{-5})), "ok:-5"},
      {into<std::string>(Value(2.5)), "ok:2.5"},
      {into<std::string>(Value(true)), "ok:true"},
      {into<std::string>(Value(Bytes{'h', 'i'})), "ok:hi"},
      {into<std::string>(Value(WallTime{2024, 1, 2, 3, 4, 5, 0, 0})), "ok:2024-01-02T03:04:05Z"},
      {into<std::string>(Value()), "err:converting NULL to string is unsupported"},
      {into<std::int64_t>(Value("42")), "ok:42"},
      {into<std::int64_t>(Value("+7")), "ok:7"},
      {into<std::int64_t>(Value("4x")), "err:converting driver.Value type string (\"4x\") to a int64: invalid syntax"},
      {into<std::int64_t>(Value(3.0)), "ok:3"},
      {into<std::int64_t>(Value(3.5)), "err:converting driver.Value type float64 (\"3.5\") to a int64: invalid syntax"},
      {into<std::int64_t>(Value()), "err:converting NULL to int64 is unsupported"},
      {into<std::int16_t>(Value(std::int64_t{40000})),
       "err:converting driver.Value type int64 (\"40000\") to a int16: value out of range"},
      {into<std::uint64_t>(Value(std::int64_t{-1})),
       "err:converting driver.Value type int64 (\"-1\") to a uint64: invalid syntax"},
      {into<std::uint64_t>(Value(std::uint64_t{18446744073709551615u})), "ok:18446744073709551615"},
      {into<std::int64_t>(Value(std::uint64_t{18446744073709551615u})),
       "err:converting driver.Value type uint64 (\"18446744073709551615\") to a int64: value out of range"},
      {into<double>(Value("1e3")), "ok:1000"},
      {into<double>(Value(Decimal{"12.25"})), "ok:12.25"},
      {into<double>(Value(std::int64_t{2})), "ok:2"},
      {into<bool>(Value(std::int64_t{1})), "ok:true"},
      {into<bool>(Value("F")), "ok:false"},
      {into<bool>(Value(std::int64_t{2})), "err:sql/driver: couldn't convert 2 into type bool"},
      {into<bool>(Value("yes")), "err:sql/driver: couldn't convert \"yes\" into type bool"},
      {into<Decimal>(Value(std::int64_t{12})), "ok:12"},
      {into<Decimal>(Value("-0.10")), "ok:-0.10"},
      {into<Bytes>(Value("abc")), "ok:abc"},
      {into<Bytes>(Value()), "ok:"},
      {into<std::optional<std::int64_t>>(Value()), "ok:null"},
      {into<std::optional<std::int64_t>>(Value("9")), "ok:9"},
      {into<WallTime>(Value("2024-01-02")),
       "err:unsupported Scan, storing driver.Value type string into type *time.Time"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ScanTest, TextDestinationsReuseTheirBuffer) {
  std::string out;
  // Reserving far more than the text needs gives the string a buffer worth keeping. If the
  // conversion built a new string and moved it in, data() would point elsewhere afterwards.
  out.reserve(64);
  const char* before = out.data();
  ASSERT_TRUE(convert_assign(Dest(&out), Value("short text")));
  EXPECT_EQ(out, "short text");
  EXPECT_EQ(out.data(), before);
}

TEST(ScanTest, EngineErrorTextCarriesTheSqlstate) {
  // Set by position: after the SQLSTATE come number 0, position 15 and bad_connection false.
  EngineError e{"postgres", "relation \"x\" does not exist", "42P01", 0, 15, false};
  // The wrap adds its words and ": " in front; the SQLSTATE in brackets comes from the record's
  // own text.
  Error err = engine_error(e).wrap("postgres: stream rows");
  EXPECT_EQ(err.text(), "postgres: stream rows: relation \"x\" does not exist (SQLSTATE 42P01)");
  ASSERT_NE(as<EngineError>(err), nullptr);
  EXPECT_EQ(as<EngineError>(err)->position, 15);
  EXPECT_FALSE(is(err, ErrBadConn()));
  // Only the flag changes, and the same record now matches ErrBadConn, even through a wrap. The
  // error is built anew from e, because err was made before the change.
  e.bad_connection = true;
  EXPECT_TRUE(is(engine_error(e).wrap("x"), ErrBadConn()));
}

}  // namespace
}  // namespace cvx::sql
