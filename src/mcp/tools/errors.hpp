// How every tool failure reaches the assistant: an AppError {code, message, retryable, details} written as
// the one text of a tool result marked isError, never as a protocol error.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "mcp/server/server.hpp"

namespace cvx::mcp::tools {

inline constexpr const char* CodeValidation = "VALIDATION_ERROR";
inline constexpr const char* CodeIntrospection = "INTROSPECTION_ERROR";
inline constexpr const char* CodeInternal = "INTERNAL_ERROR";

struct AppError {
  std::string Code;
  std::string Message;
  bool Retryable = false;
  json::Json Details;  // null when there are none

  std::string text() const { return Message; }
  std::string code() const { return Code; }
  json::Json to_json() const;
  // As an error value that classifyAppError gives back unchanged.
  Error error() const { return Error::typed(*this); }
};

// The failure as the assistant sees it, in this order: a connection error (its code, retry flag and
// sanitized message), an introspection error (with the tables), an AppError as it is, else the internal error
// without its text.
AppError classifyAppError(const Error& err);

// A tool result marked isError holding the AppError's JSON.
server::ToolResult appErrorToToolResult(const AppError& err);

// appErrorToToolResult of classifyAppError: what a tool answers when it fails.
server::ToolResult WrapError(const Error& err);

// The text without references to this program's source files and without qualified names (a word, a dot,
// a capitalised word), cut to 497 code points and "..." when longer than 500.
std::string sanitizeMessage(std::string_view text);

}  // namespace cvx::mcp::tools
