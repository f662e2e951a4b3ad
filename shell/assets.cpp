/*
 * Answers interface paths from a GResource bundle linked into the program. A request path is cut
 * at its query or fragment, normalised and tried as an exact name, then as a page, and last as the
 * fallback page; each try copies the bytes out of the bundle and derives the media type from the
 * name that matched. Registration of the bundle happens once, on first use, and is the only shared
 * state.
 */
#include "shell/assets.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

// Made by glib-compile-resources from the interface's build folder.
extern "C" {
GResource* cvx_shell_assets_get_resource(void);
void cvx_shell_assets_register_resource(void);
}

namespace cvx::shell {

namespace {

constexpr std::string_view kPrefix = "/com/corvane/app/ui";

GResource* Resource() {
  static std::once_flag once;
  // Threads that arrive during the first call wait here until the registration is done.
  std::call_once(once, [] { cvx_shell_assets_register_resource(); });
  return cvx_shell_assets_get_resource();
}

std::optional<std::string> Lookup(std::string_view path) {
  std::string full = std::string(kPrefix) + std::string(path);
  GBytes* data = g_resource_lookup_data(Resource(), full.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (data == nullptr) return std::nullopt;
  gsize size = 0;
  auto* bytes = static_cast<const char*>(g_bytes_get_data(data, &size));
  // GLib may give a null pointer for empty data, so an empty asset becomes an empty string and
  // stays distinct from a missing one. The copy lets the GBytes be released at once.
  std::string out(bytes == nullptr ? "" : bytes, size);
  g_bytes_unref(data);
  return out;
}

void Collect(GResource* resource, const std::string& folder, std::vector<std::string>& out) {
  std::string full = std::string(kPrefix) + folder;
  char** children = g_resource_enumerate_children(resource, full.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (children == nullptr) return;
  for (char** child = children; *child != nullptr; ++child) {
    std::string name = *child;
    // GLib marks a child folder with a trailing slash, so names join without adding one: "/" and
    // "logs/" give "/logs/", which is then walked in turn.
    if (name.ends_with('/')) {
      Collect(resource, folder + name, out);
    } else {
      out.push_back(folder + name);
    }
  }
  g_strfreev(children);
}

// Looks at the last segment only, so "/v1.2/logs" has no extension.
std::string_view Extension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

std::optional<Asset> Answer(std::string path) {
  auto bytes = Lookup(path);
  if (!bytes) return std::nullopt;
  std::string type(MediaType(path));
  return Asset{std::move(path), std::move(type), std::move(*bytes)};
}

}  // namespace

std::string_view MediaType(std::string_view path) {
  // The size must match the number of rows: a spare row would be an empty pair, which matches a
  // name without extension and gives it an empty type.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"gif", "image/gif"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"map", "application/json"},
      {"wasm", "application/wasm"},
  }};
  std::string ext(Extension(path));
  // Goes through unsigned char because tolower is undefined for negative values; "PNG" is found as
  // "png".
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [known, type] : kTypes) {
    if (ext == known) return type;
  }
  return "application/octet-stream";
}

std::optional<Asset> FindAsset(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  std::string clean(path);
  if (clean.empty() || clean.front() != '/') clean.insert(clean.begin(), '/');
  // No step outside the tree and no empty segment: such a path names nothing embedded.
  if (clean.find("/../") != std::string::npos || clean.ends_with("/..") || clean.find("//") != std::string::npos) {
    return std::nullopt;
  }
  if (auto exact = Answer(clean)) return exact;
  // A missing "/app.js" ends here, so a script or image request is not answered with the
  // fallback's HTML.
  if (!Extension(clean).empty()) return std::nullopt;
  while (clean.size() > 1 && clean.ends_with('/')) clean.pop_back();
  if (clean == "/") return Answer(std::string(kStartPage));
  // "/logs/" has lost its slash by now and tries "/logs.html" first, then "/logs/index.html".
  if (auto page = Answer(clean + ".html")) return page;
  if (auto index = Answer(clean + "/index.html")) return index;
  return Answer(std::string(kFallbackPage));
}

std::vector<std::string> AssetPaths() {
  std::vector<std::string> out;
  Collect(Resource(), "/", out);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace cvx::shell
