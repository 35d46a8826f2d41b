// The data files of the admin plug-in inside an installation. They belong to the plug-in and to the
// staff-permission editor, which coordinate their writes through permissions.lock; no archive may
// place them.
#pragma once

#include <string>
#include <string_view>

namespace kestrine {

inline constexpr std::string_view kAdminPluginFolder = "BepInEx/plugins/CorvaneAdminTool";

// True exactly when `key`, a path match key (backslashes made slashes, then lower-cased), names
// permissions.json, permissions.lock, permission-nodes.json or permissions-status.json directly in
// the plug-in folder. Compared byte for byte: the caller lower-cases first.
bool is_admin_permissions_file(std::string_view key);

// A path inside an installation as the page shows it: the root's text, one separator unless the
// root already ends with one, then the relative path as written.
std::string join_installation_text(std::string_view root, std::string_view relative);

}  // namespace kestrine
