#include "platform/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/os_error.h"

namespace kestrine::platform {

Result<LockFile> LockFile::acquire(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return fail(os_error(errno));
  // flock, not fcntl: fcntl locks belong to the process, so a second acquisition here would succeed.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // EWOULDBLOCK maps to ErrorKind::SharingViolation.
    return fail(os_error(errno));
  }
  return LockFile(std::move(fd), path);
}

}  // namespace kestrine::platform
