/*
 * Sorts columns into kinds by type name and turns booleans, numbers, dates and times between
 * values and the texts SQL literals are built from. Most column tests lower the type name and
 * compare it, whole or cut down to its base name, with fixed lists; the byte tests add what the
 * content itself looks like. Dates come in through parseDateString, which tries one accepted form
 * after another with a Cursor, and go out through the fixed-width writers. Floats are printed by
 * std::to_chars in scientific form, then rearranged with or without an exponent. No function
 * depends on an earlier call.
 */
#include "convert/type_converter.hpp"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "convert/detail/converter.hpp"
#include "convert/text.hpp"
#include "driver/hfsql/types.hpp"

namespace cvx::convert {

namespace {

using K = sql::Kind;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool starts_any(std::string_view s, std::initializer_list<std::string_view> list) {
  for (auto x : list)
    if (s.starts_with(x)) return true;
  return false;
}
bool contains_any(std::string_view s, std::initializer_list<std::string_view> list) {
  for (auto x : list)
    if (s.find(x) != std::string_view::npos) return true;
  return false;
}

std::string lower_type(const ColumnInfo& col) { return unicode::to_lower(col.DataType); }

// The type name before any "(" and without MySQL's sign and fill modifiers: "int(10) unsigned" gives int.
std::string base_type_name(std::string_view lower) {
  std::string_view s = unicode::trim_space(lower);
  if (auto p = s.find('('); p != std::string_view::npos) s = unicode::trim_space(s.substr(0, p));
  // Modifiers can be stacked, so passes repeat until one cuts nothing: "int unsigned zerofill"
  // loses " zerofill" in the first pass and " unsigned" in the second. The leading blank in each
  // modifier keeps " signed" from matching inside "unsigned".
  for (bool again = true; again;) {
    again = false;
    for (std::string_view mod : {" unsigned", " signed", " zerofill"}) {
      if (s.ends_with(mod)) {
        s = unicode::trim_space(s.substr(0, s.size() - mod.size()));
        again = true;
      }
    }
  }
  return std::string(s);
}

// Matches one parenthesised list with the blanks before it, wherever it stands. Removing it joins
// the words around it: "time(6) with time zone" becomes "time with time zone", which cutting at
// the "(" would reduce to "time".
const RE2& argument_list_pattern() {
  static const RE2 re(R"(\s*\([^)]*\))");
  return re;
}
[[maybe_unused]] const RE2& argument_list_pattern_at_start = argument_list_pattern();

}  // namespace

// Expects lower case. "timestamp(6) with time zone" gives "timestamptz", while the local and
// without forms both give plain "timestamp"; a name with no zone suffix only loses its argument
// list and outer blanks.
std::string temporalBaseName(std::string_view lower) {
  std::string s(lower);
  RE2::GlobalReplace(&s, argument_list_pattern(), "");
  std::string_view v = unicode::trim_space(s);
  auto cut = [&](std::string_view suffix) {
    if (!v.ends_with(suffix)) return false;
    v = unicode::trim_space(v.substr(0, v.size() - suffix.size()));
    return true;
  };
  if (cut(" with local time zone") || cut(" without time zone")) return std::string(v);
  if (cut(" with time zone")) return std::string(v) + "tz";
  return std::string(v);
}

// Reads only a lone number in the first parentheses: "datetime2( 3 )" gives 3, but "decimal(10,2)"
// gives nothing because a comma follows the digits. Values above 9 are refused, nine being the
// digits a nanosecond field can hold.
std::optional<int> typePrecision(std::string_view d) {
  auto p = d.find('(');
  if (p == std::string_view::npos) return std::nullopt;
  size_t q = p + 1;
  while (q < d.size() && d[q] == ' ') ++q;
  size_t start = q;
  while (q < d.size() && is_digit(d[q])) ++q;
  size_t end = q;
  while (q < d.size() && d[q] == ' ') ++q;
  // Limiting the text to one or two digits before std::stoi means the conversion can neither throw
  // nor overflow.
  if (end == start || end - start > 2 || q >= d.size() || d[q] != ')') return std::nullopt;
  int n = std::stoi(std::string(d.substr(start, end - start)));
  if (n > 9) return std::nullopt;
  return n;
}

// The comma is always taken as the decimal point, never as a thousands separator: "12,5" gives
// "12.5" and "1,234" gives "1.234". A second comma, any point, or a comma without a digit on both
// sides gives no result.
std::optional<std::string> decimalCommaLiteral(std::string_view s) {
  auto p = s.find(',');
  if (p == std::string_view::npos || s.find(',', p + 1) != std::string_view::npos) return std::nullopt;
  if (s.find('.') != std::string_view::npos) return std::nullopt;
  if (p == 0 || !is_digit(s[p - 1]) || p + 1 >= s.size() || !is_digit(s[p + 1])) return std::nullopt;
  std::string out(s);
  out[p] = '.';
  if (!isValidNumericLiteral(out)) return std::nullopt;
  return out;
}

namespace {

// The shortest digits that read back as the same value at the value's own width, written without exponent:
// the largest 32-bit float is 340282350000000000000000000000000000000, not its binary value's every digit.
template <class F>
std::string float_text(F v) {
  // NaN and infinities must leave here, since the steps below expect digits and an 'e'. Their
  // texts are not plain digits, so a caller writing a number has to deal with them itself.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return format_float(static_cast<double>(v), sizeof(F) * 8);
  std::string_view s(buf, static_cast<size_t>(end - buf));
  std::string out;
  if (s.starts_with('-')) {
    out += '-';
    s.remove_prefix(1);
  }
  auto e = s.find('e');
  std::string digits;
  // Collects the digits without their point: 1.25e-03 leaves "125" here and -3 in exp.
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  // std::from_chars does not accept a leading '+'; if it stayed, exp would remain 0 and large
  // values would lose their scale.
  if (es.starts_with('+')) es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  // digits d1 d2 ... dn stand for d1.d2...dn × 10^exp: the point falls after exp + 1 digits.
  int point = exp + 1;
  int n = static_cast<int>(digits.size());
  // With "125" and exponent -3, point is -2: two zeros go after "0." and the result is 0.00125.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    // With "15" and exponent 3, point is 4 and n is 2, so two zeros are added: 1500. When point
    // equals n nothing is added, which also covers zero itself.
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

template <class F>
std::string exponent_text(F v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return float_text(v);
  std::string_view s(buf, static_cast<size_t>(end - buf));
  auto e = s.find('e');
  std::string out(s.substr(0, e));
  out += 'E';
  std::string_view exp = s.substr(e + 1);
  if (exp.starts_with('+')) exp.remove_prefix(1);
  bool negative = exp.starts_with('-');
  // The sign is set aside so that the zeros behind it can be dropped; the loop leaves the last
  // digit, so an exponent of 00 ends as E0.
  if (negative) exp.remove_prefix(1);
  while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
  if (negative) out += '-';
  out += exp;
  return out;
}

// --- date texts ---

struct Cursor {
  std::string_view s;
  size_t i = 0;

  bool done() const { return i == s.size(); }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Takes exactly n digits or none: on failure the position stays where it was. This is why
  // "2024-1-05" is refused, its month having one digit. The callers ask for at most four digits,
  // far from overflowing an int.
  std::optional<int> digits(size_t n) {
    if (i + n > s.size()) return std::nullopt;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      if (!is_digit(s[i + k])) return std::nullopt;
      v = v * 10 + (s[i + k] - '0');
    }
    i += n;
    return v;
  }
};

// Three zero-padded fields joined by sep, the first of first_width digits, the others of two.
bool read_fields(Cursor& c, size_t first_width, char sep, int& a, int& b, int& d) {
  auto x = c.digits(first_width);
  if (!x || !c.eat(sep)) return false;
  auto y = c.digits(2);
  if (!y || !c.eat(sep)) return false;
  auto z = c.digits(2);
  if (!z) return false;
  // The outputs are assigned only once all three fields have been read, although a failed read may
  // already have moved the cursor.
  a = *x;
  b = *y;
  d = *z;
  return true;
}

bool read_date(Cursor& c, WallTime& t) { return read_fields(c, 4, '-', t.year, t.month, t.day); }

// hh:mm:ss with an optional fraction of any length.
bool read_clock(Cursor& c, WallTime& t) {
  if (!read_fields(c, 2, ':', t.hour, t.minute, t.second)) return false;
  t.nanosecond = 0;
  // A point is consumed only when a digit follows, so "10:20:30." leaves its point unread and
  // parseDateString refuses the text.
  if (c.i < c.s.size() && c.s[c.i] == '.' && c.i + 1 < c.s.size() && is_digit(c.s[c.i + 1])) {
    ++c.i;
    int n = 0;
    std::int32_t ns = 0;
    while (c.i < c.s.size() && is_digit(c.s[c.i])) {
      // Digits past the ninth are consumed but dropped, so longer fractions are truncated, not
      // rounded, and ns stays within 32 bits.
      if (n < 9) {
        ns = ns * 10 + (c.s[c.i] - '0');
        ++n;
      }
      ++c.i;
    }
    // Scales a short fraction to nanoseconds: ".5" has n at 1 and ns at 5, and eight more steps
    // give 500000000.
    for (; n < 9; ++n) ns *= 10;
    t.nanosecond = ns;
  }
  return t.hour <= 23 && t.minute <= 59 && t.second <= 59;
}

// Sets the offset only on success, in seconds east of UTC: "+05:30" gives 19800 and "-03:00" gives
// -10800. The colon is required and a lower-case z is not accepted.
bool read_zone(Cursor& c, WallTime& t) {
  if (c.eat('Z')) {
    t.offset_seconds = 0;
    return true;
  }
  int sign = c.eat('+') ? 1 : c.eat('-') ? -1 : 0;
  if (!sign) return false;
  auto h = c.digits(2);
  if (!h || !c.eat(':')) return false;
  auto m = c.digits(2);
  if (!m || *h > 23 || *m > 59) return false;
  t.offset_seconds = sign * (*h * 3600 + *m * 60);
  return true;
}

bool valid_date(const WallTime& t) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes the table below. Year 0 is accepted, and counts as
  // a leap year, because time-only texts are placed in it.
  if (t.month < 1 || t.month > 12 || t.day < 1) return false;
  bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
  int max = days[t.month - 1] + (t.month == 2 && leap ? 1 : 0);
  return t.day <= max;
}

}  // namespace

// --- numbers and column kinds ---

bool isValidNumericLiteral(std::string_view s) {
  if (s.empty()) return false;
  if (s[0] == '+' || s[0] == '-') {
    s.remove_prefix(1);
    if (s.empty()) return false;
  }
  // At least one digit is needed, so "-" and "." are refused while "5." and ".5" pass.
  bool point = false, digit = false;
  for (char c : s) {
    if (is_digit(c)) {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digit;
}

bool isColumnTextual(const ColumnInfo& col) {
  if (col.GoType == "string") return true;
  std::string d = lower_type(col);
  return starts_any(d, {"varchar", "nvarchar", "char", "nchar"}) ||
         any_of(d, {"text", "ntext", "mediumtext", "longtext", "tinytext", "enum", "set", "json", "jsonb", "xml",
                    "uuid", "citext", "clob", "nclob"}) ||
         contains_any(d, {"character varying", "character", "blob sub_type text"});
}

bool isColumnBinary(const ColumnInfo& col) {
  std::string d = lower_type(col);
  if (col.GoType == "[]byte") {
    // A driver may deliver text as bytes, so a textual type name wins over the []byte
    // representation.
    if (isColumnTextual(col)) return false;
    if (contains_any(d, {"blob", "bytea", "binary", "image"})) return true;
  }
  return any_of(d, {"bytea", "blob", "longblob", "mediumblob", "tinyblob"}) || starts_any(d, {"varbinary", "binary"}) ||
         contains_any(d, {"memo binaire", "memobinaire"});
}

bool isColumnNumeric(const ColumnInfo& col) {
  if (any_of(col.GoType, {"int", "int32", "int64", "decimal", "float32", "float64"})) return true;
  // Whole base type names: "interval" is not an "int".
  return any_of(
      base_type_name(lower_type(col)),
      {"decimal", "numeric", "int", "integer", "int2", "int4", "int8", "bigint", "smallint", "tinyint", "mediumint",
       "float", "float4", "float8", "double", "double precision", "real", "money", "smallmoney"});
}

bool isColumnTemporal(const ColumnInfo& col) {
  if (any_of(col.GoType, {"date", "time", "datetime", "time.Time"})) return true;
  std::string d = lower_type(col);
  return any_of(d, {"date", "time", "smalldatetime", "datetime2"}) || starts_any(d, {"datetime", "timestamp"});
}

// Expects lower case. The whole remaining name is compared, so "time(3)" matches and "timestamp"
// does not.
bool isTimeOfDayType(std::string_view lower_type) {
  std::string s(lower_type);
  RE2::GlobalReplace(&s, argument_list_pattern(), "");
  return any_of(unicode::trim_space(s), {"time", "time2", "timetz", "time with time zone", "time without time zone"});
}

bool isBinaryDestination(const ColumnInfo& col) {
  std::string d = lower_type(col);
  if (contains_any(d, {"memo binaire", "memobinaire"})) return true;
  std::string base = base_type_name(d);
  // A blob that spells out its sub_type is settled here: "blob sub_type text" is not binary,
  // whereas a bare "blob" goes on to the list below and is.
  if (base.starts_with("blob sub_type")) return base == "blob sub_type binary" || base == "blob sub_type 0";
  return any_of(base, {"bytea", "blob", "tinyblob", "mediumblob", "longblob", "binary", "varbinary", "binary varying",
                       "image", "raw", "long raw"});
}

// True for "bit(8)", false for "bit" and "bit(1)", which hold a single bit. Anything but digits
// and blanks in the parentheses gives false.
bool isWideBitColumn(const ColumnInfo& col) {
  std::string d = lower_type(col);
  if (base_type_name(d) != "bit") return false;
  auto p = d.find('(');
  if (p == std::string::npos) return false;
  int n = 0;
  for (size_t i = p + 1; i < d.size() && d[i] != ')'; ++i) {
    if (d[i] == ' ') continue;
    // Testing n before it grows keeps it at 10009 or less, so a long run of digits cannot
    // overflow.
    if (!is_digit(d[i]) || n > 1000) return false;
    n = n * 10 + (d[i] - '0');
  }
  return n > 1;
}

bool isBooleanColumn(const ColumnInfo& col) { return driver::IsBooleanColumn(col) && !isWideBitColumn(col); }

bool isNumericDestination(const ColumnInfo& col) {
  if (isColumnNumeric(col)) return true;
  return any_of(base_type_name(lower_type(col)),
                {"number", "binary_float", "binary_double", "serial", "bigserial", "smallserial", "bit", "year"});
}

bool bytesAsBinary(std::string_view b, bool binary_type, bool memo_name) {
  // Content and column type come first: a file-path name never turns a signature or a binary column into text.
  if (hasBinaryMagic(b)) return true;
  // Bytes in a binary column still count as text when they read as text and the name does not
  // imply a memo; empty bytes read as text.
  if (binary_type) return memo_name || !looksLikeTextOrWindows1252(b);
  // Outside a binary column the name is only a hint: the bytes must also hold a NUL or be invalid
  // UTF-8.
  if (memo_name && !b.empty()) return b.find('\0') != std::string_view::npos || !unicode::valid_utf8(b);
  return false;
}

bool shouldTreatBytesAsBinary(std::string_view b, const ColumnInfo& col) {
  // false for file-path names
  return bytesAsBinary(b, isColumnBinary(col), driver::ColumnNameImpliesBinaryMemo(col.Name));
}

// An empty result means the value has no boolean reading, which callers must keep apart from
// false.
std::optional<bool> coerceToBoolean(const sql::Value& v) {
  switch (v.kind()) {
    case K::Bool: return std::get<bool>(v);
    case K::Int64: return std::get<std::int64_t>(v) != 0;
    case K::Uint64: return std::get<std::uint64_t>(v) != 0;
    case K::Float32: return std::get<float>(v) != 0;
    case K::Float64: return std::get<double>(v) != 0;
    case K::Decimal: {
      const std::string& s = std::get<sql::Decimal>(v).text;
      if (!isValidNumericLiteral(s)) return std::nullopt;
      // Works on the digits themselves, so no size or scale is lost: "-0.00" is false and "0.01"
      // is true.
      return s.find_first_of("123456789") != std::string::npos;
    }
    case K::Text: {
      std::string s = unicode::to_lower(std::get<std::string>(v));
      if (any_of(s, {"1", "t", "y", "true", "yes"})) return true;
      if (any_of(s, {"", "0", "f", "n", "no", "false"})) return false;
      return std::nullopt;
    }
    case K::Bytes: {
      const Bytes& b = std::get<Bytes>(v);
      if (b.size() != 1) return std::nullopt;
      // A single byte may be a raw number or a character, so both 0 and '0' are false; any other
      // byte is true.
      return !(b[0] == 0 || b[0] == '0');
    }
    default: return std::nullopt;
  }
}

Result<WallTime> parseDateString(std::string_view text) {
  std::string_view s = unicode::trim_space(text);
  if (s.empty()) return fail("empty date string");
  using Form = bool (*)(Cursor&, WallTime&);
  static constexpr Form forms[] = {
      // RFC 3339
      [](Cursor& c, WallTime& t) { return read_date(c, t) && c.eat('T') && read_clock(c, t) && read_zone(c, t); },
      [](Cursor& c, WallTime& t) { return read_date(c, t) && c.eat(' ') && read_clock(c, t); },
      [](Cursor& c, WallTime& t) { return read_date(c, t) && c.eat('T') && read_clock(c, t); },
      [](Cursor& c, WallTime& t) { return read_date(c, t); },
      [](Cursor& c, WallTime& t) {
        // The text gives no date, so only the year is set here; month and day keep the values
        // WallTime starts with.
        t.year = 0;
        return read_clock(c, t);
      },
  };
  for (Form form : forms) {
    Cursor c{s};
    WallTime t;
    // Each form starts with a fresh cursor and time, as a failed one may leave both half filled.
    // The whole text must be consumed, so a date followed by a clock is not taken as a date alone,
    // and "2023-02-29" is refused by valid_date.
    if (form(c, t) && c.done() && valid_date(t)) return t;
  }
  return fail(sprintf("cannot parse date string: %q", text));
}

// --- literal texts ---

namespace {

// Appends n (0 to 10^width - 1) in `width` digits, zero-padded.
void putDigits(char*& p, unsigned n, int width) {
  // Fills from the right, lowest digit first, then moves the caller's pointer past the field.
  // Higher digits that do not fit would be lost, hence the range checks in the callers.
  for (int k = width - 1; k >= 0; --k) {
    p[k] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  p += width;
}

bool inRange(int v, int hi) { return v >= 0 && v <= hi; }

}  // namespace

// Written by hand: every date and time value of a transfer passes here.
std::string dateText(const WallTime& t) {
  // Values too wide for the fixed layout, or negative, go through snprintf, which widens the
  // field: year 12024 keeps its five digits.
  if (!inRange(t.year, 9999) || !inRange(t.month, 99) || !inRange(t.day, 99)) {
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
    return std::string(buf, static_cast<size_t>(n));
  }
  char buf[10], *p = buf;
  putDigits(p, static_cast<unsigned>(t.year), 4);
  *p++ = '-';
  putDigits(p, static_cast<unsigned>(t.month), 2);
  *p++ = '-';
  putDigits(p, static_cast<unsigned>(t.day), 2);
  return std::string(buf, 10);
}

std::string clockText(const WallTime& t, int digits) {
  // More than nine digits must take this path too: the buffer of the fast one holds eight clock
  // characters, a point and nine digits.
  if (!inRange(t.hour, 99) || !inRange(t.minute, 99) || !inRange(t.second, 99) || !inRange(t.nanosecond, 999999999) ||
      digits > 9) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour, t.minute, t.second);
    std::string out(buf, static_cast<size_t>(n));
    if (digits > 0) {
      std::int32_t frac = t.nanosecond;
      for (int k = digits; k < 9; ++k) frac /= 10;
      n = std::snprintf(buf, sizeof buf, ".%0*d", digits, static_cast<int>(frac));
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  char buf[18], *p = buf;
  putDigits(p, static_cast<unsigned>(t.hour), 2);
  *p++ = ':';
  putDigits(p, static_cast<unsigned>(t.minute), 2);
  *p++ = ':';
  putDigits(p, static_cast<unsigned>(t.second), 2);
  if (digits > 0) {
    unsigned frac = static_cast<unsigned>(t.nanosecond);
    // Cuts the fraction without rounding, so 23:59:59.999999999 with three digits ends in .999 and
    // never has to carry into the next day.
    for (int k = digits; k < 9; ++k) frac /= 10;
    *p++ = '.';
    putDigits(p, frac, digits);
  }
  return std::string(buf, static_cast<size_t>(p - buf));
}

// The sign is taken off first, since -1800 divided into hours would give 0 and lose it; the result
// is "-00:30". Seconds appear only when there are some: 561 gives "+00:09:21".
std::string offsetText(int offset_seconds) {
  char sign = offset_seconds < 0 ? '-' : '+';
  int off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  char buf[24];
  int n = off % 60 ? std::snprintf(buf, sizeof buf, "%c%02d:%02d:%02d", sign, off / 3600, (off / 60) % 60, off % 60)
                   : std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, (off / 60) % 60);
  return std::string(buf, static_cast<size_t>(n));
}

WallTime offsetReadable(const WallTime& t, bool seconds_allowed) {
  if (seconds_allowed || !t.offset_seconds || *t.offset_seconds % 60 == 0) return t;
  // Keeps the instant and changes the clock reading: 12:00:00 at +00:09:21 becomes 11:50:39 at
  // offset zero.
  return WallTime::from_instant(t.to_instant(), 0);
}

// Only floats get an exponent: the double 1500 gives "1.5E3", the integer 1500 stays "1500".
std::string exponentFloatText(Numeric v) {
  return std::visit(
      [](auto x) -> std::string {
        using T = decltype(x);
        if constexpr (std::is_floating_point_v<T>) return exponent_text(x);
        else return std::to_string(x);
      },
      v);
}

// A float is visited at its own width, so 0.1f gives "0.1" and not the longer digits of its value
// as a double.
std::string plainNumericText(Numeric v) {
  return std::visit(
      [](auto x) -> std::string {
        using T = decltype(x);
        if constexpr (std::is_floating_point_v<T>) return float_text(x);
        else return std::to_string(x);
      },
      v);
}

}  // namespace cvx::convert
