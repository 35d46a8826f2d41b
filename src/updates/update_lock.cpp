/*
 * Guards the start of work in a game folder: one path takes the lock that keeps native updates
 * apart, the other refuses a folder where an earlier update is unsettled. lock_native_updates
 * checks for a running server and then hands over to acquire_native_update_lock, which does no
 * such check itself. refuse_retained_updates takes no lock and changes nothing; it stops at the
 * first workspace that still has a manifest. Both paths fail on a symbolic link instead of
 * following it.
 */
#include "updates/update_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/text.h"
#include "game_facts/game_executables.h"
#include "game_facts/process_status.h"
#include "updates/transaction_record.h"

namespace kestrine {

namespace fs = std::filesystem;

namespace {

// Either name blocks: a settled workspace keeps its manifest under the second name until its
// cleanup is nearly done.
constexpr std::string_view kTransactionManifests[] = {kTransactionManifestName, kFinishedManifestName};
constexpr std::string_view kRetainedTransaction =
    "A retained Manager update transaction needs recovery. Refresh server inventory while stopped, then read launch "
    "settings again. No launch or recovery was attempted here.";

Error linked_path_error(const fs::path& path) {
  return Error(fmt::format("Refusing to update through a linked path: {}", display_path(path)));
}

Error lock_error(const fs::path& game_folder, const Error& cause) {
  return Error(fmt::format("Could not lock native mod updates in {}. Another update may be running: {}",
                           display_path(game_folder), cause.message),
               cause.kind);
}

using DirCloser = decltype([](DIR* d) { ::closedir(d); });

}  // namespace

Result<NativeUpdateLock> lock_native_updates(const fs::path& game_folder, const platform::ProcessList& processes,
                                             SharedServerProcessRecord& server_record) {
  KS_TRY_ASSIGN(server_executable, find_game_executable(game_folder, kServerExecutableName));
  // Without a server executable in the folder, the process list is not consulted.
  if (server_executable) {
    // A server this program started and that has ended must not count as running, and its locks
    // (this one among them) must be let go first.
    KS_TRY(refresh_server_process_record(server_record));
    KS_TRY(ensure_dedicated_server_stopped(processes));
  }
  return acquire_native_update_lock(game_folder);
}

Result<NativeUpdateLock> acquire_native_update_lock(const fs::path& game_folder) {
  // Whatever its letter case, it is the one lock file of this folder.
  KS_TRY_ASSIGN(lock_name, resolve_game_path(game_folder, fs::path(kNativeUpdateLockFileName)));
  // Only a failure counts here; whether the lock file already exists is not used.
  KS_TRY(refuse_linked_path(game_folder, lock_name));
  const fs::path lock_path = game_folder / lock_name;
  auto lock = platform::LockFile::acquire(lock_path);
  if (!lock) {
    // The open never follows a link; one swapped in since the check above is named as such.
    struct stat st;
    if (::lstat(lock_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(linked_path_error(lock_path));
    return fail(lock_error(game_folder, lock.error()));
  }
  return NativeUpdateLock{std::move(*lock)};
}

Status refuse_retained_updates(const fs::path& game_folder) {
  KS_TRY(refuse_linked_folder(game_folder));
  std::unique_ptr<DIR, DirCloser> listing(::opendir(game_folder.c_str()));
  if (!listing) return fail(os_error(errno));
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(os_error(errno));
      return {};
    }
    const std::string name = entry->d_name;
    // Folding is for the comparison only: ".Corvane-Update-a1B2c3" matches too, while `name` keeps
    // the exact bytes needed to open the entry.
    if (!lower_unicode(lossy_utf8(name)).starts_with(kUpdateWorkspacePrefix)) continue;

    const fs::path workspace = game_folder / name;
    struct stat st;
    // An entry that vanishes after being listed fails the whole check and is not skipped.
    if (::fstatat(::dirfd(listing.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(os_error(errno));
    }
    if (S_ISLNK(st.st_mode)) return fail(linked_path_error(workspace));
    if (!S_ISDIR(st.st_mode)) continue;
    // A workspace with neither manifest passes, since no target moves before the record has its
    // name.
    for (std::string_view manifest : kTransactionManifests) {
      KS_TRY_ASSIGN(exists, refuse_linked_path(workspace, std::string(manifest)));
      if (exists) return fail(std::string(kRetainedTransaction));
    }
  }
}

}  // namespace kestrine
