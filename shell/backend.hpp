// The backend side process: starting `corvane-backend` beside the program, the queue of its output and its
// end, the output monitor, the port waiter and the port file they read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/json.hpp"
#include "shell/lifecycle.hpp"
#include "shell/state.hpp"

namespace cvx::shell {

inline constexpr std::string_view kBackendProgram = "corvane-backend";
inline constexpr std::string_view kBackendReady = "backend-ready";
inline constexpr std::string_view kBackendFailed = "backend-failed";

// Reads the port file: its first line is the port (an optional "+" and digits, at most 65535), its second
// the token (64 lower-case hex digits), each trimmed. Anything else, or no file, gives none.
std::optional<BackendPort> read_port_file();
// The same rule over a given file's path.
std::optional<BackendPort> read_port_file_at(const std::string& path);

// The page's view of a port: {port, base_url, token}.
json::Json backend_info(const BackendPort& port);

// One thing the backend's process did, in the order it happened.
struct BackendEvent {
  enum class Kind { Stdout, Stderr, ReadError, Terminated };
  Kind kind = Kind::Stdout;
  std::string text;  // the line's bytes (without its line feed), or the read error
  std::optional<int> code;
  std::optional<int> signal;
};

// The process's events in arrival order; closed after the last one. One reader.
class BackendEvents {
 public:
  void Push(BackendEvent event);
  void Close();
  // The next event, waiting for it; none once closed and drained.
  std::optional<BackendEvent> Next();

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<BackendEvent> events_;
  bool closed_ = false;
};

struct BackendCommand {
  std::string program;  // absolute path; no arguments, environment and folder inherited
};

// `corvane-backend` in the folder of this program's own executable.
Result<BackendCommand> create_backend_command(AppHandle& app);

// Starts the command with its standard streams on pipes. The child gets SIGTERM when the spawning thread
// ends, so call it from a thread that lives as long as the program.
Result<std::pair<std::unique_ptr<BackendProcess>, std::shared_ptr<BackendEvents>>> spawn_backend(
    const BackendCommand& command);

// The page scripts of the two alerts: the crash (which also sets the page's crashed-backend flag) and the
// failed start. The message enters the script as one JSON string.
std::string crash_alert_script(const std::string& cause);
std::string start_failure_alert_script(const std::string& cause);

// How long the waiter polls; the program uses these values, tests smaller ones.
struct WaitLimits {
  std::chrono::milliseconds poll{100};
  std::chrono::milliseconds warn_after{10'000};
  std::chrono::milliseconds give_up_after{180'000};
};

// Reads the queue until it closes: logs each line, and on the process's end records the first start-up
// failure, tells every page and shows the crash alert in window `main`.
void monitor_backend_output(AppHandle& app, BackendEvents& events,
                            const std::function<std::optional<BackendPort>()>& read_port = read_port_file);

// Polls the port file until it gives a port (recorded, `backend-ready` through window `main`), the monitor
// records a failure, or the limit passes.
void wait_for_backend_port(AppHandle& app, const WaitLimits& limits = {},
                           const std::function<std::optional<BackendPort>()>& read_port = read_port_file);

}  // namespace cvx::shell
