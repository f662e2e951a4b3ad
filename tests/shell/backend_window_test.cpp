// The supervisor and a real web view on a display (under Xvfb): the alerts' texts, and the real backend
// started beside the page, reached with its token, then killed.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/backend.hpp"
#include "shell/desktop.hpp"
#include "shell/lifecycle.hpp"
#include "support/remove_tree.hpp"

namespace cvx::shell {
namespace {

namespace fs = std::filesystem;

// Polls `done` while turning the default GLib main loop on this thread. The web view's callbacks
// arrive through that loop, so a plain sleep or join here would stall the page. `done` may itself
// call RunUntil, as the tests do by using Call inside it.
bool RunUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // FALSE means do not block, so that the time limit is still checked when no event comes; the 1
    // ms sleep keeps the loop from spinning.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// The value of an asynchronous function body in the page, as JSON text ("" on an error).
std::string Call(WebKitWebView* view, const std::string& body) {
  // Lives on the stack of Call and is filled by the callback through a raw pointer, which is why
  // Call turns the loop until `done` is set.
  struct Slot {
    bool done = false;
    std::string json;
  } slot;
  // The body runs as an async function, so it may use `await`, and it must `return` the value it
  // wants to hand back.
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<Slot*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // A null value means that `error` is set. `json` then stays empty, which no expected value
        // in these tests matches.
        if (value != nullptr) {
          char* text = jsc_value_to_json(value, 0);
          // A value with no JSON form, such as undefined, gives a null text and is reported as
          // "undefined".
          s->json = text == nullptr ? "undefined" : text;
          g_free(text);
          g_object_unref(value);
        } else {
          g_error_free(error);
        }
        // Set last and on both branches, or Call would wait for its whole limit after a script
        // error.
        s->done = true;
      },
      &slot);
  EXPECT_TRUE(RunUntil([&] { return slot.done; })) << body;
  return slot.json;
}

// The application as the supervisor sees it, over one window and its page.
class ViewApp : public AppHandle {
 public:
  // Owns neither argument: the view and the state must outlive this object and the threads that
  // use it. The state is shared with the fixture's bridge, so what the waiter stores is what the
  // page reads.
  ViewApp(WebKitWebView* view, AppState& state) : state_(state), view_(view) {}
  AppState& State() override { return state_; }
  bool HasWindow(std::string_view label) override { return label == "main"; }
  Result<void> Unminimize(std::string_view) override { return {}; }
  Result<void> Show(std::string_view) override { return {}; }
  Result<void> Focus(std::string_view) override { return {}; }
  Result<void> Hide(std::string_view) override { return {}; }
  Result<void> Emit(std::string_view event, const json::Json& payload) override {
    // The event name is copied because the view passed in may be gone by the time the work runs;
    // the same holds for the script in Eval.
    Later([this, event = std::string(event), payload] { EmitEvent(view_, event, payload); });
    return {};
  }
  Result<void> Eval(std::string_view, std::string_view script) override {
    Later([this, script = std::string(script)] {
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
    return {};
  }
  void Exit(int) override {}

 private:
  // Hands work to the default main context to be run once. The function is moved to the heap
  // because it may run after the caller has returned. G_SOURCE_REMOVE prevents a second run, and
  // the last argument deletes the function afterwards.
  static void Later(std::function<void()> work) {
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }
  AppState& state_;
  WebKitWebView* view_;
};

class BackendWindowTest : public ::testing::Test {
 protected:
  // gtk_init_check reports a missing display, where gtk_init would end the whole test program. The
  // result is shared by the suite's tests.
  static void SetUpTestSuite() { display_ = gtk_init_check(nullptr, nullptr); }

  void SetUp() override {
    // A skip here still leads to TearDown, which is why the pointers start as null and TearDown
    // tests them and dir_ first.
    if (!display_) GTEST_SKIP() << "no display";
    dir_ = fs::temp_directory_path() / ("cvx-shell-bw-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    for (auto sub : {"run", "config"}) fs::create_directories(dir_ / sub);
    fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    // Both variables are set before the web view and the backend are made; the backend inherits
    // them and so writes its port file under this folder.
    setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    context_ = MakeWebContext(
        "default-src 'self'; script-src 'self' 'unsafe-inline'; connect-src 'self' http://127.0.0.1:* "
        "ws://127.0.0.1:*",
        (dir_ / "webview").string(), false);
    bridge_ = std::make_unique<Bridge>(MainCapability(false), state_);
    view_ = MakeWebView(context_, *bridge_, false);
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_default_size(window_, 900, 600);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(GTK_WIDGET(window_));
    g_signal_connect(view_, "script-dialog", G_CALLBACK(OnDialog), this);
  }

  // Dialogs are released before the window is destroyed, and the window takes the view with it.
  // The bridge is a member and goes only after this.
  void TearDown() override {
    for (auto* d : open_) webkit_script_dialog_unref(d);
    if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
    if (context_ != nullptr) g_object_unref(context_);
    if (!dir_.empty()) cvx::testing::RemoveTreeWhenFree(dir_);
  }

  void Load(const std::string& uri) {
    bool finished = false;
    // Connected before the load starts, so that the finish cannot be missed. The finished event
    // also follows a failed load, so it means the load is over, not that the page is right.
    gulong id =
        g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer p) {
                           if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
                         }),
                         &finished);
    webkit_web_view_load_uri(view_, uri.c_str());
    ASSERT_TRUE(RunUntil([&] { return finished; })) << uri;
    // The handler writes to a local variable, so it must not stay connected once this function
    // returns.
    g_signal_handler_disconnect(view_, id);
  }

  // Alerts are recorded and left open (shown in the view) until the test closes them.
  static gboolean OnDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* self = static_cast<BackendWindowTest*>(data);
    // The message belongs to the dialog, so it is copied at once.
    self->alerts_.emplace_back(webkit_script_dialog_get_message(dialog));
    if (!self->keep_dialogs_) return TRUE;  // handled: closed at once
    // Returning FALSE lets the view show its own dialog. The extra reference keeps the object
    // valid until CloseDialogs or TearDown gives it back.
    self->open_.push_back(webkit_script_dialog_ref(dialog));
    return FALSE;
  }

  // Closes the shown alerts, which lets the page's script go on, and gives back the references
  // taken in OnDialog.
  void CloseDialogs() {
    for (auto* d : open_) {
      webkit_script_dialog_close(d);
      webkit_script_dialog_unref(d);
    }
    open_.clear();
  }

  // The window as it is on the display, written to the build folder.
  void Screenshot(const std::string& name) {
    // The condition never holds, so this just turns the loop for one second and gives the view
    // time to draw.
    RunUntil([] { return false; }, std::chrono::seconds(1));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
    ASSERT_NE(shot, nullptr);
    EXPECT_TRUE(gdk_pixbuf_save(shot, name.c_str(), "png", nullptr, nullptr));
    g_object_unref(shot);
  }

  static inline bool display_ = false;
  fs::path dir_;
  AppState state_;
  WebKitWebContext* context_ = nullptr;
  std::unique_ptr<Bridge> bridge_;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
  std::vector<std::string> alerts_;
  std::vector<WebKitScriptDialog*> open_;
  // By default alerts are recorded and closed at once. Set it before the alert is triggered to
  // have it stay on screen for a screenshot.
  bool keep_dialogs_ = false;
};

TEST_F(BackendWindowTest, AlertsShowTheCauseUnchanged) {
  Load("corvane://localhost/index.html");
  // Holds what could break a script string: both kinds of quote, backslashes, a CR LF pair, the
  // line separators U+2028 and U+2029, and a closing script tag. The alert must show each of them
  // as it is.
  const std::string cause = "l'accès a échoué: C:\\base\\x\r\nsuite\u2028fin\u2029 \"guillemets\" </script>";
  webkit_web_view_evaluate_javascript(view_, crash_alert_script(cause).c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
  ASSERT_TRUE(RunUntil([&] { return alerts_.size() == 1; }));
  EXPECT_EQ(alerts_[0],
            "Le service de migration s'est arrêté.\n\nCause : " + cause +
                "\n\nRedémarrez l'application. Si le problème persiste, transmettez ce message au support.");
  EXPECT_EQ(Call(view_, "return window.__corvaneBackendCrashed;"), "true");
  webkit_web_view_evaluate_javascript(view_, start_failure_alert_script(cause).c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  ASSERT_TRUE(RunUntil([&] { return alerts_.size() == 2; }));
  EXPECT_EQ(alerts_[1], "Le service de migration n'a pas démarré.\n\n" + cause);
}

TEST_F(BackendWindowTest, TheRealBackendIsReachedWithItsTokenThenItsCrashIsTold) {
  Load("corvane://localhost/index.html");
  // The listeners are in place before the backend is spawned, so no event can slip by. They append
  // to arrays, so an event sent twice would show in the length.
  Call(view_,
       "window.ready = []; window.failed = [];"
       "window.corvaneShell.listen('backend-ready', (p) => window.ready.push(p));"
       "window.corvaneShell.listen('backend-failed', (p) => window.failed.push(p));");
  // The page's bridge answers from the same state.
  ViewApp app(view_, state_);
  // Spawned on the test's main thread, which lives to the end of the test; a backend is terminated
  // when its spawning thread dies.
  auto spawned = spawn_backend(BackendCommand{CVX_TEST_BACKEND});
  ASSERT_TRUE(spawned) << spawned.error().text();
  {
    std::lock_guard lock(state_.child_mu);
    state_.child = std::move(spawned->first);
  }
  auto events = spawned->second;
  std::thread monitor([&app, events] { monitor_backend_output(app, *events); });
  std::thread waiter([&app] { wait_for_backend_port(app); });
  // Call returns JSON text, so the number 1 is compared as "1".
  ASSERT_TRUE(RunUntil([&] { return Call(view_, "return window.ready.length;") == "1"; }));
  waiter.join();
  ASSERT_TRUE(state_.api_port);
  const std::string info = json::dump(backend_info(*state_.api_port));
  // Encoded twice on purpose: the page returns the output of JSON.stringify, a string, and Call
  // turns that string into JSON again.
  EXPECT_EQ(Call(view_, "return JSON.stringify(window.ready[0]);"), json::dump(json::Json(info)));

  // What the page does with it: get_api_port, then /health with and without the token, then the stream.
  auto page = Call(view_, R"JS(
    const info = await window.corvaneShell.invoke('get_api_port');
    const withToken = await fetch(info.base_url + '/health', {headers: {Authorization: 'Bearer ' + info.token}});
    const without = await fetch(info.base_url + '/health');
    const ws = new WebSocket(info.base_url.replace('http', 'ws') + '/ws');
    window.socket = ws;
    await new Promise((ok, ko) => { ws.onopen = ok; ws.onerror = ko; });
    ws.send(JSON.stringify({type: 'auth', token: info.token}));
    await new Promise((ok) => setTimeout(ok, 1000));
    return [JSON.stringify(info), withToken.status, without.status, ws.readyState];
  )JS");
  // 200 with the token and 401 without it. The final 1 is the WebSocket state OPEN, read one
  // second after the token was sent, so the server has not dropped the connection.
  EXPECT_EQ(page, "[" + json::dump(json::Json(info)) + ",200,401,1]");
  Screenshot("shell-backend-ready.png");

  // The backend dies after its port: the crash is told to the page, the port is kept.
  keep_dialogs_ = true;
  {
    std::lock_guard lock(state_.child_mu);
    ASSERT_TRUE(state_.child->Kill());
  }
  ASSERT_TRUE(RunUntil([&] { return alerts_.size() == 1; }));
  EXPECT_NE(alerts_[0].find("Cause : le backend s'est arrêté (code None)"), std::string::npos) << alerts_[0];
  Screenshot("shell-backend-crashed.png");
  // The page's script stands still while an alert is open, so the Calls below need it closed
  // first.
  CloseDialogs();
  monitor.join();
  ASSERT_TRUE(RunUntil([&] { return Call(view_, "return window.failed.length;") == "1"; }));
  EXPECT_EQ(Call(view_, "return window.failed[0];"), "\"le backend s'est arrêté (code None)\"");
  // The crash came after the port, so it must not be recorded as a start-up failure; get_api_port
  // goes on giving the stored port.
  EXPECT_FALSE(state_.startup_error);
  EXPECT_EQ(json::dump(*get_api_port(state_)), info);
  // Quitting then leaves no port file behind.
  EXPECT_TRUE(fs::exists(dir_ / "run" / "corvane.port"));
  RunEvent exit{RunEvent::Kind::Exit};
  // The backend was killed and could not remove its port file, so the file's removal here is the
  // work of the Exit event.
  handle_run_event(app, exit);
  EXPECT_FALSE(fs::exists(dir_ / "run" / "corvane.port"));
}

// The program itself, copied into a folder of its own with or without the backend beside it.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Looks at the variable and not at GTK, since it is the copied program, a separate process,
    // that opens the display.
    if (getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
    dir_ = fs::temp_directory_path() / ("cvx-shell-program-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    for (auto sub : {"bin", "run", "config"}) fs::create_directories(dir_ / sub);
    fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    // Only the program is copied, so a test runs without a backend unless it adds one to the same
    // folder.
    fs::copy_file(CVX_TEST_SHELL, dir_ / "bin" / "corvane");
  }
  void TearDown() override {
    if (!dir_.empty()) cvx::testing::RemoveTreeWhenFree(dir_);
  }

  // Starts the copied program with its standard error in a file. Everything the child needs is made before the
  // fork: this process runs threads, so the child only redirects and executes.
  pid_t Start() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      // The inherited values are left out rather than followed by new ones, because a lookup in an
      // environment with duplicates may find the old one.
      if (!entry.starts_with("XDG_RUNTIME_DIR=") && !entry.starts_with("XDG_CONFIG_HOME=") &&
          !entry.starts_with("CVX_SHELL_LOG="))
        env.emplace_back(entry);
    }
    env.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").string());
    env.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
    env.push_back("CVX_SHELL_LOG=info");
    std::vector<char*> envp;
    // These pointers lead into the strings of `env`, so nothing may be added to `env` after this.
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = (dir_ / "bin" / "corvane").string();
    char* argv[] = {program.data(), nullptr};
    int err = ::open((dir_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      // The copy on descriptor 2 does not inherit O_CLOEXEC, so it stays open in the program while
      // the original closes on execve.
      dup2(err, 2);
      execve(argv[0], argv, envp.data());
      // Reached only if execve fails. _exit leaves the parent's buffered output and exit handlers
      // alone, which exit would run a second time in the child.
      _exit(127);
    }
    ::close(err);
    return pid;
  }

  // Reads the file afresh on each call, so the tests can poll it while the program is still
  // writing.
  std::string Stderr() const {
    std::ifstream in(dir_ / "stderr.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

// Whether the process is gone (or only a zombie left for its new parent).
bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The process name stands in parentheses and may itself contain spaces or a ")", so the last one
  // is searched for. In "12 (name) Z 1" the state letter is two characters after it.
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The backend processes among the program's children (the web view's own processes are the others).
std::vector<pid_t> Backends(pid_t pid) {
  std::vector<pid_t> out;
  // Linux lists children under the thread that started them, so each thread of the program is
  // looked at.
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;) {
      std::error_code ec;
      auto exe = fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec);
      // The link gives the real file, not the symbolic link used to start it, so the name compared
      // is that of the link's target. A child that is already gone sets `ec` and is passed over.
      if (!ec && exe.filename() == "corvane-backend") out.push_back(child);
    }
  }
  return out;
}

TEST_F(ProgramTest, AMissingBackendStopsTheProgramAtStartWithTheSpawnError) {
  pid_t pid = Start();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // An ordinary exit is required: an abort or another death by signal would fail here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_NE(Stderr().find("corvane-backend: No such file or directory"), std::string::npos) << Stderr();
}

TEST_F(ProgramTest, AKilledProgramTakesItsBackendWithIt) {
  fs::create_symlink(CVX_TEST_BACKEND, dir_ / "bin" / "corvane-backend");
  pid_t pid = Start();
  const fs::path port_file = dir_ / "run" / "corvane.port";
  // Sleeps between polls without turning the GLib loop, since the web view belongs to the other
  // process.
  auto until = [](const std::function<bool()>& done, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };
  // The port file shows that the backend is running, so its process can be looked up next.
  ASSERT_TRUE(until([&] { return fs::exists(port_file); }, std::chrono::seconds(60))) << Stderr();
  std::vector<pid_t> backends = Backends(pid);
  ASSERT_EQ(backends.size(), 1u);
  // Waits until the program has seen the port too, so that the kill hits a fully started pair.
  ASSERT_TRUE(until([&] { return Stderr().find("Backend API ready at http://127.0.0.1:") != std::string::npos; },
                    std::chrono::seconds(10)))
      << Stderr();
  // SIGKILL cannot be caught, so the program does no cleaning of its own: the backend's end and
  // the removal of the port file must come about without it. waitpid then collects the dead
  // program.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_TRUE(until([&] { return Gone(backends[0]); }, std::chrono::seconds(5)));
  EXPECT_TRUE(until([&] { return !fs::exists(port_file); }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace cvx::shell
