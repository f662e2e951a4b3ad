// The desktop program's one shared state, reachable from every handler and task. Each field has its own lock,
// held only for a read or a write; only get_api_port takes two (api_port, then startup_error).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace cvx::shell {

// The running backend's process handle.
class BackendProcess {
 public:
  virtual ~BackendProcess() = default;
  // Forced termination: the backend's own shutdown steps do not run.
  virtual Result<void> Kill() = 0;
};

// The backend's address as its port file gives it: the port and the token its API requires this run.
struct BackendPort {
  std::uint16_t port = 0;
  std::string token;
  bool operator==(const BackendPort&) const = default;
};

struct AppState {
  std::mutex child_mu;
  std::unique_ptr<BackendProcess> child;
  // Set under child_mu when the shell takes the child to end it: its exit is then no failure.
  bool stopping = false;

  std::mutex api_port_mu;
  std::optional<BackendPort> api_port;

  std::mutex startup_error_mu;
  std::optional<std::string> startup_error;
};

}  // namespace cvx::shell
