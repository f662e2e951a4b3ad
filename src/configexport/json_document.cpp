// The JSON form of the configuration document: writing, the raw-text checks, the token walk and decoding.
#include <optional>
#include <set>

#include "base/format.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "configexport/detail/readers.hpp"
#include "configexport/detail/records.hpp"

namespace cvx::configexport::detail {

using json::Json;

namespace {

// ---- writing ----

class JsonWriter {
 public:
  // The version is fixed for the whole run, so nested records are filtered by the same version as
  // the document that holds them.
  explicit JsonWriter(std::int64_t version) : version_(version) {}

  Json value(const std::string& s) const { return s; }
  Json value(std::int64_t i) const { return i; }
  Json value(bool b) const { return b; }
  template <class T>
  Json value(const std::vector<T>& list) const {
    Json a = Json::array();
    for (const T& e : list) a.push_back(value(e));
    return a;
  }
  template <class T>
  Json value(const std::optional<T>& v) const {
    // An empty optional that is written gives an explicit null; leaving the key out is decided
    // earlier, by writesField in the record overload.
    return v ? value(*v) : Json(nullptr);
  }
  template <Record R>
  Json value(const R& record) const {
    Json o = Json::object();
    visitFields(
        [&](const char* key, const auto& field, unsigned flags) {
          // writesField sees the field, its flags and the version together; when it says no, the
          // key is left out altogether rather than written as null.
          if (writesField(field, flags, version_)) o[key] = value(field);
        },
        record);
    return o;
  }

 private:
  std::int64_t version_;
};

// ---- tokens ----

struct Token {
  enum class Kind { End, Delim, String, Number, Literal };
  Kind kind = Kind::End;
  char delim = 0;     // { } [ ] , :
  std::string text;   // decoded string, number or literal text
  size_t offset = 0;  // where the token starts
};

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string describeChar(std::string_view s, size_t i) {
  auto [cp, n] = unicode::decode_rune(s, i);
  return cvx::quote(s.substr(i, n));
}

// A lexer over RFC 8259 tokens; the grammar between tokens is the walk's business.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view s) : s_(s) {}

  // Skips white space, then picks the reader by the first character, which is enough to tell JSON
  // tokens apart. At the end of input it returns an End token, not an error; the callers decide
  // whether the end is allowed there.
  Result<Token> next() {
    while (pos_ < s_.size() && isJSONSpace(s_[pos_])) ++pos_;
    Token t;
    t.offset = pos_;
    if (pos_ >= s_.size()) return t;
    char c = s_[pos_];
    switch (c) {
      case '{':
      case '}':
      case '[':
      case ']':
      case ',':
      case ':':
        ++pos_;
        t.kind = Token::Kind::Delim;
        t.delim = c;
        t.text = std::string(1, c);
        return t;
      case '"':
        t.kind = Token::Kind::String;
        CVX_TRY(readString(t.text));
        return t;
      case 't':
      case 'f':
      case 'n':
        t.kind = Token::Kind::Literal;
        CVX_TRY(readLiteral(t.text));
        return t;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          t.kind = Token::Kind::Number;
          CVX_TRY(readNumber(t.text));
          return t;
        }
        return fail(cvx::sprintf("offset %d: invalid character %s looking for beginning of value", pos_,
                                 describeChar(s_, pos_)));
    }
  }

 private:
  Result<void> unexpectedEnd() const { return fail("unexpected end of JSON input"); }

  // Matches a prefix and does not look at what follows: "nullx" gives the token null, and the x
  // fails in the next call as an invalid character.
  Result<void> readLiteral(std::string& out) {
    for (std::string_view word : {"true", "false", "null"}) {
      if (s_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        out = word;
        return {};
      }
    }
    return fail(cvx::sprintf("offset %d: invalid literal", pos_));
  }

  // Follows the JSON number grammar: optional minus, integer part, optional fraction, optional
  // exponent, with at least one digit wherever digits are due, so "-", "1." and "2e+" fail. The
  // offset in the error is that of the first character, not of the spot where reading stopped.
  Result<void> readNumber(std::string& out) {
    size_t start = pos_;
    auto digits = [&] {
      size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    auto bad = [&] { return fail(cvx::sprintf("offset %d: invalid number", start)); };
    if (s_[pos_] == '-') ++pos_;
    // A leading zero stands alone. In "[01]" the token is 0, and the 1 left over comes out as a
    // second number, which walkArray refuses because it wanted a comma or a closing bracket.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return bad();
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return bad();
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) return bad();
    }
    out = s_.substr(start, pos_ - start);
    return {};
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::optional<char32_t> hexQuad(size_t at) const {
    if (at + 4 > s_.size()) return std::nullopt;
    char32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
      int h = hexValue(s_[at + i]);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<char32_t>(h);
    }
    return v;
  }

  Result<void> readString(std::string& out) {
    size_t start = pos_++;
    out.clear();
    while (true) {
      if (pos_ >= s_.size()) return unexpectedEnd();
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      // The cast matters where char is signed: bytes of 0x80 and above would be negative there,
      // and non-ASCII text would be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        return fail(cvx::sprintf("offset %d: invalid control character in string", pos_));
      }
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= s_.size()) return unexpectedEnd();
      char e = s_[pos_ + 1];
      pos_ += 2;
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
          auto v = hexQuad(pos_);
          if (!v) return fail(cvx::sprintf("offset %d: invalid escape in string", pos_ - 2));
          pos_ += 4;
          char32_t cp = *v;
          // A high surrogate joins with the escape right behind it when that is a low one: D83D
          // and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. If not, pos_ stays put and the
          // second escape is read on its own in the next round.
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            auto low = hexQuad(pos_ + 2);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
              pos_ += 6;
            }
          }
          // A surrogate left without its partner has no UTF-8 form, so it becomes the replacement
          // character. The loss cannot be seen in the decoded text, so unpaired escapes have to be
          // looked for in the raw payload.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = unicode::kReplacement;
          unicode::append_utf8(out, cp);
          break;
        }
        default:
          return fail(cvx::sprintf("offset %d: invalid escape in string (string began at offset %d)", pos_ - 2, start));
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// ---- the structure walk ----

class StructureWalk {
 public:
  // The walk builds nothing: it goes through the tokens and returns the first breach of grammar,
  // key set, key uniqueness or depth. walkJSONValue, walkObject and walkArray call one another,
  // passing down the path for messages, such as $.models[0], and the number of containers open
  // around the value.
  explicit StructureWalk(std::string_view payload) : tokens_(payload) {}

  Result<void> run() {
    CVX_TRY(walkJSONValue("$", 0));
    // Uses the tokenizer directly, since the end of input is what is wanted here, while next()
    // below turns it into an error.
    auto t = tokens_.next();
    if (!t) return fail(cvx::errorf("trailing data: %w", t.error()));
    if (t->kind == Token::Kind::End) return {};
    // Separates a second value, as in "{} {}", from a stray delimiter, as in "{}]", which is
    // reported with its offset.
    bool startsValue = t->kind != Token::Kind::Delim || t->delim == '{' || t->delim == '[';
    if (startsValue) return fail("multiple values are not supported");
    return fail(
        cvx::sprintf("trailing data: offset %d: invalid character %q after top-level value", t->offset, t->text));
  }

 private:
  Result<Token> next() {
    auto t = tokens_.next();
    if (!t) return t;
    if (t->kind == Token::Kind::End) return fail("unexpected end of JSON input");
    return t;
  }

  Result<void> walkJSONValue(const std::string& path, int depth) {
    Token t = CVX_TRY(next());
    if (t.kind != Token::Kind::Delim) return {};
    if (t.delim == '{' || t.delim == '[') {
      // depth counts open containers, so the limit itself is allowed and one more is refused. The
      // test stands before the recursive call and so bounds the stack whatever the payload holds.
      if (depth + 1 > maxDocumentDepth) {
        return fail(cvx::sprintf("%s: nesting deeper than %d levels is not supported", path, maxDocumentDepth));
      }
      return t.delim == '{' ? walkObject(path, depth + 1) : walkArray(path, depth + 1);
    }
    return fail(cvx::sprintf("%s: unexpected delimiter %q", path, t.text));
  }

  Result<void> walkArray(const std::string& path, int depth) {
    // An empty array closes at once; peeking is done by reading the element and handing it back.
    Tokenizer saved = tokens_;
    Token first = CVX_TRY(next());
    if (first.kind == Token::Kind::Delim && first.delim == ']') return {};
    tokens_ = saved;
    for (size_t index = 0;; ++index) {
      // After a comma a value must follow: in "[1,]" the closing bracket reaches walkJSONValue and
      // is refused as an unexpected delimiter.
      CVX_TRY(walkJSONValue(path + "[" + std::to_string(index) + "]", depth));
      Token t = CVX_TRY(next());
      if (t.kind == Token::Kind::Delim && t.delim == ']') return {};
      if (t.kind != Token::Kind::Delim || t.delim != ',') return fail(cvx::sprintf("%s: array is not closed", path));
    }
  }

  Result<void> walkObject(const std::string& path, int depth) {
    std::set<std::string> seen;
    Token t = CVX_TRY(next());
    if (t.kind == Token::Kind::Delim && t.delim == '}') return {};
    while (true) {
      if (t.kind != Token::Kind::String) return fail(cvx::sprintf("%s: object key is not a string", path));
      const std::string& key = t.text;
      // The same key set serves at every level, so this does not tell whether a known key belongs
      // in this particular object.
      if (!canonicalExportKeys().contains(key)) {
        return fail(cvx::sprintf("%s: unknown or non-canonical key %q", path, key));
      }
      // Compared in lower case, so two keys that differ in case alone also count as duplicates.
      if (!seen.insert(unicode::to_lower(key)).second) return fail(cvx::sprintf("%s: duplicate key %q", path, key));
      Token colon = CVX_TRY(next());
      if (colon.kind != Token::Kind::Delim || colon.delim != ':') {
        return fail(cvx::sprintf("%s: expected a colon after key %q", path, key));
      }
      CVX_TRY(walkJSONValue(path + "." + key, depth));
      Token after = CVX_TRY(next());
      if (after.kind == Token::Kind::Delim && after.delim == '}') return {};
      if (after.kind != Token::Kind::Delim || after.delim != ',') {
        return fail(cvx::sprintf("%s: object is not closed", path));
      }
      t = CVX_TRY(next());
    }
  }

  Tokenizer tokens_;
};

// ---- decoding ----

struct JsonAdapter {
  using Node = Json;

  bool isNull(const Json& n) const { return n.is_null(); }
  bool isMapping(const Json& n) const { return n.is_object(); }
  bool isSequence(const Json& n) const { return n.is_array(); }
  std::string where(const Json&, const std::string& path) const { return path; }

  template <class F>
  Result<void> forEachMember(const Json& n, F&& f) const {
    for (auto it = n.begin(); it != n.end(); ++it) CVX_TRY(f(it.key(), it.value()));
    return {};
  }
  template <class F>
  Result<void> forEachItem(const Json& n, F&& f) const {
    for (const Json& item : n) CVX_TRY(f(item));
    return {};
  }

  static std::string kind(const Json& n) {
    switch (n.type()) {
      case Json::value_t::string: return "a string";
      case Json::value_t::boolean: return "a boolean";
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float: return "a number";
      case Json::value_t::array: return "a list";
      case Json::value_t::object: return "an object";
      default: return "null";
    }
  }

  Result<void> readText(const Json& n, std::string& out, const std::string& where) const {
    if (!n.is_string()) return fail(cvx::sprintf("%s: expected a string, found %s", where, kind(n)));
    out = n.get<std::string>();
    return {};
  }
  Result<void> readInteger(const Json& n, std::int64_t& out, const std::string& where) const {
    // The library reports unsigned numbers as integers too, so the unsigned ones are set apart
    // first. What passes here fits std::int64_t already.
    if (n.is_number_integer() && !n.is_number_unsigned()) {
      out = n.get<std::int64_t>();
      return {};
    }
    // Compared as unsigned before the cast: 9223372036854775807 passes, while 9223372036854775808
    // would turn negative and goes on to the refusal below, as do fractions such as 1.5.
    if (n.is_number_unsigned() && n.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      out = static_cast<std::int64_t>(n.get<std::uint64_t>());
      return {};
    }
    if (n.is_number()) return fail(cvx::sprintf("%s: number is not a 64-bit integer", where));
    return fail(cvx::sprintf("%s: expected an integer, found %s", where, kind(n)));
  }
  Result<void> readBoolean(const Json& n, bool& out, const std::string& where) const {
    if (!n.is_boolean()) return fail(cvx::sprintf("%s: expected a boolean, found %s", where, kind(n)));
    out = n.get<bool>();
    return {};
  }
};

// The structure walk has already refused a second value and trailing input, so any failure here is the
// reader's own.
Result<Json> parseJSONValue(std::string_view payload) { return json::read_value(payload); }

}  // namespace

std::string writeJSON(const ExportData& data) {
  return json::dump(JsonWriter(data.Version).value(data), {.indent = 2, .escape_html = true});
}

// Scans the raw text, because decoding puts the replacement character where half a pair stood. It
// is no grammar check: it follows the quotes, so that backslashes outside a string are passed
// over, and leaves other breaches to the structure walk.
Result<void> validateJSONSurrogatePairs(std::string_view s) {
  auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  // parseJSONHexQuad: the value of four hexadecimal digits at i, if there are four.
  auto parseJSONHexQuad = [&](size_t i) -> std::optional<unsigned> {
    if (i + 4 > s.size()) return std::nullopt;
    unsigned v = 0;
    for (size_t k = i; k < i + 4; ++k) {
      if (!isHex(s[k])) return std::nullopt;
      char c = s[k];
      // Setting bit 0x20 turns a capital letter into its small one, so 'F' and 'f' both give 15;
      // isHex has already shut out everything else.
      v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  };
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      inString = !inString;
      continue;
    }
    if (c != '\\' || !inString) continue;
    if (i + 1 >= s.size()) return fail("json structure: incomplete escape");
    if (s[i + 1] != 'u') {
      ++i;  // the escaped character, so that \" does not end the string
      continue;
    }
    auto v = parseJSONHexQuad(i + 2);
    if (!v) return fail("json structure: invalid Unicode escape");
    if (*v >= 0xD800 && *v <= 0xDBFF) {
      size_t next = i + 6;
      std::optional<unsigned> low;
      if (next + 1 < s.size() && s[next] == '\\' && s[next + 1] == 'u') low = parseJSONHexQuad(next + 2);
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return fail("json structure: unpaired high surrogate escape");
      // Stops on the last digit of the second escape and lets the loop step past it. For a pair
      // starting at 10, next is 16 and i becomes 21, so the scan resumes at 22, twelve characters
      // on.
      i = next + 5;
      continue;
    }
    if (*v >= 0xDC00 && *v <= 0xDFFF) return fail("json structure: unpaired low surrogate escape");
    i += 5;
  }
  return {};
}

// Runs the entire structure walk, so unknown keys, excess depth, bad grammar and trailing input
// are refused here along with duplicates.
Result<void> rejectDuplicateJSONKeys(std::string_view payload) {
  if (auto r = StructureWalk(payload).run(); !r) return fail(cvx::errorf("json structure: %w", r.error()));
  return {};
}

Result<ExportData> decodeJSON(std::string_view payload) {
  auto parsed = parseJSONValue(payload);
  if (!parsed) return fail(cvx::errorf("json unmarshal: %w", parsed.error()));
  JsonAdapter adapter;
  ExportData data;
  if (!parsed->is_object()) {
    return fail(cvx::sprintf("json unmarshal: $: expected an object, found %s", JsonAdapter::kind(*parsed)));
  }
  if (auto r = RecordDecoder<JsonAdapter>(adapter).decode(*parsed, data, "$"); !r) {
    return fail(cvx::errorf("json unmarshal: %w", r.error()));
  }
  return data;
}

// Looks at the keys themselves, so a version 2 field counts even when its value is null. The
// version is not checked here; calling this on a version 2 document would refuse its regular
// fields.
Result<void> rejectLegacyCurrentFieldsJSON(std::string_view payload) {
  auto parsed = parseJSONValue(payload);
  if (!parsed) return fail(cvx::errorf("json legacy contract: %w", parsed.error()));
  auto listOfMaps = [&](const char* key) -> Result<const Json*> {
    auto it = parsed->find(key);
    // A missing or null list gives a null pointer, which check takes as nothing to do. Otherwise
    // the pointer leads into parsed, which outlives both checks.
    if (it == parsed->end() || it->is_null()) return nullptr;
    if (!it->is_array()) return fail(cvx::sprintf("json legacy contract: %s is not a list", key));
    for (const Json& e : *it) {
      if (!e.is_object() && !e.is_null()) {
        return fail(cvx::sprintf("json legacy contract: %s holds a value that is not an object", key));
      }
    }
    return &*it;
  };
  auto check = [](const Json* list, const char* label, std::initializer_list<const char*> keys) -> Result<void> {
    if (!list) return {};
    for (size_t i = 0; i < list->size(); ++i) {
      const Json& e = (*list)[i];
      if (!e.is_object()) continue;
      for (const char* k : keys) {
        if (e.contains(k)) return fail(cvx::sprintf("json legacy contract: %s[%d] contains V2 field %q", label, i, k));
      }
    }
    return {};
  };
  // Both lists are tested for shape before any key is looked up, so a malformed connections list
  // is reported ahead of a version 2 field in models.
  const Json* models = CVX_TRY(listOfMaps("models"));
  const Json* connections = CVX_TRY(listOfMaps("connections"));
  CVX_TRY(check(models, "model", {"destination_namespace", "active_schema_id", "foreign_keys"}));
  CVX_TRY(check(connections, "connection", {"hfsql_base_path", "hfsql_mode", "hfsql_analysis_path"}));
  return {};
}

}  // namespace cvx::configexport::detail
