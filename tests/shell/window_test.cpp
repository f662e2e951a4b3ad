// The page bridge and window `main` in a real web view, on a display (the tests run under Xvfb).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "shell/desktop.hpp"

namespace cvx::shell {
namespace {

namespace fs = std::filesystem;

// The tests drive a real web view from one thread, where nothing moves unless the GLib main
// context is iterated. RunUntil does that in non-blocking steps with 1 ms pauses, until the
// condition holds or the limit passes, when it returns false. Load and Call use it to turn
// WebKit's asynchronous operations into blocking ones, and a page test calls Load before Call. The
// fixture makes a new context, bridge and view for each test.
bool RunUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// The outcome of an asynchronous function body in the page: its value as JSON, or the error's text.
struct Outcome {
  std::optional<std::string> json;
  std::optional<std::string> error;
};

// The text is a function body, so it needs its own return to yield a value and may use await.
// Strings come back as JSON, quotes included, which is why the expected texts hold escaped quotes.
Outcome Call(WebKitWebView* view, const std::string& body) {
  struct Slot {
    bool done = false;
    Outcome outcome;
  } slot;
  // The callback is a plain C function pointer and can capture nothing, so the slot travels as its
  // data argument. The -1 says that the script text ends at its null character.
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<Slot*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // The finish call gives either a value or an error, and the callback owns whichever it
        // gets, so each branch frees its own. A value without a JSON form gives a null text and is
        // recorded as undefined.
        if (value != nullptr) {
          char* text = jsc_value_to_json(value, 0);
          s->outcome.json = text == nullptr ? "undefined" : text;
          g_free(text);
          g_object_unref(value);
        } else {
          s->outcome.error = error->message;
          g_error_free(error);
        }
        s->done = true;
      },
      &slot);
  EXPECT_TRUE(RunUntil([&] { return slot.done; })) << body;
  return slot.outcome;
}

class WindowTest : public ::testing::Test {
 protected:
  // gtk_init_check reports a missing display by returning false, where gtk_init would end the
  // whole process.
  static void SetUpTestSuite() { display_ = gtk_init_check(nullptr, nullptr); }

  void SetUp() override {
    if (!display_) GTEST_SKIP() << "no display";
    data_ = fs::temp_directory_path() / ("cvx-webview-" + std::to_string(::getpid()));
    // get_api_port reads the port file: this test's runtime folder holds none.
    fs::create_directories(data_ / "run");
    // A runtime folder is meant to be for its owner alone, so the permissions are replaced rather
    // than added to.
    fs::permissions(data_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_RUNTIME_DIR", (data_ / "run").c_str(), 1);
    context_ = MakeWebContext("default-src 'self'; script-src 'self' 'unsafe-inline'", data_.string(), false);
    bridge_ = std::make_unique<Bridge>(MainCapability(false), state_);
    // This handler replies with its own arguments, so one call shows that values cross the bridge
    // unchanged both ways.
    bridge_->Register("window.set_progress_bar", [](const json::Json& args, Reply reply) { reply(args); });
    view_ = MakeWebView(context_, *bridge_, false);
    // A new widget has a floating reference. Sinking it makes the fixture the owner, matched by
    // the unref in TearDown.
    g_object_ref_sink(view_);
  }

  // gtest calls this even when SetUp skipped the test, hence the checks for null and for an empty
  // path. The folder goes last, after the view and context that use it are released.
  void TearDown() override {
    if (view_ != nullptr) g_object_unref(view_);
    if (context_ != nullptr) g_object_unref(context_);
    if (!data_.empty()) fs::remove_all(data_);
  }

  void Load(const std::string& uri) {
    bool finished = false;
    // The handler is connected before the load starts, so the finish cannot be missed. The plus
    // sign turns the lambda into the plain function pointer that G_CALLBACK casts.
    gulong id =
        g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer p) {
                           if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
                         }),
                         &finished);
    webkit_web_view_load_uri(view_, uri.c_str());
    ASSERT_TRUE(RunUntil([&] { return finished; })) << uri;
    g_signal_handler_disconnect(view_, id);
  }

  static inline bool display_ = false;
  fs::path data_;
  // Declared before bridge_, which is built from it, so it is destroyed after the bridge.
  AppState state_;
  WebKitWebContext* context_ = nullptr;
  std::unique_ptr<Bridge> bridge_;
  WebKitWebView* view_ = nullptr;
};

TEST_F(WindowTest, CallsAreAnsweredOrRejectedWithTheRefusalText) {
  Load("corvane://localhost/index.html");
  EXPECT_EQ(Call(view_, "return typeof window.corvaneShell.invoke + typeof window.corvaneShell.listen;").json,
            "\"functionfunction\"");
  EXPECT_EQ(Call(view_,
                 "return await window.corvaneShell.invoke('window.set_progress_bar', "
                 "{status: 'normal', progress: 40});")
                .json,
            R"({"status":"normal","progress":40})");
  // The script returns the type of the rejection as well, because the page must get a plain string
  // and not an Error object.
  const std::string rejected =
      "try { await window.corvaneShell.invoke(name, {title: 'x'}); return 'resolved'; }"
      " catch (e) { return typeof e + ': ' + e; }";
  struct Case {
    const char* command;
    const char* answer;
  };
  // The first three are refused by the bridge, with the same text whether or not such a command
  // exists. get_api_port passes that check and fails later, with its own message, for lack of a
  // port file.
  for (const Case& c : {Case{"window.set_title", "\"string: command not allowed: window.set_title\""},
                        Case{"shell.execute", "\"string: command not allowed: shell.execute\""},
                        Case{"get_everything", "\"string: command not allowed: get_everything\""},
                        Case{"get_api_port", "\"string: Backend not ready yet\""}}) {
    std::string body = "const name = '" + std::string(c.command) + "'; " + rejected;
    EXPECT_EQ(Call(view_, body).json, c.answer) << c.command;
  }
  // The page cannot swap the bridge for its own.
  EXPECT_EQ(Call(view_, "try { window.corvaneShell = null; } catch (e) {} return typeof window.corvaneShell;").json,
            "\"object\"");
}

TEST_F(WindowTest, AnEventPayloadArrivesUnchanged) {
  Load("corvane://localhost/index.html");
  // Call returns only after the body has run, so the listener is in place before the event is
  // sent.
  Call(view_, "window.got = []; window.corvaneShell.listen('test-event', (p) => window.got.push(p));");
  // Quotes, a backslash, a closing script tag and U+2028 are the characters that break a payload
  // pasted carelessly into script text.
  json::Json payload = {{"text", "quote \" backslash \\ </script><script>alert(1)</script> line\u2028sep ' end"},
                        {"n", 42},
                        {"list", {1, "deux", nullptr}}};
  EmitEvent(view_, "test-event", payload);
  // Nobody listens for this event, so the final array must still hold just the one payload.
  EmitEvent(view_, "other-event", json::Json("ignored"));
  std::string got;
  ASSERT_TRUE(RunUntil([&] {
    got = Call(view_, "return JSON.stringify(window.got);").json.value_or("");
    // An empty list arrives as the JSON string "[]" with its quotes, so polling goes on until
    // something else comes back.
    return got != R"("[]")";
  }));
  // The page's own text of what it received (the value itself would cross back as a dictionary).
  auto text = json::parse(got);
  ASSERT_TRUE(text.has_value() && text->is_string()) << got;
  // The first parse only unwraps the JSON string; this one reads the array inside it.
  auto parsed = json::parse(text->get<std::string>());
  ASSERT_TRUE(parsed.has_value()) << got;
  EXPECT_EQ(*parsed, json::Json::array({payload}));
}

TEST_F(WindowTest, NoBridgeOutsideTheProgramsOrigin) {
  Load("about:blank");
  EXPECT_EQ(Call(view_, "return typeof window.corvaneShell;").json, "\"undefined\"");
}

TEST_F(WindowTest, TheWindowDoesNotShrinkBelowItsMinimum) {
  WindowSettings settings{"main", "index.html", "Corvane", 1280, 800, 1024, 768};
  GtkWindow* window = MakeWindow(settings, Icon{});
  gtk_widget_show(GTK_WIDGET(window));
  int width = 0;
  int height = 0;
  // Waiting for the full 1280 by 800 first means the later resize starts from a known size.
  ASSERT_TRUE(RunUntil([&] {
    gtk_window_get_size(window, &width, &height);
    return width == 1280 && height == 800;
  }));
  gtk_window_resize(window, 640, 480);
  // The condition is never true, so this simply runs the main loop for one second to let the
  // resize take effect; the false result is expected.
  RunUntil([] { return false; }, std::chrono::seconds(1));
  gtk_window_get_size(window, &width, &height);
  // The request was 640 by 480, and both sides must stop at the minimum of 1024 by 768.
  EXPECT_EQ(width, 1024);
  EXPECT_EQ(height, 768);
  gtk_widget_destroy(GTK_WIDGET(window));
}

}  // namespace
}  // namespace cvx::shell
