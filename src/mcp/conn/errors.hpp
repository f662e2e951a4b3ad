// The failures of reaching an HFSQL database that the tools tell apart: a connection that could not be made
// (with its code and whether trying again may help) and tables whose structure could not be read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace cvx::mcp::conn {

inline constexpr const char* CodeConnectionTimeout = "CONNECTION_TIMEOUT";
inline constexpr const char* CodeAuthFailed = "AUTH_FAILED";
inline constexpr const char* CodeConnectionFailed = "CONNECTION_FAILED";

struct ConnectionError {
  std::string Code;     // one of the three codes above
  std::string Message;  // French, for the assistant
  std::optional<Error> Cause;
  bool Retryable = false;

  std::string text() const { return Message; }
  const Error* unwrap() const { return Cause ? &*Cause : nullptr; }
};

struct IntrospectionError {
  std::vector<std::string> Tables;
  std::string Message;  // French, naming the tables
  std::optional<Error> Cause;

  std::string text() const { return Message; }
  const Error* unwrap() const { return Cause ? &*Cause : nullptr; }
};

}  // namespace cvx::mcp::conn
