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

struct AppState {
  std::mutex child_mu;
  std::unique_ptr<BackendProcess> child;

  std::mutex api_port_mu;
  std::optional<std::uint16_t> api_port;

  std::mutex startup_error_mu;
  std::optional<std::string> startup_error;
};

}  // namespace cvx::shell
