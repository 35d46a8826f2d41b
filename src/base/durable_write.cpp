/*
 * Fills a staging file, then renames it over its target: stage_file creates it, sets the mode and
 * has write_and_flush write and sync the bytes; replace_with_staging_file moves it and flushes the
 * folder.
 */
#include "base/durable_write.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fault_injection.h"
#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/unique_fd.h"

namespace kestrine {

Status write_and_flush(StagingFile& staging, std::string_view bytes) {
  KS_TRY(fault_point("write"));
  while (!bytes.empty()) {
    ssize_t n = ::write(staging.fd(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    // A write may take only part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return staging.sync();
}

Result<StagingFile> stage_file(const std::filesystem::path& folder, std::string_view prefix, std::string_view bytes,
                               std::optional<mode_t> mode) {
  KS_TRY_ASSIGN(staging, StagingFile::create(folder, prefix));
  if (mode) {
    KS_TRY(fault_point("set permissions"));
    // fchmod sets these bits exactly, whatever the umask.
    if (::fchmod(staging.fd(), *mode) != 0) return fail(os_error(errno));
  }
  KS_TRY(write_and_flush(staging, bytes));
  staging.close();
  return staging;
}

Status replace_with_staging_file(StagingFile& staging, const std::filesystem::path& name) {
  const std::string& text = name.native();
  // A slash could lead out of the folder, and a NUL would cut the name short in c_str().
  if (text.empty() || text.find('/') != std::string::npos || text.find('\0') != std::string::npos) {
    return fail(os_error(EINVAL));
  }
  KS_TRY(fault_point("move"));
  // Relative to the folder the staging file was made in, so a link swapped in for the folder's
  // path cannot redirect the move.
  if (::renameat(staging.folder_fd(), staging.name().c_str(), staging.folder_fd(), text.c_str()) != 0) {
    return fail(os_error(errno));
  }
  // Comes before the folder flush because the staging name is gone once the rename succeeds, even
  // if the flush fails.
  staging.keep();
  return moved_but_not_flushed(sync_folder(staging.folder_fd(), ""));
}

}  // namespace kestrine
