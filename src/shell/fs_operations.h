// The file-system plug-in's operations, as the page calls them ("plugin:fs|<operation>"). Every
// path is checked against the call's scopes first and the operation acts on the checked path.
// Free of GTK so the operations can be tested on real files without a display.
#pragma once

#include <cstdint>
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
// text (invalid UTF-8 replaced); remove {path, recursive?} -> null; rename {oldPath, newPath} ->
// null; write_text_file {path, contents} -> null (created or truncated).
bool is_fs_operation(std::string_view operation);

Result<json::Value> run_fs_operation(std::string_view operation, const PluginArgs& args, const AccessRules& rules,
                                     const CallScopes& scopes);

}  // namespace kestrine::shell
