/*
 * Turns five-field cron text into bitsets and searches them for matching minutes in a time zone.
 * ParseCron splits the text, expands each field through parseField and parsePart, and wraps an
 * error with the field's name, which ExplainInvalid looks for to choose its French help. Matches
 * tests one moment, while NextRun walks forward, jumping over months, days and hours that cannot
 * match. Calendar tests use local time but candidates advance as instants, so resolveLocal maps
 * each local jump target back across clock changes. NextRunIn and NextRunAfter offer the same
 * search for plain instants.
 */
#include "scheduler/cron.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/unicode.hpp"

namespace cvx::scheduler {

using namespace std::chrono;

const Error& ErrNotANumber() {
  static const Error e("not a number");
  return e;
}

const Error& ErrNumberOutOfRange() {
  static const Error e("number out of range");
  return e;
}

namespace {

// A decimal integer with an optional sign, ASCII digits only, fitting in 64 bits.
Result<std::int64_t> readInt(std::string_view s) {
  bool negative = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail(ErrNotANumber());
  for (char c : digits)
    if (c < '0' || c > '9') return fail(ErrNotANumber());
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The negative range reaches one further than the positive one: 2^63 is accepted after '-' and
  // rejected otherwise. Every character is already known to be a digit, so overflow is the only
  // failure left for from_chars.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || magnitude > limit) return fail(ErrNumberOutOfRange());
  // 2^63 does not fit in a positive int64, so the minimum is returned directly instead of being
  // negated.
  if (negative)
    return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// Splits on runs of Unicode white space, ignoring leading and trailing white space.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no field is open; any other value is the offset where the current field began.
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    auto [cp, len] = unicode::decode_rune(s, i);
    // A negative code point counts as field text, not as a separator, so it reaches the number
    // reader and is rejected there.
    bool space = cp >= 0 && unicode::is_space(static_cast<char32_t>(cp));
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// The local time that a zone gives; a skipped local time takes the offset in force before the change,
// a repeated one its first occurrence.
Instant resolveLocal(const date::time_zone* zone, date::local_time<nanoseconds> local) {
  // For a unique local time, first holds the only offset. In a gap where 02:00 +01:00 jumps to
  // 03:00 +02:00, local 02:00 becomes 01:00 UTC, which the zone shows as 03:00.
  date::local_info info = zone->get_info(floor<seconds>(local));
  return Instant{local.time_since_epoch() - info.first.offset};
}

// Keeps day as a local day count so that NextRun can add days or hours to it; the other members
// index the bitsets directly, with weekday 0 being Sunday.
struct LocalFields {
  date::local_days day;
  date::year_month_day ymd;
  unsigned weekday;
  int hour;
  int minute;
};

LocalFields localFields(const date::time_zone* zone, Instant t) {
  auto local = zone->to_local(t);
  auto day = floor<days>(local);
  date::hh_mm_ss<nanoseconds> hms{local - day};
  return LocalFields{day, date::year_month_day{day}, date::weekday{day}.c_encoding(),
                     static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count())};
}

// ExplainInvalid searches for these field names in the error text, so a change of wording here
// must be made there too.
Error wrapField(int field, const Error& cause) {
  switch (field) {
    case 0: return errorf("cron: minute field: %w", cause);
    case 1: return errorf("cron: hour field: %w", cause);
    case 2: return errorf("cron: day-of-month field: %w", cause);
    case 3: return errorf("cron: month field: %w", cause);
    default: return errorf("cron: day-of-week field: %w", cause);
  }
}

}  // namespace

const date::time_zone* utcZone() {
  static const date::time_zone* zone = date::locate_zone("UTC");
  return zone;
}

Result<std::vector<int>> parsePart(std::string_view part, int min, int max) {
  std::string_view base = part;
  std::string_view step_text;
  bool has_step = false;
  if (size_t slash = part.find('/'); slash != std::string_view::npos) {
    base = part.substr(0, slash);
    step_text = part.substr(slash + 1);
    // A bare trailing slash does not count as a step: "5/" gives only 5, whereas "5/1" runs from 5
    // to max.
    has_step = !step_text.empty();
  }

  std::int64_t lo = 0;
  std::int64_t hi = 0;
  if (base == "*") {
    lo = min;
    hi = max;
  } else if (size_t dash = base.find('-'); dash != std::string_view::npos) {
    // The first dash is the separator, so "-5" is a range with an empty start and fails as not a
    // number.
    std::string_view start_text = base.substr(0, dash);
    std::string_view end_text = base.substr(dash + 1);
    auto start = readInt(start_text);
    if (!start) return fail(errorf("invalid range start %q: %w", start_text, start.error()));
    auto end = readInt(end_text);
    if (!end) return fail(errorf("invalid range end %q: %w", end_text, end.error()));
    // These three tests together put both ends within [min, max], which also makes the later
    // narrowing to int lossless.
    if (*start < min || *end > max || *end < *start)
      return fail(errorf("range %d-%d out of bounds [%d,%d]", *start, *end, min, max));
    lo = *start;
    hi = *end;
  } else {
    auto value = readInt(base);
    if (!value) return fail(errorf("invalid value %q: %w", base, value.error()));
    if (*value < min || *value > max) return fail(errorf("value %d out of bounds [%d,%d]", *value, min, max));
    lo = *value;
    // With a step, a single value is the start of a run up to max: "5/20" in the minute field
    // gives 5, 25 and 45.
    hi = has_step ? max : *value;
  }

  std::int64_t step = 1;
  if (has_step) {
    auto s = readInt(step_text);
    if (!s) return fail(errorf("invalid step %q: %w", step_text, s.error()));
    if (*s < 1) return fail(errorf("step must be positive, got %d", *s));
    step = *s;
  }

  std::vector<int> values;
  for (std::int64_t v = lo; v <= hi; v += step) {
    values.push_back(static_cast<int>(v));
    if (step > hi - v) break;
  }
  return values;
}

Result<std::vector<int>> parseField(std::string_view field, int min, int max) {
  std::vector<int> values;
  size_t pos = 0;
  while (true) {
    size_t comma = field.find(',', pos);
    // An empty part, as in "1,,2" or after a trailing comma, is still passed on and makes the
    // whole field fail as not a number.
    std::string_view part = field.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    auto part_values = CVX_TRY(parsePart(part, min, max));
    values.insert(values.end(), part_values.begin(), part_values.end());
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return values;
}

Result<CronExpr> ParseCron(std::string_view expr) {
  auto parts = fields(expr);
  if (parts.size() != 5) return fail(errorf("cron: expected 5 fields, got %d", parts.size()));

  // The upper bounds must stay below the sizes of the bitsets filled below, apart from weekday 7,
  // which is folded to 0 first.
  static constexpr std::pair<int, int> bounds[5] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 7}};
  std::vector<int> values[5];
  for (int i = 0; i < 5; ++i) {
    auto v = parseField(parts[i], bounds[i].first, bounds[i].second);
    if (!v) return fail(wrapField(i, v.error()));
    values[i] = std::move(*v);
  }

  CronExpr c;
  for (int v : values[0]) c.minutes_.set(v);
  for (int v : values[1]) c.hours_.set(v);
  for (int v : values[2]) c.days_of_month_.set(v);
  for (int v : values[3]) c.months_.set(v);
  // Folding 7 only after expansion lets a range such as 5-7 parse in ascending order and mean
  // Friday, Saturday and Sunday.
  for (int v : values[4]) c.days_of_week_.set(v == 7 ? 0 : v);
  return c;
}

bool CronExpr::Matches(const Moment& t) const {
  // The two day fields are combined with "and": day 13 with weekday 5 matches only a Friday the
  // 13th.
  LocalFields f = localFields(t.get_time_zone(), t.get_sys_time());
  return months_.test(static_cast<unsigned>(f.ymd.month())) &&
         days_of_month_.test(static_cast<unsigned>(f.ymd.day())) && days_of_week_.test(f.weekday) &&
         hours_.test(f.hour) && minutes_.test(f.minute);
}

Result<Moment> CronExpr::NextRun(const Moment& t) const {
  const date::time_zone* zone = t.get_time_zone();
  // Candidates stay clear of the ends of an Instant's range by more than any zone offset or one month's jump.
  const Instant first = Instant::min() + std::chrono::days(2);
  const Instant last = Instant::max() - std::chrono::days(40);
  const Instant start = t.get_sys_time();
  if (start >= last)
    return fail(
        errorf("cron: no matching time found before %v, the end of the supported time range", format_rfc3339(last)));
  const std::chrono::days horizon(1460);
  // Compares against last - horizon because start + horizon could overflow for a start near the
  // end of the range.
  const Instant limit = start > last - horizon ? last : start + horizon;
  // Flooring and then adding a minute gives a whole minute strictly after start: 09:00:00 leads to
  // 09:01, and 08:59:30 to 09:00.
  Instant candidate = floor<std::chrono::minutes>(start < first ? first : start) + std::chrono::minutes(1);

  while (candidate < limit) {
    // Fields are read afresh for each candidate and tested from the largest unit down, so a jump
    // that lands in a wrong month or day is caught on the next pass.
    LocalFields f = localFields(zone, candidate);
    Instant next;
    if (!months_.test(static_cast<unsigned>(f.ymd.month()))) {
      // Adding a month to a year-month carries into the year, so December 2024 leads to 1 January
      // 2025.
      date::year_month following = f.ymd.year() / f.ymd.month() + date::months(1);
      next = resolveLocal(zone, date::local_days{following / 1});
    } else if (!days_of_month_.test(static_cast<unsigned>(f.ymd.day())) || !days_of_week_.test(f.weekday)) {
      next = resolveLocal(zone, f.day + std::chrono::days(1));
    } else if (!hours_.test(f.hour)) {
      // At hour 23 this adds 24 hours to the local day, which is midnight of the next one.
      next = resolveLocal(zone, f.day + std::chrono::hours(f.hour + 1));
    } else if (minutes_.test(f.minute)) {
      return Moment(zone, candidate);
    } else {
      next = candidate + std::chrono::minutes(1);
    }
    // A jump always moves forward; the guard only keeps an odd zone rule from looping.
    candidate = next > candidate ? next : candidate + std::chrono::minutes(1);
  }
  // When the search was cut short by the range end, the message must name that end, not the
  // four-year horizon.
  if (limit == last)
    return fail(
        errorf("cron: no matching time found before %v, the end of the supported time range", format_rfc3339(last)));
  return fail(errorf("cron: no matching time found within 4 years from %v", FormatMoment(t)));
}

Result<Instant> CronExpr::NextRunIn(Instant t, const date::time_zone* zone) const {
  auto next = CVX_TRY(NextRun(Moment(zone ? zone : utcZone(), t)));
  return next.get_sys_time();
}

Result<Instant> NextRunAfter(std::string_view expr, Instant t, const date::time_zone* zone) {
  auto cron = CVX_TRY(ParseCron(expr));
  return cron.NextRunIn(t, zone);
}

std::string ExplainInvalid(std::string_view expr) {
  auto parsed = ParseCron(expr);
  if (parsed) return "";
  // Order matters: "day-of-month field" contains "month field", so it must be tested before the
  // plain month entry.
  static constexpr std::pair<const char*, const char*> helps[] = {
      {"expected 5 fields",
       "Une planification s'écrit en 5 champs séparés par des espaces : minute, heure, jour du mois, mois, jour de la "
       "semaine (par exemple « 0 9 * * * » pour tous les jours à 9 h)."},
      {"minute field", "Le champ des minutes doit être compris entre 0 et 59 (ou * pour toutes les minutes)."},
      {"hour field", "Le champ de l'heure doit être compris entre 0 et 23 (ou * pour toutes les heures)."},
      {"day-of-month field", "Le champ du jour du mois doit être compris entre 1 et 31 (ou *)."},
      {"day-of-week field",
       "Le champ du jour de la semaine doit être compris entre 0 et 7, 0 et 7 étant le dimanche (ou *)."},
      {"month field", "Le champ du mois doit être compris entre 1 et 12 (ou *)."},
  };
  const std::string& text = parsed.error().text();
  for (const auto& [needle, help] : helps)
    if (text.find(needle) != std::string::npos) return help;
  return "Expression illisible : utilisez des nombres, *, des plages (1-5), des listes (1,3) ou des pas (*/5).";
}

std::string FormatMoment(const Moment& t) {
  date::sys_info info = t.get_info();
  auto local = t.get_local_time();
  auto secs = floor<seconds>(local);
  std::string out = date::format("%Y-%m-%d %H:%M:%S", secs);
  if (auto frac = (local - secs).count(); frac != 0) {
    // Padding to nine digits keeps leading zeros before the trailing ones are cut: 50000000 ns
    // prints as ".05". The fraction is not zero here, so a digit always remains.
    std::string digits = fmt::format("{:09d}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  auto offset = duration_cast<std::chrono::minutes>(info.offset).count();
  // The sign is written first and the offset made positive, so that hours and minutes divide
  // cleanly: -210 minutes prints as -0330.
  out += offset < 0 ? " -" : " +";
  if (offset < 0) offset = -offset;
  out += fmt::format("{:02d}{:02d} ", offset / 60, offset % 60);
  out += info.abbrev;
  return out;
}

}  // namespace cvx::scheduler
