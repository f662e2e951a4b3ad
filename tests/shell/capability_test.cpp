/*
 * Runs CheckCommand against the capability that MainCapability builds and compares the verdicts
 * with fixed expectations. The bulk is a table in which a row is one call: module, command,
 * arguments and, for a file write, the path granted beforehand. One loop feeds the rows through
 * the same check, so a new rule needs a row rather than a test. The later tests pin the refusal
 * texts and show that the flag given to MainCapability opens the developer tools. No state passes
 * between checks, because the caller hands in the grant each time.
 */
#include "shell/capability.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/matchers.hpp"

namespace cvx::shell {
namespace {

struct Case {
  const char* name;
  const char* module;
  const char* command;
  Json args;
  // Unset means that no path was granted. This differs from a grant of the empty string: the row
  // with an empty grant and an empty path still expects a refusal, so equality of the two is not
  // enough.
  std::optional<std::string> grant;
  bool allowed;
};

TEST(Capability, AllowsOnlyTheListedCommandsWithTheirArguments) {
  const Capability main = MainCapability(false);
  const Case cases[] = {
      {"taskbar progress", "window", "set_progress_bar", Json{{"status", "normal"}, {"progress", 50}}, {}, true},
      {"window size", "window", "set_size", Json::object(), {}, true},
      {"window title", "window", "set_title", Json::object(), {}, false},
      {"fullscreen", "window", "set_fullscreen", Json::object(), {}, false},
      {"window close", "window", "close", Json::object(), {}, false},
      {"save dialog", "dialog", "save", Json::object(), {}, true},
      {"open dialog", "dialog", "open", Json::object(), {}, false},
      {"message dialog", "dialog", "message", Json::object(), {}, false},
      {"notify", "notification", "notify", Json{{"title", "t"}, {"body", "b"}}, {}, true},
      {"update install", "updater", "download_and_install", Json::object(), {}, true},
      {"listen", "event", "listen", Json::object(), {}, true},
      {"spawn the backend", "shell", "spawn", Json{{"program", "corvane-backend"}, {"args", Json::array()}}, {}, false},
      {"spawn another", "shell", "spawn", Json{{"program", "sh"}}, {}, false},
      {"execute", "shell", "execute", Json{{"program", "corvane-backend"}}, {}, false},
      {"kill", "shell", "kill", Json{{"pid", 1}}, {}, false},
      {"stdin write", "shell", "stdin_write", Json::object(), {}, false},
      {"file open", "fs", "open", Json{{"path", "/etc/passwd"}}, {}, false},
      {"file read", "fs", "read_file", Json{{"path", "/etc/passwd"}}, {}, false},
      {"image from a path", "image", "from_path", Json{{"path", "/etc/passwd"}}, {}, false},
      {"developer tools", "webview", "toggle_devtools", Json::object(), {}, false},
      {"unknown module", "process", "exit", Json::object(), {}, false},
      {"write to the granted path", "fs", "write_file", Json{{"path", "/home/u/a.csv"}, {"contents", Json::array()}},
       "/home/u/a.csv", true},
      {"write to another path", "fs", "write_file", Json{{"path", "/home/u/.bashrc"}}, "/home/u/a.csv", false},
      {"second write (grant used)", "fs", "write_file", Json{{"path", "/home/u/a.csv"}}, std::nullopt, false},
      {"write without a path", "fs", "write_file", Json::object(), "/home/u/a.csv", false},
      {"write with an empty grant", "fs", "write_file", Json{{"path", ""}}, "", false},
      {"open https", "shell", "open", Json{{"url", "https://example.com/a?b"}}, {}, true},
      {"open http", "shell", "open", Json{{"url", "HTTP://127.0.0.1:8080/"}}, {}, true},
      {"open mailto", "shell", "open", Json{{"url", "mailto:support@example.com"}}, {}, true},
      {"open a file address", "shell", "open", Json{{"url", "file:///etc/passwd"}}, {}, false},
      {"open a path", "shell", "open", Json{{"url", "/usr/bin/xterm"}}, {}, false},
      {"open tel", "shell", "open", Json{{"url", "tel:+33123456789"}}, {}, false},
      {"open javascript", "shell", "open", Json{{"url", "javascript:alert(1)"}}, {}, false},
      {"open a bare scheme", "shell", "open", Json{{"url", "https://"}}, {}, false},
      {"open with a line break", "shell", "open", Json{{"url", "https://a.example\n--x"}}, {}, false},
      {"open without an address", "shell", "open", Json::object(), {}, false},
  };
  for (const auto& c : cases) {
    // The rows share one EXPECT line, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> grant;
    // CheckCommand takes a view. It points into the row's own string, which lives as long as the
    // table.
    if (c.grant) grant = *c.grant;
    auto result = CheckCommand(main, c.module, c.command, c.args, grant);
    // The error is read in the refused branch alone, since a result that holds a value has no
    // error to print.
    EXPECT_EQ(result.has_value(), c.allowed) << (result ? "allowed" : result.error().text());
  }
}

TEST(Capability, RefusalsSayWhy) {
  const Capability main = MainCapability(false);
  EXPECT_THAT(CheckCommand(main, "window", "set_title", Json::object(), std::nullopt),
              ErrorText("command not allowed: window.set_title"));
  // shell.open is a listed command, so this refusal comes from its argument and has a text of its
  // own instead of the one that names the command.
  EXPECT_THAT(CheckCommand(main, "shell", "open", Json{{"url", "file:///x"}}, std::nullopt),
              ErrorText(std::string(kAddressNotAllowed)));
  EXPECT_THAT(CheckCommand(main, "fs", "write_file", Json{{"path", "/x"}}, std::nullopt),
              ErrorText(std::string(kWriteNotGranted)));
}

TEST(Capability, DeveloperToolsOnlyInADevelopmentBuild) {
  // The same call is made with both values of the flag, so the flag alone accounts for the change
  // of verdict.
  EXPECT_FALSE(CheckCommand(MainCapability(false), "webview", "toggle_devtools", Json::object(), std::nullopt));
  CVX_ASSERT_OK(CheckCommand(MainCapability(true), "webview", "toggle_devtools", Json::object(), std::nullopt));
  EXPECT_EQ(MainCapability(true).window, "main");
}

}  // namespace
}  // namespace cvx::shell
