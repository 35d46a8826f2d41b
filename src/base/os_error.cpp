#include "base/os_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kestrine {

std::string os_error_text(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, code);
}

ErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::NotFound;
    case EEXIST:
      return ErrorKind::AlreadyExists;
    case EWOULDBLOCK:
      return ErrorKind::SharingViolation;
    case EACCES:
    case EPERM:
      return ErrorKind::AccessDenied;
    default:
      return ErrorKind::Plain;
  }
}

Error os_error(int code) { return Error(os_error_text(code), kind_of_errno(code)); }

}  // namespace kestrine
