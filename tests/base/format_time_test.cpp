/*
 * Pins the exact text produced by the formatter, ASCII case folding, durations and timestamps,
 * along with the limits of what the time readers accept. Most tests are tables of inputs and
 * expected texts. The time tests also read their output back, so writer and reader must agree on
 * offsets, fractions and the ends of the Instant range.
 */
#include <gtest/gtest.h>

#include "base/format.hpp"
#include "base/time.hpp"
#include "support/matchers.hpp"

namespace cvx {
namespace {

using namespace std::chrono;

// Quoting escapes control characters, invisible ones and invalid bytes, but leaves a printable é
// alone. %x on a string prints its bytes, so "AB" becomes 4142.
TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {sprintf("%s=%d", "a", 42), "a=42"},
      {sprintf("%v|%v|%v", 1.5, true, -3), "1.5|true|-3"},
      {sprintf("%v %v %v", 1e21, 1e-5, 100.0), "1e+21 1e-05 100"},
      {sprintf("%v", 0.1f), "0.1"},
      {sprintf("%q", "a\"b\\c\n\t\x01"), R"("a\"b\\c\n\t\x01")"},
      {sprintf("%q", std::string("\xff") + "é"), R"("\xffé")"},
      {sprintf("%q", "\u200b"), R"("\u200b")"},
      {sprintf("%T %T %T", "x", 1, 2.0), "string int float64"},
      {sprintf("%s", seconds(90)), "1m30s"},
      {sprintf("100%%"), "100%"},
      // A format built at run time is not checked: a mismatch shows in the text.
      {sprintf(runtime_format("%d")), "%!d(MISSING)"},
      {sprintf(runtime_format("%s"), "a", 1), "a%!(EXTRA int=1)"},
      {sprintf("%x", "AB"), "4142"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The compile-time check counts the arguments a format consumes as the formatter does.
static_assert(detail::count_verbs("") == 0);
static_assert(detail::count_verbs("100%%") == 0);
// A lone percent sign at the end has no verb and takes no argument.
static_assert(detail::count_verbs("trailing %") == 0);
static_assert(detail::count_verbs("%s=%d") == 2);
// Flags belong to their verb, and %%%w is an escaped percent followed by %w, so the three
// arguments go to %+v, %#x and %w.
static_assert(detail::count_verbs("%+v %#x %%%w") == 3);

// Only A-Z fold: UTF-8 bytes and other ASCII stay as they are.
TEST(Format, AsciiFolding) {
  EXPECT_EQ(ascii_lower("Retry-After: \xC3\x89T\xC3\x89 @[Z]"), "retry-after: \xC3\x89t\xC3\x89 @[z]");
  EXPECT_EQ(ascii_lower('@'), '@');
  EXPECT_EQ(ascii_lower('['), '[');
  EXPECT_TRUE(ascii_iequals("Bearer", "bEARER"));
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_FALSE(ascii_iequals("bearer", "bearer "));
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));  // É and é differ outside ASCII
  // These two differ only in the bit that separates upper from lower case, so folding by that bit
  // alone would wrongly make them equal.
  EXPECT_FALSE(ascii_iequals("@", "`"));
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"", "a", ""}, ","), ",a,");
}

// From one second up, the smaller units are kept even when zero, as in 2h0m0s. Below a second a
// single unit is chosen, so 1500 microseconds is 1.5ms.
TEST(Time, Durations) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {seconds(15), "15s"},
      {seconds(90), "1m30s"},
      {hours(2), "2h0m0s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(250), "250ms"},
      {microseconds(1500), "1.5ms"},
      {nanoseconds(1500), "1.5µs"},
      {nanoseconds(12), "12ns"},
      {Duration(0), "0s"},
      {-seconds(3), "-3s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.want) << c.want;
}

TEST(Time, Rfc3339AndStoreForms) {
  Instant t = sys_days{2024y / 3 / 9} + hours(7) + minutes(5) + seconds(1) + nanoseconds(120'000'000);
  EXPECT_EQ(format_rfc3339(t), "2024-03-09T07:05:01.12Z");
  EXPECT_EQ(format_rfc3339(t, 3600), "2024-03-09T08:05:01.12+01:00");
  // The offset is in seconds: -9000 is two and a half hours behind, which turns 07:05 into 04:35.
  EXPECT_EQ(format_rfc3339(t, -9000), "2024-03-09T04:35:01.12-02:30");
  EXPECT_EQ(format_rfc3339(sys_days{2024y / 3 / 9}), "2024-03-09T00:00:00Z");
  EXPECT_EQ(format_store(t), "2024-03-09 07:05:01");
  EXPECT_EQ(*parse_rfc3339("2024-03-09T08:05:01.12+01:00"), t);
  EXPECT_EQ(*parse_rfc3339("2024-03-09T07:05:01.120000000Z"), t);
  // The store form has no fraction, so the 120 ms are lost on the way through it.
  EXPECT_EQ(*parse_store("2024-03-09 07:05:01"), t - nanoseconds(120'000'000));
  for (const char* bad : {"2024-03-09", "2024-02-30T00:00:00Z", "2024-03-09T07:05:01", "2024-03-09T25:00:00Z", "x"})
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
}

// Years the readers take but an Instant cannot hold are refused rather than wrapped.
TEST(Time, TimesOutsideTheInstantRangeAreRefused) {
  // An Instant counts nanoseconds in 64 bits. The third and fourth texts lie one nanosecond beyond
  // each end. The last is 23:59:00Z on the day before once its offset is applied, still past
  // 23:47:16.
  for (const char* bad : {"9999-12-31T23:59:59Z", "0000-01-01T00:00:00Z", "2262-04-11T23:47:16.854775808Z",
                          "1677-09-21T00:12:43.145224191Z", "2262-04-12T00:00:00+00:01"}) {
    auto t = parse_rfc3339(bad);
    ASSERT_FALSE(t.has_value()) << bad << " read as " << format_rfc3339(*t);
    EXPECT_THAT(t, HasErrorText("outside the supported range"));
  }
  EXPECT_FALSE(parse_store("9999-12-31 23:59:59").has_value());
  EXPECT_FALSE(parse_store("1000-01-01 00:00:00").has_value());
  EXPECT_FALSE((WallTime{9999, 12, 31}).instant_in_zone("Europe/Paris").has_value());

  // The ends themselves read back as written.
  for (const char* edge : {"2262-04-11T23:47:16.854775807Z", "1677-09-21T00:12:43.145224192Z"}) {
    // The whole second of the lower edge, 00:12:43, is itself below the range, and only its
    // fraction brings it back inside. Converting the seconds alone to nanoseconds would overflow.
    auto t = parse_rfc3339(edge);
    CVX_ASSERT_OK(t) << edge;
    EXPECT_EQ(format_rfc3339(*t), edge);
  }
  // The local date is past the end, but the hour of offset brings it back to 23:00Z, so the range
  // applies to the UTC value.
  EXPECT_EQ(*parse_rfc3339("2262-04-12T00:00:00+01:00"), parse_rfc3339("2262-04-11T23:00:00Z").value());
  // Unlike instant_in_zone, this conversion cannot report failure, so it stops at the nearest end
  // of the range.
  EXPECT_EQ((WallTime{9999, 12, 31}).to_instant(), Instant::max());
  EXPECT_EQ((WallTime{1, 1, 1}).to_instant(), Instant::min());
}

TEST(Time, WallTimeAndZones) {
  WallTime w{2024, 7, 1, 12, 0, 0, 0, std::nullopt};
  auto paris = w.instant_in_zone("Europe/Paris");
  CVX_ASSERT_OK(paris);
  // Paris is on summer time in July, two hours ahead of UTC, hence 10:00Z and the offset of 7200
  // seconds below.
  EXPECT_EQ(format_rfc3339(*paris), "2024-07-01T10:00:00Z");
  auto back = WallTime::in_zone(*paris, "Europe/Paris");
  CVX_ASSERT_OK(back);
  EXPECT_EQ(back->hour, 12);
  EXPECT_EQ(*back->offset_seconds, 7200);
  EXPECT_FALSE(WallTime::in_zone(*paris, "Nowhere/Void").has_value());
  EXPECT_FALSE((WallTime{2023, 2, 29}).valid());
  EXPECT_TRUE((WallTime{2024, 2, 29}).valid());
  WallTime off{2024, 1, 1, 0, 30, 0, 0, 3600};
  // Subtracting the hour of offset from 00:30 crosses midnight and also the start of the year.
  EXPECT_EQ(format_rfc3339(off.to_instant()), "2023-12-31T23:30:00Z");
}

}  // namespace
}  // namespace cvx
