#include "platform/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fault_injection.h"
#include "base/nul_byte.h"
#include "base/os_error.h"
#include "base/text.h"

namespace kestrine::platform {

namespace {

Error not_ordinary_file_error(const std::filesystem::path& path) {
  return Error(fmt::format("Expected an ordinary file at {}", display_path(path)));
}

}  // namespace

Result<LockFile> LockFile::acquire(const std::filesystem::path& path) {
  if (has_nul_byte(path)) return fail(os_error(EINVAL));
  // Opening a device can have effects of its own, so anything but an ordinary file is refused
  // first. A link is left to the open, which refuses it.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return fail(not_ordinary_file_error(path));
  }
  KS_TRY(fault_point("create lock file"));
  // O_NONBLOCK and O_NOCTTY in case another kind of file is swapped in after the check; the fstat
  // below refuses it.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
  if (!fd) return fail(os_error(errno));
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(not_ordinary_file_error(path));
  // flock, not fcntl: fcntl locks belong to the process, so a second acquisition here would succeed.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // EWOULDBLOCK maps to ErrorKind::SharingViolation.
    return fail(os_error(errno));
  }
  return LockFile(std::move(fd), path);
}

}  // namespace kestrine::platform
