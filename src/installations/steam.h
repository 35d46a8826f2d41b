// The program's only knowledge of Steam: where the Steam copy of the game is (from Steam's
// registry keys, its library list and the game's app manifest), where Steam's own executable is,
// and starting the game through Steam.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/process_launcher.h"
#include "platform/registry_view.h"

namespace kestrine::installations {

inline constexpr std::string_view kSteamAppId = "1326470";
// The Steam client's launcher here (steam.exe on Windows). Matched ignoring ASCII case.
inline constexpr std::string_view kSteamExecutableName = "steam";

// The path of the Steam copy's SonsOfTheForest.exe, or none. Never fails: missing keys, missing
// or unreadable files and lines that do not match only make it skip or give up.
std::optional<std::string> locate_steam_game(const platform::RegistryView& registry);

// The Proton prefixes the game runs in: the compatdata/1326470/pfx folder of each Steam library
// that holds the game's app manifest, in library order, each once. Whether a prefix exists is not
// checked. Never fails: without Steam or its library list there are none.
std::vector<std::filesystem::path> steam_game_prefixes(const platform::RegistryView& registry);

// The path of Steam's executable: "Steam could not be located. Open Steam and try again." when no
// key names one, "The registered Steam executable is unavailable." when the first one named is not
// an existing ordinary file called steam.
Result<std::filesystem::path> find_steam_executable(const platform::RegistryView& registry);

// The `get_steam_path` command.
Result<std::optional<std::string>> get_steam_path(const platform::RegistryView& registry);

// The `launch_game_through_steam` command: Steam is started with "-applaunch" and the game's app
// id and left to start the game.
Status launch_game_through_steam(const platform::RegistryView& registry, platform::ProcessLauncher& launcher);

}  // namespace kestrine::installations
