// The page's HTTP fetch plug-in ("plugin:http|..."); see http_fetch.h.
#include "base/elastic_pool.h"
#include "shell/app_handle.h"
#include "shell/http_fetch.h"
#include "shell/plugins.h"

namespace kestrine::shell {

namespace {

class HttpPlugin final : public Plugin {
 public:
  explicit HttpPlugin(http::ClientSettings settings) : fetches_(std::make_shared<HttpFetches>(std::move(settings))) {}

  std::string_view name() const override { return "http"; }

  bool invoke(std::string_view operation, Invocation invocation) override {
    if (!fetches_->is_operation(operation)) return false;
    // Sending and reading wait on the network: never on the window's thread.
    ElasticPool::shared().spawn([fetches = fetches_, operation = std::string(operation),
                                 invocation = std::move(invocation)] {
      AppHandle app = invocation.web_view.app();
      const AccessRules* rules = app.access_rules();
      if (rules == nullptr) {
        answer_call(invocation, fail("The application has ended."));
        return;
      }
      PluginArgs args(invocation.command, invocation.args_json);
      answer_call(invocation, fetches->run(operation, args, *rules, invocation.scopes));
    });
    return true;
  }

 private:
  std::shared_ptr<HttpFetches> fetches_;
};

}  // namespace

std::unique_ptr<Plugin> http_plugin(http::ClientSettings settings) {
  return std::make_unique<HttpPlugin>(std::move(settings));
}

}  // namespace kestrine::shell
