// The page's desktop operations: the save grant and the opener over recorded facilities, and the taskbar
// progress and notifications on a private session bus (the test runs under dbus-run-session).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "shell/capability.hpp"
#include "shell/operations.hpp"

namespace cvx::shell {
namespace {

// Turns the default main context on the calling thread until the condition holds, and gives false
// once the limit has passed. The condition is tested before the clock, so one that already holds
// succeeds at once.
bool RunUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // FALSE keeps the iteration from blocking; otherwise a quiet context would hold the loop past
    // its deadline. The short sleep below stops it from spinning at full speed.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// The answer of one call: {"ok": value} or {"error": text}.
Json Answer(Bridge& bridge, const std::string& command, const Json& args) {
  // Stays unset until the reply comes, whether that happens inside HandleInvoke or later from the
  // main loop. A timeout therefore gives a bare null, which differs from a successful answer of
  // null, {"ok": null}.
  std::optional<Json> got;
  bridge.HandleInvoke(command, args, [&](Result<Json> r) {
    got = r ? Json{{"ok", *r}} : Json{{"error", r.error().text()}};
  });
  EXPECT_TRUE(RunUntil([&] { return got.has_value(); })) << command;
  return got.value_or(Json());
}

// Stands in for the desktop: each facility appends one line to calls, so a test can compare what
// reached the desktop and in which order. The lambdas hold this object's address, so it must stay
// in place while calls can still arrive.
struct Recorded {
  std::vector<std::string> calls;
  // What the save dialog answers next. Unset plays a user who cancels.
  std::optional<std::string> next_choice;

  DesktopFacilities Facilities() {
    DesktopFacilities f;
    f.set_progress = [this](double p, bool v) {
      calls.push_back("progress " + std::to_string(p) + " " + (v ? "shown" : "hidden"));
    };
    f.notify = [this](const std::string& t, const std::string& b) -> Result<void> {
      calls.push_back("notify " + t + " / " + b);
      return {};
    };
    // The filters go into the line as well: export.csv with a CSV filter for csv is recorded as
    // "ask export.csv CSV:csv,". An empty filter list adds nothing after the path.
    f.ask_save = [this](const std::string& path, const std::vector<SaveFilter>& filters) {
      std::string line = "ask " + path;
      for (const auto& filter : filters) {
        line += " " + filter.name + ":";
        for (const auto& e : filter.extensions) line += e + ",";
      }
      calls.push_back(line);
      return next_choice;
    };
    f.write_file = [this](const std::string& path, const std::string& bytes) -> Result<void> {
      calls.push_back("write " + path + " " + bytes);
      return {};
    };
    f.open_uri = [this](const std::string& uri) -> Result<void> {
      calls.push_back("open " + uri);
      return {};
    };
    return f;
  }
};

TEST(SaveGrant, OneWriteToTheChosenPathOnly) {
  AppState state;
  Bridge bridge(MainCapability(false), state);
  Recorded rec;
  RegisterDesktopOperations(bridge, rec.Facilities());
  const Json refused = {{"error", std::string(kWriteNotGranted)}};
  // The contents 79 and 75 are the character codes of "OK", which is how they appear in the
  // recorded write.
  auto write = [&](const std::string& path) {
    return Answer(bridge, "fs.write_file", {{"path", path}, {"contents", {79, 75}}});
  };

  // Nothing chosen yet.
  EXPECT_EQ(write("/tmp/export.csv"), refused);
  rec.next_choice = "/tmp/export.csv";
  EXPECT_EQ(Answer(bridge, "dialog.save",
                   {{"defaultPath", "export.csv"}, {"filters", {{{"name", "CSV"}, {"extensions", {"csv"}}}}}}),
            (Json{{"ok", "/tmp/export.csv"}}));
  // A refused path must not use up the grant: the write to the chosen path right after this one
  // still succeeds.
  EXPECT_EQ(write("/tmp/other.csv"), refused);
  EXPECT_EQ(write("/tmp/export.csv"), (Json{{"ok", nullptr}}));
  // The successful write spent the grant, so the very same call is now refused.
  EXPECT_EQ(write("/tmp/export.csv"), refused);
  // A cancelled dialog answers null and grants nothing, not even an earlier choice.
  rec.next_choice = "/tmp/first.csv";
  // This choice is left unused on purpose, so that a grant is still open when the next dialog is
  // cancelled.
  Answer(bridge, "dialog.save", {{"defaultPath", "first.csv"}, {"filters", Json::array()}});
  rec.next_choice.reset();
  EXPECT_EQ(Answer(bridge, "dialog.save", {{"defaultPath", "x.csv"}, {"filters", Json::array()}}),
            (Json{{"ok", nullptr}}));
  EXPECT_EQ(write("/tmp/first.csv"), refused);
  // Bytes must be bytes.
  rec.next_choice = "/tmp/bad.bin";
  Answer(bridge, "dialog.save", {{"defaultPath", "bad.bin"}, {"filters", Json::array()}});
  // 300 does not fit in a byte. The path has just been granted, so the error can only be about the
  // contents.
  EXPECT_TRUE(Answer(bridge, "fs.write_file", {{"path", "/tmp/bad.bin"}, {"contents", {300}}}).contains("error"));

  // One write for six attempts: the refused ones never got as far as the facility, while the four
  // dialogs all did.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"ask export.csv CSV:csv,", "write /tmp/export.csv OK", "ask first.csv",
                                                 "ask x.csv", "ask bad.bin"}));
}

TEST(Opener, OnlyWebAndMailAddresses) {
  AppState state;
  Bridge bridge(MainCapability(false), state);
  Recorded rec;
  RegisterDesktopOperations(bridge, rec.Facilities());
  for (std::string ok : {"http://example.com/a", "https://example.com/", "mailto:support@example.com"}) {
    EXPECT_EQ(Answer(bridge, "shell.open", {{"url", ok}}), (Json{{"ok", nullptr}})) << ok;
  }
  // The last two have no usable target: an empty address, and a scheme with nothing after it.
  for (std::string no : {"file:///etc/passwd", "javascript:alert(1)", "relative/page", "", "https://"}) {
    EXPECT_EQ(Answer(bridge, "shell.open", {{"url", no}}), (Json{{"error", std::string(kAddressNotAllowed)}})) << no;
  }
  // Compares the whole record, so a refused address that was opened all the same would show up as
  // an extra line.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"open http://example.com/a", "open https://example.com/",
                                                 "open mailto:support@example.com"}));
}

TEST(Notifications, PermissionIsAlwaysGranted) {
  AppState state;
  Bridge bridge(MainCapability(false), state);
  Recorded rec;
  RegisterDesktopOperations(bridge, rec.Facilities());
  // The two calls differ in the type of their answer: the first gives a boolean, the second the
  // word "granted". Neither takes arguments.
  EXPECT_EQ(Answer(bridge, "notification.is_permission_granted", nullptr), (Json{{"ok", true}}));
  EXPECT_EQ(Answer(bridge, "notification.request_permission", nullptr), (Json{{"ok", "granted"}}));
}

// Runs the operations over the system's own facilities instead of recorded ones, with bus_ as the
// test's view of the same session bus. Without a bus the tests are skipped rather than failed.
class SessionBus : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_ == nullptr) GTEST_SKIP() << "no session bus";
    RegisterDesktopOperations(bridge_, SystemFacilities("com.corvane.app.desktop", nullptr));
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when there is no connection to release.
    if (bus_ != nullptr) g_object_unref(bus_);
  }
  GDBusConnection* bus_ = nullptr;
  AppState state_;
  // Declared after state_ because its initializer takes state_, and members are built in order of
  // declaration.
  Bridge bridge_{MainCapability(false), state_};
};

TEST_F(SessionBus, ProgressIsTheLauncherEntrySignal) {
  std::vector<std::string> seen;
  // Subscribes before the first call, since a signal sent earlier would be missed. The null sender
  // and object path match any, so the test does not depend on where the signal comes from.
  guint id = g_dbus_connection_signal_subscribe(
      bus_, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
        // Printing the parameters without type annotations gives a text that can be compared
        // whole. The string belongs to the caller and is freed after the copy.
        gchar* text = g_variant_print(params, FALSE);
        static_cast<std::vector<std::string>*>(data)->push_back(text);
        g_free(text);
      },
      &seen, nullptr);
  EXPECT_EQ(Answer(bridge_, "window.set_progress_bar", {{"status", "normal"}, {"progress", 50}}),
            (Json{{"ok", nullptr}}));
  // Without a progress value the entry is hidden and its bar set to 0.0.
  EXPECT_EQ(Answer(bridge_, "window.set_progress_bar", {{"status", "none"}}), (Json{{"ok", nullptr}}));
  // 250 percent would be 2.5; the signal must carry 1.0, the upper end of the range.
  EXPECT_EQ(Answer(bridge_, "window.set_progress_bar", {{"status", "normal"}, {"progress", 250}}),
            (Json{{"ok", nullptr}}));
  // The answers do not show that the signals have arrived, so the context is turned until all
  // three are in.
  ASSERT_TRUE(RunUntil([&] { return seen.size() == 3; }));
  EXPECT_EQ(seen[0], "('application://com.corvane.app.desktop', {'progress': <0.5>, 'progress-visible': <true>})");
  EXPECT_EQ(seen[1], "('application://com.corvane.app.desktop', {'progress': <0.0>, 'progress-visible': <false>})");
  EXPECT_EQ(seen[2], "('application://com.corvane.app.desktop', {'progress': <1.0>, 'progress-visible': <true>})");
  g_dbus_connection_signal_unsubscribe(bus_, id);
}

// A notification service of our own on the bus, recording what it is asked to show.
constexpr const char* kNotificationsXml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface></node>)";

TEST_F(SessionBus, NotificationsReachTheServiceAndItsAbsenceIsAFailure) {
  // No service yet: a prompt failure.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Answer(bridge_, "notification.notify", {{"title", "T"}, {"body", "B"}}),
            (Json{{"error", std::string(kNotificationsUnavailable)}}));
  // Well below the ten seconds that Answer would wait, so an error that arrives slowly fails the
  // test too.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  std::vector<std::string> shown;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
  // A lambda without captures converts to the C function pointer that GLib wants, so the list to
  // fill comes in through data. The handler runs from the main context, which means that the
  // service replies only while the test keeps turning it, as Answer does.
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
         GDBusMethodInvocation* call, gpointer data) {
        if (g_strcmp0(method, "Notify") == 0) {
          const gchar* summary = nullptr;
          const gchar* body = nullptr;
          // Children 3 and 4 are the fourth and fifth arguments of Notify in the XML above. The &
          // form lends pointers into params, and the text is copied before the handler returns.
          g_variant_get_child(params, 3, "&s", &summary);
          g_variant_get_child(params, 4, "&s", &body);
          static_cast<std::vector<std::string>*>(data)->push_back(std::string(summary) + " / " + body);
          g_dbus_method_invocation_return_value(call, g_variant_new("(u)", 1u));
        } else if (g_strcmp0(method, "GetCapabilities") == 0) {
          const gchar* caps[] = {"body", nullptr};
          g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
        } else if (g_strcmp0(method, "GetServerInformation") == 0) {
          g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "test", "corvane", "1", "1.2"));
        } else {
          // CloseNotification has no output arguments, so the reply is empty.
          g_dbus_method_invocation_return_value(call, nullptr);
        }
      },
      nullptr,
      nullptr,
      {}};
  guint object = g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                                   &shown, nullptr, nullptr);
  guint owner = g_bus_own_name_on_connection(bus_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                                             nullptr, nullptr, nullptr, nullptr);
  // Owning a name is asynchronous. The condition never holds, so this turns the context for a full
  // second to let the request finish, and its result of false means nothing.
  RunUntil([] { return false; }, std::chrono::seconds(1));
  // Accented text must arrive unchanged.
  EXPECT_EQ(Answer(bridge_, "notification.notify", {{"title", "Transfert terminé"}, {"body", "Clients : 42 lignes"}}),
            (Json{{"ok", nullptr}}));
  EXPECT_EQ(shown, std::vector<std::string>{"Transfert terminé / Clients : 42 lignes"});
  // Gives up the name first, so that no new call is directed here while the object is being
  // removed.
  g_bus_unown_name(owner);
  g_dbus_connection_unregister_object(bus_, object);
  g_dbus_node_info_unref(node);
}

}  // namespace
}  // namespace cvx::shell
