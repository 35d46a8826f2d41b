#include "shell/file_writes.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/durable_write.h"
#include "base/fault_injection.h"
#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/temp_name.h"
#include "base/unique_fd.h"

namespace kestrine::shell {

namespace fs = std::filesystem;

namespace {

// A new file is readable by all, as the desktop's own files are.
constexpr mode_t kNewFileMode = 0644;
// As many links in a row as the system itself follows.
constexpr int kLinkLimit = 40;

// The file that `file` names once every link at its last component is followed; `file` itself when
// it is no link. A user who keeps the file elsewhere and links it here keeps it that way.
Result<fs::path> link_target(fs::path file) {
  for (int hops = 0; hops < kLinkLimit; ++hops) {
    struct stat info{};
    if (::lstat(file.c_str(), &info) != 0) {
      if (errno == ENOENT) return file;
      return fail(os_error(errno));
    }
    if (!S_ISLNK(info.st_mode)) return file;
    char target[PATH_MAX];
    ssize_t length = ::readlink(file.c_str(), target, sizeof target);
    if (length < 0) return fail(os_error(errno));
    if (static_cast<size_t>(length) == sizeof target) return fail(os_error(ENAMETOOLONG));
    fs::path next(std::string(target, static_cast<size_t>(length)));
    file = next.is_absolute() ? next : file.parent_path() / next;
  }
  return fail(os_error(ELOOP));
}

}  // namespace

Result<std::optional<std::string>> read_small_file(const fs::path& file, std::size_t limit) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(os_error(errno));
  }
  KS_TRY_ASSIGN(bytes, read_up_to(fd.get(), limit + 1));
  if (bytes.size() > limit) return fail(file.string() + " exceeds the " + std::to_string(limit) + "-byte limit.");
  return std::optional<std::string>(std::move(bytes));
}

Status replace_file(const fs::path& file, std::string_view bytes) {
  KS_TRY_ASSIGN(target, link_target(file));
  fs::path folder = target.parent_path();
  fs::path name = target.filename();

  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    KS_TRY(fault_point("create folder"));
    fs::create_directories(folder, ec);
    if (ec) return fail(os_error(ec.value()));
  }
  UniqueFd folder_fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd) return fail(os_error(errno));

  mode_t mode = kNewFileMode;
  struct stat info{};
  if (::fstatat(folder_fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
    mode = info.st_mode & 07777;
  }

  KS_TRY_ASSIGN(staging, StagingFile::create_in(folder_fd.get(), folder, "." + name.string() + "."));
  KS_TRY(fault_point("set mode"));
  if (::fchmod(staging.fd(), mode) != 0) return fail(os_error(errno));
  KS_TRY(write_and_flush(staging, bytes));
  return replace_with_staging_file(staging, name);
}

}  // namespace kestrine::shell
