/*
 * Finds values that a decimal column would round or could not hold. One side turns column types
 * into bounds, taken either from what the DDL generator maps or from a table that already exists;
 * the other counts a value's digits on each side of the point and compares them with a bound. The
 * two sides meet by position, since a bound carries the index of its column in the row. SQLite
 * takes its own path, where the limit is what a double keeps rather than the declared digits. A
 * type or value that cannot be read as a number gives nothing and is passed over, not refused.
 */
#include "transfer/table/detail/decimal_fit.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <type_traits>

#include "base/format.hpp"

namespace cvx::transfer {
namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Only `s` is folded to upper case, so `word` must be given in capitals. It is a prefix test with
// no check of what follows the word.
bool startsWithWord(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (upper(s[i]) != word[i]) return false;
  return true;
}

void skipBlanks(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// Reads one integer with blanks allowed on both sides. On failure `i` may already have moved past
// the leading blanks, so a caller has to give up rather than try another reading from there.
bool readInt(std::string_view s, std::size_t& i, int& out) {
  skipBlanks(s, i);
  auto [end, ec] = std::from_chars(s.data() + i, s.data() + s.size(), out);
  if (ec != std::errc{}) return false;
  i = static_cast<std::size_t>(end - s.data());
  skipBlanks(s, i);
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// What one scan of a plain or scientific number text ("-12.340", "1e-05", " 7 ") finds: the digits before
// and after the point once the exponent applies, the mantissa's digits from its first non-zero one to its last,
// and whether the text is a plain integer (sign and digits only). Nothing for anything else.
struct numberText {
  decimalDigits places;
  int significant = 0;
  bool plain = false;
};
// For "-12.340" the mantissa has 5 digits, first = 0, last = 3 and point = 2, which gives 2 digits
// before the point, 2 after and 4 significant: the trailing zero costs nothing. For "1e-05" the
// exponent moves the point from 1 to -4, which gives 0 before and 5 after.
std::optional<numberText> scanText(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  // Positions count mantissa digits only; `point` is how many come before the point.
  long first = -1, last = -1, count = 0, point = -1;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (isDigit(c)) {
      if (c != '0') {
        if (first < 0) first = count;
        last = count;
      }
      ++count;
    } else if (c == '.' && point < 0) {
      point = count;
    } else {
      break;
    }
  }
  if (count == 0) return std::nullopt;
  numberText out;
  // Taken before the exponent is read: stopping at an 'e' leaves `i` short of the end, so "1e5" is
  // not plain although its value is whole.
  out.plain = point < 0 && i == s.size();
  if (point < 0) point = count;
  long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    // std::from_chars refuses a leading plus, so "1e+20" needs it stepped over first.
    if (i < s.size() && s[i] == '+') ++i;
    auto [end, ec] = std::from_chars(s.data() + i, s.data() + s.size(), exponent);
    if (ec != std::errc{} || end == s.data() + i) return std::nullopt;
    i = static_cast<std::size_t>(end - s.data());
    // The clamp keeps the sums below within range of the int casts, while the digit counts stay
    // huge for short mantissas.
    if (exponent > 100000 || exponent < -100000) exponent = exponent > 0 ? 100000 : -100000;
  }
  if (i != s.size()) return std::nullopt;
  // A zero, however written, has no first non-zero digit to measure from, so "0.000" returns the
  // defaults with no significant digit.
  if (first < 0) return out;
  // Where the point falls among the mantissa digits once the exponent applies. It may be negative
  // or lie past the last digit, hence the max with 0: "1200" has last = 1 and at = 4, so 4 digits
  // before the point and none after.
  long at = point + exponent;
  out.places = {static_cast<int>(std::max(0L, at - first)), static_cast<int>(std::max(0L, last + 1 - at))};
  out.significant = static_cast<int>(last - first + 1);
  return out;
}

std::optional<decimalDigits> scanNumber(std::string_view s) {
  auto n = scanText(s);
  if (!n) return std::nullopt;
  return n->places;
}

template <typename F>
std::optional<decimalDigits> scanFloat(F v) {
  if (!(v == v) || v - v != 0) return std::nullopt;  // NaN and infinities are the engine's to refuse
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same value in
  // type F, so 0.1 counts one decimal and not the long binary expansion.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc{}) return std::nullopt;
  return scanNumber(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

// Division truncates toward zero, so negative values, the lowest one included, are counted without
// negating them. -120 gives 3 digits and 0 gives none, as in scanText.
template <typename I>
decimalDigits scanInteger(I v) {
  int n = 0;
  while (v != 0) {
    v /= 10;
    ++n;
  }
  return {n, 0};
}

// A type with SQLite's NUMERIC affinity (no INT, CHAR, CLOB, TEXT, BLOB, REAL, FLOA or DOUB in its name).
std::optional<decimalBound> sqliteNumericType(std::string_view type) {
  std::string up;
  for (char c : type) up.push_back(upper(c));
  if (up.empty()) return std::nullopt;
  for (std::string_view w : {"INT", "CHAR", "CLOB", "TEXT", "BLOB", "REAL", "FLOA", "DOUB"})
    if (up.find(w) != std::string::npos) return std::nullopt;
  // Precision and scale are left alone, because decimalMisfit does not look at them once
  // sqliteNumeric is set.
  decimalBound b;
  b.sqliteNumeric = true;
  return b;
}

// The refusal of a decimal text that SQLite's NUMERIC affinity would turn into a double with other digits.
std::optional<Error> sqliteMisfit(std::string_view name, const sql::Value& value) {
  const std::string* text = nullptr;
  if (const auto* d = std::get_if<sql::Decimal>(&static_cast<const sql::ValueVariant&>(value))) text = &d->text;
  else if (const auto* t = std::get_if<std::string>(&static_cast<const sql::ValueVariant&>(value))) text = t;
  if (!text) return std::nullopt;
  auto n = scanText(*text);
  // A double keeps any decimal of up to 15 significant digits. Zeros at either end are not
  // counted, so "1" followed by twenty zeros passes with a single one.
  if (!n || n->significant <= 15) return std::nullopt;
  if (n->plain) {
    // A whole number that a 64-bit integer holds is stored as one, exactly.
    std::string_view t = *text;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '+')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    // The whole trimmed text must be consumed without overflow. "1234567890123456789" fits and is
    // accepted; "12345678901234567890" overflows and goes on to the refusal with 19 significant
    // digits.
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec == std::errc{} && end == t.data() + t.size()) return std::nullopt;
  }
  return Error(
      sprintf("valeur hors limites pour la colonne '%s' : %d chiffres significatifs, une colonne NUMERIC de "
              "SQLite n'en garde exactement que 15 (la valeur serait arrondie)",
              name, n->significant));
}

}  // namespace

std::optional<decimalBound> parseDecimalType(std::string_view type) {
  std::size_t i = 0;
  skipBlanks(type, i);
  type.remove_prefix(i);
  std::size_t word = 0;
  // "DEC" has to come after "DECIMAL": tried first, it would match "DECIMAL(10,2)" and leave
  // "IMAL" where the parenthesis is expected.
  for (std::string_view w : {"DECIMAL", "NUMERIC", "NUMBER", "DEC"})
    if (startsWithWord(type, w)) {
      word = w.size();
      break;
    }
  if (word == 0) return std::nullopt;
  i = word;
  skipBlanks(type, i);
  if (i >= type.size() || type[i] != '(') return std::nullopt;
  ++i;
  decimalBound b;
  if (!readInt(type, i, b.precision)) return std::nullopt;
  if (i < type.size() && type[i] == ',') {
    ++i;
    if (!readInt(type, i, b.scale)) return std::nullopt;
  }
  // Text after the closing parenthesis is ignored, so a type followed by further clauses still
  // yields its bound.
  if (i >= type.size() || type[i] != ')') return std::nullopt;
  // Keeps precision - scale, the room before the point, from being negative in decimalMisfit.
  if (b.precision <= 0 || b.scale < 0 || b.scale > b.precision) return std::nullopt;
  return b;
}

std::vector<decimalBound> decimalBounds(const ddl::DDLGenerator& gen, std::string_view sgbd,
                                        std::span<const driver::ColumnInfo> columns) {
  std::vector<decimalBound> out;
  const bool sqlite = sgbd == domain::SGBDType::SQLite;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string type = gen.MapColumnType(columns[i]);
    auto b = sqlite ? sqliteNumericType(type) : parseDecimalType(type);
    if (!b) continue;
    // The index counts all the columns, skipped ones included, so the rows checked later must list
    // their columns in this same order.
    b->column = i;
    out.push_back(*b);
  }
  return out;
}

std::vector<decimalBound> existingDecimalBounds(std::string_view sgbd, std::span<const driver::ColumnInfo> row,
                                                std::span<const driver::ColumnInfo> existing) {
  std::vector<decimalBound> out;
  const bool sqlite = sgbd == domain::SGBDType::SQLite;
  auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upper(x) == upper(y); });
  };
  for (std::size_t i = 0; i < row.size(); ++i) {
    // Names are matched with ASCII letter case aside. A row column absent from the existing table
    // gets no bound.
    auto it = std::find_if(existing.begin(), existing.end(),
                           [&](const driver::ColumnInfo& c) { return same(c.Name, row[i].Name); });
    if (it == existing.end()) continue;
    std::optional<decimalBound> b;
    if (sqlite) {
      b = sqliteNumericType(it->DataType);
    } else {
      // When the type has no digits, they are appended and the result parsed again, so that
      // "NUMERIC" with 12 and 3 passes as "NUMERIC(12,3)" while a text type that also reports a
      // precision does not.
      b = parseDecimalType(it->DataType);
      // A catalogue may give the type's word alone, with its digits apart.
      if (!b && it->Precision > 0 && it->Scale >= 0 && it->Scale <= it->Precision &&
          parseDecimalType(it->DataType + "(" + std::to_string(it->Precision) + "," + std::to_string(it->Scale) + ")"))
        b = decimalBound{0, static_cast<int>(it->Precision), static_cast<int>(it->Scale)};
    }
    if (!b) continue;
    // Replaces the placeholder 0 with the position in `row`, not the one in `existing`, since
    // values arrive in the order of the row.
    b->column = i;
    out.push_back(*b);
  }
  return out;
}

// Text is scanned like a decimal, so "12.50" bound for a decimal column is counted too. Kinds with
// no branch here give nothing, which decimalMisfit takes as no objection.
std::optional<decimalDigits> countDecimalDigits(const sql::Value& value) {
  return std::visit(
      [](const auto& v) -> std::optional<decimalDigits> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          return scanInteger(v);
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          return scanFloat(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return scanNumber(v);
        } else if constexpr (std::is_same_v<T, sql::Decimal>) {
          return scanNumber(v.text);
        } else {
          return std::nullopt;
        }
      },
      static_cast<const sql::ValueVariant&>(value));
}

// Stops at the first misfit. Against DECIMAL(5,2), 12.345 fails with 3 decimals, 1234.5 fails with
// 4 digits before a point that leaves room for 3, and 12.340 passes.
std::optional<Error> decimalMisfit(std::span<const decimalBound> bounds, std::span<const std::string> names,
                                   std::span<const sql::Value> row) {
  for (const decimalBound& b : bounds) {
    if (b.column >= row.size()) continue;
    auto digits = countDecimalDigits(row[b.column]);
    if (!digits) continue;
    std::string_view name = b.column < names.size() ? std::string_view(names[b.column]) : std::string_view();
    if (b.sqliteNumeric) {
      if (auto e = sqliteMisfit(name, row[b.column])) return e;
      continue;
    }
    if (digits->fraction > b.scale)
      return Error(
          sprintf("valeur hors limites pour la colonne '%s' : %d chiffres après la virgule, la colonne "
                  "DECIMAL(%d,%d) en garde %d (la valeur serait arrondie)",
                  name, digits->fraction, b.precision, b.scale, b.scale));
    if (digits->integer > b.precision - b.scale)
      return Error(
          sprintf("valeur hors limites pour la colonne '%s' : %d chiffres avant la virgule, la colonne "
                  "DECIMAL(%d,%d) en garde %d",
                  name, digits->integer, b.precision, b.scale, b.precision - b.scale));
  }
  return std::nullopt;
}

}  // namespace cvx::transfer
