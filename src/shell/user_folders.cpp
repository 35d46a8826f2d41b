#include "shell/user_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"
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

Status prepare_web_view_data_folder(const fs::path& folder) {
  auto refused = [&](std::string_view why) {
    return fail(fmt::format("Refusing to keep the page's storage in {}: {}", display_path(folder), why));
  };
  // Looked for before anything is made, so nothing is made through a link, and again after.
  auto refuse_link = [&]() -> Status {
    for (const fs::path& own : {folder.parent_path(), folder}) {
      struct stat info{};
      if (::lstat(own.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        return refused(fmt::format("{} is a link.", display_path(own)));
      }
    }
    return {};
  };
  KS_TRY(refuse_link());
  if (auto created = platform::create_private_folder(folder); !created) return refused(created.error().message);
  KS_TRY(refuse_link());
  if (!is_private_folder(folder)) return refused("it is not a private folder of this user.");
  return {};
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
