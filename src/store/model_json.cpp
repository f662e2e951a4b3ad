// The JSON texts of a model row: declared foreign keys and the destination namespace, with the strict
// reader that refuses any stored namespace it cannot read exactly.
#include <optional>

#include "base/format.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "store/models.hpp"

namespace cvx::store {

namespace {

using domain::DestinationNamespace;

// One token of a JSON text: a delimiter ({ } [ ]), a string (decoded), a number, true, false or null.
struct jsonToken {
  enum class Kind { Delim, String, Number, Literal };
  Kind kind = Kind::Delim;
  std::string text;

  // The kind is tested as well as the text, because a string token whose content is a single brace
  // has the same text as the delimiter.
  bool isDelim(char c) const { return kind == Kind::Delim && text.size() == 1 && text[0] == c; }
};

// A character as a message shows it: 'x' when printable, else quoted with escapes.
std::string quoteChar(char c) {
  // A byte of 0x80 or more fails this test whether char is signed (negative) or unsigned (above
  // 0x7e), so it takes the escaped form.
  if (c >= 0x20 && c < 0x7f) return std::string("'") + c + "'";
  return cvx::sprintf("%q", std::string(1, c));
}

// Reads tokens from a text, one value start at a time; separators are the caller's.
class jsonScanner {
 public:
  explicit jsonScanner(std::string_view s) : s_(s) {}

  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool atEnd() const { return i_ >= s_.size(); }
  // No bounds check: callers test atEnd() first.
  char peek() const { return s_[i_]; }
  void advance() { ++i_; }

  // The token that starts a value, after white space.
  Result<jsonToken> value() {
    skipSpace();
    if (atEnd()) return fail("unexpected end of JSON input");
    char c = s_[i_];
    switch (c) {
      case '{':
      // Only opening brackets start a value. A closing one falls to the default case and fails, so
      // callers must peek for it before they ask for a value.
      case '[': ++i_; return jsonToken{jsonToken::Kind::Delim, std::string(1, c)};
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return fail(invalid(c, "looking for beginning of value"));
    }
  }

 private:
  static std::string invalid(char c, std::string_view where) {
    return "invalid character " + quoteChar(c) + " " + std::string(where);
  }

  // Compares letter by letter, so "nul" reports the end of input and "nux" names the x. What
  // follows the word is not looked at: "truex" gives the token true and leaves x for the next
  // read.
  Result<jsonToken> literal(std::string_view word) {
    for (char want : word) {
      if (atEnd()) return fail("unexpected end of JSON input");
      if (s_[i_] != want) return fail(invalid(s_[i_], "in literal"));
      ++i_;
    }
    return jsonToken{jsonToken::Kind::Literal, std::string(word)};
  }

  Result<jsonToken> number() {
    size_t start = i_;
    auto digits = [&]() -> bool {
      size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ > from;
    };
    if (s_[i_] == '-') ++i_;
    // A leading zero ends the integer part, so 01 gives the token 0 and leaves 1 unread for the
    // caller to refuse.
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return fail(atEnd() ? std::string("unexpected end of JSON input") : invalid(s_[i_], "in numeric literal"));
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits())
        return fail(atEnd() ? std::string("unexpected end of JSON input")
                            : invalid(s_[i_], "after decimal point in numeric literal"));
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits())
        return fail(atEnd() ? std::string("unexpected end of JSON input")
                            : invalid(s_[i_], "in exponent of numeric literal"));
    }
    // The number keeps its spelling and is never converted, so no size or precision limit applies
    // here.
    return jsonToken{jsonToken::Kind::Number, std::string(s_.substr(start, i_ - start))};
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads four hex digits at a given position without moving i_; the caller advances. For example
  // 00e9 gives 0xE9. Fewer than four characters left, or one that is not a hex digit, gives
  // nullopt.
  std::optional<char32_t> hexQuad(size_t at) const {
    if (at + 4 > s_.size()) return std::nullopt;
    char32_t v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      int h = hexValue(s_[k]);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<char32_t>(h);
    }
    return v;
  }

  Result<jsonToken> string() {
    ++i_;  // opening quote
    std::string out;
    while (true) {
      if (atEnd()) return fail("unexpected end of JSON input");
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return jsonToken{jsonToken::Kind::String, std::move(out)};
      }
      // Without the cast, the bytes of a multi-byte UTF-8 character would be negative where char
      // is signed and would be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return fail(invalid(c, "in string literal"));
      if (c != '\\') {
        out += c;
        ++i_;
        continue;
      }
      if (i_ + 1 >= s_.size()) return fail("unexpected end of JSON input");
      char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto v = hexQuad(i_);
          if (!v) return fail("invalid character in \\u hexadecimal character escape");
          i_ += 4;
          char32_t cp = *v;
          // Pairs were checked before scanning; a high surrogate here has its low half next.
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            auto low = hexQuad(i_ + 2);
            if (!low) return fail("invalid character in \\u hexadecimal character escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            i_ += 6;
          }
          unicode::append_utf8(out, cp);
          break;
        }
        default: return fail(invalid(e, "in string escape code"));
      }
    }
  }

  // A view, not a copy: the text must outlive the scanner.
  std::string_view s_;
  size_t i_ = 0;
};

// Writes out only on success, so after a false return the caller's value is unchanged.
bool parseJSONHexQuad(std::string_view s, size_t at, char32_t& out) {
  if (at + 4 > s.size()) return false;
  char32_t v = 0;
  for (size_t k = at; k < at + 4; ++k) {
    char c = s[k];
    int h = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (h < 0) return false;
    v = v * 16 + static_cast<char32_t>(h);
  }
  out = v;
  return true;
}

// The order is fixed: a name's index here is also its slot in seen[] and its case number in the
// switch of unmarshalAndValidateDestinationNamespace, where create_policy is tested as seen[2].
constexpr std::string_view kNamespaceFields[] = {"mode", "name", "create_policy", "origin"};

}  // namespace

// ---- Foreign keys ----

std::string marshalModelForeignKeys(const std::vector<domain::ModelForeignKey>& keys) {
  if (keys.empty()) return "[]";
  return json::dump(json::to_value(keys));
}

Result<std::vector<domain::ModelForeignKey>> unmarshalModelForeignKeys(std::string_view text) {
  std::vector<domain::ModelForeignKey> keys;
  // scanModel turns a NULL column into an empty text, which means no keys rather than a parse
  // error.
  if (text.empty()) return keys;
  auto j = CVX_TRY(json::parse(text));
  if (auto r = json::from_value(j, keys); !r) return fail(r.error());
  // Only the returned keys change, and only their relation type; the stored text keeps the old
  // word until the model is written again.
  for (auto& k : keys)
    if (k.RelationType == "one_to_many") k.RelationType = "many_to_one";
  return keys;
}

// ---- Destination namespace ----

Result<normalizedNamespace> normalizeAndMarshalDestinationNamespace(const DestinationNamespace& ns,
                                                                    const domain::DestinationNamespaceOrigin& origin) {
  // Validation runs on the normalized value, and the text is dumped from that same value before it
  // is moved out, so the two halves of the result agree.
  DestinationNamespace n = ns.Normalized(origin);
  CVX_TRY(n.Validate());
  std::string text = json::dump(n.to_json());
  return normalizedNamespace{std::move(n), std::move(text)};
}

// Tracks only whether the position is inside a string and leaves the grammar to jsonScanner. An
// unterminated string therefore passes here and fails in the scan.
Result<void> validateJSONSurrogatePairs(std::string_view text) {
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!inString) {
      if (c == '"') inString = true;
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    if (i + 1 >= text.size()) return fail("destination namespace: incomplete JSON escape");
    if (text[i + 1] != 'u') {
      ++i;  // the escaped character
      continue;
    }
    char32_t v = 0;
    if (!parseJSONHexQuad(text, i + 2, v)) return fail("destination namespace: invalid Unicode escape");
    if (v >= 0xD800 && v <= 0xDBFF) {
      char32_t low = 0;
      // With i on the first backslash, the second escape starts at i + 6 and its digits fill i + 8
      // to i + 11, so the text must reach at least i + 12.
      if (i + 12 > text.size() || text[i + 6] != '\\' || text[i + 7] != 'u' || !parseJSONHexQuad(text, i + 8, low) ||
          low < 0xDC00 || low > 0xDFFF)
        return fail("destination namespace: unpaired high surrogate escape");
      // Eleven here and one from the loop step over both escapes, twelve characters in all.
      i += 11;
      continue;
    }
    // A valid pair was skipped whole above, so a low half seen here has no high half before it.
    if (v >= 0xDC00 && v <= 0xDFFF) return fail("destination namespace: unpaired low surrogate escape");
    i += 5;
  }
  return {};
}

Result<DestinationNamespace> unmarshalAndValidateDestinationNamespace(std::string_view text) {
  if (!unicode::valid_utf8(text)) return fail("destination namespace: invalid UTF-8");
  // Must come before the scan, because the scanner joins the halves of a pair without checking
  // them.
  CVX_TRY(validateJSONSurrogatePairs(text));

  jsonScanner scan(text);
  auto open = CVX_TRY(scan.value());
  if (!open.isDelim('{')) return fail("destination namespace: expected one JSON object");

  DestinationNamespace ns;
  bool seen[std::size(kNamespaceFields)] = {};
  for (bool first = true;; first = false) {
    scan.skipSpace();
    // A ] also ends the loop, so that the terminator check below reports it. A trailing comma does
    // not get this far: value() then meets the } and fails.
    if (scan.atEnd() || scan.peek() == '}' || scan.peek() == ']') break;
    if (!first) {
      if (scan.peek() != ',')
        return fail("invalid character " + quoteChar(scan.peek()) + " after object key:value pair");
      scan.advance();
    }
    auto key = CVX_TRY(scan.value());
    if (key.kind != jsonToken::Kind::String) return fail("destination namespace: expected a string field name");
    size_t field = std::size(kNamespaceFields);
    for (size_t k = 0; k < std::size(kNamespaceFields); ++k)
      if (key.text == kNamespaceFields[k]) field = k;
    if (field == std::size(kNamespaceFields))
      return fail(cvx::sprintf("destination namespace: unknown field %q", key.text));
    if (seen[field]) return fail(cvx::sprintf("destination namespace: duplicate field %q", key.text));
    seen[field] = true;
    scan.skipSpace();
    if (scan.atEnd()) return fail("unexpected end of JSON input");
    if (scan.peek() != ':') return fail("invalid character " + quoteChar(scan.peek()) + " after object key");
    scan.advance();
    // Only strings are accepted, so null, numbers and nested objects or arrays fail on their first
    // token.
    auto value = CVX_TRY(scan.value());
    if (value.kind != jsonToken::Kind::String)
      return fail(cvx::sprintf("destination namespace: field %q must be a string", key.text));
    switch (field) {
      case 0: ns.Mode = value.text; break;
      case 1: ns.Name = value.text; break;
      case 2: ns.CreatePolicy = value.text; break;
      default: ns.Origin = value.text; break;
    }
  }
  scan.skipSpace();
  if (scan.atEnd()) return fail("unexpected end of JSON input");
  if (scan.peek() != '}') return fail("destination namespace: expected object terminator");
  scan.advance();

  scan.skipSpace();
  // Only white space may follow the object. One more token is read just to name it in the message;
  // both outcomes are errors.
  if (!scan.atEnd()) {
    auto extra = scan.value();
    if (!extra) return fail(errorf("destination namespace: trailing JSON: %w", extra.error()));
    return fail(cvx::sprintf("destination namespace: trailing JSON value %v", extra->text));
  }

  if (ns.Mode == domain::DestinationNamespaceMode::Default &&
      ns.Origin == domain::DestinationNamespaceOrigin::LegacyMigration && ns.CreatePolicy.empty()) {
    // seen[2] tells a missing create_policy from one stored as an empty string: the missing one is
    // filled in below, the empty one is refused.
    if (seen[2]) return fail("destination namespace: legacy create policy must be omitted or valid");
    ns.CreatePolicy = domain::DestinationNamespaceCreatePolicy::RequireExisting;
  }
  // Missing fields are not refused in the loop, so this call judges the completed value, after the
  // legacy policy is filled in.
  CVX_TRY(ns.Validate());
  return ns;
}

}  // namespace cvx::store
