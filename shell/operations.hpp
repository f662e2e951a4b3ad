// The desktop operations the page may call: taskbar progress, notifications, the save dialog and its one
// write, and opening an address with the system. Each takes its desktop facility as a function, so that the
// routing and the grant are testable without one.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "shell/bridge.hpp"

namespace cvx::shell {

inline constexpr std::string_view kNotificationsUnavailable = "notifications unavailable: no notification service";

struct SaveFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct DesktopFacilities {
  // The launcher entry's progress (0 to 1) and whether it shows.
  std::function<void(double progress, bool visible)> set_progress;
  std::function<Result<void>(const std::string& title, const std::string& body)> notify;
  // The chosen path, or none when cancelled.
  std::function<std::optional<std::string>(const std::string& default_path, const std::vector<SaveFilter>& filters)>
      ask_save;
  std::function<Result<void>(const std::string& path, const std::string& bytes)> write_file;
  std::function<Result<void>(const std::string& uri)> open_uri;
};

// Registers window.set_progress_bar, notification.*, dialog.save, fs.write_file and shell.open.
void RegisterDesktopOperations(Bridge& bridge, DesktopFacilities facilities);

// The real facilities: the launcher-entry signal for `desktop_id` on the session bus, libnotify, the native
// save dialog over `parent`, a plain file write and the system's default handler.
DesktopFacilities SystemFacilities(std::string desktop_id, GtkWindow* parent);

}  // namespace cvx::shell
