#include "app/small_commands.h"

#include <sys/stat.h>

#include <string>

#include "installations/steam.h"
#include "platform/known_folders.h"

namespace kestrine::app {

Status open_folder(std::string_view path, platform::ShellOpener& shell) {
  // Only an absolute path naming an existing folder (links followed) is shown.
  struct stat info {};
  std::string text(path);
  if (!text.starts_with('/') || text.find('\0') != std::string::npos || ::stat(text.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return fail("This folder is unavailable.");
  }
  if (shell.open("explore", text)) return fail("The file manager could not open this folder.");
  return {};
}

Result<bool> is_dotnet11_installed(const platform::RegistryView& registry) {
  KS_TRY_ASSIGN(values, registry.machine_values(platform::kDotnetSharedRuntimeKey));
  for (const auto& value : values) {
    if (value.name.size() >= 3 && value.name.starts_with("11.")) return true;
  }
  return false;
}

std::vector<std::filesystem::path> game_dotnet_folders(const platform::RegistryView& steam) {
  std::vector<std::filesystem::path> prefixes = installations::steam_game_prefixes(steam);
  if (auto wine = platform::wine_prefix()) prefixes.push_back(*wine);
  std::vector<std::filesystem::path> folders;
  for (const auto& prefix : prefixes) {
    // A prefix that is not there is no Windows machine: it holds no runtime, and no missing key.
    struct stat info {};
    if (::stat(prefix.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    folders.push_back(prefix / "drive_c" / "Program Files" / "dotnet");
  }
  return folders;
}

}  // namespace kestrine::app
