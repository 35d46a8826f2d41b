// Window "main" and its web view: created from the configuration, wired to the page-load hook,
// the invoke handler and, under a WebDriver, the automation session.
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "shell/gtk_state.h"
#include "shell/main_loop.h"
#include "shell/page_origin.h"

namespace kestrine::shell {

const std::string& WebView::label() const {
  static const std::string no_label;
  return state_ ? state_->label : no_label;
}

Window WebView::window() const { return state_ ? Window(state_->window) : Window(); }

AppHandle WebView::app() const { return state_ ? AppHandle(state_->app.lock()) : AppHandle(); }

namespace detail {

namespace {

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* state = static_cast<WebViewState*>(data);
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  auto app = state->app.lock();
  if (!app || !app->page_load) return;
  for (const auto& web_view : app->web_views) {
    if (web_view.get() != state) continue;
    const char* uri = webkit_web_view_get_uri(view);
    app->page_load(WebView(web_view), PageLoad{event == WEBKIT_LOAD_FINISHED ? PageLoadKind::Finished
                                                                              : PageLoadKind::Started,
                                               uri != nullptr ? uri : ""});
  }
}

// Keeps every frame on the page origin: any other address, a dropped file's included, is
// refused, as is every new window; the page opens links through the shell-open plug-in.
// Frames are held to it as well because calls are judged by the web view's address, which a
// frame of another origin inside a local page would share.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri == nullptr || !is_page_url(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// The page's web process can end while the program runs (the engine or the graphics driver
// failing, or the system reclaiming memory), which would leave the window blank for good. The
// page is loaded again: everything it shows is read back from this side. A page whose process
// ends three times within a minute is left as it is rather than reloaded in a loop.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto* state = static_cast<WebViewState*>(data);
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(state->reloads_after_loss, [now](auto at) { return now - at > std::chrono::minutes(1); });
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "went beyond its memory limit" : "crashed";
  if (state->reloads_after_loss.size() >= 3) {
    std::fprintf(stderr, "kestrine: the page's web process %s again; it is not loaded a fourth time within a minute.\n", why);
    return;
  }
  std::fprintf(stderr, "kestrine: the page's web process %s; loading the page again.\n", why);
  state->reloads_after_loss.push_back(now);
  webkit_web_view_reload(view);
}

// A WebDriver ends its session by closing the web view; the window goes with it.
void on_close(WebKitWebView*, gpointer data) {
  auto* state = static_cast<WebViewState*>(data);
  if (state->window->window != nullptr) gtk_widget_destroy(GTK_WIDGET(state->window->window));
}

void on_window_destroyed(GtkWidget*, gpointer data) {
  auto* web_view = static_cast<WebViewState*>(data);
  web_view->view = nullptr;
  web_view->window->window = nullptr;
  auto app = web_view->app.lock();
  if (!app) return;
  for (const auto& window : app->windows) {
    if (window->window != nullptr) return;
  }
  gtk_main_quit();  // the last window is gone
}

WebKitWebView* create_web_view(AppState& app, WebViewState* state) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  connect_invoke_handler(content, state);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,
                                            "web-context", app.web_context,
                                            "user-content-manager", content,
                                            "settings", settings,
                                            "is-controlled-by-automation", app.automation ? TRUE : FALSE,
                                            nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), state);
  g_signal_connect(view, "close", G_CALLBACK(on_close), state);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), state);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  return view;
}

void make_transparent(GtkWidget* window, WebKitWebView* view) {
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)); visual != nullptr) {
    gtk_widget_set_visual(window, visual);
  }
  gtk_widget_set_app_paintable(window, TRUE);
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
}

}  // namespace

void create_window(const std::shared_ptr<AppState>& app, const WindowConfig& config) {
  auto window_state = std::make_shared<WindowState>();
  window_state->label = config.label;
  auto web_view_state = std::make_shared<WebViewState>();
  web_view_state->label = config.label;
  web_view_state->window = window_state;
  web_view_state->app = app;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(config.width), static_cast<int>(config.height));
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorated);
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config.min_width);
    hints.min_height = static_cast<int>(config.min_height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

  WebKitWebView* view = create_web_view(*app, web_view_state.get());
  if (config.transparent) make_transparent(window, view);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));

  window_state->window = GTK_WINDOW(window);
  web_view_state->view = view;
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), web_view_state.get());
  app->windows.push_back(window_state);
  app->web_views.push_back(web_view_state);

  if (config.visible) gtk_widget_show(window);
}

void load_page(const WebViewState& web_view, const WindowConfig& config) {
  if (web_view.view == nullptr) return;
  std::string uri = fmt::format("{}/{}", kPageOrigin, config.page);
  webkit_web_view_load_uri(web_view.view, uri.c_str());
}

void run_script(const std::shared_ptr<WebViewState>& web_view, std::string script) {
  auto run = [web_view, script = std::move(script)] {
    if (web_view->view == nullptr) return;
    // Events and channel messages are for the program's own pages only; the address is read
    // when the script runs, as the page may have changed since it was sent.
    const char* uri = webkit_web_view_get_uri(web_view->view);
    if (uri == nullptr || !is_page_url(uri)) return;
    webkit_web_view_evaluate_javascript(web_view->view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  };
  // Always queued, so scripts from every thread reach the page in the order they were sent.
  post_to_main(std::move(run));
}

}  // namespace detail

}  // namespace kestrine::shell
