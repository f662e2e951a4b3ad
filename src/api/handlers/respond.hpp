// The answers and request decoders that every API endpoint shares: one JSON writer, the four error body
// shapes, the exact and strict decoders, and the small error tests. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <type_traits>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "http/message.hpp"

namespace cvx::api {

// A JSON answer: Content-Type "application/json", the compact body and one line feed. A record comes out in
// its declared order; an object built on the spot is written in byte order of its keys when built as a
// `Fields` map. A float that is not finite is written as the text "NaN", "+Inf" or "-Inf".
using Fields = std::map<std::string, json::Json>;
http::Response writeJSON(int status, const json::Json& value);
template <class T>
requires(!std::is_convertible_v<T, json::Json>) http::Response writeJSON(int status, const T& record) {
  return writeJSON(status, json::to_value(record));
}

// errorResponse: {"code"?, "error"}, code left out when empty.
http::Response writeError(int status, std::string_view error, std::string_view code = {});
// 400 {"error":"<lead>: <what the reader found>"}: the field and what it expected, or where the text stops
// being JSON.
http::Response writeInvalidBody(const Error& decodeError, std::string_view lead = "invalid JSON body");
// "<lead>: <what the reader found>", or the lead alone when the reader says nothing.
std::string withDecodeDetail(std::string_view lead, const Error& decodeError);
// stableAPIError: {"error", "code"}.
http::Response writeStableError(int status, std::string_view error, std::string_view code);
// previewAPIError: {"code", "error"}.
http::Response writePreviewError(int status, std::string_view code, std::string_view error);
// The code and message shape: {"code", "message"}.
http::Response writeCodeMessage(int status, std::string_view code, std::string_view message);

// "connection validation repository unavailable": the connection store that the source/destination pairing
// check needs is absent.
const Error& ErrConnectionValidationUnavailable();

// The 409 NAME_ALREADY_USED answer when the error wraps a NameTakenError; nullopt otherwise.
std::optional<http::Response> writeNameTaken(const Error& err);
// The answer to a failed source/destination pairing check.
http::Response writeConnectionPairError(const Error& err);

// Whether the error's text holds "not found" (exact case).
bool isNotFound(const Error& err);
// "%s is required".
Error errRequired(std::string_view field);
// A positive decimal query parameter, else the default.
int queryParamInt(const http::Request& r, std::string_view name, int def);

// A context for work that goes on after its request (the review operations that change a destination): a new
// root that neither the client's departure nor the server's close cancels, ended by its own time limit.
std::pair<Context, CancelFunc> DetachedContext(Duration limit);

// ---- request bodies ----
//
// A request record declares its JSON keys with a static JSONKeys() that lists each key with its member:
//
//   struct alignRequest {
//     bool confirm = false;
//     std::string hash;
//     std::optional<std::map<std::string, json::Json>> override_values;
//
//     static constexpr auto JSONKeys() {
//       return std::tuple{Key("confirm", &alignRequest::confirm), Key("hash", &alignRequest::hash),
//                         Key("override", &alignRequest::override_values)};
//     }
//   };
//
// Member types: bool, integers, floating point, text and text types, Instant, Bytes, std::optional (absent when
// the key is absent or null), std::vector, std::map<std::string, T> (a free map: any key), json::Json (any
// value) and other declared records. A key missing from the body leaves its member as it is; null leaves a
// plain member as it is. The exact and strict decoders refuse a key that a record does not declare, at every
// depth; a free map and a json::Json take any key. A record owned by another package is declared without
// touching it, by a specialization in namespace cvx::api:
//
//   template <>
//   struct RequestKeys<domain::DestinationNamespace> {
//     static constexpr auto Get() {
//       return std::tuple{Key("mode", &domain::DestinationNamespace::Mode), ...};
//     }
//   };
//
// A type that only has a from_json reads through it under the plain decoder; the exact and strict decoders
// refuse to build with it, since they could not check its keys.

template <class C, class M>
struct KeyOf {
  std::string_view key;
  M C::*member;
};
template <class C, class M>
constexpr KeyOf<C, M> Key(std::string_view key, M C::*member) {
  return {key, member};
}

// Specialize with a static constexpr Get() returning the Key tuple, for records declared from outside.
template <class T>
struct RequestKeys {};

// The plain decoder: the first JSON value of the body into the record, unknown keys ignored, missing keys left
// as they are, nothing after the first value read. Its error is for logs; the endpoint answers 400 with its own
// text.
template <class T>
Result<void> decodeJSON(const http::Request& r, T& out);

// The first JSON value of the body into the record, refusing undeclared keys (its error as is, an empty body
// included); then anything but blanks after it gives "multiple JSON values". Numbers in untyped places
// (json::Json) become floating point, except 64-bit integers, which stay exact.
template <class T>
Result<void> decodeExactJSON(const http::Request& r, T& out);
// decodeExactJSON, except that every number in an untyped place keeps its exact decimal text
// (json::is_number_text / json::number_text_of; 64-bit integers stay plain integers).
template <class T>
Result<void> decodeExactJSONNumbers(const http::Request& r, T& out);

// The body if it is at most 32 MiB of valid UTF-8: else "configuration payload is too large" or
// "configuration payload contains invalid UTF-8". The answer is a view of `body`.
Result<std::string_view> readBoundedConfiguration(std::string_view body);
// readBoundedConfiguration, then the first value into the record refusing undeclared keys; then a second value
// gives "multiple JSON values are not supported", and bytes after the first value that are not JSON give the
// reader's syntax error. Every error comes as is.
template <class T>
Result<void> decodeStrictJSON(std::string_view body, T& out);

namespace detail {

enum class DecodeMode { Plain, Exact, ExactNumbers };

// The end of the first JSON value in text at or after `from` (the value itself is not checked), or npos when
// only blanks remain.
std::size_t ValueEnd(std::string_view text, std::size_t from);
// Whether text from `from` on is blanks only.
bool OnlyBlanks(std::string_view text, std::size_t from);
// Every number kept as text in j made a floating-point number.
void NumbersToFloat(json::Json& j);
// A number (kept as text or not) as a double.
Result<double> FloatOf(const json::Json& j);

template <class T>
concept DeclaredRecord = requires {
  RequestKeys<T>::Get();
}
|| requires { T::JSONKeys(); };

template <class T>
constexpr auto KeysOf() {
  if constexpr (requires { RequestKeys<T>::Get(); }) return RequestKeys<T>::Get();
  else return T::JSONKeys();
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsFreeMap : std::false_type {};
template <class T, class C, class A>
struct IsFreeMap<std::map<std::string, T, C, A>> : std::true_type {};

inline std::string Join(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string p(path);
  p += '.';
  p += key;
  return p;
}

inline Error FieldError(std::string_view path, std::string_view what) {
  if (path.empty()) return Error(sprintf("json: %s", what));
  return Error(sprintf("json: field %q: %s", path, what));
}

template <DecodeMode M, class T>
Result<void> DecodeValue(const json::Json& j, T& out, std::string_view path) {
  if constexpr (DeclaredRecord<T>) {
    if (j.is_null()) return {};
    if (!j.is_object()) return fail(FieldError(path, "expected an object"));
    for (auto it = j.begin(); it != j.end(); ++it) {
      bool known = false;
      Result<void> r;
      std::apply(
          [&](const auto&... k) {
            (void)((!known && k.key == it.key() &&
                    (known = true, r = DecodeValue<M>(it.value(), out.*(k.member), Join(path, k.key)), true)) ||
                   ...);
          },
          KeysOf<T>());
      if (!known) {
        if constexpr (M == DecodeMode::Plain) continue;
        else return fail(sprintf("json: unknown field %q", Join(path, it.key())));
      }
      if (!r) return r;
    }
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type v{};
    auto r = DecodeValue<M>(j, v, path);
    if (!r) return r;
    out = std::move(v);
    return {};
  } else if constexpr (IsVector<T>::value) {
    out.clear();
    if (j.is_null()) return {};
    if (!j.is_array()) return fail(FieldError(path, "expected a list"));
    for (std::size_t i = 0; i < j.size(); ++i) {
      typename T::value_type v{};
      auto r = DecodeValue<M>(j[i], v, Join(path, std::to_string(i)));
      if (!r) return r;
      out.push_back(std::move(v));
    }
    return {};
  } else if constexpr (IsFreeMap<T>::value) {
    out.clear();
    if (j.is_null()) return {};
    if (!j.is_object()) return fail(FieldError(path, "expected an object"));
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type v{};
      auto r = DecodeValue<M>(it.value(), v, Join(path, it.key()));
      if (!r) return r;
      out.insert_or_assign(it.key(), std::move(v));
    }
    return {};
  } else if constexpr (std::is_same_v<T, json::Json>) {
    out = j;
    if constexpr (M != DecodeMode::ExactNumbers) NumbersToFloat(out);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (j.is_null()) return {};
    if (!j.is_boolean()) return fail(FieldError(path, "expected a boolean"));
    out = j.get<bool>();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_null()) return {};
    if (j.is_number_integer() && !j.is_number_unsigned()) {
      auto v = j.get<std::int64_t>();
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
        return fail(FieldError(path, "integer out of range"));
      out = static_cast<T>(v);
      return {};
    }
    if (j.is_number_unsigned()) {
      auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return fail(FieldError(path, "integer out of range"));
      out = static_cast<T>(v);
      return {};
    }
    return fail(FieldError(path, "expected an integer"));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (j.is_null()) return {};
    auto v = FloatOf(j);
    if (!v) return fail(FieldError(path, "expected a number"));
    out = static_cast<T>(*v);
    return {};
  } else if constexpr (requires { T::from_json(j); }) {
    static_assert(M == DecodeMode::Plain,
                  "declare the record's keys (JSONKeys or RequestKeys) to read it with the exact or strict decoder");
    json::Json copy = j;
    NumbersToFloat(copy);
    auto r = json::from_value(copy, out);
    if (!r) return fail(wrap(r.error(), path.empty() ? "json" : sprintf("json: field %q", path)));
    return {};
  } else {
    // Text, text types, Instant and Bytes.
    if (j.is_null()) return {};
    auto r = json::from_value(j, out);
    if (!r) return fail(FieldError(path, r.error().text()));
    return {};
  }
}

// The first value of body into out; its end in `end` (the body's size when the body holds no value).
template <DecodeMode M, class T>
Result<void> DecodeFirst(std::string_view body, T& out, std::size_t& end) {
  end = ValueEnd(body, 0);
  if (end == std::string_view::npos) end = body.size();
  auto j = json::parse_exact(body.substr(0, end));
  if (!j) return fail(j.error());
  return DecodeValue<M>(*j, out, "");
}

template <DecodeMode M, class T>
Result<void> DecodeExact(std::string_view body, T& out) {
  std::size_t end = 0;
  auto r = DecodeFirst<M>(body, out, end);
  if (!r) return r;
  if (!OnlyBlanks(body, end)) return fail("multiple JSON values");
  return {};
}

// The error of what follows the first value of a strict body: nothing, a second value or a syntax error.
Result<void> StrictRest(std::string_view body, std::size_t end);

}  // namespace detail

template <class T>
Result<void> decodeJSON(const http::Request& r, T& out) {
  std::size_t end = 0;
  return detail::DecodeFirst<detail::DecodeMode::Plain>(r.body, out, end);
}

template <class T>
Result<void> decodeExactJSON(const http::Request& r, T& out) {
  return detail::DecodeExact<detail::DecodeMode::Exact>(r.body, out);
}

template <class T>
Result<void> decodeExactJSONNumbers(const http::Request& r, T& out) {
  return detail::DecodeExact<detail::DecodeMode::ExactNumbers>(r.body, out);
}

template <class T>
Result<void> decodeStrictJSON(std::string_view body, T& out) {
  auto bytes = readBoundedConfiguration(body);
  if (!bytes) return fail(bytes.error());
  std::size_t end = 0;
  auto r = detail::DecodeFirst<detail::DecodeMode::Exact>(*bytes, out, end);
  if (!r) return r;
  return detail::StrictRest(*bytes, end);
}

}  // namespace cvx::api
