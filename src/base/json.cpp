#include "base/json.hpp"

#include <optional>
#include <set>

#include "base/format.hpp"
#include "base/unicode.hpp"

namespace cvx {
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

void write(std::string& out, const Json& j, const DumpOptions& o, int depth) {
  auto newline = [&](int d) {
    if (o.indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(o.indent * d), ' ');
  };
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out += "null"; break;
    case Json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(j.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(j.get<std::uint64_t>()); break;
    case Json::value_t::number_float: out += format_json_float(j.get<double>(), 64); break;
    case Json::value_t::string: write_string(out, j.get_ref<const std::string&>(), o.escape_html); break;
    case Json::value_t::binary: {
      std::string raw(j.get_binary().begin(), j.get_binary().end());
      write_string(out, base64_encode(raw), o.escape_html);
      break;
    }
    case Json::value_t::array: {
      if (j.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write(out, e, o, depth + 1);
      }
      newline(depth);
      out += ']';
      break;
    }
    case Json::value_t::object: {
      if (j.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write_string(out, it.key(), o.escape_html);
        out += o.indent < 0 ? ":" : ": ";
        write(out, it.value(), o, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string dump(const Json& j, const DumpOptions& options) {
  std::string out;
  write(out, j, options, 0);
  return out;
}

Result<Json> parse(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) {
    // Run once more with exceptions to get the reader's position and reason.
    try {
      Json again = Json::parse(text.begin(), text.end());
      (void)again;
    } catch (const Json::exception& e) {
      return fail(std::string("invalid JSON: ") + e.what());
    }
    return fail("invalid JSON");
  }
  return j;
}

std::string format_float(double v, int bits) { return format_json_float(v, bits); }

namespace {
bool holds_float(const Json& j) {
  if (j.is_number_float()) return true;
  if (j.is_structured()) {
    for (const auto& e : j) {
      if (holds_float(e)) return true;
    }
  }
  return false;
}
}  // namespace

Result<std::string> canonical_dump(const Json& j) {
  if (holds_float(j)) return fail("json: canonical form holds no fractional numbers");
  return dump(j, DumpOptions{.indent = -1, .escape_html = true});
}

const Error& ErrTrailingJSON() {
  static const Error e("trailing JSON");
  return e;
}

Result<Json> parse_strict(std::string_view text) {
  // Open containers: for an object, the keys met so far; for an array, nothing.
  std::vector<std::optional<std::set<std::string>>> open;
  bool complete = false;
  std::string duplicate;
  bool has_duplicate = false;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open.emplace_back(std::set<std::string>{}); break;
      case Json::parse_event_t::array_start: open.emplace_back(std::nullopt); break;
      case Json::parse_event_t::key:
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
        if (open.empty()) complete = true;
        break;
    }
    return true;
  };
  Json j;
  try {
    j = Json::parse(text.begin(), text.end(), callback, true, false);
  } catch (const Json::exception& e) {
    if (complete) return fail(ErrTrailingJSON());
    return fail(std::string("invalid JSON: ") + e.what());
  }
  if (has_duplicate) return fail(cvx::sprintf("json: duplicate key %q", duplicate));
  return j;
}

}  // namespace cvx::json
