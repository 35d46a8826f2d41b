// open_folder and is_dotnet11_installed.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/registry_view.h"
#include "platform/shell_open.h"

namespace kestrine::app {

// Shows an existing folder, given by its absolute path, in the desktop's file manager.
// "This folder is unavailable." for anything else; "The file manager could not open this
// folder." when the desktop refuses.
Status open_folder(std::string_view path, platform::ShellOpener& shell);

// True when a .NET 11 shared runtime is installed (a version value named "11.…").
Result<bool> is_dotnet11_installed(const platform::RegistryView& registry);

// Where the .NET runtimes the game and its server can use are installed: the game runs in a
// Windows prefix, so the runtimes that count are those in its `drive_c/Program Files/dotnet`.
// First the Proton prefix of each Steam library that holds the game, then the Wine prefix
// (WINEPREFIX, else ~/.wine) for a game or server run under plain Wine. Only prefixes that exist
// count: with none, the check answers false (no Windows machine holds .NET 11), not a missing key.
std::vector<std::filesystem::path> game_dotnet_folders(const platform::RegistryView& steam);

}  // namespace kestrine::app
