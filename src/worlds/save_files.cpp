#include "worlds/save_files.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/safe_fs.h"

namespace kestrine {

namespace fs = std::filesystem;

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
    if (parent.empty() || parent == path) return fail("Missing folder parent.");
    KS_TRY(refuse_linked_folder(parent));
    return false;
  }
  KS_TRY(refuse_linked_folder(path));
  return true;
}

}  // namespace kestrine
