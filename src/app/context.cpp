#include "app/context.h"

#include <string>

#include "app/embedded_page.h"
#include "app/page_access.h"
#include "base/outside_hosts.h"

namespace kestrine::app {

namespace {

// The shell's IPC endpoint in its plain-http host form and the origin of the game-skin scheme. The
// skin's images come from that origin too: it is not an https origin here, so img-src names it.
constexpr const char* kIpcHost = "http://ipc.localhost";
constexpr const char* kGameSkinOrigin = "gameskin://localhost";

std::vector<shell::PolicyDirective> security_policy() {
  const std::string code_hosting_api = "https://" + std::string(outside_hosts::code_hosting_api);
  return {
      {"default-src", {"'self'", "ipc:", kIpcHost}},
      {"connect-src", {"'self'", "ipc:", kIpcHost, code_hosting_api}},
      {"img-src", {"'self'", "https:", "data:", kGameSkinOrigin}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"font-src", {"'self'", kGameSkinOrigin}},
      {"script-src", {"'self'"}},
      {"object-src", {"'none'"}},
      {"frame-src", {"'none'"}},
      {"base-uri", {"'none'"}},
      {"form-action", {"'none'"}},
  };
}

shell::WindowConfig main_window() {
  shell::WindowConfig window;
  window.label = kMainWindow;
  window.page = "index.html";
  window.title = "Kestrine Manager by Corvane";
  window.width = 1280;
  window.height = 820;
  window.min_width = 980;
  window.min_height = 680;
  window.center = true;
  window.visible = false;  // shown once the page has loaded, or after 5 seconds
  window.decorated = false;  // the page draws its own title bar
  window.transparent = true;
  window.resizable = true;
  return window;
}

}  // namespace

Result<shell::Context> build_application_context() {
  shell::Context context;
  context.product_name = "Kestrine Manager";
  context.identifier = "com.tolvern.corvane.modmanager";
  context.version = "0.3.0";
  context.windows.push_back(main_window());
  context.security_policy = security_policy();
  context.page_files = shell::EmbeddedFiles(embedded_page_files());
  for (std::string_view hash : embedded_script_hashes()) context.script_hashes.emplace_back(hash);
  context.page_script_hashes["/index.html"] = {};  // the document has no inline script
  context.deep_link_schemes = {"kestrine"};
  context.access_rules = page_access_rules();
  return context;
}

}  // namespace kestrine::app
