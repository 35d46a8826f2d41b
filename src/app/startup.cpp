#include "app/startup.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_handle_cell.h"
#include "app/context.h"
#include "app/dispatcher.h"
#include "app/downloads.h"
#include "app/link_arguments.h"
#include "app/window_fit.h"
#include "base/elastic_pool.h"
#include "base/os_error.h"
#include "base/outside_hosts.h"
#include "community/join_link.h"
#include "game_skin/skin_cache.h"
#include "game_skin/skin_server.h"
#include "platform/known_folders.h"
#include "platform/shell_open.h"
#include "shell/app.h"
#include "shell/plugins.h"
#include "shell/process_arguments.h"
#include "shell/test_hooks.h"

namespace kestrine::app {

namespace {

constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;
constexpr auto kShowFallbackDelay = std::chrono::seconds(5);
constexpr int kFatalExitCode = 101;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(kFatalExitCode);
}

// The context is built on a thread of its own with a large stack; main waits for it.
shell::Context build_context_on_large_stack() {
  struct Job {
    std::optional<shell::Context> context;
  } job;

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackSize);
  pthread_t thread;
  int created = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        try {
          if (auto context = build_application_context()) job->context = std::move(*context);
        } catch (...) {
          // Reported below as a failed creation.
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) fatal("unable to create thread with 8MiB stack: " + os_error_text(created));
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);

  if (!job.context) fatal("the generated application context failed during creation");
  return std::move(*job.context);
}

// The window operations the sizing needs, on a shell window.
class ShellFitTarget final : public FitTarget {
 public:
  explicit ShellFitTarget(const shell::Window& window) : window_(window) {}
  Result<std::optional<shell::Monitor>> current_monitor() override { return window_.current_monitor(); }
  Result<std::optional<shell::Monitor>> primary_monitor() override { return window_.primary_monitor(); }
  Status set_min_size(std::uint32_t w, std::uint32_t h) override { return window_.set_min_size(w, h); }
  Status set_size(std::uint32_t w, std::uint32_t h) override { return window_.set_size(w, h); }
  Status center() override { return window_.center(); }

 private:
  const shell::Window& window_;
};

void start_show_fallback(const shell::Window& window) {
  pthread_t thread;
  auto* handle = new shell::Window(window);
  int created = pthread_create(
      &thread, nullptr,
      [](void* data) -> void* {
        std::unique_ptr<shell::Window> window(static_cast<shell::Window*>(data));
        show_main_window_later(*window);
        return nullptr;
      },
      handle);
  if (created != 0) {
    delete handle;
    fatal("failed to spawn thread: " + os_error_text(created));
  }
  pthread_detach(thread);
}

// serve_game_skin_file: the folder is resolved on the delivering thread, the file read on the pool.
void serve_game_skin_request(shell::SchemeRequestContext, shell::SchemeRequest request,
                             std::shared_ptr<shell::SchemeResponder> responder) {
  std::optional<std::filesystem::path> cache_folder;
  if (auto local = platform::local_folder()) cache_folder = *local / game_skin::kCacheFolderName;
  ElasticPool::shared().spawn([cache_folder = std::move(cache_folder), path = std::move(request.path), responder] {
    game_skin::SkinFileAnswer answer = game_skin::skin_file_answer(cache_folder, path);
    if (answer.status != 200) {
      responder->respond({answer.status, {}, {}, {}});
      return;
    }
    responder->respond({200, std::move(answer.content_type),
                        {{"Access-Control-Allow-Origin", "*"}, {"Cache-Control", "no-cache"}},
                        std::move(answer.body)});
  });
}

}  // namespace

Status setup_application(shell::AppHandle app) {
  std::vector<std::string> argv = shell::process_arguments();
  remember_app_handle(app);
  handle_link_arguments(app, argv);
  (void)app.register_link_schemes();

  auto window = app.get_window(kMainWindow);
  if (!window) return {};
  fit_main_window(*window);
  start_show_fallback(*window);
  return {};
}

void fit_main_window(const shell::Window& window) {
  ShellFitTarget target(window);
  app::fit_main_window(target);
}

void show_main_window_later(shell::Window window) {
  std::this_thread::sleep_for(kShowFallbackDelay);
  auto visible = window.is_visible();
  if (visible && !*visible) (void)window.show();
}

void show_window_on_page_load(shell::WebView web_view, shell::PageLoad load) {
  if (load.kind == shell::PageLoadKind::Finished) (void)web_view.window().show();
}

void handle_second_instance(shell::AppHandle app, std::vector<std::string> argv, std::string /*cwd*/) {
  if (auto window = app.get_window(kMainWindow)) {
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
  }
  handle_link_arguments(app, argv);
}

#if KESTRINE_TEST_HOOKS
// Every client of a test build (downloads, the page's fetches, the mod site, the community
// directory) takes its transport from this one table, so a routed host leads to the test's server
// whichever client asks. Hooks run on the main thread only.
http::Transport& test_transport() {
  static http::Transport transport;
  return transport;
}

void apply_test_transport() {
  const http::Transport& transport = test_transport();
  DownloadSettings downloads = *program_download_settings().current();
  downloads.client.transport = transport;
  program_download_settings().replace(std::move(downloads));
  nexus::ModSiteSettings mod_site = *program_mod_site_settings().current();
  mod_site.transport = transport;
  program_mod_site_settings().replace(std::move(mod_site));
  community::DirectorySettings directory = *program_directory_settings().current();
  directory.client.transport = transport;
  program_directory_settings().replace(std::move(directory));
}

// `host` is reached at address:port from now on, in place of any earlier route of that host.
void route_test_host(std::string host, std::string address, uint16_t port) {
  auto& routes = test_transport().routes;
  std::erase_if(routes, [&](const http::Route& route) { return route.host == host; });
  routes.push_back(http::Route{std::move(host), 443, std::move(address), port});
}

// The Server browser asks the directory as soon as it opens. A test build must never reach the
// maker's real site: until a test routes it, its host leads to a closed loopback port.
void keep_maker_site_on_loopback() {
  constexpr uint16_t kClosedPort = 9;
  route_test_host(std::string(outside_hosts::maker_web), "127.0.0.1", kClosedPort);
  apply_test_transport();
}

// route_host {host, address, port, ca_file}: from now on every client reaches `host` at
// address:port and trusts only the certificates in ca_file (the last file given counts), so an
// end-to-end test serves it from a loopback server.
Result<json::Value> route_host(const shell::PluginArgs& args) {
  KS_TRY_ASSIGN(host, args.text("host"));
  KS_TRY_ASSIGN(address, args.text("address"));
  KS_TRY_ASSIGN(ca_file, args.text("ca_file"));
  KS_TRY_ASSIGN(port_value, args.find("port"));
  const uint64_t* port = port_value != nullptr ? port_value->as_unsigned() : nullptr;
  if (port == nullptr || *port == 0 || *port > 65535) return fail(args.error("port", "expected a port number"));
  route_test_host(std::move(host), std::move(address), static_cast<uint16_t>(*port));
  test_transport().ca_file = std::move(ca_file);
  apply_test_transport();
  return json::Value();
}

// Once a test calls record_links, the links the mod site would hand to the desktop (the sign-in
// page, download links) are recorded instead, so no browser starts; opened_links answers them.
class LinkRecorder final : public platform::ShellOpener {
 public:
  bool open(std::string_view verb, std::string_view target) override {
    {
      std::lock_guard lock(mutex_);
      if (recording_) {
        links_.emplace_back(std::string(target));
        return false;
      }
    }
    return platform::system_shell_opener().open(verb, target);
  }

  void add_operations(shell::TestHooks& hooks) {
    hooks.add_operation("record_links", [this](const shell::PluginArgs&) -> Result<json::Value> {
      std::lock_guard lock(mutex_);
      recording_ = true;
      return json::Value();
    });
    hooks.add_operation("opened_links", [this](const shell::PluginArgs&) -> Result<json::Value> {
      std::lock_guard lock(mutex_);
      return json::Value(json::Array(links_.begin(), links_.end()));
    });
  }

 private:
  std::mutex mutex_;
  bool recording_ = false;
  std::vector<std::string> links_;
};
#endif

int run_application() {
  // The library search path needs no restricting on this platform.
  shell::Builder builder;
  builder.manage(std::make_shared<community::PendingJoin>());
  std::unique_ptr<shell::DialogProvider> dialogs = shell::gtk_dialog_provider();
#if KESTRINE_TEST_HOOKS
  shell::TestHooks hooks;
  dialogs = hooks.dialogs(std::move(dialogs));
  builder.observe_window_operations(hooks.window_observer());
  hooks.add_operation("route_host", route_host);
  keep_maker_site_on_loopback();

  static auto* links = new LinkRecorder();
  links->add_operations(hooks);
  set_mod_site_browser(links);
#endif
  builder.single_instance(handle_second_instance)
      .deep_link()
      .setup(setup_application)
      .on_page_load(show_window_on_page_load)
      .register_asynchronous_uri_scheme("gameskin", serve_game_skin_request)
      // The HTTP plug-in comes with the page's fetches, between file system and shell open.
      .plugin(shell::dialog_plugin(std::move(dialogs)))
      .plugin(shell::fs_plugin())
      // The page's fetches take the downloads' client settings (and their test routes).
      .plugin(shell::http_plugin([] { return program_download_settings().current()->client; }))
      .plugin(shell::shell_open_plugin(platform::system_shell_opener()));
#if KESTRINE_TEST_HOOKS
  builder.plugin(hooks.plugin());
#endif
  builder.invoke_handler(dispatch_command);

  shell::Context context = build_context_on_large_stack();
  auto app = builder.build(std::move(context));
  if (!app) fatal("error while running the application: " + app.error().message);
  app->run();
  return 0;
}

}  // namespace kestrine::app
