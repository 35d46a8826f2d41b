// The file-system plug-in's operations, as the page calls them ("plugin:fs|<operation>"). Every
// path is checked against the call's scopes first and the operation acts on the checked path,
// never through a link.
// Free of GTK so the operations can be tested on real files without a display.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "shell/access_rules.h"
#include "shell/plugin_args.h"

namespace kestrine::shell {

// The largest text file the page may read in one call.
inline constexpr std::uint64_t kPageTextFileLimit = 64ull * 1024 * 1024;

// exists {path} -> bool; mkdir {path, recursive?} -> null; read_dir {path} -> [{name,
// isDirectory, isFile, isSymlink}] sorted by name, entries not followed; read_text_file {path} ->
// text (invalid UTF-8 replaced); remove {path, recursive?} -> null; rename {oldPath, newPath,
// replace?} -> null (replace defaults to true; with false an existing entry at newPath is never
// replaced: the one rename fails with its error, so nothing can slip in between a check and the
// rename); write_text_file {path, contents} -> null (created or truncated).
bool is_fs_operation(std::string_view operation);

Result<json::Value> run_fs_operation(std::string_view operation, const PluginArgs& args, const AccessRules& rules,
                                     const CallScopes& scopes);

// The steps the operations take once a path has passed check_path, each on the checked path;
// `shown` is the path as the page sent it, for messages. They walk the checked path from "/" one
// folder at a time and never follow a link, so a folder swapped for a link after the check fails
// the step instead of leading it out of the scope. Open to tests, which change the tree between
// the check and the step.
struct CheckedPath {
  std::filesystem::path checked;
  std::string_view shown;
};

Result<bool> entry_exists(const CheckedPath& path);
Status create_folder(const CheckedPath& path, bool recursive);
Result<json::Value> list_folder(const CheckedPath& path);
Result<std::string> read_text(const CheckedPath& path);
Status write_text(const CheckedPath& path, std::string_view contents);
Status remove_entry(const CheckedPath& path, bool recursive);
Status rename_entry(const CheckedPath& from, const CheckedPath& to, bool replace = true);

}  // namespace kestrine::shell
