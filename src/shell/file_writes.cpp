#include "shell/file_writes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace kestrine::shell {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(platform::os_error(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::optional<std::string>> read_small_file(const fs::path& file, std::size_t limit) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(platform::os_error(errno));
  }
  std::string bytes;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(platform::os_error(errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    if (bytes.size() > limit) {
      return fail(file.string() + " exceeds the " + std::to_string(limit) + "-byte limit.");
    }
  }
  return std::optional<std::string>(std::move(bytes));
}

Status replace_file(const fs::path& file, std::string_view bytes) {
  fs::path folder = file.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(platform::os_error(ec.value()));

  std::string staging = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
  UniqueFd fd(::mkostemp(staging.data(), O_CLOEXEC));
  if (!fd) return fail(platform::os_error(errno));
  auto discard = [&staging] { ::unlink(staging.c_str()); };

  Status written = write_all(fd.get(), bytes);
  if (written && ::fchmod(fd.get(), 0644) != 0) written = fail(platform::os_error(errno));
  if (written && ::fsync(fd.get()) != 0) written = fail(platform::os_error(errno));
  if (!written) {
    discard();
    return written;
  }
  fd.reset();
  if (::rename(staging.c_str(), file.c_str()) != 0) {
    int error = errno;
    discard();
    return fail(platform::os_error(error));
  }
  UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_fd) ::fsync(folder_fd.get());
  return {};
}

}  // namespace kestrine::shell
