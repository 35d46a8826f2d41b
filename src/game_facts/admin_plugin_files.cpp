/*
 * Recognizes the admin plug-in's data files by their match key, and joins a root and a relative
 * path into display text.
 */
#include "game_facts/admin_plugin_files.h"

#include <array>

namespace kestrine {

namespace {

// Must stay the lower-case form of kAdminPluginFolder plus a slash. The slash keeps out sibling
// folders whose names merely begin the same way.
constexpr std::string_view kFolderKey = "bepinex/plugins/corvaneadmintool/";
constexpr std::array<std::string_view, 4> kDataFileNames = {"permissions.json", "permissions.lock",
                                                            "permission-nodes.json", "permissions-status.json"};

}  // namespace

bool is_admin_permissions_file(std::string_view key) {
  if (!key.starts_with(kFolderKey)) return false;
  const std::string_view name = key.substr(kFolderKey.size());
  for (std::string_view data_file : kDataFileNames) {
    if (name == data_file) return true;
  }
  return false;
}

std::string join_installation_text(std::string_view root, std::string_view relative) {
  std::string text(root);
  if (!text.ends_with('/') && !text.ends_with('\\')) text.push_back('/');
  text.append(relative);
  return text;
}

}  // namespace kestrine
