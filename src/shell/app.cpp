// The builder: single-instance check, display, web context, windows, hooks; and the main loop.
#include "shell/app.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "shell/deep_link.h"
#include "shell/gtk_state.h"
#include "shell/main_loop.h"
#include "shell/plugins.h"
#include "shell/process_arguments.h"
#include "shell/single_instance.h"
#include "shell/user_folders.h"

namespace kestrine::shell {

namespace {

// Nothing of this process has started yet, so nothing needs to be shut down.
[[noreturn]] void end_second_start(int code) {
  // _Exit skips the flushing that a normal exit does, so buffered output, such as the line printed
  // just before, would be lost without this call.
  std::fflush(nullptr);
  std::_Exit(code);
}

// A WebDriver starts the program with this set; only then may it drive the page.
bool started_by_webdriver() { return std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr; }

// Hands the automation session the first web view the application already has instead of making a
// new one; null when there is none yet.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* app = static_cast<detail::AppState*>(data);
  if (app->web_views.empty() || app->web_views.front()->view == nullptr) return nullptr;
  return app->web_views.front()->view;
}

// Runs when a session begins on the web context. The session holds its own reference to the info
// object, so the one created here is released at the end.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<detail::AppState*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->context.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), app);
}

// The caller owns the returned context. It holds its own reference to the data manager, which is
// why the local one is dropped before returning.
WebKitWebContext* create_web_context(const Context& context) {
  // The page's storage and cache live in the local application folder, for this user alone. Where
  // that folder is a link or cannot be made private, nothing of the page is kept on disk this run.
  std::filesystem::path folder = data_home() / context.identifier / kWebViewDataFolder;
  WebKitWebsiteDataManager* data = nullptr;
  if (auto prepared = prepare_web_view_data_folder(folder); prepared) {
    data = webkit_website_data_manager_new("base-data-directory", folder.c_str(), "base-cache-directory",
                                           (folder / "cache").c_str(), nullptr);
  } else {
    std::fprintf(stderr, "kestrine: %s The page's storage is kept in memory for this run.\n",
                 prepared.error().message.c_str());
    data = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  return web_context;
}

}  // namespace

// ---- AppHandle ----

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  // An empty handle finds nothing, like an unknown label. Labels are compared exactly, not as
  // patterns.
  if (!state_) return std::nullopt;
  for (const auto& window : state_->windows) {
    if (window->label == label) return Window(window);
  }
  return std::nullopt;
}

// state<T>() casts the untyped pointer without a check of its own, so the exact type comparison
// here is what makes that cast valid. A base class of the managed type does not match and gives
// null.
std::shared_ptr<void> AppHandle::state_slot(const std::type_info& type) const {
  if (!state_ || state_->state_type != std::type_index(type)) return nullptr;
  return state_->state;
}

// An empty handle gets a shared blank context, so the returned reference is valid in both cases.
const Context& AppHandle::context() const {
  static const Context none;
  return state_ ? state_->context : none;
}

AccessRules* AppHandle::access_rules() const { return state_ ? state_->access_rules.get() : nullptr; }

Status AppHandle::add_capability(const Capability& capability) const {
  if (!state_) return fail("The application has ended.");
  return state_->access_rules->add_capability(capability);
}

// Works only after Builder::deep_link set the flag that build copies into the state.
Status AppHandle::register_link_schemes() const {
  if (!state_ || !state_->deep_link) return fail("The deep-link plug-in is not registered.");
  char executable[PATH_MAX];
  // readlink writes no terminating null, so the string below is built from the returned length.
  ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
  if (length <= 0) return fail("The program's own path cannot be read.");
  const Context& context = state_->context;
  // The qualification is needed: inside this method the bare name would find the member itself,
  // not the free function.
  return shell::register_link_schemes(LinkRegistration{context.product_name, context.identifier,
                                                       std::string(executable, static_cast<size_t>(length)),
                                                       context.deep_link_schemes});
}

// ---- Builder ----

Builder& Builder::single_instance(SecondInstanceCallback callback) {
  // Setting a callback is also what switches on the single-instance check in build.
  second_instance_ = std::move(callback);
  return *this;
}

Builder& Builder::deep_link() {
  deep_link_ = true;
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::on_page_load(PageLoadHook hook) {
  page_load_ = std::move(hook);
  return *this;
}

Builder& Builder::register_asynchronous_uri_scheme(std::string scheme, AsyncSchemeHandler handler) {
  // Appended, not replaced, so several schemes can be registered; build hands them over together.
  schemes_.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::observe_window_operations(std::function<void(std::string_view)> observer) {
  window_observer_ = std::move(observer);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

// Uses the builder up: the state, hooks, schemes and plug-ins are moved into the application, so
// one builder serves for one build.
Result<App> Builder::build(Context context) {
  detail::remember_main_thread();

  // Before the display is opened: a second start needs none.
  std::optional<SingleInstance> guard;
  if (second_instance_) {
    // A missing folder is turned into a failed claim, so both kinds of failure pass through the
    // same checks below.
    auto folder = single_instance_folder(context.identifier);
    auto claim = folder ? SingleInstance::claim(*folder, context.identifier,
                                                SecondStart{process_arguments(), current_folder()})
                        : Result<SingleInstance>(fail(folder.error()));
    // A claim that succeeds without being first means the running instance took the arguments:
    // exit code 0. A sharing violation ends with 1, and any other failure lets the start go on.
    if (claim && !claim->is_first()) end_second_start(0);
    if (!claim && claim.error().kind == ErrorKind::SharingViolation) {
      std::fprintf(stderr, "%s: %s\n", context.product_name.c_str(), claim.error().message.c_str());
      end_second_start(1);
    }
    // Only without a usable lock does the program run unguarded, as an instance of its own.
    if (claim) guard = std::move(*claim);
  }

  // Unlike gtk_init, this reports a missing display instead of ending the process, so the caller
  // gets an error to show.
  if (!gtk_init_check(nullptr, nullptr)) return fail("Could not open the display.");

  auto app = std::make_shared<detail::AppState>();
  // The parameter is moved from here on; everything below must read app->context.
  app->context = std::move(context);
  app->state = std::move(state_);
  app->state_type = state_type_;
  app->deep_link = deep_link_;
  app->page_load = std::move(page_load_);
  app->invoke_handler = std::move(invoke_handler_);
  // The shell's own plug-ins come first; the program's follow in the order it added them.
  app->plugins.push_back(event_plugin());
  app->plugins.push_back(window_plugin(window_observer_));
  app->plugins.push_back(path_plugin());
  for (auto& plugin : plugins_) app->plugins.push_back(std::move(plugin));
  plugins_.clear();
  // The rules are copied, so capabilities added later change this object and not the context. For
  // identifier "id" and a data home of /home/u/.local/share, both "$APPLOCALDATA" and "$APPCACHE"
  // stand for /home/u/.local/share/id, while "$APPDATA" lies under the configuration home.
  app->access_rules = std::make_unique<AccessRules>(
      app->context.access_rules,
      FolderVariables{{"$APPDATA", config_home() / app->context.identifier},
                      {"$APPLOCALDATA", data_home() / app->context.identifier},
                      {"$APPCACHE", data_home() / app->context.identifier}});
  app->automation = started_by_webdriver();

  app->web_context = create_web_context(app->context);
  if (app->automation) {
    webkit_web_context_set_automation_allowed(app->web_context, TRUE);
    g_signal_connect(app->web_context, "automation-started", G_CALLBACK(on_automation_started), app.get());
  }
  // Schemes are registered on the web context before a window exists, so the first page request
  // already finds its handler.
  detail::register_schemes(app, std::move(schemes_));
  for (const WindowConfig& window : app->context.windows) detail::create_window(app, window);

  AppHandle handle(app);
  if (guard) {
    // The callback must run on the main thread, so the start is posted there. The inner lambda is
    // mutable because it moves the arguments out of its captured copy.
    guard->listen([handle, callback = std::move(second_instance_)](SecondStart start) {
      detail::post_to_main([handle, callback, start = std::move(start)]() mutable {
        callback(handle, std::move(start.argv), std::move(start.cwd));
      });
    });
  }
  // Initialisation follows the list order, the shell's own plug-ins first, and the first failure
  // ends the build with that plug-in's name.
  for (const auto& plugin : app->plugins) {
    if (auto initialized = plugin->initialize(handle); !initialized) {
      return fail(fmt::format("The {} plug-in failed: {}", plugin->name(), initialized.error().message));
    }
  }
  // Windows and plug-ins are ready here but no page is loading, so a capability added by the hook
  // is in force before a page makes its first call.
  if (setup_) {
    if (auto set_up = setup_(handle); !set_up) return fail("The setup hook failed: " + set_up.error().message);
  }
  // Pairs web view i with window configuration i, which relies on the windows having been created
  // in configuration order, one web view each.
  for (std::size_t i = 0; i < app->web_views.size(); ++i) {
    detail::load_page(*app->web_views[i], app->context.windows[i]);
  }
  return App(std::move(handle));
}

// ---- App ----

void App::run() {
  // Without a window there is none whose closing could end the loop, so it is not entered.
  if (!handle_.internal()->windows.empty()) gtk_main();
}

}  // namespace kestrine::shell
