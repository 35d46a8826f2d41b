#include "worlds/pending_restore.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/safe_fs.h"
#include "worlds/save_files.h"

namespace kestrine {

namespace fs = std::filesystem;

namespace {

bool is_missing(int code) { return code == ENOENT || code == ENOTDIR; }

}  // namespace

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
