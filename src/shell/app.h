// The application builder: collects the state object, plug-ins, hooks, URI schemes and the
// command handler, then builds the application from a context and runs its main loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/result.h"
#include "shell/app_handle.h"
#include "shell/context.h"
#include "shell/invocation.h"
#include "shell/plugin.h"
#include "shell/scheme.h"
#include "shell/web_view.h"

namespace kestrine::shell {

// Once, on the main thread, after the windows are created and before their pages load.
using SetupHook = std::function<Status(AppHandle)>;
// Every page-load event of every web view, on the main thread.
using PageLoadHook = std::function<void(WebView, PageLoad)>;
// A second start of the program: its whole argument list (program path first) and its working
// folder, on the main thread of the running instance.
using SecondInstanceCallback =
    std::function<void(AppHandle, std::vector<std::string> argv, std::string cwd)>;

class App;

class Builder {
 public:
  // The one state object; AppHandle::state<T>() finds it again.
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    state_ = std::move(state);
    state_type_ = typeid(T);
    return *this;
  }

  Builder& single_instance(SecondInstanceCallback callback);
  Builder& deep_link();
  Builder& setup(SetupHook hook);
  Builder& on_page_load(PageLoadHook hook);
  Builder& register_asynchronous_uri_scheme(std::string scheme, AsyncSchemeHandler handler);
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  // Told of every window operation the page carries out (for test builds).
  Builder& observe_window_operations(std::function<void(std::string_view)> observer);
  Builder& invoke_handler(CommandHandler handler);

  // On the main thread. A second start hands its arguments to the running instance and ends the
  // process here: with exit code 0, or with 1 and one line on standard error when the running
  // instance did not take them. Otherwise opens the display, creates the windows, runs the
  // plug-ins' initialisation and the setup hook, and starts loading the pages.
  Result<App> build(Context context);

 private:
  std::shared_ptr<void> state_;
  std::type_index state_type_ = typeid(void);
  SecondInstanceCallback second_instance_;
  bool deep_link_ = false;
  SetupHook setup_;
  PageLoadHook page_load_;
  std::vector<std::pair<std::string, AsyncSchemeHandler>> schemes_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::function<void(std::string_view)> window_observer_;
  CommandHandler invoke_handler_;
};

class App {
 public:
  explicit App(AppHandle handle) : handle_(std::move(handle)) {}

  const AppHandle& handle() const { return handle_; }

  // Runs the main loop until window "main" is closed.
  void run();

 private:
  AppHandle handle_;
};

}  // namespace kestrine::shell
