/*
 * Tables system error numbers against the error kinds that callers act on, and fixes the message
 * format; `ENOTDIR` counts as not found, because nothing can exist below an ordinary file.
 */
#include "base/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kestrine {
namespace {

TEST(OsError, KindsCallersBranchOn) {
  const std::pair<int, ErrorKind> cases[] = {
      {ENOENT, ErrorKind::NotFound},
      {ENOTDIR, ErrorKind::NotFound},
      {EEXIST, ErrorKind::AlreadyExists},
      {EWOULDBLOCK, ErrorKind::SharingViolation},
      {EACCES, ErrorKind::AccessDenied},
      {EPERM, ErrorKind::AccessDenied},
      {EIO, ErrorKind::Plain},
  };
  for (const auto& [code, kind] : cases) EXPECT_EQ(kind_of_errno(code), kind) << code;
  EXPECT_EQ(os_error(EACCES).message, "Permission denied (os error 13)");
}

}  // namespace
}  // namespace kestrine
