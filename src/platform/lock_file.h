// An exclusive lock on a file, held while the object lives: one holder at a time, whether the
// other is another process or another acquisition in this one.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "base/unique_fd.h"

namespace kestrine::platform {

class LockFile {
 public:
  // Opens (creating if needed) `path`, never through a link at its last component, and takes an
  // exclusive lock without waiting. Anything but an ordinary file (or a link) already there fails
  // with "Expected an ordinary file at {}" before it is opened. A lock held elsewhere fails with
  // ErrorKind::SharingViolation and the system error; other failures give the system error.
  static Result<LockFile> acquire(const std::filesystem::path& path);

  LockFile(LockFile&&) noexcept = default;
  LockFile& operator=(LockFile&&) noexcept = default;

  const std::filesystem::path& path() const { return path_; }

 private:
  LockFile(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  // Closing the descriptor releases the lock.
  UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace kestrine::platform
