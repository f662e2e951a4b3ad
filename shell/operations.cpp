/*
 * Turns page requests into desktop actions: the handlers check their JSON arguments, call a
 * facility where one is needed and reply with a value or an error. RegisterDesktopOperations binds
 * them to whatever facilities it is given, and SystemFacilities builds the real ones from GTK, GIO
 * and libnotify. Saving takes two requests: dialog.save grants a write for the chosen path, and
 * fs.write_file then uses it. Notifications run on a thread of their own and answer through the
 * main loop; the other handlers reply before they return.
 */
#include "shell/operations.hpp"

#include <libnotify/notify.h>

#include <cmath>
#include <cstdio>
#include <thread>

#include "base/format.hpp"
#include "shell/main_loop.hpp"

namespace cvx::shell {

namespace {

// Answers on the main loop, where the page's reply may be given.
void ReplyOnMain(Reply reply, Result<Json> answer) {
  OnMainLoop([reply = std::move(reply), answer = std::move(answer)]() mutable { reply(std::move(answer)); });
}

// Gives an empty string for a missing key and for a value of another type alike, so callers cannot
// tell these from an empty text.
std::string Text(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return {};
  return args[key].get<std::string>();
}

// Builds the raw bytes from JSON numbers: [72, 105] becomes "Hi" and [] an empty string. One bad
// element, such as 256, -1 or 1.5, refuses the whole array.
Result<std::string> Bytes(const Json& args) {
  if (!args.is_object() || !args.contains("contents") || !args["contents"].is_array()) {
    return fail("contents: an array of bytes is required");
  }
  std::string out;
  out.reserve(args["contents"].size());
  for (const Json& b : args["contents"]) {
    if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255) {
      return fail("contents: each byte is a number from 0 to 255");
    }
    out.push_back(static_cast<char>(b.get<int>()));
  }
  return out;
}

// Whether a notification service runs or can be started on the session bus.
bool HasNotificationService(GDBusConnection* bus) {
  const char* name = "org.freedesktop.Notifications";
  // Each of the two bus calls waits at most 2000 ms, and a failed or timed-out one counts as no
  // service. This one asks whether the name is owned now; the second, whether the bus could start
  // its owner on demand.
  GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (owned == nullptr) return false;
  gboolean has = FALSE;
  g_variant_get(owned, "(b)", &has);
  g_variant_unref(owned);
  if (has) return true;
  GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (names == nullptr) return false;
  GVariantIter* iter = nullptr;
  g_variant_get(names, "(as)", &iter);
  const char* each = nullptr;
  bool found = false;
  while (g_variant_iter_loop(iter, "&s", &each)) found = found || g_strcmp0(each, name) == 0;
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return found;
}

}  // namespace

void RegisterDesktopOperations(Bridge& bridge, DesktopFacilities f) {
  // Shared by the handlers and by a notification thread that may still run after its handler
  // returned, so the facilities live until the last of them is gone.
  auto facilities = std::make_shared<DesktopFacilities>(std::move(f));

  // Never fails: a page's progress that cannot be shown changes nothing.
  bridge.Register("window.set_progress_bar", [facilities](const Json& args, Reply reply) {
    if (Text(args, "status") == "normal") {
      double progress = 0;
      if (args.contains("progress") && args["progress"].is_number()) progress = args["progress"].get<double>();
      // NaN would pass through clamp unchanged, so non-finite values become 0 first; after that
      // 150 is held to 100, and 42 is passed on as 0.42.
      if (!std::isfinite(progress)) progress = 0;
      progress = std::clamp(progress, 0.0, 100.0);
      facilities->set_progress(progress / 100.0, true);
    } else {
      facilities->set_progress(0, false);
    }
    reply(Json(nullptr));
  });

  // This platform asks no permission for notifications.
  bridge.Register("notification.is_permission_granted", [](const Json&, Reply reply) { reply(Json(true)); });
  bridge.Register("notification.request_permission", [](const Json&, Reply reply) { reply(Json("granted")); });
  // Title and body are copied before the thread starts, because args is only a reference to the
  // caller's data. The thread is detached and nothing waits for it, and the notify facility is
  // called off the main thread.
  bridge.Register("notification.notify", [facilities](const Json& args, Reply reply) {
    // The bus may be slow to answer: the page is answered when it has.
    std::thread([facilities, title = Text(args, "title"), body = Text(args, "body"), reply = std::move(reply)] {
      auto sent = facilities->notify(title, body);
      ReplyOnMain(reply, sent ? Result<Json>(Json(nullptr)) : Result<Json>(fail(sent.error())));
    }).detach();
  });

  bridge.Register("dialog.save", [facilities, &bridge](const Json& args, Reply reply) {
    std::vector<SaveFilter> filters;
    if (args.is_object() && args.contains("filters") && args["filters"].is_array()) {
      for (const Json& each : args["filters"]) {
        SaveFilter filter{Text(each, "name"), {}};
        if (each.is_object() && each.contains("extensions") && each["extensions"].is_array()) {
          for (const Json& ext : each["extensions"]) {
            if (ext.is_string()) filter.extensions.push_back(ext.get<std::string>());
          }
        }
        filters.push_back(std::move(filter));
      }
    }
    auto chosen = facilities->ask_save(Text(args, "defaultPath"), filters);
    if (!chosen) {
      // Cancelling also revokes, so a grant from an earlier save does not outlast it; the null
      // answer tells the page that no path was chosen.
      bridge.RevokeWrite();
      reply(Json(nullptr));
      return;
    }
    // Granted before the reply, since the page may ask for the write as soon as it has the path.
    bridge.GrantWrite(*chosen);
    reply(Json(*chosen));
  });

  // The bridge has checked the path against the grant and spent it.
  bridge.Register("fs.write_file", [facilities](const Json& args, Reply reply) {
    // Checked before the file is opened: opening for writing empties an existing file, so a bad
    // array must fail earlier.
    auto bytes = Bytes(args);
    if (!bytes) {
      reply(fail(bytes.error()));
      return;
    }
    auto written = facilities->write_file(Text(args, "path"), *bytes);
    reply(written ? Result<Json>(Json(nullptr)) : Result<Json>(fail(written.error())));
  });

  // The bridge has checked the address's scheme.
  bridge.Register("shell.open", [facilities](const Json& args, Reply reply) {
    auto opened = facilities->open_uri(Text(args, "url"));
    reply(opened ? Result<Json>(Json(nullptr)) : Result<Json>(fail(opened.error())));
  });
}

// The save dialog keeps parent as a bare pointer, so the window has to exist whenever ask_save is
// called.
DesktopFacilities SystemFacilities(std::string desktop_id, GtkWindow* parent) {
  DesktopFacilities f;
  f.set_progress = [app_uri = "application://" + desktop_id](double progress, bool visible) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return;
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "progress", g_variant_new_double(progress));
    g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(visible));
    // g_variant_new consumes the builder and the signal call takes the floating result, so neither
    // is freed here.
    g_dbus_connection_emit_signal(bus, nullptr, "/com/canonical/unity/launcherentry/corvane",
                                  "com.canonical.Unity.LauncherEntry", "Update",
                                  g_variant_new("(sa{sv})", app_uri.c_str(), &props), nullptr);
    // Emitting only queues the signal; the flush sends it before this reference to the shared
    // connection is dropped.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  };
  f.notify = [](const std::string& title, const std::string& body) -> Result<void> {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bool service = bus != nullptr && HasNotificationService(bus);
    if (bus != nullptr) g_object_unref(bus);
    if (!service) return fail(std::string(kNotificationsUnavailable));
    if (!notify_is_initted() && !notify_init("Corvane")) return fail(std::string(kNotificationsUnavailable));
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    bool shown = notify_notification_show(n, &error);
    g_object_unref(n);
    if (!shown) {
      std::string text = error != nullptr ? error->message : "unknown error";
      if (error != nullptr) g_error_free(error);
      return fail(cvx::sprintf("%s (%s)", kNotificationsUnavailable, text));
    }
    return {};
  };
  f.ask_save = [parent](const std::string& default_path,
                        const std::vector<SaveFilter>& filters) -> std::optional<std::string> {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!default_path.empty()) {
      // An absolute path such as "/tmp/plan.csv" selects folder and file; anything else, such as
      // "plan.csv", is only suggested as the name, because gtk_file_chooser_set_filename needs an
      // absolute path.
      if (g_path_is_absolute(default_path.c_str())) {
        gtk_file_chooser_set_filename(chooser, default_path.c_str());
      } else {
        gtk_file_chooser_set_current_name(chooser, default_path.c_str());
      }
    }
    for (const auto& each : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, each.name.c_str());
      for (const auto& ext : each.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    std::optional<std::string> chosen;
    // Runs a nested main loop until the dialog closes, so other main-loop work goes on meanwhile.
    // Anything but acceptance leaves the result empty.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      char* name = gtk_file_chooser_get_filename(chooser);
      if (name != nullptr) chosen = name;
      g_free(name);
    }
    g_object_unref(dialog);
    return chosen;
  };
  f.write_file = [](const std::string& path, const std::string& bytes) -> Result<void> {
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return fail(cvx::sprintf("cannot write %s", path));
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    // fclose writes out what is still buffered, so a full disk may show only here. It stands
    // before && so that the file is closed even after a short write.
    ok = std::fclose(out) == 0 && ok;
    if (!ok) return fail(cvx::sprintf("cannot write %s", path));
    return {};
  };
  f.open_uri = [](const std::string& uri) -> Result<void> {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      std::string text = error != nullptr ? error->message : "no handler";
      if (error != nullptr) g_error_free(error);
      return fail(cvx::sprintf("cannot open %s: %s", uri, text));
    }
    return {};
  };
  return f;
}

}  // namespace cvx::shell
