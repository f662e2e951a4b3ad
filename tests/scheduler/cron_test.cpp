/*
 * Checks cron expressions from their text to the instants they yield. ParseCron turns five fields
 * into sets of allowed values or an error, ExplainInvalid gives the French help for the same
 * input, and NextRun, NextRunIn, NextRunAfter and Matches then apply those sets to wall-clock time
 * in a zone. The tables put valid and invalid input side by side, so one loop covers both results.
 * Instants are written in UTC and the expected runs mostly in local time, which is why the same
 * expression moves by an hour across a clock change.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/time.hpp"
#include "scheduler/cron.hpp"
#include "support/matchers.hpp"

namespace cvx::scheduler {
namespace {

using namespace std::chrono;

// These texts are compared whole with what ExplainInvalid returns, so a change of wording on
// either side must be made on both.
constexpr const char* kFieldsHelp =
    "Une planification s'écrit en 5 champs séparés par des espaces : minute, heure, jour du mois, mois, jour de la "
    "semaine (par exemple « 0 9 * * * » pour tous les jours à 9 h).";
constexpr const char* kMinuteHelp =
    "Le champ des minutes doit être compris entre 0 et 59 (ou * pour toutes les minutes).";
constexpr const char* kHourHelp = "Le champ de l'heure doit être compris entre 0 et 23 (ou * pour toutes les heures).";
constexpr const char* kDomHelp = "Le champ du jour du mois doit être compris entre 1 et 31 (ou *).";
constexpr const char* kMonthHelp = "Le champ du mois doit être compris entre 1 et 12 (ou *).";
constexpr const char* kDowHelp =
    "Le champ du jour de la semaine doit être compris entre 0 et 7, 0 et 7 étant le dimanche (ou *).";

// Turns the set bits into their indexes, which are the field values themselves: bit 15 of the
// minutes is minute 15. A std::set compares directly with the literals in the tables and prints
// readably when a check fails.
template <size_t N>
std::set<int> set_of(const std::bitset<N>& b) {
  std::set<int> out;
  for (size_t i = 0; i < N; ++i)
    if (b.test(i)) out.insert(static_cast<int>(i));
  return out;
}

// Both ends are included, so all(0, 6) gives the seven weekdays.
std::set<int> all(int lo, int hi) {
  std::set<int> out;
  for (int i = lo; i <= hi; ++i) out.insert(i);
  return out;
}

// The rows fix the less obvious grammar. A single value with a step runs to the end of its field,
// so "5/20" gives 5, 25 and 45, while "5/" with an empty step stays at 5. Weekday 7 folds onto 0,
// so "0,7" yields just {0}. Tabs and Unicode spaces separate fields as well. The row with step
// 9223372036854775807 must yield {0}, so adding the step to the value must not overflow.
TEST(Cron, ParsesTheGrammarAndExplainsEveryError) {
  struct Case {
    const char* expr;
    const char* error;  // "" when it parses
    const char* help;
    // The two sets are compared for expressions that parse; rows expecting an error leave them
    // empty.
    std::set<int> minutes{};
    std::set<int> days_of_week{};
  } cases[] = {
      {"*/15 * * * *", "", "", {0, 15, 30, 45}, all(0, 6)},
      {"5/20 * * * *", "", "", {5, 25, 45}, all(0, 6)},
      {"10-20/5 * * * *", "", "", {10, 15, 20}, all(0, 6)},
      {"0 0 * * 7", "", "", {0}, {0}},
      {"0 0 * * 0", "", "", {0}, {0}},
      {"0 0 * * 0,7", "", "", {0}, {0}},
      {"+5 * * * 1-5", "", "", {5}, {1, 2, 3, 4, 5}},
      {"*/ * * * *", "", "", all(0, 59), all(0, 6)},
      {"5/ * * * *", "", "", {5}, all(0, 6)},
      {"5,5,1-2 * * * 6/", "", "", {1, 2, 5}, {6}},
      {" \t0\t\t9  * *\u00a0*\u2003", "", "", {0}, all(0, 6)},
      {"1,,2 * * * *", R"(cron: minute field: invalid value "": not a number)", kMinuteHelp},
      {"-1 * * * *", R"(cron: minute field: invalid range start "": not a number)", kMinuteHelp},
      {"1-2-3 * * * *", R"(cron: minute field: invalid range end "2-3": not a number)", kMinuteHelp},
      {"0 0 * * MON", R"(cron: day-of-week field: invalid value "MON": not a number)", kDowHelp},
      {"0 0 * JAN *", R"(cron: month field: invalid value "JAN": not a number)", kMonthHelp},
      {"0 0 L * *", R"(cron: day-of-month field: invalid value "L": not a number)", kDomHelp},
      {"0 9 * * ?", R"(cron: day-of-week field: invalid value "?": not a number)", kDowHelp},
      {"0 9 * *", "cron: expected 5 fields, got 4", kFieldsHelp},
      {"", "cron: expected 5 fields, got 0", kFieldsHelp},
      {"@daily", "cron: expected 5 fields, got 1", kFieldsHelp},
      {"0 9 * * * *", "cron: expected 5 fields, got 6", kFieldsHelp},
      {"60 * * * *", "cron: minute field: value 60 out of bounds [0,59]", kMinuteHelp},
      {"* 24 * * *", "cron: hour field: value 24 out of bounds [0,23]", kHourHelp},
      {"* * 0 * *", "cron: day-of-month field: value 0 out of bounds [1,31]", kDomHelp},
      {"* * * 13 *", "cron: month field: value 13 out of bounds [1,12]", kMonthHelp},
      {"* * * * 8", "cron: day-of-week field: value 8 out of bounds [0,7]", kDowHelp},
      {"5-1 * * * *", "cron: minute field: range 5-1 out of bounds [0,59]", kMinuteHelp},
      {"* 3-30 * * *", "cron: hour field: range 3-30 out of bounds [0,23]", kHourHelp},
      {"*/0 * * * *", "cron: minute field: step must be positive, got 0", kMinuteHelp},
      {"*/-2 * * * *", "cron: minute field: step must be positive, got -2", kMinuteHelp},
      {"*/x * * * *", R"(cron: minute field: invalid step "x": not a number)", kMinuteHelp},
      {"99999999999999999999 * * * *",
       R"(cron: minute field: invalid value "99999999999999999999": number out of range)", kMinuteHelp},
      {"0/9223372036854775807 * * * *", "", "", {0}, all(0, 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto parsed = ParseCron(c.expr);
    // Runs for valid rows too, where the help must be empty, so ExplainInvalid has to agree with
    // ParseCron on what is valid.
    EXPECT_EQ(ExplainInvalid(c.expr), c.help);
    // An empty string has the terminator as its first character, so this is true just for rows
    // that expect an error.
    if (*c.error) {
      ASSERT_THAT(parsed, ErrorText(c.error));
      // There is no parsed value to read after an error, so the set checks below must be skipped.
      continue;
    }
    CVX_ASSERT_OK(parsed);
    EXPECT_EQ(set_of(parsed->minutes()), c.minutes);
    EXPECT_EQ(set_of(parsed->daysOfWeek()), c.days_of_week);
  }
}

// The message names the field and the text, but callers also need to tell the causes apart, so the
// original error must stay reachable through the wrapping.
TEST(Cron, ParseErrorsKeepTheirCause) {
  auto bad = ParseCron("x * * * *");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(is(bad.error(), ErrNotANumber()));
  auto big = ParseCron("* * * * 99999999999999999999");
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(is(big.error(), ErrNumberOutOfRange()));
  // The two causes exclude each other: a number with too many digits is still a number.
  EXPECT_FALSE(is(big.error(), ErrNotANumber()));

  auto c = ParseCron("0 0 1,15 */3 *");
  CVX_ASSERT_OK(c);
  EXPECT_EQ(set_of(c->daysOfMonth()), (std::set<int>{1, 15}));
  // A star starts at the lower bound of its field, and months start at 1, so a step of 3 gives 1,
  // 4, 7, 10 and not 3, 6, 9, 12.
  EXPECT_EQ(set_of(c->months()), (std::set<int>{1, 4, 7, 10}));
  EXPECT_EQ(set_of(c->hours()), (std::set<int>{0}));
}

// A null name gives a null zone. locate_zone throws for an unknown name and returns a pointer into
// the loaded time zone database, so two lookups of one name can be compared by address.
const date::time_zone* zone(const char* name) { return name ? date::locate_zone(name) : nullptr; }

// A text that does not parse marks the test as failed but still returns a default Instant, so the
// function can be used inside an expression.
Instant checkedAt(const char* rfc3339) {
  auto t = parse_rfc3339(rfc3339);
  CVX_EXPECT_OK(t) << rfc3339;
  return t.value_or(Instant{});
}

// The next run is strictly later than the start: 08:00Z is 09:00 in Paris in January, so "0 9 * *
// *" answers with the following day. Day of month and weekday must both match, so "0 0 13 * 5"
// waits for a Friday the 13th, in September 2024, instead of stopping at the first Friday of
// January.
TEST(Cron, NextRunInItsZone) {
  struct Case {
    const char* expr;
    const char* from;  // an instant
    const char* zone;
    const char* want;  // the next run printed in that zone, or the error
  } cases[] = {
      {"0 9 * * *", "2024-01-15T08:00:00Z", "Europe/Paris", "2024-01-16 09:00:00 +0100 CET"},
      {"0 9 * * *", "2024-01-15T07:59:30Z", "Europe/Paris", "2024-01-15 09:00:00 +0100 CET"},
      {"0 9 * * *", "2024-01-15T09:00:00Z", "UTC", "2024-01-16 09:00:00 +0000 UTC"},
      {"0 9 * * *", "2024-01-15T08:59:30Z", "UTC", "2024-01-15 09:00:00 +0000 UTC"},
      {"0 0 * * 7", "2024-01-17T12:00:00Z", "UTC", "2024-01-21 00:00:00 +0000 UTC"},
      {"0 0 13 * 5", "2024-01-01T00:00:00Z", "UTC", "2024-09-13 00:00:00 +0000 UTC"},
      {"0 0 13 * 5", "2024-09-13T00:00:00Z", "UTC", "2024-12-13 00:00:00 +0000 UTC"},
      {"0 0 29 2 *", "2023-03-01T00:00:00Z", "UTC", "2024-02-29 00:00:00 +0000 UTC"},
      // The next 29 February lies exactly 1460 days later: the limit itself is not searched.
      {"0 0 29 2 *", "2024-03-01T00:00:00Z", "UTC",
       "cron: no matching time found within 4 years from 2024-03-01 00:00:00 +0000 UTC"},
      {"*/20 23 31 12 *", "2024-12-31T23:40:00Z", "UTC", "2025-12-31 23:00:00 +0000 UTC"},
      {"0 0 31 2 *", "2024-01-31T09:00:00Z", "UTC",
       "cron: no matching time found within 4 years from 2024-01-31 09:00:00 +0000 UTC"},
      {"0 0 31 2 *", "2024-01-31T08:00:00Z", "Europe/Paris",
       "cron: no matching time found within 4 years from 2024-01-31 09:00:00 +0100 CET"},
      {"0 0 31 2 *", "2024-07-01T10:00:00.25Z", "Europe/Paris",
       "cron: no matching time found within 4 years from 2024-07-01 12:00:00.25 +0200 CEST"},
      // Both clock changes: the same local hour, one hour apart in UTC.
      {"0 9 * * *", "2024-03-30T09:00:00Z", "Europe/Paris", "2024-03-31 09:00:00 +0200 CEST"},
      {"0 9 * * *", "2024-10-26T09:00:00Z", "Europe/Paris", "2024-10-27 09:00:00 +0100 CET"},
      // 02:30 does not exist on the spring change day.
      {"30 2 * * *", "2024-03-30T02:00:00Z", "Europe/Paris", "2024-04-01 02:30:00 +0200 CEST"},
      {"0 3 * * *", "2024-03-30T23:30:00Z", "Europe/Paris", "2024-03-31 03:00:00 +0200 CEST"},
      // 02:30 happens twice on the autumn change day: summer time first, then winter time.
      {"30 2 * * *", "2024-10-26T22:00:00Z", "Europe/Paris", "2024-10-27 02:30:00 +0200 CEST"},
      {"30 2 * * *", "2024-10-27T00:30:00Z", "Europe/Paris", "2024-10-27 02:30:00 +0100 CET"},
      {"30 2 * * *", "2024-10-27T01:30:00Z", "Europe/Paris", "2024-10-28 02:30:00 +0100 CET"},
  };
  for (const auto& c : cases) {
    // One expression occurs with several starts and zones, so all three are needed to identify a
    // failing row.
    SCOPED_TRACE(std::string(c.expr) + " from " + c.from + " in " + c.zone);
    auto cron = ParseCron(c.expr);
    CVX_ASSERT_OK(cron);
    auto next = cron->NextRun(Moment(zone(c.zone), checkedAt(c.from)));
    // Folds both results into one text, so a row can expect either a time or an error message.
    EXPECT_EQ(next ? FormatMoment(*next) : next.error().text(), c.want);
    if (next) {
      // The printed time shows an offset and an abbreviation, which several zones share; the
      // pointer check proves the answer kept the zone it was asked in.
      EXPECT_EQ(next->get_time_zone(), zone(c.zone));
    }
  }
}

TEST(Cron, NextRunInAnswersInUtcAndDefaultsToUtc) {
  auto cron = ParseCron("0 9 * * *");
  CVX_ASSERT_OK(cron);
  Instant from = checkedAt("2024-01-15T10:00:00Z");
  // A null zone is read as UTC, so 09:00 stays 09:00Z.
  EXPECT_EQ(format_rfc3339(cron->NextRunIn(from, nullptr).value()), "2024-01-16T09:00:00Z");
  // 09:00 in Paris is 08:00Z in January and, with summer time, 07:00Z in the July case below.
  EXPECT_EQ(format_rfc3339(cron->NextRunIn(from, zone("Europe/Paris")).value()), "2024-01-16T08:00:00Z");
  EXPECT_EQ(format_rfc3339(cron->NextRunIn(checkedAt("2024-07-15T10:00:00Z"), zone("Europe/Paris")).value()),
            "2024-07-16T07:00:00Z");
  // NextRunAfter parses and searches in one call and must give what NextRunIn gave above for the
  // same start and zone.
  EXPECT_EQ(format_rfc3339(NextRunAfter("0 9 * * *", from, zone("Europe/Paris")).value()), "2024-01-16T08:00:00Z");
  auto bad = NextRunAfter("0 9 * *", from, nullptr);
  ASSERT_THAT(bad, ErrorText("cron: expected 5 fields, got 4"));
  // 31 February passes the parser, since each field is in bounds by itself, so the failure comes
  // from the search and not from parsing.
  auto never = NextRunAfter("0 0 31 2 *", from, nullptr);
  ASSERT_THAT(never, ErrorText("cron: no matching time found within 4 years from 2024-01-15 10:00:00 +0000 UTC"));
}

// Near the end of an Instant's range the search stops at that end instead of wrapping past it.
TEST(Cron, NextRunStopsAtTheEndOfTheTimeRange) {
  auto cron = ParseCron("0 9 * * *");
  CVX_ASSERT_OK(cron);
  EXPECT_EQ(format_rfc3339(cron->NextRunIn(checkedAt("2262-01-01T10:00:00Z"), zone("Europe/Paris")).value()),
            "2262-01-02T08:00:00Z");
  for (Instant from : {checkedAt("2262-04-11T23:00:00Z"), Instant::max(), checkedAt("2262-01-01T00:00:00Z")}) {
    auto next = NextRunAfter("0 9 1 4 *", from, zone("Pacific/Kiritimati"));
    // The message dereferences next, which is fine because gtest evaluates it just when the
    // assertion fails, that is, when there is a value.
    ASSERT_FALSE(next.has_value()) << format_rfc3339(*next);
    EXPECT_THAT(next, HasErrorText("end of the supported time range"));
  }
  // From the far past the next run is still found.
  EXPECT_EQ(format_rfc3339(cron->NextRunIn(Instant::min(), nullptr).value()), "1677-09-23T09:00:00Z");
}

// 08:00Z on that Monday is 09:00 in Paris, which matches, but 08:00 in UTC, which does not: the
// zone carried by the Moment decides.
TEST(Cron, MatchesReadsTheMomentInItsOwnZone) {
  auto cron = ParseCron("0 9 * * 1");
  CVX_ASSERT_OK(cron);
  Instant t = checkedAt("2024-01-15T08:00:00Z");  // a Monday
  EXPECT_TRUE(cron->Matches(Moment(zone("Europe/Paris"), t)));
  EXPECT_FALSE(cron->Matches(Moment(zone("UTC"), t)));
  // Seconds are ignored, so 09:00:59 still belongs to the 09:00 minute, while one second more is
  // 09:01 and fails.
  EXPECT_TRUE(cron->Matches(Moment(zone("Europe/Paris"), t + seconds(59))));
  EXPECT_FALSE(cron->Matches(Moment(zone("Europe/Paris"), t + minutes(1))));
  // The time is again 09:00, but on a Tuesday, so the weekday alone rejects it.
  EXPECT_FALSE(cron->Matches(Moment(zone("Europe/Paris"), t + days(1))));
}

}  // namespace
}  // namespace cvx::scheduler
