/*
 * Asks getrandom for the part still unfilled until none is left, since a call may return fewer
 * bytes or be interrupted by a signal.
 */
#include "platform/secure_random.h"

#include <sys/random.h>

#include <cerrno>

#include "base/os_error.h"

namespace kestrine::platform {

Status fill_secure_random(std::span<unsigned char> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::getrandom(bytes.data(), bytes.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace kestrine::platform
