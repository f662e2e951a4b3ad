// The cross-origin allow-list: which browser origins may call the API and open the event WebSocket.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cvx::http {

// The loopback HTTP origin with any port.
inline constexpr std::string_view kDefaultAllowedOrigin = "http://localhost:*";
// The origin of the desktop program's window, which serves the embedded interface.
inline constexpr std::string_view kDesktopOrigin = "corvane://localhost";

// Origin patterns: an exact origin, or one where each "*" stands for any text. Comparison ignores letter case.
class AllowedOrigins {
 public:
  // The default list.
  AllowedOrigins() : AllowedOrigins(std::vector<std::string>{}) {}
  // An empty list means the default list.
  explicit AllowedOrigins(std::vector<std::string> patterns);

  // Whether the origin equals or matches an entry; an empty (absent) origin is not admitted.
  bool Allows(std::string_view origin) const;

  const std::vector<std::string>& patterns() const { return patterns_; }

 private:
  std::vector<std::string> patterns_;  // as configured
  std::vector<std::string> lowered_;
};

}  // namespace cvx::http
