// What the application is built from: its identity, its windows, the page's security policy and
// the page files. Filled once at start-up and read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "shell/access_rules.h"
#include "shell/embedded_files.h"

namespace kestrine::shell {

struct WindowConfig {
  std::string label;
  std::string page;  // key of the page file the window opens, without the leading '/'
  std::string title;
  std::uint32_t width = 800;  // logical pixels
  std::uint32_t height = 600;
  std::uint32_t min_width = 0;
  std::uint32_t min_height = 0;
  bool center = false;
  bool visible = true;
  bool decorated = true;
  bool transparent = false;
  bool resizable = true;
};

struct PolicyDirective {
  std::string name;
  std::vector<std::string> sources;
};

struct Context {
  std::string product_name;
  std::string identifier;  // names the per-user folders
  std::string version;
  std::vector<WindowConfig> windows;
  std::vector<PolicyDirective> security_policy;
  EmbeddedFiles page_files;
  // 'sha256-…' sources added to script-src of every served page, and per page key.
  std::vector<std::string> script_hashes;
  std::map<std::string, std::vector<std::string>, std::less<>> page_script_hashes;
  std::vector<std::string> deep_link_schemes;
  // What the page may call of the plug-ins. Path patterns may start with "$APPDATA" (the roaming
  // application folder), "$APPLOCALDATA" or "$APPCACHE" (the local application folder).
  AccessRuleSet access_rules;
};

}  // namespace kestrine::shell
