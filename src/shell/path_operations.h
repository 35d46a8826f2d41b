// The path plug-in's operations ("plugin:path|<operation>"): known folders and lexical path
// helpers. None touches the file system. Free of GTK so they can be tested without a display.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "shell/plugin_args.h"

namespace kestrine::shell {

// The known folders of this application, named as the page names them: "AppData" and
// "AppConfig" (the roaming application folder), "AppLocalData" and "AppCache" (the local
// application folder, which is also the page's cache folder) and "Home".
Result<std::filesystem::path> known_folder(std::string_view name, std::string_view identifier);

// resolve_directory {directory} -> text; resolve {directory, path} -> text; normalize {path};
// join {paths}; dirname {path}; extname {path} (without the dot); basename {path, ext?};
// is_absolute {path} -> bool.
bool is_path_operation(std::string_view operation);

Result<json::Value> run_path_operation(std::string_view operation, const PluginArgs& args,
                                       std::string_view identifier);

}  // namespace kestrine::shell
