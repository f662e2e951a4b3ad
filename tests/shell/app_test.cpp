// The program's logic without a display: serving, the tray and run events, the bridge's routing, the log filter.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/paths.hpp"
#include "shell/bridge.hpp"
#include "shell/desktop.hpp"
#include "shell/lifecycle.hpp"
#include "shell/log.hpp"
#include "shell/serve.hpp"
#include "support/remove_tree.hpp"

namespace cvx::shell {
namespace {

namespace fs = std::filesystem;

// Checks the desktop shell by calling its handlers directly, with fakes in place of the window and
// the child process. FakeApp writes each request to a list in call order and carries an AppState,
// so a test hands it to a tray or run event handler and then reads both. The bridge tests share an
// AppState with the bridge and send it JSON messages through one helper, which turns the reply
// into a single comparable value. Tests that depend on the port file set XDG_RUNTIME_DIR to a
// directory of their own before anything looks for it.
std::string Fixture(const std::string& name) {
  std::ifstream in(fs::path(CVX_TEST_FIXTURE) / name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(Serving, AnswersFromTheAssetTableWithThePolicy) {
  const std::string policy = "default-src 'self'";
  struct Case {
    std::string uri;
    int status;
    std::string type;
    std::string file;  // the fixture file whose bytes answer; "" for the not-found text
  };
  // The query and the fragment are dropped and escapes are decoded before the lookup, so
  // "/_app/page%2Ejs" finds page.js. "/logs" finds logs.html, and "/transfers/42", which has no
  // page and no extension, falls back to 200.html. A missing name with an extension gets 404, as
  // do an encoded "..", an encoded null byte, and any scheme or host that is not an exact match.
  const Case cases[] = {
      {"corvane://localhost/_app/page.js", 200, "text/javascript; charset=utf-8", "_app/page.js"},
      {"corvane://localhost/_app/page.css?v=2", 200, "text/css; charset=utf-8", "_app/page.css"},
      {"corvane://localhost/_app/page%2Ejs", 200, "text/javascript; charset=utf-8", "_app/page.js"},
      {"corvane://localhost/index.html", 200, "text/html; charset=utf-8", "index.html"},
      {"corvane://localhost/", 200, "text/html; charset=utf-8", "index.html"},
      {"corvane://localhost", 200, "text/html; charset=utf-8", "index.html"},
      {"corvane://localhost/logs", 200, "text/html; charset=utf-8", "logs.html"},
      {"corvane://localhost/transfers/42#x", 200, "text/html; charset=utf-8", "200.html"},
      {"corvane://localhost/missing.js", 404, "text/plain; charset=utf-8", ""},
      {"corvane://localhost/%2e%2e/etc/passwd", 404, "text/plain; charset=utf-8", ""},
      {"corvane://localhost/index.html%00.js", 404, "text/plain; charset=utf-8", ""},
      {"corvane://localhost.example/index.html", 404, "text/plain; charset=utf-8", ""},
      {"corvane://other/index.html", 404, "text/plain; charset=utf-8", ""},
      {"https://localhost/index.html", 404, "text/plain; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    SchemeAnswer answer = ServeRequest(c.uri, policy);
    EXPECT_EQ(answer.status, c.status) << c.uri;
    EXPECT_EQ(answer.type, c.type) << c.uri;
    // Fatal, because the next lines index the first header. The 404 rows pass through here too, so
    // the policy must accompany refusals as well as pages.
    ASSERT_EQ(answer.headers.size(), 1u) << c.uri;
    EXPECT_EQ(answer.headers[0].first, "Content-Security-Policy");
    EXPECT_EQ(answer.headers[0].second, policy);
    if (c.file.empty()) {
      EXPECT_EQ(answer.bytes, "Not Found") << c.uri;
    } else {
      // The fixture is read in binary mode, so this compares the answer byte for byte.
      EXPECT_EQ(answer.bytes, Fixture(c.file)) << c.uri;
    }
  }
}

// Counts in an integer that the test owns, because the exit handler destroys this object and the
// count has to be read afterwards.
class FakeProcess : public BackendProcess {
 public:
  FakeProcess(int* kills, bool fails) : kills_(kills), fails_(fails) {}
  Result<void> Kill() override {
    // Counted before the failure is returned, so an attempt that fails still shows.
    ++*kills_;
    if (fails_) return fail("no such process");
    return {};
  }

 private:
  int* kills_;
  bool fails_;
};

class FakeApp : public AppHandle {
 public:
  AppState& State() override { return state; }
  // Answers for the label "main" alone, so a handler that asks about another window finds none.
  bool HasWindow(std::string_view label) override { return window && label == "main"; }
  Result<void> Unminimize(std::string_view label) override { return Call("unminimize", label); }
  Result<void> Show(std::string_view label) override { return Call("show", label); }
  Result<void> Focus(std::string_view label) override { return Call("focus", label); }
  Result<void> Hide(std::string_view label) override { return Call("hide", label); }
  // Records the event and then fails every time. The run event tests thereby also show that a page
  // that cannot be reached does not disturb the handler.
  Result<void> Emit(std::string_view event, const Json& payload) override {
    calls.push_back(std::string("emit ") + std::string(event) + " " + json::dump(payload));
    return fail("no page");
  }
  // Records the code instead of ending the process, so the test can go on and look at it.
  void Exit(int code) override { calls.push_back("exit " + std::to_string(code)); }

  AppState state;
  bool window = true;
  std::string failing;  // the request that fails
  std::vector<std::string> calls;

 private:
  // Records first and decides afterwards, so a refused request still appears in `calls`. With
  // `failing` empty no request matches and all succeed.
  Result<void> Call(const std::string& what, std::string_view label) {
    calls.push_back(what + " " + std::string(label));
    if (what == failing) return fail("refused");
    return {};
  }
};

TEST(Tray, OpenMakesItsThreeRequestsEvenWhenOneFails) {
  // The empty string is the run where nothing fails. "focus" is not in the list because it comes
  // last and nothing follows it that could be skipped.
  for (std::string failing : {"", "unminimize", "show"}) {
    FakeApp app;
    app.failing = failing;
    handle_tray_menu(app, "open");
    EXPECT_EQ(app.calls, (std::vector<std::string>{"unminimize main", "show main", "focus main"})) << failing;
  }
  FakeApp none;
  // Without a window the handler must stop before its first request.
  none.window = false;
  handle_tray_menu(none, "open");
  EXPECT_TRUE(none.calls.empty());
}

TEST(Tray, QuitExitsWithZeroAndOtherIdsDoNothing) {
  FakeApp app;
  handle_tray_menu(app, "quit");
  handle_tray_menu(app, "settings");
  handle_tray_menu(app, "");
  // Three ids were sent and one entry remains, so neither the unknown id nor the empty one did
  // anything.
  EXPECT_EQ(app.calls, std::vector<std::string>{"exit 0"});
}

TEST(RunEvents, EachCloseRequestHidesAndEmitsBackgrounded) {
  FakeApp app;
  // Twice, because a hidden window can be shown and closed again: the second request must act like
  // the first, with no state remembered in between.
  for (int i = 0; i < 2; ++i) {
    RunEvent close{RunEvent::Kind::CloseRequested, "main"};
    handle_run_event(app, close);
    // The handler answers through the event it was given. Unless this flag is set, the close would
    // go ahead and the hidden window would be lost.
    EXPECT_TRUE(close.prevent_close);
  }
  const std::string emitted = R"(emit app-backgrounded {"reason":"close"})";
  EXPECT_EQ(app.calls, (std::vector<std::string>{"hide main", emitted, "hide main", emitted}));
  RunEvent other{RunEvent::Kind::Other};
  handle_run_event(app, other);
  // Still 4, two closes with a hide and an emit each, so the other kind of event added nothing.
  EXPECT_EQ(app.calls.size(), 4u);
}

class PortFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID in the name keeps test programs that run at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() / ("cvx-shell-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // Owner access only, as the XDG rules require of a runtime directory.
    fs::permissions(dir_, fs::perms::owner_all);
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Copied at once, because the setenv call that follows may invalidate the pointer from getenv.
    if (old != nullptr) saved_ = old;
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    // An empty optional means that the variable was unset before. It is then removed again rather
    // than set to an empty string, which other code could read differently.
    if (saved_) {
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    cvx::testing::RemoveTreeWhenFree(dir_);
  }
  fs::path WritePortFile() {
    auto path = port_file_path();
    EXPECT_TRUE(path.has_value());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(*path) << "8731\n";
    return *path;
  }

  fs::path dir_;
  std::optional<std::string> saved_;
};

TEST_F(PortFileTest, ExitKillsTheChildAndRemovesThePortFile) {
  struct Case {
    bool child;
    bool kill_fails;
  };
  // Covers a child that dies, a child whose kill fails, and no child at all. The port file has to
  // go in all three, so its removal may not depend on the kill.
  for (const Case& c : {Case{true, false}, Case{true, true}, Case{false, false}}) {
    fs::path port_file = WritePortFile();
    FakeApp app;
    int kills = 0;
    if (c.child) app.state.child = std::make_unique<FakeProcess>(&kills, c.kill_fails);
    RunEvent exit{RunEvent::Kind::Exit};
    handle_run_event(app, exit);
    EXPECT_EQ(kills, c.child ? 1 : 0);
    // The handle is dropped even after a failed kill, so the state no longer refers to a child.
    EXPECT_EQ(app.state.child, nullptr);
    EXPECT_FALSE(fs::exists(port_file)) << c.child << c.kill_fails;
    EXPECT_TRUE(app.calls.empty());
  }
  // Nothing to remove is no failure.
  remove_port_file();
}

// Gives {"ok": value} or {"error": text}. The callback writes to a local variable, so this helper
// suits commands that reply before HandleMessage returns.
Json Answer(Bridge& bridge, std::string_view message) {
  std::optional<Result<Json>> got;
  bridge.HandleMessage(message, [&](Result<Json> answer) { got = std::move(answer); });
  // The outer optional tells a reply that never came from a reply holding an error. Without it, a
  // forgotten reply could look like an ordinary failure.
  EXPECT_TRUE(got.has_value()) << message;
  if (!got) return nullptr;
  if (*got) return Json{{"ok", **got}};
  return Json{{"error", got->error().text()}};
}

TEST(BridgeRouting, TheCapabilityDecidesBeforeAnythingRuns) {
  AppState state;
  Bridge bridge(MainCapability(false), state);
  std::vector<std::string> ran;
  auto record = [&](std::string name) {
    // The name is captured by copy because the handler outlives this call, while `ran` lives in
    // the test and is captured by reference. Echoing the arguments shows that they arrive
    // unchanged.
    return [&ran, name](const Json& args, Reply reply) {
      ran.push_back(name);
      reply(args);
    };
  };
  // Handlers are registered even for the commands that must be refused. A refusal can then not be
  // explained by a missing handler.
  for (const char* name : {"window.set_progress_bar", "window.set_title", "shell.execute", "shell.spawn", "shell.kill",
                           "shell.stdin_write", "shell.open", "fs.write_file"}) {
    bridge.Register(name, record(name));
  }
  struct Case {
    std::string message;
    Json answer;
  };
  // The refusals come from different stages. Most commands are stopped by name, registered or not.
  // shell.open and fs.write_file are stopped by their arguments, one for the address and the other
  // for a path without a grant. app.version passes the capability but has no handler, hence "not
  // available" instead of "not allowed". The array is not a call at all.
  const Case cases[] = {
      {R"({"command":"window.set_progress_bar","args":{"status":"normal","progress":40}})",
       {{"ok", {{"status", "normal"}, {"progress", 40}}}}},
      {R"({"command":"window.set_title","args":{"title":"x"}})", {{"error", "command not allowed: window.set_title"}}},
      {R"({"command":"shell.execute","args":{"program":"sh"}})", {{"error", "command not allowed: shell.execute"}}},
      {R"({"command":"shell.spawn","args":{"program":"corvane-backend"}})",
       {{"error", "command not allowed: shell.spawn"}}},
      {R"({"command":"shell.kill","args":null})", {{"error", "command not allowed: shell.kill"}}},
      {R"({"command":"shell.stdin_write","args":null})", {{"error", "command not allowed: shell.stdin_write"}}},
      {R"({"command":"shell.open","args":{"url":"file:///etc/passwd"}})",
       {{"error", "address not allowed: only http, https and mailto addresses"}}},
      {R"({"command":"fs.write_file","args":{"path":"/tmp/x","contents":[]}})",
       {{"error", "write not allowed: the path was not chosen in the save dialog"}}},
      {R"({"command":"nope","args":null})", {{"error", "command not allowed: nope"}}},
      {R"({"command":"dialog.open"})", {{"error", "command not allowed: dialog.open"}}},
      {R"({"command":"app.version"})", {{"error", "command not available: app.version"}}},
      {R"([1,2])", {{"error", "command not allowed: malformed call"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Answer(bridge, c.message), c.answer) << c.message;
  // One name in the list: the refused commands that do have a handler did not reach it.
  EXPECT_EQ(ran, std::vector<std::string>{"window.set_progress_bar"});
}

TEST(BridgeRouting, AGrantedWriteServesOnce) {
  AppState state;
  Bridge bridge(MainCapability(false), state);
  int writes = 0;
  bridge.Register("fs.write_file", [&](const Json&, Reply reply) {
    ++writes;
    reply(nullptr);
  });
  // The grant covers this exact path and is used up by the first write. The second message is
  // identical, yet it is refused and the handler's count stays at 1.
  bridge.GrantWrite("/tmp/export.csv");
  const std::string write = R"({"command":"fs.write_file","args":{"path":"/tmp/export.csv","contents":[65]}})";
  EXPECT_EQ(Answer(bridge, write), (Json{{"ok", nullptr}}));
  EXPECT_EQ(Answer(bridge, write), (Json{{"error", "write not allowed: the path was not chosen in the save dialog"}}));
  EXPECT_EQ(writes, 1);
}

TEST(BridgeRouting, GetApiPortIsAlwaysAllowedAndAnswersWhatIsRecorded) {
  // No port file where this test looks.
  fs::path runtime = fs::temp_directory_path() / ("cvx-shell-bridge-" + std::to_string(getpid()));
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  AppState state;
  // The capability lists no commands, so the answers below show that get_api_port does not depend
  // on it.
  Bridge bridge(Capability{"main", {}}, state);
  const std::string call = R"({"command":"get_api_port"})";
  EXPECT_EQ(Answer(bridge, call), (Json{{"error", "Backend not ready yet"}}));
  // A recorded startup error replaces the "not ready" text and is passed on word for word.
  state.startup_error = "erreur: base verrouillée";
  EXPECT_EQ(Answer(bridge, call), (Json{{"error", "erreur: base verrouillée"}}));
  // The startup error is still set here, so this also checks that a known port takes precedence
  // over it.
  state.api_port = BackendPort{8731, std::string(64, 'a')};
  // Compared as dumped text, which fixes the key order as well as the values; base_url is built
  // from the port, 8731.
  EXPECT_EQ(json::dump(Answer(bridge, call)),
            R"({"ok":{"port":8731,"base_url":"http://127.0.0.1:8731","token":")" + std::string(64, 'a') + R"("}})");
  cvx::testing::RemoveTreeWhenFree(runtime);
}

TEST(Links, OnlyWebMailAndPhoneAddressesLeaveForTheDefaultHandler) {
  // The upper-case "HTTP" shows that the scheme is compared without regard to case.
  for (const char* uri :
       {"https://example.org/doc", "HTTP://example.org", "mailto:support@example.org", "tel:+33100000000"}) {
    EXPECT_TRUE(OpensExternally(uri)) << uri;
  }
  for (const char* uri : {"http://", "file:///etc/passwd", "javascript:alert(1)", "corvane://localhost/logs",
                          "ftp://example.org", "data:text/html,x", "/relative", ""}) {
    EXPECT_FALSE(OpensExternally(uri)) << uri;
  }
}

TEST(Logger, FilterAndStyle) {
  // A null filter or style means that the setting is absent, which is kept apart from an empty
  // string.
  struct Case {
    const char* filter;
    const char* style;
    bool terminal;
    Level max;
    bool colour;
  };
  // Without a usable filter the level is Error. In "warn,corvane=trace" the entry for corvane wins
  // over the general one, while "other=trace" concerns another target and leaves the default.
  // Level names ignore case. "always" and "never" override the terminal; an absent style and
  // "auto" follow it.
  const Case cases[] = {
      {nullptr, nullptr, false, Level::Error, false},
      {nullptr, nullptr, true, Level::Error, true},
      {"info", "never", true, Level::Info, false},
      {"WARN", "always", false, Level::Warn, true},
      {"warn,corvane=trace", nullptr, false, Level::Trace, false},
      {"corvane=debug", nullptr, false, Level::Debug, false},
      {"other=trace", nullptr, false, Level::Error, false},
      {"off", nullptr, false, Level::Off, false},
      {"", "auto", true, Level::Error, true},
  };
  for (const auto& c : cases) {
    LogSettings s = ParseLogSettings(c.filter, c.style, c.terminal);
    // Streaming a null char pointer is undefined behaviour, so an absent value is replaced by a
    // text first.
    EXPECT_EQ(s.max, c.max) << (c.filter ? c.filter : "(unset)");
    EXPECT_EQ(s.colour, c.colour) << (c.style ? c.style : "(unset)");
  }
  // Default settings let errors through and nothing below them, matching the rows above that have
  // no filter.
  InstallLogger(LogSettings{});
  EXPECT_TRUE(LogEnabled(Level::Error));
  EXPECT_FALSE(LogEnabled(Level::Warn));
  EXPECT_FALSE(LogEnabled(Level::Info));
}

}  // namespace
}  // namespace cvx::shell
