/*
 * Carries out the tray's commands and the run events on the application handle. Quitting from the
 * tray only asks the loop to end; the Exit event that follows kills the backend and then deletes
 * its port file. A close request hides the window instead, so the program keeps running in the
 * background.
 */
#include "shell/lifecycle.hpp"

#include <filesystem>
#include <memory>
#include <system_error>

#include "base/paths.hpp"
#include "shell/context.hpp"
#include "shell/log.hpp"

namespace cvx::shell {

void remove_port_file() {
  auto path = port_file_path();
  if (!path) return;
  std::error_code ec;
  std::filesystem::remove(*path, ec);
}

void handle_tray_menu(AppHandle& app, std::string_view id) {
  if (id == kTrayOpen) {
    if (!app.HasWindow(kMainWindow)) return;
    // Each request is made even when the one before failed.
    (void)app.Unminimize(kMainWindow);
    (void)app.Show(kMainWindow);
    (void)app.Focus(kMainWindow);
  } else if (id == kTrayQuit) {
    app.Exit(0);
  }
}

void handle_run_event(AppHandle& app, RunEvent& event) {
  switch (event.kind) {
    case RunEvent::Kind::Exit: {
      std::unique_ptr<BackendProcess> child;
      {
        // Taking the handle out and setting stopping happen under one lock, so a reader holding
        // child_mu sees both changes or neither; Kill then runs with the lock released.
        std::lock_guard lock(app.State().child_mu);
        app.State().stopping = true;
        child = std::move(app.State().child);
      }
      if (child) {
        LogInfo("Shutting down the backend side process");
        if (auto killed = child->Kill(); !killed) {
          LogError("Failed to terminate the backend side process: %v", killed.error());
        } else {
          LogInfo("Backend side process terminated");
        }
      }
      // The killed backend cannot delete it itself.
      remove_port_file();
      break;
    }
    case RunEvent::Kind::CloseRequested:
      event.prevent_close = true;
      (void)app.Hide(event.window);
      (void)app.Emit(kAppBackgrounded, Json{{"reason", "close"}});
      break;
    case RunEvent::Kind::Other: break;
  }
}

}  // namespace cvx::shell
