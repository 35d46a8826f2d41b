// The shell's state behind its handles. GTK and WebKit objects are touched on the main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "shell/app.h"

namespace kestrine::shell::detail {

struct WindowState {
  std::string label;
  GtkWindow* window = nullptr;  // null once destroyed
};

struct WebViewState {
  std::string label;
  WebKitWebView* view = nullptr;  // null once destroyed
  std::shared_ptr<WindowState> window;
  std::weak_ptr<AppState> app;
  // When the page was last loaded again after its web process ended, so that a page that keeps
  // failing is not reloaded in a loop.
  std::vector<std::chrono::steady_clock::time_point> reloads_after_loss;
};

struct AppState {
  Context context;
  std::shared_ptr<void> state;
  std::type_index state_type = typeid(void);

  bool deep_link = false;
  PageLoadHook page_load;
  CommandHandler invoke_handler;
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::unique_ptr<AccessRules> access_rules;

  // Fixed once build() returns; read from any thread after that.
  std::vector<std::shared_ptr<WindowState>> windows;
  std::vector<std::shared_ptr<WebViewState>> web_views;

  WebKitWebContext* web_context = nullptr;
  bool automation = false;
};

// Created hidden or shown as configured, with its web view; the page is loaded by load_page.
void create_window(const std::shared_ptr<AppState>& app, const WindowConfig& config);
void load_page(const WebViewState& web_view, const WindowConfig& config);

// The "invoke" message handler of one web view.
void connect_invoke_handler(WebKitUserContentManager* manager, WebViewState* web_view);

// Registers the page origin and every asynchronous scheme on the web context.
void register_schemes(const std::shared_ptr<AppState>& app,
                      std::vector<std::pair<std::string, AsyncSchemeHandler>> schemes);

// Runs a script in one web view's page, on the main thread; its result is ignored.
void run_script(const std::shared_ptr<WebViewState>& web_view, std::string script);

}  // namespace kestrine::shell::detail
