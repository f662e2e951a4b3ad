// The desktop program's application context: everything the shell needs to know about the program, fixed
// at build time and made once at start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/capability.hpp"
#include "shell/icon.hpp"

namespace cvx::shell {

inline constexpr std::string_view kProductName = "Corvane";
inline constexpr std::string_view kVersion = "2.2.26";
inline constexpr std::string_view kIdentifier = "com.corvane.app";
inline constexpr std::string_view kMainWindow = "main";
// Where the update feed lies on the maker's service origin.
inline constexpr std::string_view kUpdateFeedPath = "/installers/update.json";

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string package_name_lower;
  std::string description;
  std::string authors;
};

struct WindowSettings {
  std::string label;
  std::string page;  // the start page among the embedded assets
  std::string title;
  int width = 0;  // logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

// Development builds only: the page comes from the interface's development server.
struct DeveloperSettings {
  std::string dev_url;
  std::string frontend_dist;  // relative to the shell's sources
};

struct Bundle {
  std::vector<std::string> icons;
  std::vector<std::string> side_programs;  // installed beside the desktop program
};

// The self-update module's settings: no feed when the build has no service origin.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string public_key;  // Base64 of the minisign public key; empty when the build has none
};

struct PluginSettings {
  bool opener_enabled = true;
  UpdaterSettings updater;
};

struct AppContext {
  Identity identity;
  WindowSettings window;
  std::string security_policy;  // the content security policy of every page of the window
  std::optional<DeveloperSettings> developer;
  Bundle bundle;
  PluginSettings plugins;
  Capability capability;
  Icon window_icon;
};

// The values a build is made with.
struct BuildSettings {
  std::string service_origin;  // the maker's service origin, "" when the build has none
  std::string update_key;      // the update feed key
  bool development = false;
};

// The settings this program was built with.
BuildSettings CompiledBuildSettings();

// The content security policy: directives in a fixed order; `script_hashes` are the "sha256-..." sources
// of the pages' inline scripts. The interface reaches the backend on 127.0.0.1 alone.
std::string ContentSecurityPolicy(std::string_view service_origin, const std::vector<std::string>& script_hashes);

// The "sha256-<Base64>" source of each distinct inline script of the given HTML page, in order of appearance.
std::vector<std::string> InlineScriptHashes(std::string_view html);

// The context of the given build; the policy admits the inline scripts of every embedded page.
AppContext BuildAppContext(const BuildSettings& settings);

// The context of this build.
AppContext build_app_context();

}  // namespace cvx::shell
