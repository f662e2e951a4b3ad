/*
 * Starts the backend program as a child process, follows its output and finds out where it
 * listens. spawn_backend hands back a handle for killing the child and a queue that its reader
 * threads fill with lines, closed after one Terminated event. monitor_backend_output empties that
 * queue into the log, while wait_for_backend_port polls the port file. The two meet in the
 * application's state: an early death recorded as startup_error by the monitor ends the wait, and
 * locks guard that state.
 */
#include "shell/backend.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/unicode.hpp"
#include "base/format.hpp"
#include "base/paths.hpp"
#include "shell/context.hpp"
#include "shell/log.hpp"

namespace cvx::shell {

namespace {

constexpr std::string_view kStdoutTag = "[backend]";
constexpr std::string_view kStderrTag = "[backend:err]";
constexpr std::string_view kReadErrorTag = "[backend:io]";

std::string_view Trim(std::string_view s) {
  constexpr std::string_view space = " \t\n\r\f\v";
  size_t start = s.find_first_not_of(space);
  if (start == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(space);
  return s.substr(start, end - start + 1);
}

// Accepts 0 to 65535 with white space around and one leading plus. The range is checked after each
// digit, so value cannot overflow: "65536" reaches 6553 * 10 + 6 and is refused there.
std::optional<std::uint16_t> ParsePort(std::string_view text) {
  text = Trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Exactly 64 lowercase hexadecimal digits once trimmed; uppercase or any further text after them
// refuses the whole.
std::optional<std::string> ParseToken(std::string_view text) {
  text = Trim(text);
  if (text.size() != 64) return std::nullopt;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return std::string(text);
}

std::string Optional(const std::optional<int>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

// The line's bytes as text, invalid sequences replaced, white space trimmed.
std::string LineText(const std::string& bytes) { return std::string(Trim(unicode::to_valid_utf8(bytes))); }

// The process and whether it has been reaped, shared by its handle and the thread that waits for it.
struct ProcessState {
  pid_t pid = -1;
  std::mutex mu;
  // Set under mu together with the reaping. From then on the system may give pid to another
  // process, so it must not be signalled.
  bool reaped = false;
};

class ChildProcess final : public BackendProcess {
 public:
  explicit ChildProcess(std::shared_ptr<ProcessState> state, int input) : state_(std::move(state)), input_(input) {}
  // Closes the write end of the child's standard input; it sends no signal.
  ~ChildProcess() override {
    if (input_ >= 0) close(input_);
  }
  Result<void> Kill() override {
    // Held across the kill, so the waiting thread cannot reap the child between the check and the
    // signal.
    std::lock_guard lock(state_->mu);
    if (state_->reaped) return {};  // already ended: nothing left to stop
    if (kill(state_->pid, SIGKILL) != 0) return fail(cvx::sprintf("kill: %s", std::strerror(errno)));
    return {};
  }

 private:
  std::shared_ptr<ProcessState> state_;
  int input_;
};

// Reads one stream into the queue line by line until its end.
void ReadLines(int fd, BackendEvent::Kind kind, BackendEvents& events) {
  // The unfinished line carried from one read to the next: reads of "ab\ncd" and "e\n" push "ab",
  // then "cde".
  std::string pending;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Leaves the loop, not the function: the text gathered so far is still pushed and the
      // descriptor closed.
      events.Push({BackendEvent::Kind::ReadError, std::strerror(errno)});
      break;
    }
    if (n == 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      events.Push({kind, pending.substr(start, nl - start)});
    }
    pending.erase(0, start);
  }
  // The last line may lack a newline, as when a program dies in the middle of its output.
  if (!pending.empty()) events.Push({kind, std::move(pending)});
  close(fd);
}

std::string BaseUrl(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace

std::string crash_alert_script(const std::string& cause) {
  std::string message = "Le service de migration s'est arrêté.\n\nCause : " + cause +
                        "\n\nRedémarrez l'application. Si le problème persiste, transmettez ce message au support.";
  // Dumped as a JSON string, so quotes and line breaks in the cause stay inside the script's
  // literal.
  return "window.__corvaneBackendCrashed = true; alert(" + json::dump(json::Json(message)) + ");";
}

std::string start_failure_alert_script(const std::string& cause) {
  return "alert(" + json::dump(json::Json("Le service de migration n'a pas démarré.\n\n" + cause)) + ");";
}

std::optional<BackendPort> read_port_file_at(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = content.str();
  size_t nl = text.find('\n');
  // A file without its first newline, or with an incomplete token after it, counts as no port yet,
  // so a caller that polls simply tries again.
  if (nl == std::string::npos) return std::nullopt;
  auto port = ParsePort(std::string_view(text).substr(0, nl));
  auto token = ParseToken(std::string_view(text).substr(nl + 1));
  if (!port || !token) return std::nullopt;
  return BackendPort{*port, std::move(*token)};
}

std::optional<BackendPort> read_port_file() {
  auto path = port_file_path();
  if (!path) return std::nullopt;
  return read_port_file_at(*path);
}

json::Json backend_info(const BackendPort& port) {
  return json::Json{{"port", port.port}, {"base_url", BaseUrl(port.port)}, {"token", port.token}};
}

void BackendEvents::Push(BackendEvent event) {
  {
    std::lock_guard lock(mu_);
    // Events pushed after Close are dropped.
    if (closed_) return;
    events_.push_back(std::move(event));
  }
  ready_.notify_one();
}

void BackendEvents::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::optional<BackendEvent> BackendEvents::Next() {
  std::unique_lock lock(mu_);
  // Closing does not discard what is queued: the remaining events still come out, and nullopt
  // means closed and empty.
  ready_.wait(lock, [&] { return !events_.empty() || closed_; });
  if (events_.empty()) return std::nullopt;
  BackendEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

Result<BackendCommand> create_backend_command(AppHandle&) {
  std::error_code ec;
  // The link names the running executable whatever the working directory or argv[0]; the backend
  // is looked for in the same folder.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(cvx::sprintf("cannot find the program's own executable: %s", ec.message()));
  return BackendCommand{(self.parent_path() / kBackendProgram).string()};
}

// Returns only once the child's exec has succeeded or failed. The status pipe tells which: a
// successful exec closes its write end and the read sees the end of the stream, a failed one sends
// errno through it. The calling thread must live as long as the backend is wanted, since its death
// signals the child.
Result<std::pair<std::unique_ptr<BackendProcess>, std::shared_ptr<BackendEvents>>> spawn_backend(
    const BackendCommand& command) {
  int in[2], out[2], err[2], status[2];
  if (pipe2(in, O_CLOEXEC) != 0) return fail(cvx::sprintf("pipe: %s", std::strerror(errno)));
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(status, O_CLOEXEC) != 0) {
    return fail(cvx::sprintf("pipe: %s", std::strerror(errno)));
  }
  const pid_t parent = getpid();
  // Prepared before the fork, because allocating memory in the child is not async-signal-safe.
  std::string program = command.program;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = fork();
  if (pid < 0) return fail(cvx::sprintf("fork: %s", std::strerror(errno)));
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The backend ends cleanly when the spawning thread dies.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would ever come; the changed
    // parent id reveals it.
    if (getppid() != parent) _exit(127);
    // A blocked signal mask and ignored signals survive exec, so the backend would inherit the
    // shell's.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM}) sigaction(sig, &dfl, nullptr);
    // The copies made by dup2 lack the close-on-exec flag: 0, 1 and 2 stay open in the backend
    // while the original pipe ends close.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execv(argv[0], argv);
    int e = errno;
    (void)!write(status[1], &e, sizeof e);
    _exit(127);
  }
  // The parent must drop the child's ends: with its own copies open, the readers would never see
  // the end of the output and the status read below would block for good.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  close(status[1]);
  int child_errno = 0;
  ssize_t got;
  do got = read(status[0], &child_errno, sizeof child_errno);
  while (got < 0 && errno == EINTR);
  close(status[0]);
  // Bytes arrived, so exec failed and they hold its errno. The child is exiting, and waitpid keeps
  // it from staying a zombie.
  if (got > 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    waitpid(pid, nullptr, 0);
    return fail(cvx::sprintf("cannot start %s: %s", command.program, std::strerror(child_errno)));
  }

  auto state = std::make_shared<ProcessState>();
  state->pid = pid;
  auto events = std::make_shared<BackendEvents>();
  // The detached thread shares ownership of the state and the queue, so both outlive a caller that
  // drops its handles early.
  std::thread([state, events, out = out[0], err = err[0]] {
    std::thread out_reader(ReadLines, out, BackendEvent::Kind::Stdout, std::ref(*events));
    std::thread err_reader(ReadLines, err, BackendEvent::Kind::Stderr, std::ref(*events));
    siginfo_t info{};
    // WNOWAIT sees the end without reaping: the pid stays reserved while the output is drained,
    // and Kill can still use it.
    while (waitid(P_PID, state->pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    // Both readers finish before Terminated is pushed, so it follows every line of output.
    out_reader.join();
    err_reader.join();
    BackendEvent end{BackendEvent::Kind::Terminated};
    int wstatus = 0;
    {
      // Reaping and setting the flag are one step for Kill, which takes the same lock.
      std::lock_guard lock(state->mu);
      while (waitpid(state->pid, &wstatus, 0) < 0 && errno == EINTR) {
      }
      state->reaped = true;
    }
    // One of the two is set: an exit with 3 gives code 3 and no signal, a SIGKILL gives signal 9
    // and no code.
    if (WIFEXITED(wstatus)) end.code = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) end.signal = WTERMSIG(wstatus);
    events->Push(std::move(end));
    events->Close();
  }).detach();
  return std::pair<std::unique_ptr<BackendProcess>, std::shared_ptr<BackendEvents>>{
      std::make_unique<ChildProcess>(state, in[1]), events};
}

void monitor_backend_output(AppHandle& app, BackendEvents& events,
                            const std::function<std::optional<BackendPort>()>& read_port) {
  std::optional<std::string> last_error;
  while (auto event = events.Next()) {
    switch (event->kind) {
      case BackendEvent::Kind::Stdout: LogInfo("%s %s", kStdoutTag, LineText(event->text)); break;
      case BackendEvent::Kind::Stderr: {
        std::string line = LineText(event->text);
        LogWarn("%s %s", kStderrTag, line);
        // Remembers the last stderr line that is not blank, to serve as the cause if the process
        // ends unexpectedly.
        if (!line.empty()) last_error = std::move(line);
        break;
      }
      case BackendEvent::Kind::ReadError: LogError("%s %s", kReadErrorTag, event->text); break;
      case BackendEvent::Kind::Terminated: {
        {
          std::lock_guard lock(app.State().child_mu);
          // An intended stop must not raise an alert, so stopping has to be set before the child
          // is ended.
          if (app.State().stopping) return;  // the shell ended it on its way out
        }
        LogError("The backend side process ended unexpectedly (code %s, signal %s)", Optional(event->code),
                 Optional(event->signal));
        auto port = read_port();
        std::string cause = last_error ? *last_error : "le backend s'est arrêté (code " + Optional(event->code) + ")";
        // No readable port means the start was never completed: the cause goes into startup_error,
        // which ends wait_for_backend_port at its next poll. An error already there is kept.
        if (!port) {
          std::lock_guard lock(app.State().startup_error_mu);
          if (!app.State().startup_error) app.State().startup_error = cause;
        }
        (void)app.Emit(kBackendFailed, json::Json(cause));
        if (app.HasWindow(kMainWindow)) (void)app.Eval(kMainWindow, crash_alert_script(cause));
        break;
      }
    }
  }
}

void wait_for_backend_port(AppHandle& app, const WaitLimits& limits,
                           const std::function<std::optional<BackendPort>()>& read_port) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  bool warned = false;
  std::optional<BackendPort> found;
  std::string failure;
  for (;;) {
    // The port is tried before the error and the time limit, so even a limit of zero gets one
    // attempt.
    if ((found = read_port())) {
      LogInfo("The backend started on port %d", found->port);
      break;
    }
    {
      std::lock_guard lock(app.State().startup_error_mu);
      if (app.State().startup_error) {
        failure = *app.State().startup_error;
        break;
      }
    }
    auto elapsed = Clock::now() - start;
    if (!warned && elapsed >= limits.warn_after) {
      warned = true;
      LogWarn("The backend has not published its port after %ds; still waiting",
              std::chrono::duration_cast<std::chrono::seconds>(limits.warn_after).count());
    }
    // Checked once per round, so the wait can overrun the limit by about one poll interval.
    if (elapsed >= limits.give_up_after) {
      failure = cvx::sprintf("timed out waiting for the backend side process to start (%ds)",
                             std::chrono::duration_cast<std::chrono::seconds>(limits.give_up_after).count());
      break;
    }
    std::this_thread::sleep_for(limits.poll);
  }

  if (found) {
    {
      // Stored before the event goes out, so whoever reads api_port in response finds it set.
      std::lock_guard lock(app.State().api_port_mu);
      app.State().api_port = *found;
    }
    LogInfo("Backend API ready at %s", BaseUrl(found->port));
    if (app.HasWindow(kMainWindow)) (void)app.EmitTo(kMainWindow, kBackendReady, backend_info(*found));
    return;
  }

  LogError("Failed to start backend: %s", failure);
  {
    std::lock_guard lock(app.State().startup_error_mu);
    // Set either before the loop ended or since the timeout; a second alert for the same failure
    // is skipped.
    if (app.State().startup_error) return;  // the monitor has told the page
  }
  (void)app.Emit(kBackendFailed, json::Json(failure));
  if (app.HasWindow(kMainWindow)) (void)app.Eval(kMainWindow, start_failure_alert_script(failure));
}

}  // namespace cvx::shell
