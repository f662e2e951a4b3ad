/*
 * Builds the table of modules and commands open to the main window and decides whether a single
 * call fits it. CheckCommand looks the call up in the table first, then applies an argument rule
 * to shell.open and fs.write_file; other listed commands pass on their name alone. Nothing is
 * remembered between calls: the table and the write grant come from the caller, which also has to
 * clear a used grant.
 */
#include "shell/capability.hpp"

#include <cctype>

#include "base/format.hpp"

namespace cvx::shell {

namespace {

// Only the text is lowered, so the prefix must be given in lower case or it can never match.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // The cast matters because tolower is undefined for negative values, which a plain char can
    // hold for bytes above 0x7f.
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// An address the system may open: http and https with a host part, or mailto.
bool OpenableAddress(std::string_view url) {
  for (char c : url) {
    // Refuses white space and control bytes anywhere in the address, not just at its ends; bytes
    // above 0x7f pass.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  for (std::string_view scheme : {"http://", "https://"}) {
    if (StartsWithNoCase(url, scheme)) return url.size() > scheme.size();
  }
  return StartsWithNoCase(url, "mailto:");
}

// Gives null when the arguments are not an object, the name is missing or its value is not a
// string, so callers need one test for all three. The pointer leads into the arguments and is
// valid only while they live unchanged.
const std::string* StringArgument(const Json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

Capability MainCapability(bool development) {
  Capability c;
  c.window = "main";
  c.commands = {
      {"app",
       {"name", "version", "identifier", "bundle_type", "shell_version", "supports_multiple_windows",
        "register_listener", "remove_listener"}},
      {"dialog", {"save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"fs", {"write_file"}},
      {"image", {"new", "from_bytes", "rgba", "size"}},
      {"menu", {"new",        "append",         "prepend",         "insert",
                "remove",     "remove_at",      "items",           "get",
                "popup",      "create_default", "set_as_app_menu", "set_as_window_menu",
                "text",       "set_text",       "is_enabled",      "set_enabled",
                "is_checked", "set_checked",    "set_icon",        "set_accelerator"}},
      {"notification", {"is_permission_granted", "request_permission", "notify"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"shell", {"open"}},
      {"tray", {"new", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size"}},
      {"window",
       {"inner_position",
        "outer_position",
        "inner_size",
        "outer_size",
        "current_monitor",
        "primary_monitor",
        "available_monitors",
        "is_fullscreen",
        "is_minimized",
        "is_maximized",
        "is_focused",
        "is_decorated",
        "is_resizable",
        "is_maximizable",
        "is_minimizable",
        "is_closable",
        "is_visible",
        "scale_factor",
        "theme",
        "title",
        "request_user_attention",
        "set_progress_bar",
        "set_size"}},
  };
  // Extends the "webview" entry made above; with a module name not yet in the table, this indexing
  // would silently add a new module.
  if (development) c.commands["webview"].insert("toggle_devtools");
  return c;
}

Result<void> CheckCommand(const Capability& capability, std::string_view module, std::string_view command,
                          const Json& args, std::optional<std::string_view> write_grant) {
  auto listed = capability.commands.find(module);
  // The map can be searched with a string view because of its transparent comparator, but the
  // inner set has the default one and needs a real string.
  if (listed == capability.commands.end() || !listed->second.contains(std::string(command))) {
    return fail(cvx::sprintf("%s: %s.%s", kCommandNotAllowed, module, command));
  }
  if (module == "shell" && command == "open") {
    const std::string* url = StringArgument(args, "url");
    if (url == nullptr || !OpenableAddress(*url)) return fail(std::string(kAddressNotAllowed));
  }
  if (module == "fs" && command == "write_file") {
    const std::string* path = StringArgument(args, "path");
    // The comparison is byte for byte with no path normalisation, so another spelling of the same
    // file is refused. An empty grant counts as none, which keeps an empty path from matching it.
    if (path == nullptr || !write_grant || write_grant->empty() || *path != *write_grant) {
      return fail(std::string(kWriteNotGranted));
    }
  }
  return {};
}

}  // namespace cvx::shell
