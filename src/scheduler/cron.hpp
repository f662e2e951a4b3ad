// Five-field cron expressions: parsing, matching a moment, and the next matching minute in a time zone.
#pragma once

#include <bitset>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <date/tz.h>

#include "base/error.hpp"
#include "base/time.hpp"

namespace cvx::scheduler {

// An instant read in a time zone.
using Moment = date::zoned_time<std::chrono::nanoseconds>;

// The reasons the integer reader gives for a number that does not parse.
const Error& ErrNotANumber();
const Error& ErrNumberOutOfRange();

// A parsed expression: one flag per possible value of each field. Fixed once ParseCron returns it, so any
// number of tasks may evaluate one at once.
class CronExpr {
 public:
  const std::bitset<60>& minutes() const { return minutes_; }
  const std::bitset<24>& hours() const { return hours_; }
  const std::bitset<32>& daysOfMonth() const { return days_of_month_; }  // 1-31; entry 0 never set
  const std::bitset<13>& months() const { return months_; }              // 1-12; entry 0 never set
  const std::bitset<7>& daysOfWeek() const { return days_of_week_; }     // 0 = Sunday

  // Whether t, read in its own zone, matches all five fields (seconds ignored).
  bool Matches(const Moment& t) const;
  // The first matching minute strictly after t, computed and answered in t's zone; fails when none comes
  // within 1460 days.
  Result<Moment> NextRun(const Moment& t) const;
  // NextRun of t read in `zone` (UTC when null), answered in UTC.
  Result<Instant> NextRunIn(Instant t, const date::time_zone* zone) const;

 private:
  friend Result<CronExpr> ParseCron(std::string_view expr);
  CronExpr() = default;

  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_of_month_;
  std::bitset<13> months_;
  std::bitset<7> days_of_week_;
};

// Splits on runs of Unicode white space; exactly five fields: minute, hour, day of month, month, day of
// week (0-7, 0 and 7 both Sunday). Errors name the field: "cron: hour field: ...".
Result<CronExpr> ParseCron(std::string_view expr);

// A comma-separated list of parts, their values concatenated (duplicates kept).
Result<std::vector<int>> parseField(std::string_view field, int min, int max);

// `*`, `N` or `A-B`, each with an optional `/S`; an empty step text means no step.
Result<std::vector<int>> parsePart(std::string_view part, int min, int max);

// The UTC zone, looked up once.
const date::time_zone* utcZone();

// ParseCron then NextRunIn; a parse error is returned unchanged.
Result<Instant> NextRunAfter(std::string_view expr, Instant t, const date::time_zone* zone);

// The French help text for an invalid expression; empty when it parses.
std::string ExplainInvalid(std::string_view expr);

// "2024-01-31 09:00:00 +0100 CET": a fraction only when not zero, the numeric offset and the zone's
// abbreviation.
std::string FormatMoment(const Moment& t);

}  // namespace cvx::scheduler
