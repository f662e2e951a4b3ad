/*
 * Supplies the script that gives the page its call and event interface, and answers the calls that
 * come back. HandleMessage checks the JSON shape and passes the call to HandleInvoke, which
 * answers get_api_port itself and puts everything else through CheckCommand before it looks up a
 * registered handler. Refusals and results leave through the same Reply. The write grant links one
 * call to a later one: it is read for the check and spent by an allowed fs.write_file.
 */
#include "shell/bridge.hpp"

#include "base/format.hpp"

namespace cvx::shell {

namespace {

// A second injection returns early, so listeners already registered survive. Each listen call
// wraps its handler in a new function, so a handler registered twice runs twice and each returned
// function removes only its own entry. The emit loop walks a copy of the set, so a handler may
// unsubscribe while it runs, and one that throws does not stop the others.
constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  if (window.corvaneShell) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvane;
  const post = channel ? channel.postMessage.bind(channel) : null;
  const listeners = new Map();
  const text = (e) => (e instanceof Error ? e.message : typeof e === 'string' ? e : String(e));
  const invoke = (command, args) => {
    if (!post) return Promise.reject('desktop shell not available');
    let message;
    try {
      message = JSON.stringify({ command: String(command), args: args === undefined ? null : args });
    } catch (e) {
      return Promise.reject(text(e));
    }
    return Promise.resolve()
      .then(() => post(message))
      .then(
        (answer) => (typeof answer === 'string' ? JSON.parse(answer) : null),
        (e) => Promise.reject(text(e))
      );
  };
  const listen = (event, handler) => {
    const name = String(event);
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    const entry = (payload) => handler(payload);
    set.add(entry);
    return () => set.delete(entry);
  };
  const emit = (event, payload) => {
    const set = listeners.get(String(event));
    if (!set) return;
    const value = JSON.parse(payload);
    for (const handler of [...set]) {
      try {
        handler(value);
      } catch (e) {
        console.error(e);
      }
    }
  };
  const fixed = { writable: false, configurable: false, enumerable: false };
  Object.defineProperty(window, 'corvaneShell', { ...fixed, value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__corvaneShellEmit', { ...fixed, value: emit });
})();
)JS";

}  // namespace

std::string_view BridgeScript() { return kScript; }

Result<Json> get_api_port(AppState& state, const std::function<std::optional<BackendPort>()>& read_port) {
  std::lock_guard port_lock(state.api_port_mu);
  if (state.api_port) return backend_info(*state.api_port);
  // A read that gives no port records nothing, so the next call reads again; a port once found
  // ends the reading.
  if (auto port = read_port()) {
    state.api_port = *port;
    return backend_info(*port);
  }
  // Looked at last, so a readable port wins over a recorded start-up failure.
  std::lock_guard error_lock(state.startup_error_mu);
  if (state.startup_error) return fail(*state.startup_error);
  return fail(std::string(kNotReady));
}

void Bridge::Register(std::string name, CommandHandler handler) { commands_[std::move(name)] = std::move(handler); }

void Bridge::HandleMessage(std::string_view message, Reply reply) {
  auto parsed = json::parse(message);
  if (!parsed || !parsed->is_object() || !parsed->contains("command") || !(*parsed)["command"].is_string()) {
    reply(fail(cvx::sprintf("%s: malformed call", kCommandNotAllowed)));
    return;
  }
  const Json& call = *parsed;
  Json args = call.contains("args") ? call["args"] : Json();
  HandleInvoke(call["command"].get<std::string>(), args, std::move(reply));
}

void Bridge::HandleInvoke(std::string_view command, const Json& args, Reply reply) {
  if (command == kGetApiPort) {
    reply(get_api_port(state_));
    return;
  }
  // Splits at the first dot: "fs.write_file" gives module "fs" and name "write_file", and any
  // further dot stays in the name.
  size_t dot = command.find('.');
  if (dot == std::string_view::npos) {
    reply(fail(cvx::sprintf("%s: %s", kCommandNotAllowed, command)));
    return;
  }
  std::string_view module = command.substr(0, dot);
  std::string_view name = command.substr(dot + 1);
  std::optional<std::string_view> grant;
  if (write_grant_) grant = *write_grant_;
  if (auto allowed = CheckCommand(capability_, module, name, args, grant); !allowed) {
    reply(fail(allowed.error().text()));
    return;
  }
  // The grant is spent before the handler lookup, so an allowed write uses it up even when no
  // handler is registered or the write later fails. The local view of the grant must not be read
  // after this.
  if (module == "fs" && name == "write_file") write_grant_.reset();
  auto handler = commands_.find(command);
  if (handler == commands_.end()) {
    reply(fail(cvx::sprintf("command not available: %s", command)));
    return;
  }
  // The arguments are passed by reference and, for a page message, live in HandleMessage's frame,
  // so a handler that replies later must copy what it needs.
  handler->second(args, std::move(reply));
}

}  // namespace cvx::shell
