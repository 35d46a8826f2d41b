// The program's start-up: assembling the application, its hooks and window "main".
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "shell/app_handle.h"
#include "shell/web_view.h"
#include "shell/window.h"

namespace kestrine::app {

// The body of main(): builds and runs the application until window "main" closes, and returns the
// exit code. A fatal start-up failure ends the process with exit code 101 instead.
int run_application();

// The setup hook: arguments to the link handlers, link-scheme registration, window sizing and
// the 5-second show fallback.
Status setup_application(shell::AppHandle app);

// Sizes and centres the window from its monitor; failures only end the sizing.
void fit_main_window(const shell::Window& window);

// Body of the fallback thread: shows the window after 5 seconds if the page has not.
void show_main_window_later(shell::Window window);

// The page-load hook: a finished load shows the window holding the web view.
void show_window_on_page_load(shell::WebView web_view, shell::PageLoad load);

// The single-instance callback: brings window "main" forward and passes the links on.
void handle_second_instance(shell::AppHandle app, std::vector<std::string> argv, std::string cwd);

}  // namespace kestrine::app
