#include "app/page_access.h"

#include <fmt/format.h>

#include "app/context.h"
#include "base/outside_hosts.h"
#include "shell/user_folders.h"

namespace kestrine::app {

namespace {

using shell::Grant;
using shell::Scope;

// Every operation is granted once, to the application's own page in window "main".
Grant for_main_window(std::optional<std::uint64_t> scope_id = std::nullopt) {
  Grant grant;
  grant.local = true;
  grant.windows = {kMainWindow};
  grant.scope_id = scope_id;
  return grant;
}

json::Value path_entry(std::string pattern) { return json::Object{{"path", json::Value(std::move(pattern))}}; }
json::Value url_entry(std::string pattern) { return json::Object{{"url", json::Value(std::move(pattern))}}; }

// The shell's default set for a page. Most of it the page never calls; the shell implements only
// what the page uses, so a call to the rest is answered "not found".
constexpr std::string_view kDefaultOperations[] = {
    // Application
    "plugin:app|name", "plugin:app|version", "plugin:app|identifier", "plugin:app|bundle_type",
    "plugin:app|shell_version", "plugin:app|register_listener", "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    // Events
    "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
    // Windows (28 of them; the program adds four below)
    "plugin:window|get_all_windows", "plugin:window|scale_factor", "plugin:window|inner_position",
    "plugin:window|outer_position", "plugin:window|inner_size", "plugin:window|outer_size", "plugin:window|title",
    "plugin:window|theme", "plugin:window|current_monitor", "plugin:window|primary_monitor",
    "plugin:window|monitor_from_point", "plugin:window|available_monitors", "plugin:window|cursor_position",
    "plugin:window|activity_name", "plugin:window|scene_identifier", "plugin:window|is_fullscreen",
    "plugin:window|is_minimized", "plugin:window|is_maximized", "plugin:window|is_focused",
    "plugin:window|is_decorated", "plugin:window|is_resizable", "plugin:window|is_maximizable",
    "plugin:window|is_minimizable", "plugin:window|is_closable", "plugin:window|is_visible",
    "plugin:window|is_enabled", "plugin:window|is_always_on_top", "plugin:window|internal_toggle_maximize",
    // Web views
    "plugin:webview|get_all_webviews", "plugin:webview|webview_position", "plugin:webview|webview_size",
    "plugin:webview|internal_toggle_devtools",
    // Images
    "plugin:image|new", "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|rgba",
    "plugin:image|size",
    // Menus
    "plugin:menu|new", "plugin:menu|create_default", "plugin:menu|append", "plugin:menu|prepend",
    "plugin:menu|insert", "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|items", "plugin:menu|get",
    "plugin:menu|popup", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|text",
    "plugin:menu|set_text", "plugin:menu|is_enabled", "plugin:menu|set_enabled", "plugin:menu|set_accelerator",
    "plugin:menu|is_checked", "plugin:menu|set_checked", "plugin:menu|set_icon",
    // Tray icons
    "plugin:tray|new", "plugin:tray|get_by_id", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_menu", "plugin:tray|set_tooltip", "plugin:tray|set_title", "plugin:tray|set_visible",
    "plugin:tray|set_temp_dir_path", "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_show_menu_on_left_click",
    // Path helpers
    "plugin:path|resolve_directory", "plugin:path|resolve", "plugin:path|normalize", "plugin:path|join",
    "plugin:path|dirname", "plugin:path|extname", "plugin:path|basename", "plugin:path|is_absolute",
    // Resources
    "plugin:resources|close",
};

// What the program adds: the title bar's window operations, dialogs, shell open, and file access
// (below).
constexpr std::string_view kProgramOperations[] = {
    "plugin:window|start_dragging", "plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|close",
    "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
    "plugin:shell|open",
#if KESTRINE_TEST_HOOKS
    "plugin:test-hooks|script_dialogs", "plugin:test-hooks|window_operations", "plugin:test-hooks|route_host",
    "plugin:test-hooks|shown_messages", "plugin:test-hooks|page_text_bytes_read",
    "plugin:test-hooks|record_links", "plugin:test-hooks|opened_links",
#endif
};

// Each with a scope of its own, all five alike.
constexpr std::string_view kFetchOperations[] = {
    "plugin:http|fetch", "plugin:http|fetch_send", "plugin:http|fetch_read_body", "plugin:http|fetch_cancel",
    "plugin:http|fetch_cancel_body",
};

}  // namespace

shell::AccessRuleSet page_access_rules() {
  shell::AccessRuleSet rules;
  for (std::string_view operation : kDefaultOperations) rules.allowed[std::string(operation)] = {for_main_window()};
  for (std::string_view operation : kProgramOperations) rules.allowed[std::string(operation)] = {for_main_window()};

  std::uint64_t scope_id = 1;
  for (std::string_view operation : kFetchOperations) {
    rules.scopes[scope_id] = Scope{{url_entry(fmt::format("https://{}/*", outside_hosts::catalog_api)),
                                    url_entry(fmt::format("https://{}/releases/loader/*", outside_hosts::maker_web))},
                                   {}};
    rules.allowed[std::string(operation)] = {for_main_window(scope_id)};
    ++scope_id;
  }

  // The page's files in the cache's downloads folder: it reads there and removes the downloads it
  // is done with, makes the folder, and writes only the cache files it keeps there. No file the
  // page writes or renames there can pass for a download. Never the web view's own storage.
  const Scope downloads{{path_entry("$APPCACHE/downloads"), path_entry("$APPCACHE/downloads/**")}, {}};
  Scope page_files;
  for (std::string_view name : kPageCacheFiles) {
    page_files.allow.push_back(path_entry(fmt::format("$APPCACHE/downloads/{}", name)));
  }
  const std::pair<std::string_view, std::optional<Scope>> file_operations[] = {
      {"plugin:fs|exists", downloads},
      {"plugin:fs|read_dir", downloads},
      {"plugin:fs|read_text_file", downloads},
      {"plugin:fs|remove", downloads},
      {"plugin:fs|mkdir", Scope{{path_entry("$APPCACHE/downloads")}, {}}},
      {"plugin:fs|write_text_file", page_files},
      {"plugin:fs|rename", std::nullopt},
  };
  for (const auto& [operation, scope] : file_operations) {
    std::optional<std::uint64_t> id;
    if (scope) {
      id = scope_id++;
      rules.scopes[*id] = *scope;
    }
    rules.allowed[std::string(operation)] = {for_main_window(id)};
  }
  rules.plugin_scopes["fs"] = Scope{{}, {path_entry(fmt::format("$APPLOCALDATA/{}/**", shell::kWebViewDataFolder))}};
  return rules;
}

}  // namespace kestrine::app
