// The answers and request decoders that every API endpoint shares: one JSON writer, the four error body
// shapes, the exact and strict decoders, and the small error tests. Stateless; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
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

}  // namespace cvx::api
