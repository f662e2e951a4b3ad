/*
 * Runs the desktop program: it opens one GTK window with a web view, answers the page's
 * custom-scheme requests, carries calls between page and bridge, and shows a tray icon. RunProgram
 * sets the order: logger, GTK, context, window, page operations, then tray, updater and backend,
 * and at last the event loop, with Finish tearing down after it. The DesktopApp object is shared
 * by GTK callbacks, updater callbacks and two detached threads, so it is never deleted. Events for
 * the page are posted to the main loop, and the child and port in its state are accessed here
 * under their mutexes.
 */
#include "shell/desktop.hpp"

#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <libsoup/soup.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/paths.hpp"
#include "shell/assets.hpp"
#include "shell/backend.hpp"
#include "shell/context.hpp"
#include "shell/icon.hpp"
#include "shell/lifecycle.hpp"
#include "shell/log.hpp"
#include "shell/main_loop.hpp"
#include "shell/operations.hpp"
#include "shell/updater.hpp"
#include "shell/serve.hpp"

namespace cvx::shell {

namespace {

// Answers one request of the program's scheme. `data` is the policy string that MakeWebContext
// allocated for the registration, so it is borrowed here and must not be freed.
void OnScheme(WebKitURISchemeRequest* request, gpointer data) {
  const auto* policy = static_cast<const std::string*>(data);
  SchemeAnswer answer = ServeRequest(webkit_uri_scheme_request_get_uri(request), *policy);
  // g_bytes_new copies the body, so the stream stays valid after `answer` goes out of scope at the
  // end of this function.
  GBytes* bytes = g_bytes_new(answer.bytes.data(), answer.bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.bytes.size()));
  webkit_uri_scheme_response_set_status(response, answer.status, nullptr);
  // Keeps the bare media type: "text/html; charset=utf-8" gives "text/html". Without a semicolon
  // find returns npos and the whole string is kept. The full value, parameters included, goes into
  // the Content-Type header below.
  std::string mime = answer.type.substr(0, answer.type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer.type.c_str());
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  // The response takes ownership of `headers`, which is why they are not released with the other
  // objects below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The length is checked first because a string_view need not end in a null byte, and the
// comparison could otherwise read past a short text. Case is folded for ASCII letters only,
// whatever the locale.
bool HasPrefixNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && g_ascii_strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool SameOrigin(std::string_view uri, std::string_view origin) {
  if (origin.empty() || !HasPrefixNoCase(uri, origin)) return false;
  return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
         uri[origin.size()] == '#';
}

// The state behind one view's callbacks, shared by OnMessage and OnDecidePolicy. The bridge is
// borrowed and must outlive the view; the struct itself is freed with the "decide-policy"
// connection.
struct ViewData {
  Bridge* bridge;
  std::string extra_origin;
};

// Returning TRUE tells WebKit that the decision was made here; FALSE leaves it to WebKit's default
// handling, which is how permitted navigations go ahead.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  const auto* view = static_cast<const ViewData*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A null address becomes an empty one. It matches no prefix, so it is neither opened outside nor
  // navigated to, and `raw` is known to be non-null where it is launched below.
  std::string_view uri = raw == nullptr ? "" : raw;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    if (OpensExternally(uri)) {
      GError* error = nullptr;
      if (!g_app_info_launch_default_for_uri(raw, nullptr, &error)) {
        LogWarn("Could not open %s: %s", uri, error->message);
        g_error_free(error);
      }
    }
    // Refused whether or not the address was handed on: the program never opens a second web view.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Frames of the page may show its own blobs and blank documents; nothing leaves the program's origin.
  if (SameOrigin(uri, kOrigin) || SameOrigin(uri, view->extra_origin) || uri == "about:blank" ||
      HasPrefixNoCase(uri, "blob:corvane://localhost/")) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Passes a page message to the bridge and returns TRUE to say that the reply will be given through
// `reply`, possibly after this function has returned.
gboolean OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* view = static_cast<ViewData*>(data);
  // Stays empty when the page posts something other than a string; the bridge still gets the call,
  // so the page's promise is left to the bridge to settle.
  std::string message;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = text;
    g_free(text);
  }
  JSCContext* context = jsc_value_get_context(value);
  // Both objects are only borrowed from the signal, while the bridge may answer later. The extra
  // references keep them alive until the callback, which drops them at its end and so must run
  // exactly once for each message.
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  view->bridge->HandleMessage(message, [reply, context](Result<json::Json> answer) {
    if (answer) {
      // The answer travels as JSON text in a JavaScript string, not as an object.
      JSCValue* result = jsc_value_new_string(context, json::dump(*answer).c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
    } else {
      webkit_script_message_reply_return_error_message(reply, answer.error().text().c_str());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
  return TRUE;
}

// The finish call hands over either a value or an error, and each must be released here.
void OnEmitted(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) g_error_free(error);  // a page without listeners or mid-load: nothing to tell
}

}  // namespace

bool OpensExternally(std::string_view uri) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (HasPrefixNoCase(uri, scheme)) return uri.size() > scheme.size();
  }
  return HasPrefixNoCase(uri, "mailto:") || HasPrefixNoCase(uri, "tel:");
}

std::string StartAddress(std::string_view origin, std::string_view page) {
  // The interface routes by path: its start page is the origin's root, not a route named "/index.html".
  if (page == kStartPage.substr(1)) return std::string(origin) + "/";
  return std::string(origin) + "/" + std::string(page);
}

// The caller owns the returned context and must release it; DesktopApp does so in Finish, after
// the window is gone.
WebKitWebContext* MakeWebContext(const std::string& policy, const std::string& data_dir, bool automation) {
  std::string cache = data_dir + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                   "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The context answers requests long after this call, so it gets its own copy of the policy,
  // deleted by the destroy callback registered with the scheme.
  auto* kept = new std::string(policy);
  webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), OnScheme, kept,
                                         [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // A custom scheme has no standing with WebKit by default. Marked secure, it is not treated as
  // insecure content; marked CORS-enabled, it can be the target of cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
  webkit_web_context_set_automation_allowed(context, automation);
  return context;
}

// Builds the view with its bridge already in place, before any page is loaded. The result carries
// a floating reference, which the container it is added to takes over.
WebKitWebView* MakeWebView(WebKitWebContext* context, Bridge& bridge, bool developer_extras,
                           std::string_view extra_origin, bool automated) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string own = std::string(kOrigin) + "/*";
  std::string extra = std::string(extra_origin) + "/*";
  // The list ends at its first null, so without an extra origin only the program's own pattern is
  // in force.
  const char* allowed[] = {own.c_str(), extra_origin.empty() ? nullptr : extra.c_str(), nullptr};
  std::string script(BridgeScript());
  // Injection at document start puts the bridge in place before the page's own scripts run, and
  // the top-frame setting keeps it out of embedded frames.
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  auto* data = new ViewData{&bridge, std::string(extra_origin)};
  std::string handler(kMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
  // The part after "::" is the signal's detail, so OnMessage hears only messages posted to this
  // handler's name.
  std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(OnMessage), data);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, developer_extras);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The context, content manager and automation flag can be set only during construction, hence
  // g_object_new with properties rather than setters afterwards.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, "is-controlled-by-automation",
                                            automated ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  // The destroy callback ties the life of `data` to this connection, so it goes when the view does
  // and needs no other owner.
  g_signal_connect_data(
      view, "decide-policy", G_CALLBACK(OnDecidePolicy), data,
      [](gpointer p, GClosure*) { delete static_cast<ViewData*>(p); }, GConnectFlags(0));
  return view;
}

GtkWindow* MakeWindow(const WindowSettings& settings, const Icon& icon) {
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, settings.title.c_str());
  gtk_window_set_default_size(window, settings.width, settings.height);
  GdkGeometry geometry{};
  geometry.min_width = settings.min_width;
  geometry.min_height = settings.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  // An icon of size 0 carries no pixels, and the window then keeps GTK's default icon.
  if (icon.size > 0) {
    // This pixbuf only points at the icon's bytes, while the window may keep its icon longer than
    // `icon` lives. The copy has pixels of its own. A row is four bytes a pixel, so 128 bytes at
    // size 32.
    GdkPixbuf* borrowed = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.size, icon.size,
                                                   icon.size * 4, nullptr, nullptr);
    GdkPixbuf* owned = gdk_pixbuf_copy(borrowed);
    gtk_window_set_icon(window, owned);
    g_object_unref(owned);
    g_object_unref(borrowed);
  }
  return window;
}

void EmitEvent(WebKitWebView* view, std::string_view event, const json::Json& payload) {
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  std::string name(event);
  std::string text = json::dump(payload);
  // The keys become the parameter names of the function body below, so they must match the names
  // used there. Both are passed as strings: the page function receives the payload as JSON text
  // and not as an object.
  g_variant_dict_insert(&args, "event", "s", name.c_str());
  g_variant_dict_insert(&args, "payload", "s", text.c_str());
  std::string body = "window." + std::string(kEmitFunction) + "(event, payload);";
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                 nullptr, OnEmitted, nullptr);
}

namespace {

// The running program: window `main`, its page and the tray, on the main thread.
class DesktopApp final : public AppHandle {
 public:
  // The bridge is built from the member `context_`, since the parameter has already been moved
  // from by then.
  DesktopApp(AppContext context, bool automation)
      : context_(std::move(context)), bridge_(context_.capability, state_), automation_(automation) {}

  AppState& State() override { return state_; }
  // False before CreateMainWindow and again after Finish, so the window methods below fail cleanly
  // instead of passing GTK a null pointer.
  bool HasWindow(std::string_view label) override { return window_ != nullptr && label == context_.window.label; }
  Result<void> Unminimize(std::string_view label) override {
    if (!HasWindow(label)) return fail("no such window");
    gtk_window_deiconify(window_);
    return {};
  }
  Result<void> Show(std::string_view label) override {
    if (!HasWindow(label)) return fail("no such window");
    gtk_widget_show(GTK_WIDGET(window_));
    return {};
  }
  Result<void> Focus(std::string_view label) override {
    if (!HasWindow(label)) return fail("no such window");
    gtk_window_present(window_);
    return {};
  }
  Result<void> Hide(std::string_view label) override {
    if (!HasWindow(label)) return fail("no such window");
    // Hiding keeps the window and its page alive, so Show can bring them back as they were.
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
  }
  // The supervisor tasks call these from their own threads: the page is reached on the main thread.
  Result<void> Emit(std::string_view event, const json::Json& payload) override {
    // Success means that the event was queued, not that the page has received it. The work gets
    // its own copies of the event and payload, as the caller's may be gone when it runs.
    if (view_ == nullptr) return fail("no page");
    // The view is read when the work runs: the window may be gone by then (the program ending).
    OnMainLoop([this, event = std::string(event), payload] {
      if (view_ != nullptr) EmitEvent(view_, event, payload);
    });
    return {};
  }
  Result<void> EmitTo(std::string_view label, std::string_view event, const json::Json& payload) override {
    if (!HasWindow(label)) return fail("no such window");
    return Emit(event, payload);
  }
  Result<void> Eval(std::string_view label, std::string_view script) override {
    if (!HasWindow(label) || view_ == nullptr) return fail("no such window");
    // The script is copied for the same reason as an event, and its result is discarded in
    // OnEvaluated.
    OnMainLoop([this, script = std::string(script)] {
      if (view_ == nullptr) return;
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, OnEvaluated, nullptr);
    });
    return {};
  }
  // Only records the code and ends the loop; RunProgram then calls Finish and returns the code.
  // GTK needs a running loop for this call.
  void Exit(int code) override {
    exit_code_ = code;
    gtk_main_quit();
  }

  Bridge& bridge() { return bridge_; }
  GtkWindow* window() { return window_; }
  int exit_code() const { return exit_code_; }

  // Builds the context, the view and the window, then starts the load. Whether the context has
  // developer settings decides the inspector, automation and the extra origin together.
  Result<void> CreateMainWindow() {
    auto folder = data_folder();
    if (!folder) return fail(folder.error());
    const bool development = context_.developer.has_value();
    web_context_ = MakeWebContext(context_.security_policy, *folder + "/webview", development);
    std::string extra = development ? context_.developer->dev_url : std::string();
    // WebKit's WebDriver starts the program with its inspector address: then it drives window `main`.
    const bool automated = development && std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
    view_ = MakeWebView(web_context_, bridge_, development, extra, automated);
    if (development) {
      g_signal_connect(web_context_, "automation-started", G_CALLBACK(OnAutomationStarted), this);
    }

    const WindowSettings& w = context_.window;
    window_ = MakeWindow(w, context_.window_icon);
    // The window now owns the view. Destroying the window destroys the view too, so the two
    // pointers must be cleared together.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);

    // A normal build shows the embedded interface, and so does a development build started with
    // automation; a development build without it opens `dev_url`. The developer settings are
    // therefore read only when they exist.
    const bool embedded = !development || automation_;
    std::string start = StartAddress(embedded ? std::string(kOrigin) : context_.developer->dev_url, w.page);
    webkit_web_view_load_uri(view_, start.c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
    return {};
  }

  // The tray: "Ouvrir" and "Quitter", titled since the indicator has no tooltip.
  Result<void> CreateTray() {
    auto png = EncodePng(DrawIcon(32));
    if (!png) return fail(png.error());
    char* folder = g_dir_make_tmp("corvane-tray-XXXXXX", nullptr);
    if (folder == nullptr) return fail("tray: no folder for the icon");
    // Remembered so that Finish can delete the folder and the file in it.
    icon_folder_ = folder;
    g_free(folder);
    const std::string icon = icon_folder_ + "/corvane-tray.png";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the indicator is given its path.
    std::ofstream(icon, std::ios::binary) << *png;

    GtkWidget* menu = gtk_menu_new();
    for (auto [id, label] : {std::pair{kTrayOpen, kTrayOpenLabel}, std::pair{kTrayQuit, kTrayQuitLabel}}) {
      GtkWidget* item = gtk_menu_item_new_with_label(std::string(label).c_str());
      // The item carries its own copy of the id, freed with it. OnTrayItem acts on this id, so a
      // label can be reworded without changing what the item does.
      g_object_set_data_full(G_OBJECT(item), "cvx-id", g_strdup(std::string(id).c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(OnTrayItem), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    // The icon goes by its file's path, not by name in a theme folder of ours: where no indicator host runs,
    // the library's stand-in status icon walks past the end of the theme's folder list whenever such a folder
    // is set, reading memory it does not own.
    indicator_ = app_indicator_new("corvane", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator_, std::string(kTrayTitle).c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    // An indicator starts out passive, that is hidden, until its status is set.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  // Runs after the event loop has ended. The exit event comes first, while the window and page
  // still exist for its handler.
  void Finish() {
    RunEvent exit{RunEvent::Kind::Exit};
    handle_run_event(*this, exit);
    // Closing the page and its context lets WebKit write the page's storage before the process ends.
    if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
    window_ = nullptr;
    // Cleared before the pending events are drained, because queued Emit and Eval work may still
    // run there and checks this pointer.
    view_ = nullptr;
    if (web_context_ != nullptr) g_object_unref(web_context_);
    web_context_ = nullptr;
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (!icon_folder_.empty()) {
      // The file goes first, since g_rmdir removes only an empty folder.
      std::remove((icon_folder_ + "/corvane-tray.png").c_str());
      g_rmdir(icon_folder_.c_str());
    }
  }

 private:
  static void OnEvaluated(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value != nullptr) g_object_unref(value);
    if (error != nullptr) g_error_free(error);  // a script's failure is not reported
  }

  // The event handler decides through `prevent_close`. TRUE stops GTK's default action, which
  // would destroy the window.
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* app = static_cast<DesktopApp*>(data);
    RunEvent event{RunEvent::Kind::CloseRequested, app->context_.window.label};
    handle_run_event(*app, event);
    return event.prevent_close ? TRUE : FALSE;
  }

  static void OnTrayItem(GtkMenuItem* item, gpointer data) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "cvx-id"));
    handle_tray_menu(*static_cast<DesktopApp*>(data), id == nullptr ? "" : id);
  }

  // Gives the automation session the existing view of window `main` instead of making a new one.
  static WebKitWebView* OnCreateWebView(WebKitAutomationSession*, gpointer data) {
    return static_cast<DesktopApp*>(data)->view_;
  }

  static void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(kProductName).c_str());
    // Parts missing from the version stay 0: "1.4" gives 1, 4, 0, and a suffix after the third
    // number is not read.
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(std::string(kVersion).c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(OnCreateWebView), data);
  }

  // Members are initialised in the order of declaration, and the bridge is constructed from the
  // context's capability and the state, so both must stay above it.
  AppContext context_;
  AppState state_;
  Bridge bridge_;
  GtkWindow* window_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::string icon_folder_;
  bool automation_ = false;
  int exit_code_ = 0;
};

// For failures before the event loop starts. std::exit does not unwind the callers' local objects,
// and since this never returns, callers may use a checked value right after it.
[[noreturn]] void Stop(const std::string& message) {
  LogError("%s", message);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

// Builds the context on a thread of its own with an 8 MiB stack.
AppContext BuildContextOnLargeStack(const BuildSettings& settings) {
  // Lives on the caller's stack and is shared with the new thread by pointer, which works because
  // the caller joins the thread before reading it or returning.
  struct Job {
    const BuildSettings* settings;
    std::optional<AppContext> context;
    std::string failure;
  } job{&settings, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t thread;
  bool made = pthread_attr_setstacksize(&attr, 8 * 1024 * 1024) == 0 && pthread_create(
                                                                            &thread, &attr,
                                                                            [](void* p) -> void* {
                                                                              auto* j = static_cast<Job*>(p);
                                                                              // An exception leaving a thread's function would
                                                                              // terminate the process, so its text is carried back
                                                                              // and reported by the caller.
                                                                              try {
                                                                                j->context =
                                                                                    BuildAppContext(*j->settings);
                                                                              } catch (const std::exception& e) {
                                                                                j->failure = e.what();
                                                                              }
                                                                              return nullptr;
                                                                            },
                                                                            &job) == 0;
  pthread_attr_destroy(&attr);
  if (!made) Stop("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  // After the join, an empty context means that building it threw.
  if (!job.context) Stop("the generated application context failed during its creation: " + job.failure);
  return std::move(*job.context);
}

// The self-update module over this program's installation; the restart ends the backend first.
Result<void> RegisterSelfUpdate(DesktopApp& app, const AppContext& context) {
  UpdaterConfig config;
  const auto& settings = context.plugins.updater;
  // Only the first endpoint is used; with none, the config's default feed stays in place.
  if (!settings.endpoints.empty()) config.feed_url = settings.endpoints.front();
  config.public_key = settings.public_key;
  config.current_version = context.identity.version;
  std::error_code ec;
  // The error code form does not throw; on failure the path is simply empty.
  config.executable = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  auto folder = data_folder();
  if (!folder) return fail(folder.error());
  config.download_folder = *folder;
  config.backend_busy = [&app] {
    // The port is copied under the lock and the backend asked after it is released, so a slow
    // answer does not hold up other users of the mutex. No known port counts as not busy.
    std::optional<BackendPort> port;
    {
      std::lock_guard lock(app.State().api_port_mu);
      port = app.State().api_port;
    }
    return port && BackendRunsAJob("http://127.0.0.1:" + std::to_string(port->port), port->token);
  };
  config.restart = [&app](const std::string& program) {
    std::unique_ptr<BackendProcess> child;
    {
      // Setting `stopping` and taking the child happen under one lock, so no other holder of it
      // sees the child gone without the flag. The kill itself runs outside the lock.
      std::lock_guard lock(app.State().child_mu);
      app.State().stopping = true;
      child = std::move(app.State().child);
    }
    if (child) (void)child->Kill();
    remove_port_file();
    LogInfo("Restarting into %s", program);
    // On success execl replaces this process and does not return, so the line after it is reached
    // only on failure.
    execl(program.c_str(), program.c_str(), nullptr);
    LogError("Could not start %s: %s", program, std::strerror(errno));
  };
  config.emit = [&app](const std::string& channel, const json::Json& event) { (void)app.Emit(channel, event); };
  RegisterUpdater(app.bridge(), std::make_shared<Updater>(std::move(config)));
  return {};
}

// The hook once the shell is built: the tray, then the backend and its two supervisor tasks. It runs on the
// main thread, which lives as long as the program: the backend's parent-death signal is tied to it.
Result<void> setup_app(DesktopApp& app, const AppContext& context) {
  // Each step that fails ends the setup with its error, and RunProgram then stops the program.
  if (auto tray = app.CreateTray(); !tray) return fail(cvx::sprintf("tray: %w", tray.error()));
  if (auto updater = RegisterSelfUpdate(app, context); !updater) {
    return fail(cvx::sprintf("self-update: %w", updater.error()));
  }
  auto command = create_backend_command(app);
  if (!command) {
    LogError("Failed to create sidecar command: %v", command.error());
    return fail(command.error());
  }
  auto spawned = spawn_backend(*command);
  if (!spawned) {
    LogError("Failed to spawn the backend side process: %v", spawned.error());
    return fail(spawned.error());
  }
  LogInfo("Backend side process spawned");
  auto [child, events] = std::move(*spawned);
  {
    // The child is stored before the two threads start, so they can find it in the state from
    // their first step.
    std::lock_guard lock(app.State().child_mu);
    app.State().child = std::move(child);
  }
  // The application lives until the process ends, so the tasks may outlive the event loop.
  std::thread([&app, events] { monitor_backend_output(app, *events); }).detach();
  std::thread([&app] { wait_for_backend_port(app); }).detach();
  return {};
}

// The platform modules' page commands: the application's read-only queries of its identity; desktop
// notifications are set up here for the commands that use them.
std::vector<std::pair<std::string, CommandHandler>> PlatformModules() {
  // libnotify must be initialised before any notification is shown.
  notify_init(std::string(kProductName).c_str());
  // Makes a command handler that ignores its arguments and replies at once with its own copy of a
  // fixed value.
  auto constant = [](json::Json value) { return [value](const json::Json&, Reply reply) { reply(value); }; };
  return {
      {"app.name", constant(std::string(kProductName))},
      {"app.version", constant(std::string(kVersion))},
      {"app.identifier", constant(std::string(kIdentifier))},
      {"app.supports_multiple_windows", constant(false)},
  };
}

}  // namespace

StartOptions ReadStartOptions(int argc, const char* const* argv) {
  StartOptions options;
  // Starts at 1 to skip the program's name. The match is exact, so "--automation=1" is ignored.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
  }
  return options;
}

int main_entry(const StartOptions& options) { return RunProgram(CompiledBuildSettings(), {}, options); }

// Starts the program, runs it to its end and returns the exit code. Startup failures go through
// Stop and do not return.
int RunProgram(const BuildSettings& settings, const std::function<void(AppHandle&)>& started,
               const StartOptions& options) {
  InstallLogger();
  // Checked before GTK starts, so the refusal does not depend on a display.
  if (options.automation && !settings.development) Stop("--automation: only a development build accepts WebDriver");
  remove_port_file();
  gtk_init(nullptr, nullptr);
  auto modules = PlatformModules();
  AppContext context = BuildContextOnLargeStack(settings);
  // Kept until the process ends: the supervisor tasks hold it.
  DesktopApp& app = *new DesktopApp(context, options.automation);
  // Registered before the window exists. The desktop operations follow only after it because they
  // need its pointer; page messages are dispatched by the main loop, which starts later still.
  for (auto& [name, handler] : modules) app.bridge().Register(name, std::move(handler));
  if (auto window = app.CreateMainWindow(); !window) {
    Stop("the application could not be built: " + window.error().text());
  }
  RegisterDesktopOperations(app.bridge(), SystemFacilities(context.identity.identifier + ".desktop", app.window()));
  if (auto setup = setup_app(app, context); !setup) Stop("the application's setup failed: " + setup.error().text());
  if (started) started(app);
  // A termination signal (a session that ends, Ctrl-C) quits as the tray's "Quitter" does, so the backend
  // does not outlive the program.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // GLib calls this from the main loop and not from the signal handler itself, so it may use
    // GTK. The source removes itself after its first delivery.
    g_unix_signal_add(
        signal,
        +[](gpointer data) -> gboolean {
          static_cast<DesktopApp*>(data)->Exit(0);
          return G_SOURCE_REMOVE;
        },
        &app);
  }
  gtk_main();
  app.Finish();
  return app.exit_code();
}

}  // namespace cvx::shell
