/*
 * Maps an address to an embedded asset: it checks scheme and host, drops query and fragment,
 * decodes the path and looks it up. A failure at any step gives the same 404, and both kinds of
 * answer carry the caller's content security policy.
 */
#include "shell/serve.hpp"

#include <optional>

#include "shell/assets.hpp"

namespace cvx::shell {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path with its %XX escapes decoded; none for a bad escape or one that decodes to a NUL.
std::optional<std::string> Unescape(std::string_view path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    if (i + 2 >= path.size()) return std::nullopt;
    int hi = HexValue(path[i + 1]);
    int lo = HexValue(path[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

SchemeAnswer NotFound(std::string_view policy) {
  return SchemeAnswer{
      404, "text/plain; charset=utf-8", {{"Content-Security-Policy", std::string(policy)}}, "Not Found"};
}

}  // namespace

SchemeAnswer ServeRequest(std::string_view uri, std::string_view policy) {
  std::string prefix = std::string(kScheme) + "://" + std::string(kHost);
  if (!uri.starts_with(prefix)) return NotFound(policy);
  std::string_view rest = uri.substr(prefix.size());
  // The prefix alone would also match a longer host such as "localhostile", so the next character
  // must end the host.
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return NotFound(policy);
  // Cut before decoding, so that an escaped "%3F" stays part of the path instead of starting a
  // query.
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto path = Unescape(rest);
  if (!path) return NotFound(policy);
  auto asset = FindAsset(*path);
  if (!asset) return NotFound(policy);
  return SchemeAnswer{200, asset->type, {{"Content-Security-Policy", std::string(policy)}}, std::move(asset->bytes)};
}

}  // namespace cvx::shell
