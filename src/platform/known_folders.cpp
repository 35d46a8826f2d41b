#include "platform/known_folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/unique_fd.h"

namespace kestrine::platform {

namespace fs = std::filesystem;

namespace {

// Relative values are invalid under the XDG rules and are ignored.
std::optional<fs::path> absolute_from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> home_from_user_database() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
  return fs::path(found->pw_dir);
}

// The data or config home as it really lies: the user may keep it anywhere, a link to a folder on
// another disk included, so its links are followed here, once. The program's own folder below it
// is where links stop: every walk from the answer refuses a link from there down. The part that
// does not exist yet is kept as written.
fs::path real_home(const fs::path& home) {
  std::error_code error;
  fs::path real = fs::weakly_canonical(home, error);
  return error ? home : real;
}

}  // namespace

Result<fs::path> home_folder() {
  if (auto home = absolute_from_environment("HOME")) return *home;
  if (auto home = home_from_user_database()) return *home;
  return fail("the home folder is unknown: HOME is not an absolute path and the user database names none");
}

Result<fs::path> config_home() {
  if (auto folder = absolute_from_environment("XDG_CONFIG_HOME")) return *folder;
  KS_TRY_ASSIGN(home, home_folder());
  return home / ".config";
}

Result<fs::path> data_home() {
  if (auto folder = absolute_from_environment("XDG_DATA_HOME")) return *folder;
  KS_TRY_ASSIGN(home, home_folder());
  return home / ".local" / "share";
}

Result<fs::path> wine_prefix() {
  if (auto folder = absolute_from_environment("WINEPREFIX")) return *folder;
  KS_TRY_ASSIGN(home, home_folder());
  return home / ".wine";
}

Result<fs::path> roaming_folder() {
  KS_TRY_ASSIGN(folder, config_home());
  return real_home(folder) / kApplicationIdentifier;
}

Result<fs::path> local_folder() {
  KS_TRY_ASSIGN(folder, data_home());
  return real_home(folder) / kApplicationIdentifier;
}

Status create_private_folder(const fs::path& folder) {
  std::vector<fs::path> missing;
  struct stat info {};
  for (fs::path at = folder; ::lstat(at.c_str(), &info) != 0; at = at.parent_path()) {
    if (errno != ENOENT) return fail(os_error(errno));
    missing.push_back(at);
    if (at.parent_path() == at || at.parent_path().empty()) break;
  }
  std::vector<fs::path> made;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Made meanwhile by another start: the checks below decide what it is.
    if (::mkdir(it->c_str(), 0700) == 0) {
      made.push_back(*it);
    } else if (errno != EEXIST) {
      return fail(os_error(errno));
    }
  }
  // What is kept in a new folder lasts only as long as the folder's own entry does.
  for (const fs::path& folder_made : made) KS_TRY(sync_folder(AT_FDCWD, folder_made.parent_path()));
  if (::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return {};
  UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) return fail(os_error(errno));
  if (::fstat(opened.get(), &info) != 0) return fail(os_error(errno));
  if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0 && ::fchmod(opened.get(), info.st_mode & 07700) != 0) {
    return fail(os_error(errno));
  }
  return {};
}

}  // namespace kestrine::platform
