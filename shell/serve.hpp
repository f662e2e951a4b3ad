// Answers of the program's own scheme: the embedded interface at corvane://localhost, nothing else.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cvx::shell {

inline constexpr std::string_view kScheme = "corvane";
inline constexpr std::string_view kHost = "localhost";

struct SchemeAnswer {
  int status = 200;
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string bytes;
};

// The answer for a request of the scheme: the embedded asset of the address's path (decompressed, with its
// media type) carrying the content security policy, or 404 for another host or a path that names nothing.
SchemeAnswer ServeRequest(std::string_view uri, std::string_view policy);

}  // namespace cvx::shell
