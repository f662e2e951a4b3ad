/*
 * Assembles the program's fixed settings into one AppContext from the values the build was made
 * with. BuildAppContext trims the service origin, gathers the inline script hashes of the embedded
 * HTML pages and feeds both into the content security policy; the same origin decides whether the
 * updater gets a feed, and the development flag reaches both the developer settings and the
 * capability. Taking the settings as a parameter lets other values be tried without rebuilding.
 */
#include "shell/context.hpp"

#include <algorithm>
#include <cctype>

#include "base/encoding.hpp"
#include "shell/assets.hpp"
#include "shell/icon.hpp"

#ifndef CVX_SERVICE_ORIGIN
#define CVX_SERVICE_ORIGIN ""
#endif
#ifndef CVX_UPDATE_KEY
#define CVX_UPDATE_KEY ""
#endif
#ifndef CVX_DEVELOPMENT
#define CVX_DEVELOPMENT 0
#endif

namespace cvx::shell {

BuildSettings CompiledBuildSettings() {
  return BuildSettings{CVX_SERVICE_ORIGIN, CVX_UPDATE_KEY, static_cast<bool>(CVX_DEVELOPMENT)};
}

std::string ContentSecurityPolicy(std::string_view service_origin, const std::vector<std::string>& script_hashes) {
  std::string connect = "'self' http://127.0.0.1:* ws://127.0.0.1:*";
  if (!service_origin.empty()) connect += " " + std::string(service_origin);
  std::string script = "'self'";
  // Each hash gets single quotes, as the policy syntax requires for hash sources; a bare one would
  // not be read as a hash.
  for (const auto& hash : script_hashes) script += " '" + hash + "'";
  const std::pair<std::string_view, std::string> directives[] = {
      {"default-src", "'self'"},
      {"connect-src", connect},
      {"img-src", "'self' data: blob:"},
      {"media-src", "'self' blob:"},
      {"frame-src", "'self' blob:"},
      {"font-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"script-src", script},
  };
  std::string policy;
  for (const auto& [name, sources] : directives) {
    // The separator goes before every directive but the first, so the policy has no leading or
    // trailing semicolon.
    if (!policy.empty()) policy += "; ";
    policy += std::string(name) + " " + sources;
  }
  return policy;
}

namespace {

// Whether a script's opening tag names a file (a "src" attribute after white space).
bool HasSource(std::string_view tag) {
  // Tries every occurrence, because an earlier one may belong to another name: in data-src="a"
  // src="b" the first follows a hyphen and is passed over, the second follows a space and counts.
  for (size_t at = tag.find("src"); at != std::string_view::npos; at = tag.find("src", at + 1)) {
    bool after_space = at > 0 && std::isspace(static_cast<unsigned char>(tag[at - 1]));
    size_t next = at + 3;
    while (next < tag.size() && std::isspace(static_cast<unsigned char>(tag[next]))) ++next;
    if (after_space && next < tag.size() && tag[next] == '=') return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> InlineScriptHashes(std::string_view html) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = html.find("<script", at)) != std::string_view::npos) {
    size_t close = html.find('>', at);
    if (close == std::string_view::npos) break;
    std::string_view tag = html.substr(at, close - at);
    size_t end = html.find("</script>", close);
    if (end == std::string_view::npos) break;
    if (!HasSource(tag)) {
      // The browser hashes the exact text between the tags, so white space must stay untouched.
      // For "<script>a</script>", close is 7 and end is 9, which hashes the one byte at 8.
      std::string source = "sha256-" + base64_encode(sha256(html.substr(close + 1, end - close - 1)));
      if (std::find(out.begin(), out.end(), source) == out.end()) out.push_back(std::move(source));
    }
    // Resumes at the closing tag, which the search for "<script" cannot match because of its
    // slash; an opening tag quoted inside the body is skipped too.
    at = end;
  }
  return out;
}

AppContext BuildAppContext(const BuildSettings& settings) {
  // Trailing slashes go because the feed path starts with one, and joining them would otherwise
  // double it.
  std::string origin = settings.service_origin;
  while (origin.ends_with('/')) origin.pop_back();
  AppContext c;
  c.identity = Identity{std::string(kProductName),
                        std::string(kVersion),
                        std::string(kIdentifier),
                        "Corvane",
                        "corvane",
                        "Corvane - Cross-platform database transfer tool",
                        "Corvane"};
  c.window = WindowSettings{std::string(kMainWindow), "index.html", std::string(kProductName), 1280, 800, 1024, 768};

  std::vector<std::string> hashes;
  for (const auto& path : AssetPaths()) {
    if (!path.ends_with(".html")) continue;
    auto page = FindAsset(path);
    if (!page) continue;
    for (auto& hash : InlineScriptHashes(page->bytes)) {
      // InlineScriptHashes removes repeats within one page only; this test removes those shared
      // between pages.
      if (std::find(hashes.begin(), hashes.end(), hash) == hashes.end()) hashes.push_back(std::move(hash));
    }
  }
  // Sorting makes the policy text independent of the order in which the assets are listed.
  std::sort(hashes.begin(), hashes.end());
  c.security_policy = ContentSecurityPolicy(origin, hashes);

  if (settings.development) c.developer = DeveloperSettings{"http://localhost:5173", "../frontend/build"};
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.bundle.side_programs = {"corvane-backend", "corvane-mcp"};
  c.plugins.opener_enabled = true;
  // Without an origin both updater fields stay empty, even if the build has a key.
  if (!origin.empty()) {
    c.plugins.updater.endpoints = {origin + std::string(kUpdateFeedPath)};
    c.plugins.updater.public_key = settings.update_key;
  }
  c.capability = MainCapability(settings.development);
  c.window_icon = DrawIcon(32);
  return c;
}

AppContext build_app_context() { return BuildAppContext(CompiledBuildSettings()); }

}  // namespace cvx::shell
