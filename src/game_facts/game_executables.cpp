/*
 * Looks up the game and server executables in a folder and derives the folder's kind from which
 * one is there.
 */
#include "game_facts/game_executables.h"

#include "base/safe_fs.h"

namespace kestrine {

namespace fs = std::filesystem;

Result<std::optional<std::string>> find_game_executable(const fs::path& folder, std::string_view name) {
  KS_TRY_ASSIGN(on_disk, find_game_file(folder, fs::path(name)));
  if (!on_disk) return std::optional<std::string>();
  return std::optional<std::string>(on_disk->native());
}

Result<std::optional<GameFolderKind>> game_folder_kind(const fs::path& folder) {
  KS_TRY_ASSIGN(game, find_game_executable(folder, kGameExecutableName));
  // The game is looked up first, so a folder holding both executables counts as Player. A failed
  // lookup is returned as an error, not taken as absence.
  if (game) return std::optional<GameFolderKind>(GameFolderKind::Player);
  KS_TRY_ASSIGN(server, find_game_executable(folder, kServerExecutableName));
  if (server) return std::optional<GameFolderKind>(GameFolderKind::Server);
  return std::optional<GameFolderKind>();
}

}  // namespace kestrine
