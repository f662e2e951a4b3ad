/*
 * Writes and reads JSON for the rest of the program. dump walks a value with an explicit stack and
 * sends scalars and empty containers to write_leaf. The readers parse, parse_exact and
 * parse_strict run check_depth before the library sees the text, then differ in what they keep:
 * parse takes the library's value, parse_exact builds its own from parser events so that number
 * texts survive, and parse_strict watches the events for duplicate keys and trailing content.
 * Numbers kept as text travel as binary values with a private subtype, which the writer and
 * canonical_dump both have to recognise.
 */
#include "base/json.hpp"

#include <optional>
#include <set>

#include "base/format.hpp"
#include "base/unicode.hpp"

namespace cvx {
// Defined in format.cpp but absent from its header, so this declaration must match the definition
// or the link fails.
std::string format_json_float(double v, int bits);
}

namespace cvx::json {
namespace {

void write_string(std::string& out, std::string_view s, bool escape_html) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [cp, n] = unicode::decode_rune(s, i);
    if (cp < 0) out += "\\ufffd";
    else if (cp == 0x2028) out += "\\u2028";
    else if (cp == 0x2029) out += "\\u2029";
    else out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
}

// A scalar, or an empty array or object.
void write_leaf(std::string& out, const Json& j, const DumpOptions& o) {
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out += "null"; break;
    case Json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(j.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(j.get<std::uint64_t>()); break;
    case Json::value_t::number_float: out += format_json_float(j.get<double>(), 64); break;
    case Json::value_t::string: write_string(out, j.get_ref<const std::string&>(), o.escape_html); break;
    case Json::value_t::binary: {
      // Must come before the Base64 branch: number text is also a binary value and would otherwise
      // be written as a quoted string.
      if (is_number_text(j)) {
        out += number_text_of(j);
        break;
      }
      std::string raw(j.get_binary().begin(), j.get_binary().end());
      write_string(out, base64_encode(raw), o.escape_html);
      break;
    }
    case Json::value_t::array: out += "[]"; break;
    case Json::value_t::object: out += "{}"; break;
  }
}

// Writes j with a stack of open containers in place of recursion, so any depth fits.
void write(std::string& out, const Json& root, const DumpOptions& o) {
  // One container being written: next is the child still to come and depth the container's own
  // level. The pointers and iterators refer into root, which must not change during the write.
  struct Open {
    const Json* value;
    Json::const_iterator next;
    int depth;
  };
  std::vector<Open> open;
  auto newline = [&](int d) {
    // A negative indent gives compact output. Otherwise the spaces are indent times depth, so
    // indent 2 at depth 3 gives 6.
    if (o.indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(o.indent * d), ' ');
  };
  auto start = [&](const Json& j, int depth) {
    // Empty containers count as leaves, so they print as [] or {} with no line break inside, and
    // each container on the stack has at least one child.
    if (!j.is_structured() || j.empty()) {
      write_leaf(out, j, o);
      return;
    }
    out += j.is_array() ? '[' : '{';
    open.push_back(Open{&j, j.cbegin(), depth});
  };
  start(root, 0);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.value->cend()) {
      newline(top.depth);
      out += top.value->is_array() ? ']' : '}';
      open.pop_back();
      continue;
    }
    if (top.next != top.value->cbegin()) out += ',';
    newline(top.depth + 1);
    if (top.value->is_object()) {
      write_string(out, top.next.key(), o.escape_html);
      out += o.indent < 0 ? ":" : ": ";
    }
    // child refers into the document and depth is a copy, so both survive when the stack
    // reallocates; next has to be advanced before that call for the same reason.
    const Json& child = *top.next;
    int depth = top.depth + 1;
    ++top.next;
    start(child, depth);  // may grow the stack: top is not used after this
  }
}

}  // namespace

std::string dump(const Json& j, const DumpOptions& options) {
  std::string out;
  write(out, j, options);
  return out;
}

// Counts brackets without checking that they pair up, leaving syntax errors to the parser; a stray
// closing bracket cannot push depth below zero. With limit 2, "[[[" fails at the third bracket.
Result<void> check_depth(std::string_view text, int limit) {
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Skips to the closing quote, stepping over the character after each backslash so that an
    // escaped quote does not end the string. An unterminated string simply ends the scan.
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return fail(cvx::sprintf("json: nesting deeper than %d levels", limit));
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return {};
}

Result<Json> read_value(std::string_view text) {
  // The final false turns exceptions off, so bad input comes back as a discarded value and the
  // usual good input is parsed once.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (!j.is_discarded()) return j;
  // Once more with exceptions, for the reader's position and reason.
  try {
    Json again = Json::parse(text.begin(), text.end());
    (void)again;
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  return fail("parse error");
}

std::string_view syntax_reason(std::string_view description) {
  if (description.starts_with("[json.exception.")) {
    if (auto end = description.find("] "); end != std::string_view::npos) description.remove_prefix(end + 2);
  }
  return description;
}

Result<Json> parse(std::string_view text) {
  CVX_TRY(check_depth(text));
  auto j = read_value(text);
  if (!j) return fail("invalid JSON: " + j.error().text());
  return j;
}

namespace {

constexpr std::uint64_t kNumberTextSubtype = 0x6e756d62;  // "numb"

// Does not check the text, and write_leaf later emits it unescaped, so callers must already know
// that it is a JSON number.
Json unchecked_number_text(std::string_view text) {
  return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), kNumberTextSubtype);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view s) {
  size_t i = 0;
  // Consumes a run of digits and tells whether there was at least one, which is what rejects "1."
  // and "1e".
  auto digits = [&] {
    size_t from = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero ends the integer part, so "01" leaves the 1 unread and fails the final length
  // test.
  if (i < s.size() && s[i] == '0') ++i;
  else if (!digits()) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// Builds the value from the reader's events, keeping the text of every number the reader hands over as a
// floating-point value (fractions, exponents and integers beyond 64 bits).
class ExactBuilder : public nlohmann::json_sax<Json> {
 public:
  Json root;
  std::string error;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  // The double is ignored in favour of the token's own text; the parser has already matched it as
  // a number, so it needs no second check.
  bool number_float(number_float_t, const string_t& text) override { return put(unchecked_number_text(text)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    // Held until the value arrives. place uses it before a nested object opens, so one key is
    // enough for all levels.
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Returning false makes the parser stop, and parse_exact then reports the stored text.
    error = e.what();
    return false;
  }

 private:
  // Places v in the open container (or as the root) and returns where it now lives.
  Json* place(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    // A repeated key finds its existing slot, so the last value wins but stays at the first one's
    // position.
    Json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    // The pointer must be to the container where it now lives in the tree, not to the argument, as
    // later children are added through it.
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  // The open containers, outermost first. The pointers stay valid because only the innermost
  // container gains elements: its parent's storage cannot move until it has been closed and
  // popped.
  std::vector<Json*> stack_;
  std::string key_;
};

}  // namespace

Result<Json> number_text(std::string_view text) {
  if (!is_json_number(text)) return fail(cvx::sprintf("json: not a number: %q", text));
  return unchecked_number_text(text);
}

bool is_number_text(const Json& j) {
  return j.is_binary() && j.get_binary().has_subtype() && j.get_binary().subtype() == kNumberTextSubtype;
}

std::string_view number_text_of(const Json& j) {
  if (!is_number_text(j)) return {};
  const auto& bytes = j.get_binary();
  // The view points into j's own bytes and is valid only while j lives unchanged.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Result<Json> parse_exact(std::string_view text) {
  CVX_TRY(check_depth(text));
  ExactBuilder builder;
  bool ok = false;
  try {
    // The true demands the end of input after the value, and the false refuses comments.
    ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true, false);
  } catch (const Json::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
  if (!ok) return fail(std::string("invalid JSON: ") + builder.error);
  return std::move(builder.root);
}

std::string format_float(double v, int bits) { return format_json_float(v, bits); }

namespace {
bool holds_float(const Json& root) {
  // An explicit list of pending values replaces recursion, so deep nesting does not use up the
  // call stack.
  std::vector<const Json*> pending{&root};
  while (!pending.empty()) {
    const Json& j = *pending.back();
    pending.pop_back();
    if (j.is_number_float()) return true;
    // Number text counts as fractional by its spelling: "42.0" and "1e3" are refused, while a
    // 25-digit integer passes.
    if (is_number_text(j) && number_text_of(j).find_first_of(".eE") != std::string_view::npos) return true;
    if (j.is_structured())
      for (const auto& e : j) pending.push_back(&e);
  }
  return false;
}
}  // namespace

Result<std::string> canonical_dump(const Json& j) {
  if (holds_float(j)) return fail("json: canonical form holds no fractional numbers");
  // The options are fixed here because any change to them would change the bytes, and so the
  // hashes, of canonical documents.
  return dump(j, DumpOptions{.indent = -1, .escape_html = true});
}

const Error& ErrTrailingJSON() {
  // One shared instance, built on first use, so it is ready even for callers that run during
  // static initialisation.
  static const Error e("trailing JSON");
  return e;
}

Result<Json> parse_strict(std::string_view text) {
  CVX_TRY(check_depth(text));
  // Open containers: for an object, the keys met so far; for an array, nothing.
  std::vector<std::optional<std::set<std::string>>> open;
  // Set once the root value has ended, which tells an error after the value from one inside it.
  bool complete = false;
  std::string duplicate;
  bool has_duplicate = false;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open.emplace_back(std::set<std::string>{}); break;
      case Json::parse_event_t::array_start: open.emplace_back(std::nullopt); break;
      case Json::parse_event_t::key:
        // insert reports false for a key already in the innermost object's set; the same key in
        // another object has its own set. Only the first repeat is remembered, and reading goes
        // on, so a later syntax error takes precedence over it.
        if (!open.empty() && open.back() && !open.back()->insert(parsed.get<std::string>()).second && !has_duplicate) {
          has_duplicate = true;
          duplicate = parsed.get<std::string>();
        }
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        if (open.empty()) complete = true;
        break;
      case Json::parse_event_t::value:
        // Scalars inside containers arrive here too; only one met with nothing open is the root.
        if (open.empty()) complete = true;
        break;
    }
    return true;
  };
  Json j;
  try {
    // Here the true allows exceptions, which the handler below needs, and the false refuses
    // comments.
    j = Json::parse(text.begin(), text.end(), callback, true, false);
  } catch (const Json::exception& e) {
    // "{} x" fails after the root closed and counts as trailing content; "{" fails before that and
    // is invalid JSON.
    if (complete) return fail(ErrTrailingJSON());
    return fail(std::string("invalid JSON: ") + e.what());
  }
  if (has_duplicate) return fail(cvx::sprintf("json: duplicate key %q", duplicate));
  return j;
}

}  // namespace cvx::json
