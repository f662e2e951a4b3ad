// The desktop program on GTK 3, WebKit2GTK and Ayatana AppIndicator: the web view and its scheme, the page
// bridge's channel, window `main`, the tray and the program's entry.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "shell/bridge.hpp"
#include "shell/context.hpp"
#include "shell/lifecycle.hpp"

namespace cvx::shell {

// The program's origin, which serves the embedded interface.
inline constexpr std::string_view kOrigin = "corvane://localhost";

// A web context that serves the scheme from the embedded assets with `policy` and keeps the pages' data
// (local storage included) under `data_dir`; automation only when `automation`.
WebKitWebContext* MakeWebContext(const std::string& policy, const std::string& data_dir, bool automation);

// A web view of that context with the bridge injected into its main frame, calls routed to `bridge`, links
// to new windows handed to the default handler, and the main frame held on the program's origin (and on
// `extra_origin`, when given). An `automated` view is one that WebKit's WebDriver may drive.
WebKitWebView* MakeWebView(WebKitWebContext* context, Bridge& bridge, bool developer_extras,
                           std::string_view extra_origin = {}, bool automated = false);

// A window of the given title and sizes, never smaller than its minimum size.
GtkWindow* MakeWindow(const WindowSettings& settings, const Icon& icon);

// Sends an event to the page: the payload goes as an argument of the fixed page function, never into
// script text.
void EmitEvent(WebKitWebView* view, std::string_view event, const json::Json& payload);

// The address window `main` opens for `page` of `origin`: the start page is the origin's root.
std::string StartAddress(std::string_view origin, std::string_view page);

// Whether a link that opens a new window goes to the system's default handler.
bool OpensExternally(std::string_view uri);

// How the program is started. With `automation`, WebKit's WebDriver drives window `main` on the embedded
// interface (a development build otherwise shows its development server's page); only a development build
// accepts it.
struct StartOptions {
  bool automation = false;
};

// The options of a command line: "--automation" is the one known, other arguments are ignored.
StartOptions ReadStartOptions(int argc, const char* const* argv);

// The process entry: returns the exit status when the event loop ends.
int main_entry(const StartOptions& options = {});
// The same with the given build settings in place of this build's; `started` runs once setup is done.
int RunProgram(const BuildSettings& settings, const std::function<void(AppHandle&)>& started = {},
               const StartOptions& options = {});

}  // namespace cvx::shell
