#include "shell/user_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/known_folders.h"

namespace kestrine::shell {

namespace fs = std::filesystem;

fs::path home_folder() {
  // Without any home folder, paths under "/" fail when used rather than here.
  return platform::home_folder().value_or("/");
}

fs::path data_home() { return platform::data_home().value_or(home_folder() / ".local/share"); }

fs::path config_home() { return platform::config_home().value_or(home_folder() / ".config"); }

bool is_private_folder(const fs::path& folder) {
  struct stat info{};
  return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & 077) == 0;
}

std::optional<fs::path> runtime_folder() {
  // Relative values are invalid under the XDG rules and are ignored.
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value == nullptr || value[0] != '/') return std::nullopt;
  // Others could take over or watch what is placed in a folder they can enter.
  if (!is_private_folder(value)) return std::nullopt;
  return fs::path(value);
}

}  // namespace kestrine::shell
