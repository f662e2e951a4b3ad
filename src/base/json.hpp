// JSON over nlohmann::ordered_json: the one writer (escapes, number forms), a non-throwing reader,
// and field helpers for the records' "left out when empty" and null-for-absent-list rules.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/time.hpp"

namespace cvx::json {

using Json = nlohmann::ordered_json;

struct DumpOptions {
  int indent = -1;          // -1: compact; otherwise spaces per level
  bool escape_html = true;  // <, > and & as \u003c, \u003e, \u0026
};

// Writes j: strings escaped (\" \\ \b \f \n \r \t, other controls as \u00xx, U+2028/U+2029 escaped,
// invalid UTF-8 as \ufffd), floats in their shortest form (integral values without a fraction,
// exponent below 1e-6 or from 1e21), object keys in their stored order.
std::string dump(const Json& j, const DumpOptions& options = {});

// The deepest nesting of arrays and objects that the readers take.
inline constexpr int max_depth = 1000;

// Fails when arrays and objects in text (read as JSON, brackets in strings ignored) nest deeper than limit.
Result<void> check_depth(std::string_view text, int limit = max_depth);

// Parses text; never throws. Nesting deeper than max_depth is refused, here and in every reader below.
Result<Json> parse(std::string_view text);

// The reader under every JSON reader of the program: one value read as it stands; never throws. It alone does
// not check the nesting depth: each reader that calls it checks the depth first. Its error's text is the library's own
// description ("[json.exception.parse_error.101] parse error at line 1, column 2: ..."); syntax_reason drops the
// bracketed tag.
Result<Json> read_value(std::string_view text);
std::string_view syntax_reason(std::string_view description);

// The canonical form of hashed documents: compact, keys in their stored order, the HTML-safe escapes
// of dump, integers in plain decimal. A non-integer number has no canonical form and is refused.
Result<std::string> canonical_dump(const Json& j);

// Reads exactly one JSON value (white space around it allowed), refusing duplicate keys at any depth.
// Anything else after the value fails with an error that is(err, ErrTrailingJSON) finds.
Result<Json> parse_strict(std::string_view text);
const Error& ErrTrailingJSON();

// ---- numbers kept as their text ----
// A number held as its exact JSON text ("42.0", "1e400" or a 25-digit integer), so that writing it again gives
// the same text. It is a binary value of a subtype of its own: only these helpers make or read one, dump
// writes its text as it stands, is_number() is false for it.

// The number with that text; an error when the text is not one JSON number.
Result<Json> number_text(std::string_view text);
bool is_number_text(const Json& j);
// The text of a number kept as text; empty for any other value.
std::string_view number_text_of(const Json& j);

// Reads exactly one JSON value as parse does, except for numbers: an integer within 64 bits (signed, or
// unsigned above the signed range) is an exact integer, and every other number is kept as its text (42.0
// stays "42.0", an integer beyond 64 bits keeps its digits). A number beyond the range of a double is refused.
// Of duplicate keys the last wins.
Result<Json> parse_exact(std::string_view text);

// A JSON number: the shortest decimal that reads back as the value, exponent form below 1e-6 or from 1e21.
std::string format_float(double v, int bits = 64);

// ---- writing fields ----

template <class T>
bool is_empty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else if constexpr (requires { v.has_value(); }) return !v.has_value();
  else if constexpr (requires { v.empty(); }) return v.empty();
  else if constexpr (requires { v.is_null(); }) return v.is_null();
  else return false;
}

inline Json to_value(const Instant& t) { return format_rfc3339(t); }
template <class T>
Json to_value(const T& v);

template <class T>
Json to_value(const std::optional<T>& v) {
  return v ? to_value(*v) : Json(nullptr);
}
template <class T>
Json to_value(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& e : v) a.push_back(to_value(e));
  return a;
}
template <class T>
Json to_value(const std::map<std::string, T>& m) {
  Json o = Json::object();  // std::map iterates in byte order
  for (const auto& [k, e] : m) o[k] = to_value(e);
  return o;
}
inline Json to_value(const Bytes& b) { return base64_encode(b); }
template <class T>
Json to_value(const T& v) {
  if constexpr (requires { v.to_json(); }) return v.to_json();
  else return Json(v);
}

// Always written.
template <class T>
void put(Json& obj, const char* key, const T& v) {
  obj[key] = to_value(v);
}
// Left out when empty (empty text, zero, false, absent optional, empty list or map).
template <class T>
void put_omitempty(Json& obj, const char* key, const T& v) {
  if (!is_empty(v)) obj[key] = to_value(v);
}
// An always-written list: null when absent, [] when present and empty.
template <class T>
void put_list(Json& obj, const char* key, const std::optional<std::vector<T>>& v) {
  obj[key] = v ? to_value(*v) : Json(nullptr);
}

// ---- reading fields ----
// A missing key or a null leaves `out` as it is (the empty value); a value of the wrong kind is an error
// naming the key.

template <class T>
Result<void> from_value(const Json& j, T& out);
template <class T>
Result<void> from_value(const Json& j, std::optional<T>& out);
template <class T>
Result<void> from_value(const Json& j, std::vector<T>& out);
template <class T>
Result<void> from_value(const Json& j, std::map<std::string, T>& out);

inline Result<void> from_value(const Json& j, Instant& out) {
  if (!j.is_string()) return fail("expected an RFC 3339 time text");
  auto t = parse_rfc3339(j.get_ref<const std::string&>());
  if (!t) return fail(t.error());
  out = *t;
  return {};
}
inline Result<void> from_value(const Json& j, Bytes& out) {
  if (!j.is_string()) return fail("expected a Base64 text");
  auto b = base64_decode(j.get_ref<const std::string&>());
  if (!b) return fail(b.error());
  out = std::move(*b);
  return {};
}
template <class T>
Result<void> from_value(const Json& j, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  T v{};
  auto r = from_value(j, v);
  if (!r) return r;
  out = std::move(v);
  return {};
}
template <class T>
Result<void> from_value(const Json& j, std::vector<T>& out) {
  out.clear();
  if (j.is_null()) return {};
  if (!j.is_array()) return fail("expected a list");
  out.reserve(j.size());
  for (const auto& e : j) {
    T v{};
    auto r = from_value(e, v);
    if (!r) return r;
    out.push_back(std::move(v));
  }
  return {};
}
template <class T>
Result<void> from_value(const Json& j, std::map<std::string, T>& out) {
  out.clear();
  if (j.is_null()) return {};
  if (!j.is_object()) return fail("expected an object");
  for (const auto& [k, e] : j.items()) {
    T v{};
    auto r = from_value(e, v);
    if (!r) return r;
    out.emplace(k, std::move(v));
  }
  return {};
}
template <class T>
Result<void> from_value(const Json& j, T& out) {
  if constexpr (requires { T::from_json(j); }) {
    auto r = T::from_json(j);
    if (!r) return fail(r.error());
    out = std::move(*r);
    return {};
  } else if constexpr (std::is_same_v<T, Json>) {
    out = j;
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return fail("expected a boolean");
    out = j.get<bool>();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_number_integer()) {
      out = j.get<T>();
      return {};
    }
    if (j.is_number_float()) {
      double d = j.get<double>();
      if (d == static_cast<double>(static_cast<long long>(d))) {
        out = static_cast<T>(d);
        return {};
      }
    }
    return fail("expected an integer");
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return fail("expected a number");
    out = j.get<T>();
    return {};
  } else if constexpr (std::is_convertible_v<std::string, T>) {
    if (!j.is_string()) return fail("expected a text");
    out = j.get<std::string>();
    return {};
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this type");
  }
}

template <class T>
Result<void> get(const Json& obj, const char* key, T& out) {
  if (!obj.is_object()) return fail("expected an object");
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if constexpr (requires { out.reset(); }) out.reset();
    return {};
  }
  auto r = from_value(*it, out);
  if (!r) return fail(wrap(r.error(), std::string("json: field \"") + key + "\""));
  return {};
}

// Reads an always-written list, keeping null (absent) apart from [] (empty).
template <class T>
Result<void> get_list(const Json& obj, const char* key, std::optional<std::vector<T>>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    out.reset();
    return {};
  }
  std::vector<T> v;
  auto r = from_value(*it, v);
  if (!r) return fail(wrap(r.error(), std::string("json: field \"") + key + "\""));
  out = std::move(v);
  return {};
}

}  // namespace cvx::json
