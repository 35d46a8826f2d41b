#include "shell/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace kestrine::shell {

namespace fs = std::filesystem;

namespace {

// Relative values are invalid under the XDG rules and are ignored.
std::optional<fs::path> absolute_from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

}  // namespace

fs::path home_folder() {
  if (auto home = absolute_from_environment("HOME")) return *home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return "/";
}

fs::path data_home() {
  return absolute_from_environment("XDG_DATA_HOME").value_or(home_folder() / ".local/share");
}

fs::path config_home() {
  return absolute_from_environment("XDG_CONFIG_HOME").value_or(home_folder() / ".config");
}

std::optional<fs::path> runtime_folder() {
  auto folder = absolute_from_environment("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (!folder || !fs::is_directory(*folder, ec)) return std::nullopt;
  return folder;
}

}  // namespace kestrine::shell
