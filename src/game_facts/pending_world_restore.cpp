/*
 * Decides whether an unfinished world restore blocks work on a server data folder. The check walks
 * inward from the data folder to the backup store and then to the journal, and stops with success
 * at the first of these that is missing. Other inspection errors are failures, so an unknown state
 * blocks as well.
 */
#include "game_facts/pending_world_restore.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/safe_fs.h"

namespace kestrine {

namespace fs = std::filesystem;

namespace {

bool is_missing(int code) { return code == ENOENT || code == ENOTDIR; }

}  // namespace

Result<bool> check_optional_folder(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    const int code = errno;
    // ENOTDIR: a file on the way, so nothing can exist here; the parent check names it.
    if (code != ENOENT && code != ENOTDIR) {
      return fail(fmt::format("Could not inspect a save or backup folder: {}", os_error_text(code)),
                  kind_of_errno(code));
    }
    const fs::path parent = path.parent_path();
    // A single relative name has an empty parent, and a file system root is its own parent;
    // neither leaves a separate folder to check.
    if (parent.empty() || parent == path) return fail("Missing folder parent.");
    KS_TRY(refuse_linked_folder(parent));
    return false;
  }
  KS_TRY(refuse_linked_folder(path));
  return true;
}

Status ensure_no_pending_world_restore(const fs::path& data_folder) {
  struct stat st;
  if (::lstat(data_folder.c_str(), &st) != 0) {
    if (is_missing(errno)) return {};
    return fail(fmt::format("Could not inspect the server data folder: {}", os_error_text(errno)),
                kind_of_errno(errno));
  }
  KS_TRY(refuse_linked_folder(data_folder));
  const fs::path store = data_folder / kBackupStoreName;
  KS_TRY_ASSIGN(store_exists, check_optional_folder(store));
  if (!store_exists) return {};

  // lstat looks at the entry itself, so even a symbolic link whose target is gone counts as a
  // pending journal.
  if (::lstat((store / kPendingRestoreName).c_str(), &st) != 0) {
    if (is_missing(errno)) return {};
    return fail(fmt::format("Could not inspect pending save recovery: {}. Starting the server is blocked.",
                            os_error_text(errno)),
                kind_of_errno(errno));
  }
  return fail(
      "A native save-folder restore is pending. Read World recovery and explicitly finish or undo it before launching "
      "or changing the data folder.");
}

}  // namespace kestrine
