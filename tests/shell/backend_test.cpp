// The backend side process: the port file, the page's get_api_port, and the monitor and waiter over scripted
// stand-in backends.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "shell/backend.hpp"
#include "shell/bridge.hpp"
#include "shell/log.hpp"
#include "support/remove_tree.hpp"

namespace cvx::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 64 lowercase hex digits, the shape the port file cases below accept as a token.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A private runtime folder, so that the port file is this test's own.
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs out of each other's folder.
    dir_ = fs::temp_directory_path() / ("cvx-shell-backend-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    // Set before a script is spawned, because the scripts take the port file's folder from this
    // inherited variable.
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    // Supervised installs a sink that points into a local object, and an ASSERT that returns early
    // from Go leaves it installed. Clearing it here stops later log lines from reaching an object
    // that is gone.
    SetLogSink({});
    cvx::testing::RemoveTreeWhenFree(dir_);
  }
  std::string PortFile() const { return (dir_ / "corvane.port").string(); }
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // caller reads it.
  void WritePortFile(const std::string& content) const { std::ofstream(PortFile(), std::ios::binary) << content; }
  // A stand-in backend: a shell script run as the program.
  BackendCommand Script(const std::string& body) const {
    // One fixed name, so a second script in the same test replaces the first. Call it again only
    // once the earlier backend has ended.
    fs::path path = dir_ / "fake-backend";
    // The stream must be closed before the spawn: Linux refuses to execute a file that is still
    // open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return BackendCommand{path.string()};
  }

  fs::path dir_;
};

TEST_F(BackendTest, ReadPortFile) {
  struct Case {
    std::string content;
    std::optional<std::uint16_t> port;
  };
  // Blanks around the number, one leading plus and a missing last newline are accepted, and so are
  // both ends of the range, 0 and 65535. The token must be exactly 64 lowercase hex digits:
  // substr(1) gives 63, the added "0" gives 65, and capitals are refused.
  const Case cases[] = {
      {"8731\n" + kToken + "\n", 8731},
      {" +8731 \n" + kToken, 8731},
      {"0\n" + kToken + "\n", 0},
      {"65535\n" + kToken + "\n", 65535},
      {"8731", std::nullopt},
      {"8731\n", std::nullopt},
      {"8731\n" + kToken.substr(1) + "\n", std::nullopt},
      {"8731\n" + kToken + "0\n", std::nullopt},
      {"8731\n0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef\n", std::nullopt},
      {"70000\n" + kToken, std::nullopt},
      {"65536\n" + kToken, std::nullopt},
      {"-1\n" + kToken, std::nullopt},
      {"\n" + kToken, std::nullopt},
      {"+\n" + kToken, std::nullopt},
      {"++1\n" + kToken, std::nullopt},
      {"87a1\n" + kToken, std::nullopt},
      {"99999999999999999999\n" + kToken, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    WritePortFile(c.content);
    auto got = read_port_file();
    // Stops the test on a mismatch, since *c.port below may only be read when a port is expected.
    ASSERT_EQ(got.has_value(), c.port.has_value()) << c.content;
    if (got) {
      EXPECT_EQ(got->port, *c.port) << c.content;
      EXPECT_EQ(got->token, kToken);
    }
  }
  fs::remove(PortFile());
  EXPECT_FALSE(read_port_file());
}

TEST_F(BackendTest, GetApiPortOverTheStateAndThePortFile) {
  const std::string info = R"({"port":8731,"base_url":"http://127.0.0.1:8731","token":")" + kToken + R"("})";
  AppState state;
  // Turns success and failure into one string, so that both can be compared in the same way.
  auto answer = [&] {
    auto a = get_api_port(state);
    return a ? json::dump(*a) : "error: " + a.error().text();
  };
  EXPECT_EQ(answer(), "error: Backend not ready yet");
  // Written but not yet seen by the waiter: answered and recorded.
  WritePortFile("8731\n" + kToken + "\n");
  EXPECT_EQ(answer(), info);
  ASSERT_TRUE(state.api_port);
  EXPECT_EQ(state.api_port->port, 8731);
  // A backend that crashed after its port: the last port stays.
  fs::remove(PortFile());
  // With the file gone, the answer can only come from the port that the earlier call stored in the
  // state.
  EXPECT_EQ(answer(), info);

  AppState failed;
  // There is no port file at this point, so the recorded start-up error is what the page gets.
  failed.startup_error = "erreur: base verrouillée";
  auto a = get_api_port(failed);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "erreur: base verrouillée");
  // Timed out, then the file appears: the port wins.
  WritePortFile("8731\n" + kToken + "\n");
  EXPECT_EQ(json::dump(*get_api_port(failed)), info);
}

// Records what the tasks did to the application, from any thread.
class RecordingApp : public AppHandle {
 public:
  AppState& State() override { return state; }
  // Clearing `window` makes the main window look closed to the tasks. Set it before Go starts the
  // threads, as it is read without the lock.
  bool HasWindow(std::string_view label) override { return window && label == "main"; }
  Result<void> Unminimize(std::string_view) override { return {}; }
  Result<void> Show(std::string_view) override { return {}; }
  Result<void> Focus(std::string_view) override { return {}; }
  Result<void> Hide(std::string_view) override { return {}; }
  Result<void> Emit(std::string_view event, const Json& payload) override {
    Add("emit " + std::string(event) + " " + json::dump(payload));
    return {};
  }
  // The "emit-to " prefix keeps these calls apart from "emit ", so a search for "emit
  // backend-failed" does not pick up events sent to one window.
  Result<void> EmitTo(std::string_view label, std::string_view event, const Json& payload) override {
    Add("emit-to " + std::string(label) + " " + std::string(event) + " " + json::dump(payload));
    return {};
  }
  Result<void> Eval(std::string_view label, std::string_view script) override {
    Add("eval " + std::string(label) + " " + std::string(script));
    return {};
  }
  void Exit(int) override {}

  // Gives a copy made under the lock, so that a caller can walk it while the tasks are still
  // recording.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::vector<std::string> Matching(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& c : Calls()) {
      if (c.starts_with(prefix)) out.push_back(c);
    }
    return out;
  }

  AppState state;
  bool window = true;

 private:
  void Add(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// Log lines kept in the order they came. The monitor and the waiter log from two threads, hence
// the lock on both writing and reading.
struct Records {
  std::mutex mu;
  std::vector<std::pair<Level, std::string>> lines;
  std::vector<std::string> At(Level level) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& [l, text] : lines) {
      if (l == level) out.push_back(text);
    }
    return out;
  }
};

// The program's limits divided by ten.
constexpr WaitLimits kTenth{10ms, 1000ms, 18000ms};

// Spawns the script, runs both tasks to their end (killing the backend once the waiter is done, when
// `kill_after_wait`) and collects the log.
struct Supervised {
  RecordingApp app;
  Records log;
  std::unique_ptr<BackendProcess> child;

  void Go(const BackendCommand& command, WaitLimits limits, bool kill_after_wait) {
    // The tests compare Info lines too, so the level is lowered for the run and put back at the
    // end of Go.
    InstallLogger(LogSettings{Level::Info, false});
    SetLogSink([this](Level level, std::string_view text) {
      std::lock_guard lock(log.mu);
      log.lines.emplace_back(level, std::string(text));
    });
    // Spawned on the test's own thread, not in a helper: the backend is terminated when its
    // spawning thread ends, as the last test of this file shows.
    auto spawned = spawn_backend(command);
    ASSERT_TRUE(spawned) << spawned.error().text();
    // Kept in a member so that the handle outlives Go. Dropping it closes the backend's standard
    // input, which would change what a script sees.
    child = std::move(spawned->first);
    auto events = spawned->second;
    std::thread monitor([&, events] { monitor_backend_output(app, *events); });
    std::thread waiter([&] { wait_for_backend_port(app, limits); });
    // The waiter is joined first because it ends by itself, on a port, a failure or its time
    // limit. The monitor ends only with the backend, so for a script that sleeps 30 s the kill has
    // to come between the two joins.
    waiter.join();
    if (kill_after_wait) {
      ASSERT_TRUE(child->Kill());
    }
    monitor.join();
    // Removed after both joins, since either thread may log until then.
    SetLogSink({});
    InstallLogger(LogSettings{});
  }
};

// The crash call exactly as the page receives it. The text goes through json::dump, which makes it
// a quoted script string, and the flag is set before alert() because alert() holds the script
// until it is closed.
std::string CrashAlert(const std::string& cause) {
  return "eval main window.__corvaneBackendCrashed = true; alert(" +
         json::dump(Json("Le service de migration s'est arrêté.\n\nCause : " + cause +
                         "\n\nRedémarrez l'application. Si le problème persiste, transmettez ce message au support.")) +
         ");";
}

TEST_F(BackendTest, PortPublishedSoonIsReadyOnceWithoutWarningAndACrashAfterKeepsThePort) {
  Supervised run;
  // 0.3 s stays well below the 1 s warning limit. `exec` makes the sleep take over the shell's
  // process, so the kill hits it directly and leaves no orphan holding the output pipes.
  run.Go(Script("sleep 0.3; printf '8731\\n" + kToken + "\\n' > \"$XDG_RUNTIME_DIR/corvane.port\"; echo listening on " +
                "8731; exec sleep 30"),
         kTenth, true);
  const std::string info = R"({"port":8731,"base_url":"http://127.0.0.1:8731","token":")" + kToken + R"("})";
  EXPECT_EQ(run.app.Matching("emit-to"), std::vector<std::string>{"emit-to main backend-ready " + info});
  EXPECT_TRUE(run.log.At(Level::Warn).empty());
  auto infos = run.log.At(Level::Info);
  std::sort(infos.begin(), infos.end());  // the monitor's line races the waiter's
  EXPECT_EQ(infos, (std::vector<std::string>{"Backend API ready at http://127.0.0.1:8731",
                                             "The backend started on port 8731", "[backend] listening on 8731"}));
  // Killed after its port: the crash is told, the port kept, no start-up failure recorded.
  const std::string cause = "le backend s'est arrêté (code None)";
  EXPECT_EQ(run.app.Matching("emit backend-failed"), std::vector<std::string>{"emit backend-failed \"" + cause + "\""});
  EXPECT_EQ(run.app.Matching("eval"), std::vector<std::string>{CrashAlert(cause)});
  // Signal 9 is SIGKILL. A process ended by a signal has no exit code, hence "code None" here and
  // in the cause shown to the user.
  EXPECT_EQ(run.log.At(Level::Error),
            std::vector<std::string>{"The backend side process ended unexpectedly (code None, signal Some(9))"});
  EXPECT_FALSE(run.app.state.startup_error);
  EXPECT_EQ(json::dump(*get_api_port(run.app.state)), info);
  // The token is a secret between the backend and the page, so no log line may carry it.
  for (const auto& [level, text] : run.log.lines) EXPECT_EQ(text.find(kToken), std::string::npos) << text;
}

TEST_F(BackendTest, PortPublishedLateWarnsOnce) {
  Supervised run;
  // 1.2 s lies past the 1 s warning limit but far from the 18 s time limit, so the port still
  // arrives as a success after one warning.
  run.Go(Script("sleep 1.2; printf '8731\\n" + kToken + "\\n' > \"$XDG_RUNTIME_DIR/corvane.port\"; exec sleep 30"),
         kTenth, true);
  EXPECT_EQ(run.log.At(Level::Warn),
            std::vector<std::string>{"The backend has not published its port after 1s; still waiting"});
  EXPECT_EQ(run.app.Matching("emit-to main backend-ready").size(), 1u);
}

TEST_F(BackendTest, DeathBeforeThePortIsToldOnceWithItsCause) {
  struct Case {
    std::string script;
    std::string cause;
  };
  // The last standard error line that isn't blank becomes the cause: "  " is passed over and
  // "starting", on standard output, is not used. With no such line the exit code is told instead.
  // The byte \377 is not valid UTF-8 and becomes U+FFFD (EF BF BD); the literal is split because
  // "\xBDb" would be read as one longer escape.
  const Case cases[] = {
      {"echo starting; echo 'erreur: base verrouillée' >&2; echo '  ' >&2; exit 1", "erreur: base verrouillée"},
      {"exit 1", "le backend s'est arrêté (code Some(1))"},
      {"printf 'a\\377b\\n' >&2; exit 3",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) {
    Supervised run;
    // No kill is needed, as these scripts end by themselves. The waiter must then stop on the
    // recorded failure instead of running to its 18 s limit.
    run.Go(Script(c.script), kTenth, false);
    EXPECT_EQ(run.app.state.startup_error, c.cause) << c.script;
    EXPECT_EQ(run.app.Matching("emit backend-failed"),
              std::vector<std::string>{"emit backend-failed " + json::dump(Json(c.cause))})
        << c.script;
    EXPECT_EQ(run.app.Matching("eval"), std::vector<std::string>{CrashAlert(c.cause)}) << c.script;
    auto errors = run.log.At(Level::Error);
    // Two errors are expected, and the start failure, which carries the cause, must be the second.
    ASSERT_EQ(errors.size(), 2u) << c.script;
    EXPECT_EQ(errors[1], "Failed to start backend: " + c.cause);
    EXPECT_TRUE(run.app.Matching("emit-to").empty());
    auto answer = get_api_port(run.app.state);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), c.cause);
  }
}

TEST_F(BackendTest, NeverAPortTimesOutWithTheStartFailureAlert) {
  Supervised run;
  // The warning comes at 200 ms and the time-out at 1000 ms, which the message gives as "(1s)".
  // The script is still alive then, so it is killed to let the monitor finish.
  run.Go(Script("exec sleep 30"), WaitLimits{10ms, 200ms, 1000ms}, true);
  const std::string text = "timed out waiting for the backend side process to start (1s)";
  auto failed = run.app.Matching("emit backend-failed");
  // The waiter's, then the monitor's once the backend is ended.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0], "emit backend-failed " + json::dump(Json(text)));
  auto evals = run.app.Matching("eval");
  ASSERT_EQ(evals.size(), 2u);
  EXPECT_EQ(evals[0],
            "eval main alert(" + json::dump(Json("Le service de migration n'a pas démarré.\n\n" + text)) + ");");
  EXPECT_EQ(run.log.At(Level::Warn).size(), 1u);
  EXPECT_EQ(run.log.At(Level::Error).front(), "Failed to start backend: " + text);
}

TEST_F(BackendTest, WithoutAWindowThePortIsStoredAndNothingSent) {
  Supervised run;
  run.app.window = false;
  run.Go(Script("printf '8731\\n" + kToken + "\\n' > \"$XDG_RUNTIME_DIR/corvane.port\"; exec sleep 30"), kTenth, true);
  ASSERT_TRUE(run.app.state.api_port);
  EXPECT_EQ(run.app.state.api_port->port, 8731);
  EXPECT_TRUE(run.app.Matching("emit-to").empty());
  // The kill after the wait is a crash too, and without a window that alert is also left out.
  EXPECT_TRUE(run.app.Matching("eval").empty());
}

TEST_F(BackendTest, EventsComeInOrderAndEndWithTheTermination) {
  // `printf 'three'` ends without a newline, so its text waits for the next echo and comes out as
  // one line, "threegot ". `read` meets end of file and leaves $line empty.
  auto spawned = spawn_backend(Script("echo one; echo two >&2; printf 'three'; read line; echo \"got $line\"; exit 4"));
  ASSERT_TRUE(spawned);
  auto& events = *spawned->second;
  std::vector<std::string> seen;
  // Next gives nothing once the termination has been handed over, which ends the loop.
  while (auto e = events.Next()) {
    switch (e->kind) {
      case BackendEvent::Kind::Stdout: seen.push_back("out " + e->text); break;
      case BackendEvent::Kind::Stderr: seen.push_back("err " + e->text); break;
      case BackendEvent::Kind::ReadError: seen.push_back("io " + e->text); break;
      case BackendEvent::Kind::Terminated:
        seen.push_back("end " + std::to_string(e->code.value_or(-1)) + " " + std::to_string(e->signal.value_or(-1)));
        break;
    }
    // Standard input is a pipe the shell holds: the child reads end of file only when the handle goes.
    if (seen.size() == 2) spawned->first.reset();
  }
  // Only these two can change places: "three" is not a full line until the script is past its
  // read, and that needs the handle dropped after the second event.
  std::sort(seen.begin(), seen.begin() + 2);  // the two streams are read apart
  EXPECT_EQ(seen, (std::vector<std::string>{"err two", "out one", "out threegot ", "end 4 -1"}));
}

TEST_F(BackendTest, AMissingProgramIsASpawnError) {
  // The folder is new and holds no such file. The failure must come from the spawn itself, with
  // the system's reason, and not later as an event.
  auto spawned = spawn_backend(BackendCommand{(dir_ / "corvane-backend").string()});
  ASSERT_FALSE(spawned);
  EXPECT_NE(spawned.error().text().find("No such file or directory"), std::string::npos) << spawned.error().text();
}

TEST_F(BackendTest, TheBackendIsTerminatedWhenItsSpawningThreadDies) {
  std::shared_ptr<BackendEvents> events;
  std::unique_ptr<BackendProcess> child;
  std::thread([&] {
    auto spawned = spawn_backend(Script("exec sleep 30"));
    ASSERT_TRUE(spawned);
    // The handle and the events are moved out of the thread, so that what ends the backend is the
    // thread's death and not the handle being dropped.
    child = std::move(spawned->first);
    events = spawned->second;
  }).join();
  ASSERT_TRUE(events);
  const auto start = std::chrono::steady_clock::now();
  std::optional<BackendEvent> last;
  while (auto e = events->Next()) last = e;
  // Far below the script's 30 s sleep, so the backend cannot have ended by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(last);
  // SIGTERM can be caught, which leaves a real backend the chance to tidy up before it goes.
  EXPECT_EQ(last->signal, SIGTERM);
}

}  // namespace
}  // namespace cvx::shell
