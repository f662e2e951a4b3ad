#include "shell/context.hpp"

#include <algorithm>
#include <cmath>

#include "base/encoding.hpp"
#include "shell/assets.hpp"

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

namespace {

// Distance from p to the segment a-b.
double SegmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  double dx = bx - ax, dy = by - ay;
  double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// Signed distance to a rounded square of half-side h and corner radius r centred on 0.5, 0.5.
double RoundedSquareDistance(double x, double y, double h, double r) {
  double qx = std::abs(x - 0.5) - (h - r), qy = std::abs(y - 0.5) - (h - r);
  return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - r;
}

}  // namespace

Icon DrawIcon(int size) {
  Icon icon{size, std::vector<std::uint8_t>(static_cast<size_t>(size) * size * 4, 0)};
  const double pixel = 1.0 / size;
  // A tile in the program's teal carrying a white arrow: data moving from one side to the other.
  for (int row = 0; row < size; ++row) {
    for (int col = 0; col < size; ++col) {
      double x = (col + 0.5) * pixel, y = (row + 0.5) * pixel;
      double tile = std::clamp(0.5 - RoundedSquareDistance(x, y, 0.47, 0.11) / pixel, 0.0, 1.0);
      double arrow =
          std::min({SegmentDistance(x, y, 0.24, 0.5, 0.74, 0.5), SegmentDistance(x, y, 0.56, 0.32, 0.74, 0.5),
                    SegmentDistance(x, y, 0.56, 0.68, 0.74, 0.5)});
      double mark = std::clamp(0.5 - (arrow - 0.065) / pixel, 0.0, 1.0);
      auto* px = &icon.rgba[(static_cast<size_t>(row) * size + col) * 4];
      px[0] = static_cast<std::uint8_t>(std::lround(15 + (255 - 15) * mark));
      px[1] = static_cast<std::uint8_t>(std::lround(76 + (255 - 76) * mark));
      px[2] = static_cast<std::uint8_t>(std::lround(92 + (255 - 92) * mark));
      px[3] = static_cast<std::uint8_t>(std::lround(255 * tile));
    }
  }
  return icon;
}

BuildSettings CompiledBuildSettings() {
  return BuildSettings{CVX_SERVICE_ORIGIN, CVX_UPDATE_KEY, static_cast<bool>(CVX_DEVELOPMENT)};
}

std::string ContentSecurityPolicy(std::string_view service_origin, const std::vector<std::string>& script_hashes) {
  std::string connect = "'self' http://127.0.0.1:* ws://127.0.0.1:*";
  if (!service_origin.empty()) connect += " " + std::string(service_origin);
  std::string script = "'self'";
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
    if (!policy.empty()) policy += "; ";
    policy += std::string(name) + " " + sources;
  }
  return policy;
}

std::vector<std::string> InlineScriptHashes(std::string_view html) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = html.find("<script", at)) != std::string_view::npos) {
    size_t close = html.find('>', at);
    if (close == std::string_view::npos) break;
    std::string_view tag = html.substr(at, close - at);
    size_t end = html.find("</script>", close);
    if (end == std::string_view::npos) break;
    if (tag.find(" src=") == std::string_view::npos) {
      std::string source = "sha256-" + base64_encode(sha256(html.substr(close + 1, end - close - 1)));
      if (std::find(out.begin(), out.end(), source) == out.end()) out.push_back(std::move(source));
    }
    at = end;
  }
  return out;
}

AppContext BuildAppContext(const BuildSettings& settings) {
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
      if (std::find(hashes.begin(), hashes.end(), hash) == hashes.end()) hashes.push_back(std::move(hash));
    }
  }
  std::sort(hashes.begin(), hashes.end());
  c.security_policy = ContentSecurityPolicy(origin, hashes);

  if (settings.development) c.developer = DeveloperSettings{"http://localhost:5173", "../frontend/build"};
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.bundle.side_programs = {"corvane-backend", "corvane-mcp"};
  c.plugins.opener_enabled = true;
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
