// The plug-ins the program adds for its page: file-system access and shell open.
#include <fmt/format.h>

#include "base/elastic_pool.h"
#include "shell/app_handle.h"
#include "shell/fs_operations.h"
#include "shell/plugin_args.h"
#include "shell/plugins.h"

namespace kestrine::shell {

namespace {

class FsPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "fs"; }

  bool invoke(std::string_view operation, Invocation invocation) override {
    if (!is_fs_operation(operation)) return false;
    // File work may block (a large removal, a slow disk): never on the window's thread.
    ElasticPool::shared().spawn([operation = std::string(operation), invocation = std::move(invocation)] {
      AppHandle app = invocation.web_view.app();
      const AccessRules* rules = app.access_rules();
      if (rules == nullptr) {
        answer_call(invocation, fail("The application has ended."));
        return;
      }
      PluginArgs args(invocation);
      answer_call(invocation, run_fs_operation(operation, args, *rules, invocation.scopes));
    });
    return true;
  }
};

// Only links go to the desktop's default programs: a path or another scheme could start a
// program of the page's choosing.
bool is_openable_link(std::string_view target) {
  auto starts_with_ignoring_case = [target](std::string_view prefix) {
    if (target.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char c = target[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return starts_with_ignoring_case("http://") || starts_with_ignoring_case("https://") ||
         starts_with_ignoring_case("mailto:") || starts_with_ignoring_case("tel:");
}

class ShellOpenPlugin final : public Plugin {
 public:
  explicit ShellOpenPlugin(platform::ShellOpener& opener) : opener_(opener) {}

  std::string_view name() const override { return "shell"; }

  bool invoke(std::string_view operation, Invocation invocation) override {
    if (operation != "open") return false;
    PluginArgs args(invocation);
    answer_call(invocation, [&]() -> Result<json::Value> {
      KS_TRY_ASSIGN(target, args.text("path"));
      if (!is_openable_link(target)) {
        return fail(fmt::format("Only http, https, mailto and tel links can be opened: {}", target));
      }
      if (opener_.open("open", target)) return fail(fmt::format("Could not open {}", target));
      return json::Value();
    }());
    return true;
  }

 private:
  platform::ShellOpener& opener_;
};

}  // namespace

std::unique_ptr<Plugin> fs_plugin() { return std::make_unique<FsPlugin>(); }

std::unique_ptr<Plugin> shell_open_plugin(platform::ShellOpener& opener) {
  return std::make_unique<ShellOpenPlugin>(opener);
}

}  // namespace kestrine::shell
