// The two executables that make a folder a game or a dedicated-server installation, and the one
// lookup of them that installation inspection, the update lock and archive installs share. They
// are found ignoring letter case, as the game's platform finds them (base/safe_fs.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrine {

inline constexpr std::string_view kGameExecutableName = "SonsOfTheForest.exe";
inline constexpr std::string_view kServerExecutableName = "SonsOfTheForestDS.exe";

// The executable's name as it is spelled in `folder`, none when the folder holds no such file.
// Fails with the safe file layer's messages: a linked path, a folder in its place ("Refusing to
// replace a folder: {}"), or a name that more than one file matches.
Result<std::optional<std::string>> find_game_executable(const std::filesystem::path& folder, std::string_view name);

enum class GameFolderKind { Player, Server };

// A player installation when the folder holds the game's executable, else a dedicated-server
// installation when it holds the server's; none when it holds neither.
Result<std::optional<GameFolderKind>> game_folder_kind(const std::filesystem::path& folder);

}  // namespace kestrine
