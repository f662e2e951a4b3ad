/*
 * Splits a JSON object into its keys and the raw text of their values, then stores those values
 * into caller-owned variables through Field setters. Members parses the whole text first to prove
 * it valid, then walks the same text by position, so duplicate keys and the spelling of numbers
 * survive. DecodeObject picks a field for each member and calls its setter, which for most kinds
 * parses the raw piece again with ParseValue. The skip functions do little checking of their own
 * and rely on that first parse.
 */
#include "mcp/jsonrpc/decode.hpp"

#include <charconv>

#include "base/format.hpp"
#include "base/unicode.hpp"

namespace cvx::mcp::jsonrpc {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_blanks(std::string_view s, size_t i) {
  while (i < s.size() && is_blank(s[i])) ++i;
  return i;
}

// Position after the string token that starts at s[i] (a quote).
size_t skip_string(std::string_view s, size_t i) {
  // A backslash takes the next character with it, so the escaped quote in "a\"b" does not end the
  // string.
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return s.size();
}

// Position after the value that starts at s[i]; the text is known to be valid JSON.
size_t skip_value(std::string_view s, size_t i) {
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Braces and brackets share one counter, which is enough since valid JSON already pairs them.
    // Strings are jumped whole, so a brace inside a text does not change the depth.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skip_string(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < s.size() && !is_blank(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

const char* kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    case Json::value_t::string: return "a text";
    case Json::value_t::array: return "an array";
    default: return "an object";
  }
}

Error kind_error(std::string_view expected, const Json& got) {
  return Error(sprintf("expected %s, found %s", expected, kind_name(got)));
}

}  // namespace

Result<Json> ParseValue(std::string_view text) {
  // Depth is checked before parsing, so text nested too deep reaches neither the parser nor the
  // recursion of NumbersAsDoubles.
  CVX_TRY(json::check_depth(text));
  // Invalid UTF-8 inside texts reads as U+FFFD rather than failing the whole value.
  std::string valid = unicode::valid_utf8(text) ? std::string(text) : unicode::to_valid_utf8(text);
  auto j = json::read_value(valid);
  if (!j) return fail(std::string(json::syntax_reason(j.error().text())));
  return j;
}

Result<std::vector<Member>> Members(std::string_view text, bool null_is_empty) {
  // Parsed for validity and kind; the tree itself is then dropped, and the loop below reads the
  // raw text.
  auto parsed = ParseValue(text);
  if (!parsed) return fail(parsed.error());
  if (parsed->is_null() && null_is_empty) return std::vector<Member>{};
  if (!parsed->is_object()) return fail(kind_error("an object", *parsed));
  std::vector<Member> out;
  size_t i = skip_blanks(text, 0) + 1;  // after '{'
  while (true) {
    i = skip_blanks(text, i);
    if (i >= text.size() || text[i] == '}') break;
    size_t key_end = skip_string(text, i);
    // The key goes through the parser to decode its escapes. For {"a": 1, "a": [2]} the loop
    // yields a with "1", then a with "[2]".
    auto key = ParseValue(text.substr(i, key_end - i));
    if (!key || !key->is_string()) return fail("malformed object key");
    i = skip_blanks(text, key_end) + 1;  // after ':'
    i = skip_blanks(text, i);
    size_t value_end = skip_value(text, i);
    // The value is a view of the caller's text, not of the copy repaired by ParseValue, so it must
    // not outlive that text and may still hold invalid UTF-8.
    out.push_back({key->get<std::string>(), text.substr(i, value_end - i)});
    i = skip_blanks(text, value_end);
    if (i < text.size() && text[i] == ',') ++i;
  }
  return out;
}

Result<void> DecodeObject(std::string_view text, std::span<const Field> fields) {
  auto members = Members(text, true);
  if (!members) return fail(members.error());
  // Setters run in the order of the text and stop at the first failure, so fields stored before an
  // error keep their new values.
  for (const Member& m : *members) {
    const Field* target = nullptr;
    for (const Field& f : fields) {
      if (f.name == m.key) {
        target = &f;
        break;
      }
    }
    // The second pass runs only when no name matches exactly, so two fields whose names differ by
    // case alone stay distinct.
    if (!target) {
      for (const Field& f : fields) {
        if (unicode::equal_fold(f.name, m.key)) {
          target = &f;
          break;
        }
      }
    }
    if (!target) continue;
    if (auto r = target->set(m.value); !r) return fail(wrap(r.error(), sprintf("field %q", m.key)));
  }
  return {};
}

Field TextField(std::string_view name, std::string& out) {
  // The setter keeps a reference to out, as the other field kinds do, so the variable must outlive
  // the Field.
  return {name, [&out](std::string_view raw) -> Result<void> {
            Json v = CVX_TRY(ParseValue(raw));
            if (v.is_null()) return {};
            if (!v.is_string()) return fail(kind_error("a text", v));
            out = v.get<std::string>();
            return {};
          }};
}

Field OptionalTextField(std::string_view name, std::optional<std::string>& out) {
  return {name, [&out](std::string_view raw) -> Result<void> {
            Json v = CVX_TRY(ParseValue(raw));
            if (v.is_null()) {
              out.reset();
              return {};
            }
            if (!v.is_string()) return fail(kind_error("a text", v));
            out = v.get<std::string>();
            return {};
          }};
}

Field IntField(std::string_view name, std::int64_t& out) {
  return {name, [&out](std::string_view raw) -> Result<void> {
            Json v = CVX_TRY(ParseValue(raw));
            if (v.is_null()) return {};
            if (!v.is_number()) return fail(kind_error("an integer", v));
            std::int64_t n = 0;
            // Reads the raw text rather than the parsed number, so the spelling decides: 4900.0
            // and 1e3 stop before the end and are refused, and 9223372036854775808 is out of
            // range. This relies on raw having no blanks around it, which Members ensures.
            auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
            if (ec != std::errc() || end != raw.data() + raw.size())
              return fail(sprintf("the number %s is not an integer of 64 bits", std::string(raw)));
            out = n;
            return {};
          }};
}

Field RawField(std::string_view name, std::string& out) {
  return {name, [&out](std::string_view raw) -> Result<void> {
            // Nothing is parsed here, since Members has already validated the text. The copy lets
            // the value outlive the line it came from.
            out = std::string(raw);
            return {};
          }};
}

Field AnyField(std::string_view name, Json& out) {
  return {name, [&out](std::string_view raw) -> Result<void> {
            out = NumbersAsDoubles(CVX_TRY(ParseValue(raw)));
            return {};
          }};
}

Json NumbersAsDoubles(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    case Json::value_t::number_float: return Json(value.get<double>());
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& e : value) out.push_back(NumbersAsDoubles(e));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = NumbersAsDoubles(it.value());
      return out;
    }
    default: return value;
  }
}

}  // namespace cvx::mcp::jsonrpc
