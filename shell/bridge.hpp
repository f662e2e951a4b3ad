// The page bridge: the one object `window.corvaneShell` that the shell injects into window `main` (`invoke`
// over a script message handler with reply, `listen`), and the routing of the page's calls. Every call passes
// the capability check before anything runs; the shell's own `get_api_port` is always allowed.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "shell/backend.hpp"
#include "shell/capability.hpp"
#include "shell/state.hpp"

namespace cvx::shell {

// The script message handler the bridge posts to.
inline constexpr std::string_view kMessageHandler = "corvane";
// The page function through which the shell emits: (event name, payload as JSON text).
inline constexpr std::string_view kEmitFunction = "__corvaneShellEmit";
inline constexpr std::string_view kGetApiPort = "get_api_port";
inline constexpr std::string_view kNotReady = "Backend not ready yet";

// The script injected at document start in the main frame.
std::string_view BridgeScript();

// Answers one call with its result or its refusal text; may be called later, once.
using Reply = std::function<void(Result<Json>)>;
// A module command's implementation, given the call's arguments.
using CommandHandler = std::function<void(const Json& args, Reply reply)>;

// The page's view of the backend's address: its recorded port, else the port file's (then recorded), else the
// recorded start-up failure. Holds api_port throughout and takes startup_error only after it.
Result<Json> get_api_port(AppState& state,
                          const std::function<std::optional<BackendPort>()>& read_port = read_port_file);

class Bridge {
 public:
  Bridge(Capability capability, AppState& state) : capability_(std::move(capability)), state_(state) {}

  // Makes "module.command" answerable once the capability allows it.
  void Register(std::string name, CommandHandler handler);

  // The path the last save dialog returned, which one write may use.
  void GrantWrite(std::string path) { write_grant_ = std::move(path); }
  // A cancelled save dialog leaves nothing to write.
  void RevokeWrite() { write_grant_.reset(); }

  // Routes one message of the page, the JSON text {"command": ..., "args": ...}.
  void HandleMessage(std::string_view message, Reply reply);
  void HandleInvoke(std::string_view command, const Json& args, Reply reply);

 private:
  Capability capability_;
  AppState& state_;
  std::map<std::string, CommandHandler, std::less<>> commands_;
  std::optional<std::string> write_grant_;
};

}  // namespace cvx::shell
