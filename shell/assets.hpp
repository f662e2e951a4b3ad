// The interface's built pages, scripts, style sheets, fonts and images, compiled into the program and
// served to window `main` without network access.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvx::shell {

inline constexpr std::string_view kStartPage = "/index.html";
// The page that starts the interface's own router at any address that has no page of its own.
inline constexpr std::string_view kFallbackPage = "/200.html";

struct Asset {
  std::string path;  // the embedded asset that answers, such as "/index.html"
  std::string type;  // its media type, such as "text/html; charset=utf-8"
  std::string bytes;
};

// The asset for a path of the interface (a query or fragment is ignored): the asset of that exact path; for
// a path without an extension, its prerendered page ("/" and "" give the start page, "/logs" gives
// "/logs.html" or "/logs/index.html") and else the fallback page. A missing path with an extension is none.
std::optional<Asset> FindAsset(std::string_view path);

// Every embedded path, sorted.
std::vector<std::string> AssetPaths();

// The media type served for a file name, by its extension; "application/octet-stream" when unknown.
std::string_view MediaType(std::string_view path);

}  // namespace cvx::shell
