#include "convert/literal_plan.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "base/unicode.hpp"
#include "convert/detail/converter.hpp"
#include "convert/text.hpp"
#include "driver/hfsql/types.hpp"

namespace cvx::convert {

namespace {

using K = sql::Kind;
using TK = LiteralToken::Kind;

int fractionDigits(Dialect d, std::string_view base) {
  auto pick = [&](std::initializer_list<std::pair<std::string_view, int>> table) {
    for (auto [name, digits] : table)
      if (base == name) return digits;
    return 3;
  };
  switch (d) {
    // PostgreSQL, MySQL, MariaDB and SQLite keep microseconds, whatever the source called its type; the engine
    // rounds them to the column's own precision.
    case Dialect::PostgreSQL:
    case Dialect::MySQL:
    case Dialect::SQLite: return 6;
    case Dialect::SQLServer:
      return pick({{"datetime2", 7}, {"datetimeoffset", 7}, {"time", 7}, {"datetime", 3}, {"smalldatetime", 0}});
    case Dialect::Oracle: return pick({{"timestamp", 6}, {"timestamptz", 6}});
    // Firebird keeps 1/10,000 s in every date-time type, whatever the source called its own.
    case Dialect::Firebird: return 4;
    default: return 3;
  }
}

// Whether the engine reads an offset with seconds (+00:09:21); otherwise such values are written in UTC.
bool offsetSecondsAllowed(Dialect d) { return d != Dialect::SQLServer && d != Dialect::Oracle; }

bool isMidnight(const WallTime& t) { return t.hour == 0 && t.minute == 0 && t.second == 0 && t.nanosecond == 0; }

// Text that cleaning leaves as it is: valid UTF-8, not RTF, without the control characters it removes.
bool alreadyClean(std::string_view s) {
  if (s.starts_with("{\\rtf")) return false;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return false;
      ++i;
      continue;
    }
    auto [cp, len] = unicode::decode_rune(s, i);
    if (cp < 0 || cp <= 0x9F) return false;
    i += len;
  }
  return true;
}

// Magnitudes where MySQL, MariaDB and Firebird misread a float's plain digits: written with an exponent.
bool needsExponent(double x) {
  x = std::fabs(x);
  return x != 0 && (x < 1e-6 || x >= 1e15);
}

constexpr char kHexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, std::string_view bytes) {
  size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  char* p = out.data() + at;
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    *p++ = kHexDigits[b >> 4];
    *p++ = kHexDigits[b & 15];
  }
}

// What a literal doubles: its quotes, or its backslashes too (escape strings, MySQL's default mode).
enum class doubled { quotes, quotesAndBackslashes };

// The text between quotes with what `what` names doubled, in one pass.
void appendEscaped(std::string& out, std::string_view s, doubled what) {
  const bool backslashes = what == doubled::quotesAndBackslashes;
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\'' || (backslashes && c == '\\')) {
      out.append(s, from, i + 1 - from);
      out += c;
      from = i + 1;
    }
  }
  out.append(s, from, std::string_view::npos);
}

size_t countOf(std::string_view s, char c) {
  size_t n = 0;
  for (char x : s) n += x == c;
  return n;
}

// The longest text literal Oracle accepts, in bytes.
constexpr size_t kOracleLiteralBytes = 4000;

// Longer Oracle texts become TO_CLOB pieces of at most 4000 bytes each, joined with ||; a doubled quote or
// a multi-byte character is never split.
void appendOracleClobChain(std::string& out, std::string_view clean) {
  bool first = true;
  for (size_t i = 0; i < clean.size();) {
    if (!first) out += " || ";
    first = false;
    out += "TO_CLOB('";
    size_t piece = 0;
    while (i < clean.size()) {
      auto [cp, len] = unicode::decode_rune(clean, i);
      size_t n = cp < 0 ? 1 : len;
      bool quote = clean[i] == '\'';
      size_t add = n + (quote ? 1 : 0);
      if (piece + add > kOracleLiteralBytes) break;
      out.append(clean, i, n);
      if (quote) out += '\'';
      piece += add;
      i += n;
    }
    out += "')";
  }
}

// Firebird's longest string literal: 16383 characters in UTF-8, 65535 bytes in any character set.
constexpr size_t kFirebirdLiteralChars = 16383;
constexpr size_t kFirebirdLiteralBytes = 65535;

size_t utf8Chars(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

Dialect dialectOf(std::string_view e) {
  if (e == "postgresql" || e == "neon" || e == "supabase") return Dialect::PostgreSQL;
  if (e == "sqlserver") return Dialect::SQLServer;
  if (e == "oracle") return Dialect::Oracle;
  if (e == "hfsql") return Dialect::HFSQL;
  if (e == "firebird") return Dialect::Firebird;
  if (e == "sqlite") return Dialect::SQLite;
  return Dialect::MySQL;
}

ColumnPlan planColumn(Dialect d, const ColumnInfo& col) {
  ColumnPlan c;
  c.boolean = isBooleanColumn(col);
  c.numeric = isColumnNumeric(col);
  c.numericDest = isNumericDestination(col);
  c.textual = isColumnTextual(col);
  c.temporal = isColumnTemporal(col);
  c.binaryDest = isBinaryDestination(col);
  c.binaryType = isColumnBinary(col);
  c.memoName = driver::ColumnNameImpliesBinaryMemo(col.Name);
  c.wideBit = isWideBitColumn(col);

  std::string lower = unicode::to_lower(col.DataType);
  using TimeKind = ColumnPlan::TimeKind;
  if (col.GoType == "date" || (col.GoType != "time" && lower == "date")) c.timeKind = TimeKind::Date;
  else if (col.GoType == "time" || lower == "time" || isTimeOfDayType(lower)) c.timeKind = TimeKind::Time;
  else c.timeKind = TimeKind::DateTime;

  std::string base = temporalBaseName(lower);
  c.fractionDigits = fractionDigits(d, base);
  if (any_of(base, {"timestamp", "timestamptz", "datetime", "datetime2", "datetimeoffset", "time", "timetz"}))
    if (auto n = typePrecision(lower)) c.fractionDigits = *n;
  c.offset = any_of(base, {"timestamptz", "timetz", "datetimeoffset"});
  return c;
}

namespace {

// The facts of a column without description, per dialect, computed once.
const ColumnPlan& untypedColumn(Dialect d) {
  static const auto plans = [] {
    std::array<ColumnPlan, 7> out;
    for (size_t i = 0; i < out.size(); ++i) out[i] = planColumn(static_cast<Dialect>(i), ColumnInfo{});
    return out;
  }();
  return plans[static_cast<size_t>(d)];
}

}  // namespace

LiteralPlan::LiteralPlan(Dialect d, std::span<const ColumnInfo> columns) : d_(d), untyped_(&untypedColumn(d)) {
  cols_.reserve(columns.size());
  for (const auto& col : columns) cols_.push_back(planColumn(d, col));
}

std::string_view LiteralPlan::boolWord(bool v) const {
  if (d_ == Dialect::PostgreSQL || d_ == Dialect::Firebird) return v ? "TRUE" : "FALSE";
  return v ? "1" : "0";
}

bool LiteralPlan::bytesAsBinary(std::string_view b, const ColumnPlan& c) const {
  return convert::bytesAsBinary(b, c.binaryType, c.memoName);
}

// --- tokens ---

void LiteralPlan::dateToken(const WallTime& t, LiteralToken& out) const {
  if (d_ == Dialect::Oracle) out.own(TK::Bare, "TO_DATE('" + dateText(t) + "','YYYY-MM-DD')");
  else out.own(TK::Quoted, dateText(t));
}

void LiteralPlan::dateTimeToken(const WallTime& value, const ColumnPlan& c, LiteralToken& out) const {
  WallTime t = c.offset ? offsetReadable(value, offsetSecondsAllowed(d_)) : value;
  std::string s = dateText(t);
  s += ' ';
  s += clockText(t, c.fractionDigits);
  bool zone = c.offset && t.offset_seconds;
  if (d_ == Dialect::Oracle) {
    std::string format = "YYYY-MM-DD HH24:MI:SS";
    if (c.fractionDigits > 0) format += ".FF" + std::to_string(c.fractionDigits);
    if (zone)
      out.own(TK::Bare, "TO_TIMESTAMP_TZ('" + s + " " + offsetText(*t.offset_seconds) + "','" + format + " TZH:TZM')");
    else out.own(TK::Bare, "TO_TIMESTAMP('" + s + "','" + format + "')");
    return;
  }
  if (zone) s += " " + offsetText(*t.offset_seconds);
  out.own(TK::Quoted, std::move(s));
}

void LiteralPlan::timeToken(const WallTime& value, const ColumnPlan& c, LiteralToken& out) const {
  WallTime t = c.offset ? offsetReadable(value, offsetSecondsAllowed(d_)) : value;
  std::string s = clockText(t, c.fractionDigits);
  if (c.offset && t.offset_seconds) s += " " + offsetText(*t.offset_seconds);
  out.own(TK::Quoted, std::move(s));
}

void LiteralPlan::timeValueToken(const WallTime& t, const ColumnPlan& c, LiteralToken& out) const {
  using TimeKind = ColumnPlan::TimeKind;
  // A time-of-day column takes the time alone (a date in front is refused by PostgreSQL).
  if (c.timeKind == TimeKind::Time) return timeToken(t, c, out);
  if (t.year <= 0 && isMidnight(t)) return out.set(TK::Null, {});
  if (c.timeKind == TimeKind::Date) return dateToken(t, out);
  dateTimeToken(t, c, out);
}

// Decoded (Windows-1252 when not UTF-8) and cleaned text; the value's own bytes when nothing changes.
void LiteralPlan::textToken(std::string_view raw, LiteralToken& out) const {
  if (alreadyClean(raw)) return out.set(TK::Text, raw);
  out.own(TK::Text, cleanSQLText(decodeStringText(raw)));
}

// A number's text: bare when it is a plain number (a decimal comma becomes a point), NULL when empty,
// otherwise a text the destination's typing refuses.
void LiteralPlan::numericTextToken(std::string_view text, LiteralToken& out) const {
  if (text.empty()) return out.set(TK::Null, {});
  if (isValidNumericLiteral(text)) return out.copy(TK::Bare, text);
  if (auto fixed = decimalCommaLiteral(text)) return out.own(TK::Bare, std::move(*fixed));
  std::string s(text);
  textToken(s, out);
  if (out.text.data() == s.data()) out.own(TK::Text, std::move(s));
}

void LiteralPlan::floatToken(const sql::Value& v, LiteralToken& out) const {
  bool is32 = v.kind() == K::Float32;
  double x = is32 ? static_cast<double>(std::get<float>(v)) : std::get<double>(v);
  if (!std::isfinite(x)) {
    // No dialect takes these as a bare word: PostgreSQL's float input has its own words, the others get a
    // quoted text a typed column refuses.
    if (d_ == Dialect::PostgreSQL) return out.set(TK::Quoted, std::isnan(x) ? "NaN" : x > 0 ? "Infinity" : "-Infinity");
    return out.set(TK::Text, std::isnan(x) ? "NaN" : x > 0 ? "+Inf" : "-Inf");
  }
  // PostgreSQL reads a bare -0 as the integer 0; its float input keeps the sign of '-0'.
  if (x == 0 && std::signbit(x) && d_ == Dialect::PostgreSQL) return out.set(TK::Quoted, "-0");
  Numeric n = is32 ? Numeric(std::get<float>(v)) : Numeric(x);
  if ((d_ == Dialect::MySQL || d_ == Dialect::Firebird) && needsExponent(x)) out.own(TK::Bare, exponentFloatText(n));
  else out.own(TK::Bare, plainNumericText(n));
}

void LiteralPlan::token(size_t i, const sql::Value& v, LiteralToken& out) const {
  const ColumnPlan& c = i < cols_.size() ? cols_[i] : *untyped_;
  if (v.is_null()) return out.set(TK::Null, {});

  if (c.boolean) {
    if (auto b = coerceToBoolean(v)) return out.set(TK::Bare, boolWord(*b));
  } else if (v.kind() == K::Bool && c.numeric) {
    // A boolean in a numeric column is a bare 1 or 0, whatever the dialect.
    return out.set(TK::Bare, std::get<bool>(v) ? "1" : "0");
  }

  const Bytes* bytes = std::get_if<Bytes>(&v);
  const std::string* text = std::get_if<std::string>(&v);
  std::string_view raw = bytes ? bytes_view(*bytes) : text ? std::string_view(*text) : std::string_view();

  // The dialects' own byte rules.
  switch (d_) {
    case Dialect::MySQL:
      // A wide BIT column reads bytes as its bit pattern.
      if (bytes && (bytesAsBinary(raw, c) || c.wideBit)) return out.set(TK::Hex, raw);
      break;
    case Dialect::Oracle:
    case Dialect::Firebird:
      if (bytes && bytesAsBinary(raw, c)) return out.set(TK::Hex, raw);
      break;
    case Dialect::SQLite:
      if (bytes && (c.binaryType || bytesAsBinary(raw, c))) return out.set(TK::Hex, raw);
      break;
    case Dialect::PostgreSQL:
      if (bytes || text) {
        if (bytes) {
          if (c.binaryDest) return out.set(TK::Hex, raw);
          if (bytesAsBinary(raw, c) || !(c.textual || looksLikeTextOrWindows1252(raw))) return out.set(TK::Hex, raw);
        }
        // Text is passed as a string (dates included); in a numeric column a plain number goes bare. A
        // number is ASCII, so the value's own bytes tell as well as their decoding.
        if (c.numeric) {
          if (isValidNumericLiteral(raw)) return out.set(TK::Bare, raw);
          if (auto fixed = decimalCommaLiteral(raw)) return out.own(TK::Bare, std::move(*fixed));
        }
        return textToken(raw, out);
      }
      break;
    default: break;
  }

  // Bytes into a binary type keep every byte: never read as text.
  if (bytes && c.binaryDest) return out.set(TK::Hex, raw);
  if (bytes && c.textual && !bytesAsBinary(raw, c)) return textToken(raw, out);

  if (bytes || text) {
    if (c.numeric) {
      std::string s = decodeStringText(raw);
      std::string_view trimmed = unicode::trim_space(s);
      return numericTextToken(trimmed, out);
    }
    if (c.temporal) {
      std::string s = decodeStringText(raw);
      if (auto t = parseDateString(s)) return timeValueToken(*t, c, out);
      textToken(s, out);
      if (out.text.data() == s.data()) out.own(TK::Text, std::move(s));
      return;
    }
  }

  switch (v.kind()) {
    case K::Bool: return out.set(TK::Bare, boolWord(std::get<bool>(v)));
    case K::Int64:
    case K::Uint64: {
      char buf[24];
      auto r = v.kind() == K::Int64 ? std::to_chars(buf, buf + sizeof buf, std::get<std::int64_t>(v))
                                    : std::to_chars(buf, buf + sizeof buf, std::get<std::uint64_t>(v));
      return out.copy(TK::Bare, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
    }
    case K::Float32:
    case K::Float64: return floatToken(v, out);
    case K::Time: return timeValueToken(std::get<WallTime>(v), c, out);
    case K::Text: return textToken(raw, out);
    case K::Decimal: {
      const std::string& digits = std::get<sql::Decimal>(v).text;
      // Outside a numeric column the exact digits stay text ("0.10" is not 0.1 in a text column).
      if (!c.numericDest) return textToken(digits, out);
      return numericTextToken(unicode::trim_space(digits), out);
    }
    case K::Bytes:
      if (!bytesAsBinary(raw, c) && looksLikeTextOrWindows1252(raw)) return textToken(raw, out);
      return out.set(TK::Hex, raw);
    case K::Null: break;
  }
  out.set(TK::Null, {});
}

// --- rendering ---

void LiteralPlan::renderText(std::string_view clean, std::string& out) const {
  switch (d_) {
    case Dialect::MySQL: break;
    case Dialect::PostgreSQL:
      // A text holding a backslash is written as an escape string, which reads the same whatever
      // standard_conforming_strings says.
      if (clean.find('\\') != std::string_view::npos) {
        out += "E'";
        appendEscaped(out, clean, doubled::quotesAndBackslashes);
        out += '\'';
        return;
      }
      out += '\'';
      appendEscaped(out, clean, doubled::quotes);
      out += '\'';
      return;
    case Dialect::SQLServer:
      // National literals keep characters outside the server's code page.
      out += "N'";
      appendEscaped(out, clean, doubled::quotes);
      out += '\'';
      return;
    case Dialect::Oracle:
      if (clean.size() + countOf(clean, '\'') > kOracleLiteralBytes) return appendOracleClobChain(out, clean);
      [[fallthrough]];
    default:
      out += '\'';
      appendEscaped(out, clean, doubled::quotes);
      out += '\'';
      return;
  }
  // MySQL and MariaDB with backslash escapes on.
  out += '\'';
  appendEscaped(out, clean, doubled::quotesAndBackslashes);
  out += '\'';
}

void LiteralPlan::renderHex(std::string_view bytes, std::string& out) const {
  switch (d_) {
    case Dialect::MySQL:
      if (bytes.empty()) return void(out += "X''");
      break;
    case Dialect::PostgreSQL:
      out += "'\\x";
      appendHex(out, bytes);
      out += '\'';
      return;
    case Dialect::Oracle:
      if (bytes.empty()) return void(out += "EMPTY_BLOB()");
      out += "HEXTORAW('";
      appendHex(out, bytes);
      out += "')";
      return;
    case Dialect::Firebird:
    case Dialect::SQLite:
      out += d_ == Dialect::Firebird ? "x'" : "X'";
      appendHex(out, bytes);
      out += '\'';
      return;
    default: break;
  }
  out += "0x";
  appendHex(out, bytes);
}

void LiteralPlan::render(const LiteralToken& t, std::string& out) const {
  switch (t.kind) {
    case TK::Null: out += "NULL"; return;
    case TK::Bare: out += t.text; return;
    case TK::Quoted:
      out += '\'';
      out += t.text;
      out += '\'';
      return;
    case TK::Text: return renderText(t.text, out);
    case TK::Hex: return renderHex(t.text, out);
  }
}

size_t LiteralPlan::renderedSize(const LiteralToken& t) const {
  switch (t.kind) {
    case TK::Null: return 4;
    case TK::Bare: return t.text.size();
    case TK::Quoted: return t.text.size() + 2;
    case TK::Text: {
      size_t quotes = countOf(t.text, '\'');
      switch (d_) {
        case Dialect::MySQL: return t.text.size() + quotes + countOf(t.text, '\\') + 2;
        case Dialect::PostgreSQL: {
          size_t backslashes = countOf(t.text, '\\');
          return t.text.size() + quotes + 2 + (backslashes ? backslashes + 1 : 0);
        }
        case Dialect::SQLServer: return t.text.size() + quotes + 3;
        case Dialect::Oracle:
          if (t.text.size() + quotes > kOracleLiteralBytes) {
            std::string s;
            appendOracleClobChain(s, t.text);
            return s.size();
          }
          [[fallthrough]];
        default: return t.text.size() + quotes + 2;
      }
    }
    case TK::Hex: {
      size_t digits = 2 * t.text.size();
      switch (d_) {
        case Dialect::MySQL: return t.text.empty() ? 3 : digits + 2;
        case Dialect::PostgreSQL: return digits + 4;
        case Dialect::Oracle: return t.text.empty() ? 12 : digits + 12;
        case Dialect::Firebird:
        case Dialect::SQLite: return digits + 3;
        default: return digits + 2;
      }
    }
  }
  return 0;
}

std::string_view LiteralPlan::copyText(const LiteralToken& t) {
  std::string_view s = t.text;
  if (t.kind == TK::Bare && s.size() > 1 && s[0] == '-' && s.find_first_not_of("0.", 1) == std::string_view::npos)
    s.remove_prefix(1);
  return s;
}

void LiteralPlan::appendCopyField(const LiteralToken& t, std::string& out) {
  switch (t.kind) {
    case TK::Null: out += "\\N"; return;
    case TK::Hex:
      out += "\\\\x";
      appendHex(out, t.text);
      return;
    default: break;
  }
  size_t from = 0;
  const std::string_view s = copyText(t);
  for (size_t i = 0; i < s.size(); ++i) {
    char e;
    switch (s[i]) {
      case '\\': e = '\\'; break;
      case '\t': e = 't'; break;
      case '\n': e = 'n'; break;
      case '\r': e = 'r'; break;
      default: continue;
    }
    out.append(s, from, i - from);
    out += '\\';
    out += e;
    from = i + 1;
  }
  out.append(s, from, std::string_view::npos);
}

void LiteralPlan::append(size_t i, const sql::Value& v, std::string& out) const {
  LiteralToken t;
  token(i, v, t);
  render(t, out);
}

void LiteralPlan::appendOrBind(size_t i, const sql::Value& v, std::string& out, std::vector<sql::Arg>& bound) const {
  if (d_ != Dialect::Firebird) return append(i, v, out);
  const ColumnPlan& c = i < cols_.size() ? cols_[i] : *untyped_;
  // Doubles into number columns are bound: Firebird's reading of decimal digits is not exact (its last bit
  // may change) and refuses exponents near the bottom of the range. A float keeps its shortest text, but
  // a negative zero is bound too: Firebird reads -0 as 0.
  const double* x = std::get_if<double>(&v);
  const float* f = std::get_if<float>(&v);
  if (f && *f == 0 && std::signbit(*f) && c.numericDest && !c.boolean) {
    bound.emplace_back(*f);
    out += '?';
    return;
  }
  if (x && std::isfinite(*x) && c.numericDest && !c.boolean) {
    bound.emplace_back(*x);
    out += '?';
    return;
  }
  // Texts and bytes past the literal limits go as parameters: the engine takes them as BLOBs.
  LiteralToken t;
  token(i, v, t);
  if (t.kind == TK::Hex && t.text.size() > kFirebirdLiteralBytes) {
    bound.emplace_back(v);
    out += '?';
    return;
  }
  if (t.kind == TK::Text && (utf8Chars(t.text) > kFirebirdLiteralChars || t.text.size() > kFirebirdLiteralBytes) &&
      renderedSize(t) > kFirebirdLiteralChars + 2) {
    bound.emplace_back(std::string(t.text));
    out += '?';
    return;
  }
  render(t, out);
}

}  // namespace cvx::convert
