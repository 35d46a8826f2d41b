// The page's HTTP fetch plug-in ("plugin:http|..."); see http_fetch.h.
#include "shell/app_handle.h"
#include "shell/http_fetch.h"
#include "shell/plugins.h"

namespace kestrine::shell {

namespace {

class HttpPlugin final : public Plugin {
 public:
  explicit HttpPlugin(HttpFetches::SettingsSource settings) : fetches_(std::move(settings)) {}

  std::string_view name() const override { return "http"; }

  // On the window's thread: creating and cancelling answer at once, and sending and reading go
  // to the fetches' own lane.
  bool invoke(std::string_view operation, Invocation invocation) override {
    if (!fetches_.is_operation(operation)) return false;
    AppHandle app = invocation.web_view.app();
    const AccessRules* rules = app.access_rules();
    if (rules == nullptr) {
      answer_call(invocation, fail("The application has ended."));
      return true;
    }
    PluginArgs args(invocation);
    const CallScopes scopes = invocation.scopes;
    // The reply holds the application, and with it the rules a send checks its redirects against.
    fetches_.start(operation, args, *rules, scopes,
                   [app, invocation = std::move(invocation)](Result<json::Value> result) {
                     answer_call(invocation, std::move(result));
                   });
    return true;
  }

 private:
  HttpFetches fetches_;
};

}  // namespace

std::unique_ptr<Plugin> http_plugin(std::function<http::ClientSettings()> settings) {
  return std::make_unique<HttpPlugin>(std::move(settings));
}

}  // namespace kestrine::shell
