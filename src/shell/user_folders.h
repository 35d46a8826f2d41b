// The per-user folders of the XDG base directory rules, read from the environment each time so
// tests can point them at a temporary tree.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace kestrine::shell {

// The web view keeps its storage and caches in this folder of the local application folder; the
// page's own file access never reaches it.
inline constexpr std::string_view kWebViewDataFolder = "webview";

std::filesystem::path home_folder();
// XDG_DATA_HOME when set to an absolute path, else ~/.local/share.
std::filesystem::path data_home();
// XDG_CONFIG_HOME when set to an absolute path, else ~/.config.
std::filesystem::path config_home();
// XDG_RUNTIME_DIR when set to an absolute path of a private folder of this user.
std::optional<std::filesystem::path> runtime_folder();
// A folder (not a link) owned by this user that no one else may enter, read or write.
bool is_private_folder(const std::filesystem::path& folder);

// Makes the web view's data folder `folder` (kWebViewDataFolder in the application's folder) ready
// for the page's storage: created for this user alone with whatever is missing above it, an
// existing one made private. A link there or at the application's folder is refused, since the
// storage would follow it wherever it points: "Refusing to keep the page's storage in {folder}:
// {path} is a link.", or "...: it is not a private folder of this user." for anything else.
Status prepare_web_view_data_folder(const std::filesystem::path& folder);

}  // namespace kestrine::shell
