// The literal writer of each destination dialect and the factory that picks one.
#include <cmath>
#include <optional>

#include "base/unicode.hpp"
#include "convert/detail/converter.hpp"
#include "convert/text.hpp"

namespace cvx::convert {

namespace {

const Bytes* binary_bytes(const sql::Value& v, const ColumnInfo& col) {
  const auto* b = std::get_if<Bytes>(&v);
  return b && shouldTreatBytesAsBinary(bytes_view(*b), col) ? b : nullptr;
}

// Magnitudes where MySQL, MariaDB and Firebird misread a float's plain digits: written with an exponent.
bool needs_exponent(Numeric v) {
  if (std::holds_alternative<std::int64_t>(v) || std::holds_alternative<std::uint64_t>(v)) return false;
  double x = std::fabs(std::visit([](auto n) { return static_cast<double>(n); }, v));
  return x != 0 && (x < 1e-6 || x >= 1e15);
}

// A date-time type's fraction digits when its text gives none, per engine.
int fraction_digits(std::string_view base, std::initializer_list<std::pair<std::string_view, int>> table) {
  for (auto [name, digits] : table)
    if (base == name) return digits;
  return 3;
}

class mysqlConverter final : public baseConverter {
 public:
  std::string StringToSQL(std::string_view text) const override { return StringToSQLMySQL(text); }
  std::string ValueToSQL(const sql::Value& v, const ColumnInfo& col) const override {
    if (auto b = booleanColumnLiteral(v, col)) return *b;
    if (const Bytes* b = binary_bytes(v, col)) return binaryLiteral(bytes_view(*b));
    // A wide BIT column reads bytes as its bit pattern.
    if (const auto* b = std::get_if<Bytes>(&v); b && isWideBitColumn(col)) return binaryLiteral(bytes_view(*b));
    return valueToSQL(v, col);
  }

 protected:
  std::string binaryLiteral(std::string_view bytes) const override {
    return bytes.empty() ? "X''" : "0x" + hex_encode(bytes);
  }
  std::string floatLiteral(Numeric v) const override {
    return needs_exponent(v) ? exponentFloatText(v) : NumericToSQL(v);
  }
  int defaultFractionDigits(std::string_view base) const override {
    return fraction_digits(base, {{"datetime", 0}, {"timestamp", 0}, {"time", 0}});
  }
};

class postgresConverter final : public baseConverter {
 public:
  std::string BoolToSQL(bool v) const override { return v ? "TRUE" : "FALSE"; }
  // A text holding a backslash is written as an escape string, which reads the same whatever
  // standard_conforming_strings says.
  std::string StringToSQL(std::string_view text) const override {
    std::string literal = convert::StringToSQL(text);
    if (literal.find('\\') == std::string::npos) return literal;
    return "E" + StringToSQLMySQL(text);
  }
  std::string ValueToSQL(const sql::Value& v, const ColumnInfo& col) const override {
    if (auto b = booleanColumnLiteral(v, col)) return *b;
    if (const auto* b = std::get_if<Bytes>(&v)) {
      std::string_view raw = bytes_view(*b);
      if (isBinaryDestination(col)) return binaryLiteral(raw);
      if (!shouldTreatBytesAsBinary(raw, col) && (isColumnTextual(col) || looksLikeTextOrWindows1252(raw)))
        return textLiteral(decodeTextBytes(raw), col);
      return binaryLiteral(raw);
    }
    if (const auto* text = std::get_if<std::string>(&v)) return textLiteral(decodeStringText(*text), col);
    return valueToSQL(v, col);
  }

 protected:
  std::string binaryLiteral(std::string_view bytes) const override { return "'\\x" + hex_encode(bytes) + "'"; }
  // The float input's own words.
  std::string nonFiniteLiteral(double v) const override {
    return std::isnan(v) ? "'NaN'" : v > 0 ? "'Infinity'" : "'-Infinity'";
  }
  int defaultFractionDigits(std::string_view base) const override {
    return fraction_digits(base, {{"timestamp", 6}, {"timestamptz", 6}, {"time", 6}, {"timetz", 6}});
  }

 private:
  // Text is passed as a string (dates included); in a numeric column a plain number goes bare.
  std::string textLiteral(const std::string& text, const ColumnInfo& col) const {
    if (isColumnNumeric(col)) {
      if (isValidNumericLiteral(text)) return text;
      if (auto fixed = decimalCommaLiteral(text)) return *fixed;
    }
    return StringToSQL(text);
  }
};

class sqlserverConverter final : public baseConverter {
 public:
  // National literals keep characters outside the server's code page.
  std::string StringToSQL(std::string_view text) const override { return "N" + convert::StringToSQL(text); }

 protected:
  int defaultFractionDigits(std::string_view base) const override {
    return fraction_digits(
        base, {{"datetime2", 7}, {"datetimeoffset", 7}, {"time", 7}, {"datetime", 3}, {"smalldatetime", 0}});
  }
  bool offsetSecondsAllowed() const override { return false; }
};

// The longest text literal Oracle accepts, in bytes.
constexpr size_t kOracleLiteralBytes = 4000;

class oracleConverter final : public baseConverter {
 public:
  // Longer texts become TO_CLOB pieces of at most 4000 bytes each, joined with ||.
  std::string StringToSQL(std::string_view text) const override {
    std::string clean = cleanSQLText(text);
    std::string escaped = escapeSingleQuotesStr(clean);
    if (escaped.size() <= kOracleLiteralBytes) return "'" + escaped + "'";
    std::string out;
    for (size_t i = 0; i < clean.size();) {
      std::string piece;
      while (i < clean.size()) {
        auto [cp, len] = unicode::decode_rune(clean, i);
        size_t n = cp < 0 ? 1 : len;
        size_t add = n + (clean[i] == '\'' ? 1 : 0);
        if (piece.size() + add > kOracleLiteralBytes) break;
        piece.append(clean, i, n);
        if (clean[i] == '\'') piece += '\'';
        i += n;
      }
      if (!out.empty()) out += " || ";
      out += "TO_CLOB('" + piece + "')";
    }
    return out;
  }

  std::string ValueToSQL(const sql::Value& v, const ColumnInfo& col) const override {
    if (auto b = booleanColumnLiteral(v, col)) return *b;
    if (const Bytes* b = binary_bytes(v, col)) return binaryLiteral(bytes_view(*b));
    return valueToSQL(v, col);
  }

 protected:
  std::string binaryLiteral(std::string_view bytes) const override {
    return bytes.empty() ? "EMPTY_BLOB()" : "HEXTORAW('" + hex_encode(bytes) + "')";
  }
  int defaultFractionDigits(std::string_view base) const override {
    return fraction_digits(base, {{"timestamp", 6}, {"timestamptz", 6}});
  }
  bool offsetSecondsAllowed() const override { return false; }

  std::string dateLiteral(const WallTime& t) const override { return "TO_DATE('" + dateText(t) + "','YYYY-MM-DD')"; }

  std::string dateTimeLiteral(const WallTime& value_time, TimeFormat f) const override {
    WallTime t = f.offset ? offsetReadable(value_time, offsetSecondsAllowed()) : value_time;
    std::string value = dateText(t) + " " + clockText(t, f.digits);
    std::string format = "YYYY-MM-DD HH24:MI:SS";
    if (f.digits > 0) format += ".FF" + std::to_string(f.digits);
    if (f.offset && t.offset_seconds)
      return "TO_TIMESTAMP_TZ('" + value + " " + offsetText(*t.offset_seconds) + "','" + format + " TZH:TZM')";
    return "TO_TIMESTAMP('" + value + "','" + format + "')";
  }
};

// Firebird's longest string literal: 16383 characters in UTF-8, 65535 bytes in any character set.
constexpr size_t kFirebirdLiteralChars = 16383;
constexpr size_t kFirebirdLiteralBytes = 65535;

// Characters of a valid UTF-8 text.
size_t utf8_chars(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The text a quoted literal 'it''s' stands for, when the literal is one quoted string.
std::optional<std::string> quoted_text(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '\'' || literal.back() != '\'') return std::nullopt;
  std::string out;
  out.reserve(literal.size() - 2);
  for (size_t i = 1; i + 1 < literal.size(); ++i) {
    out += literal[i];
    if (literal[i] == '\'') {
      if (literal[i + 1] != '\'') return std::nullopt;
      ++i;
    }
  }
  return out;
}

class firebirdConverter final : public baseConverter {
 public:
  std::string BoolToSQL(bool v) const override { return v ? "TRUE" : "FALSE"; }
  std::string ValueToSQL(const sql::Value& v, const ColumnInfo& col) const override {
    if (auto b = booleanColumnLiteral(v, col)) return *b;
    if (const Bytes* b = binary_bytes(v, col)) return binaryLiteral(bytes_view(*b));
    return valueToSQL(v, col);
  }

  // Texts and bytes past the literal limits go as parameters: the engine takes them as BLOBs.
  // Doubles into number columns are bound too: Firebird's reading of decimal digits is not exact (its last
  // bit may change) and refuses exponents near the bottom of the range.
  std::string ValueToSQLOrBind(const sql::Value& v, const ColumnInfo& col,
                               std::vector<sql::Arg>& bound) const override {
    if (const double* x = std::get_if<double>(&v);
        x && std::isfinite(*x) && isNumericDestination(col) && !isBooleanColumn(col)) {
      bound.emplace_back(*x);
      return "?";
    }
    std::string literal = ValueToSQL(v, col);
    if (literal.size() <= kFirebirdLiteralChars + 2) return literal;
    if (literal.starts_with("x'")) {
      if (literal.size() - 3 <= 2 * kFirebirdLiteralBytes) return literal;
      const auto* b = std::get_if<Bytes>(&v);
      if (!b) return literal;
      bound.emplace_back(*b);
      return "?";
    }
    auto text = quoted_text(literal);
    if (!text || (utf8_chars(*text) <= kFirebirdLiteralChars && text->size() <= kFirebirdLiteralBytes)) return literal;
    bound.emplace_back(std::move(*text));
    return "?";
  }

 protected:
  std::string binaryLiteral(std::string_view bytes) const override { return "x'" + hex_encode(bytes) + "'"; }
  std::string floatLiteral(Numeric v) const override {
    return needs_exponent(v) ? exponentFloatText(v) : NumericToSQL(v);
  }
  int defaultFractionDigits(std::string_view base) const override {
    return fraction_digits(base, {{"timestamp", 4}, {"timestamptz", 4}, {"time", 4}, {"timetz", 4}});
  }
};

class sqliteConverter final : public baseConverter {
 public:
  std::string ValueToSQL(const sql::Value& v, const ColumnInfo& col) const override {
    if (auto b = booleanColumnLiteral(v, col)) return *b;
    if (const auto* b = std::get_if<Bytes>(&v);
        b && (isColumnBinary(col) || shouldTreatBytesAsBinary(bytes_view(*b), col)))
      return binaryLiteral(bytes_view(*b));
    return valueToSQL(v, col);
  }

 protected:
  std::string binaryLiteral(std::string_view bytes) const override { return "X'" + hex_encode(bytes) + "'"; }
};

class hfsqlConverter final : public baseConverter {};

}  // namespace

std::unique_ptr<TypeConverter> NewTypeConverter(std::string_view engine_type) {
  if (engine_type == "postgresql" || engine_type == "neon" || engine_type == "supabase")
    return std::make_unique<postgresConverter>();
  if (engine_type == "sqlserver") return std::make_unique<sqlserverConverter>();
  if (engine_type == "oracle") return std::make_unique<oracleConverter>();
  if (engine_type == "hfsql") return std::make_unique<hfsqlConverter>();
  if (engine_type == "firebird") return std::make_unique<firebirdConverter>();
  if (engine_type == "sqlite") return std::make_unique<sqliteConverter>();
  return std::make_unique<mysqlConverter>();
}

}  // namespace cvx::convert
