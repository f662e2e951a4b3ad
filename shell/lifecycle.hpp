// What the tray and the run events do to the program, over a thin handle on the running application.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "shell/state.hpp"

namespace cvx::shell {

using json::Json;

inline constexpr std::string_view kTrayOpen = "open";
inline constexpr std::string_view kTrayQuit = "quit";
inline constexpr std::string_view kTrayOpenLabel = "Ouvrir";
inline constexpr std::string_view kTrayQuitLabel = "Quitter";
// The indicator has no tooltip: this is its title.
inline constexpr std::string_view kTrayTitle = "Corvane — migration en arrière-plan";
inline constexpr std::string_view kAppBackgrounded = "app-backgrounded";

// The running application as the handlers see it.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual AppState& State() = 0;
  virtual bool HasWindow(std::string_view label) = 0;
  virtual Result<void> Unminimize(std::string_view label) = 0;
  virtual Result<void> Show(std::string_view label) = 0;
  virtual Result<void> Focus(std::string_view label) = 0;
  virtual Result<void> Hide(std::string_view label) = 0;
  // Sends an event to every page.
  virtual Result<void> Emit(std::string_view event, const Json& payload) = 0;
  // Sends an event to the page of one window.
  virtual Result<void> EmitTo(std::string_view label, std::string_view event, const Json& payload) {
    if (!HasWindow(label)) return fail("no such window");
    return Emit(event, payload);
  }
  // Runs a script in the page of one window; its outcome is not awaited.
  virtual Result<void> Eval(std::string_view /*label*/, std::string_view /*script*/) { return fail("no page"); }
  // Ends the event loop; the exit run event follows.
  virtual void Exit(int code) = 0;
};

struct RunEvent {
  enum class Kind { Exit, CloseRequested, Other };
  Kind kind = Kind::Other;
  std::string window;          // for a close request
  bool prevent_close = false;  // set by the handler to keep the window
};

// Deletes the backend's port file, if any; errors are ignored.
void remove_port_file();

void handle_tray_menu(AppHandle& app, std::string_view id);
void handle_run_event(AppHandle& app, RunEvent& event);

}  // namespace cvx::shell
