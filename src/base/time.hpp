// Instants, wall-clock values read from engines, and the system's printed forms of times and durations.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace cvx {

// An instant in UTC with nanosecond precision.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

Instant now();

// "2006-01-02T15:04:05.999999999Z": fraction digits as needed, trailing zeros dropped.
std::string format_rfc3339(Instant t);
// The same with a fixed offset east of UTC, in seconds ("+02:00", "Z" for 0).
std::string format_rfc3339(Instant t, int offset_seconds);
// "2006-01-02 15:04:05" in UTC (the store's second-precision form).
std::string format_store(Instant t);
// Reads RFC 3339 (with or without fraction, "Z" or an offset) into an instant; a time an Instant cannot
// hold (before 1677-09-21T00:12:43Z or after 2262-04-11T23:47:16Z) is refused.
Result<Instant> parse_rfc3339(std::string_view s);
// Reads "2006-01-02 15:04:05" (optionally with a fraction) as UTC, refusing times out of range likewise.
Result<Instant> parse_store(std::string_view s);

// 1h2m3.5s, 1m30s, 2h0m0s, 1.5s, 250ms, 1.5µs, 0s: the printed form of a duration.
std::string format_duration(Duration d);

// Date and time fields as an engine returned them, with the offset when the engine gave one.
struct WallTime {
  int year = 1;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int32_t nanosecond = 0;
  std::optional<std::int32_t> offset_seconds;  // east of UTC

  // The instant these fields name: with the offset when present, else taken as UTC. Fields beyond the
  // range of an Instant give its first or last value; checked_instant refuses them.
  Instant to_instant() const;
  // The same, or an error when the instant lies outside the range an Instant holds.
  Result<Instant> checked_instant() const;
  // The fields of t in UTC, or at the given offset.
  static WallTime from_instant(Instant t, std::optional<std::int32_t> offset_seconds = std::nullopt);
  // The fields of t in the named IANA zone (e.g. "Europe/Paris"), with that zone's offset at t.
  static Result<WallTime> in_zone(Instant t, std::string_view zone);
  // Interprets these fields (offset ignored) as local time in the named zone.
  Result<Instant> instant_in_zone(std::string_view zone) const;

  bool valid() const;  // a real calendar date and a time of day within range
  friend bool operator==(const WallTime&, const WallTime&) = default;
};

}  // namespace cvx
