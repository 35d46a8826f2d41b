#include "base/temp_name.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/fault_injection.h"
#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/text.h"

namespace kestrine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kCreateAttempts = 100;

// Fills `bytes` from the kernel's random source, in as few calls as it takes.
void random_bytes(unsigned char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t n = ::getrandom(bytes, count, 0);
    if (n > 0) {
      bytes += n;
      count -= static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // Only a kernel without getrandom (before 3.17) gets here; nothing sensible can go on, and the
      // program has no console to say so on.
      std::abort();
    }
  }
}

// Names are drawn from a small store of random bytes, refilled from the kernel's source, so that
// a transaction making thousands of files does not ask the kernel once for each name. A child made
// by fork() starts with an empty store: it must not make the very names its parent makes next.
struct RandomStore {
  unsigned char bytes[512];
  size_t used = sizeof bytes;
};
thread_local RandomStore random_store;

void empty_random_store() { random_store.used = sizeof random_store.bytes; }

void take_random_bytes(unsigned char* out, size_t count) {
  static const bool registered = ::pthread_atfork(nullptr, nullptr, &empty_random_store) == 0;
  (void)registered;
  RandomStore& store = random_store;
  while (count > 0) {
    if (store.used == sizeof store.bytes) {
      random_bytes(store.bytes, sizeof store.bytes);
      store.used = 0;
    }
    const size_t n = std::min(count, sizeof store.bytes - store.used);
    std::memcpy(out, store.bytes + store.used, n);
    store.used += n;
    out += n;
    count -= n;
  }
}

}  // namespace

std::string random_name(std::string_view prefix, size_t length) {
  std::string name(prefix);
  const size_t full = prefix.size() + length;
  name.reserve(full);
  unsigned char block[64];
  while (name.size() < full) {
    // A few bytes to spare: about one in thirty is dropped below.
    const size_t drawn = std::min(sizeof block, full - name.size() + 4);
    take_random_bytes(block, drawn);
    for (size_t i = 0; i < drawn && name.size() < full; ++i) {
      // 248 = 4 * 62: dropping the bytes above keeps every character equally likely.
      if (block[i] < 248) name.push_back(kAlphabet[block[i] % kAlphabet.size()]);
    }
  }
  return name;
}

bool is_random_name(std::string_view name, std::string_view prefix, size_t length) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + length) return false;
  return name.substr(prefix.size()).find_first_not_of(kAlphabet) == std::string_view::npos;
}

Result<fs::path> create_unique_folder_in(int folder_fd, const fs::path& folder, std::string_view prefix,
                                         size_t length) {
  for (int attempt = 0;; ++attempt) {
    std::string name = random_name(prefix, length);
    KS_TRY(fault_point("create folder"));
    if (::mkdirat(folder_fd, name.c_str(), 0777) == 0) {
      KS_TRY(sync_folder(folder_fd, ""));
      return folder / name;
    }
    if (errno != EEXIST || attempt + 1 == kCreateAttempts) return fail(os_error(errno));
  }
}

void remove_leftover_staging_files(int folder_fd, std::string_view prefix) {
  auto names = list_folder_names_at(folder_fd, ".");
  if (!names) return;
  for (const std::string& name : *names) {
    if (!is_random_name(name, prefix)) continue;
    struct stat st;
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!fault_point("remove staging file")) continue;
    ::unlinkat(folder_fd, name.c_str(), 0);
  }
}

StagingFile::StagingFile(UniqueFd folder, std::filesystem::path path, std::string name,
                         UniqueFd file)
    : folder_(std::move(folder)), path_(std::move(path)), name_(std::move(name)), file_(std::move(file)) {}

Result<StagingFile> StagingFile::create_in(int folder_fd, const std::filesystem::path& folder,
                                           std::string_view prefix) {
  KS_TRY(fault_point("create staging file"));
  UniqueFd folder_copy(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
  if (!folder_copy) return fail(os_error(errno));
  for (int attempt = 0;; ++attempt) {
    std::string name = random_name(prefix);
    // Private to the owner: the bytes copied in may be another file's private ones, and a crash
    // leaves the file behind. Whoever moves it into place sets the permissions it should have.
    int fd = ::openat(folder_copy.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fs::path path = folder / name;
      return StagingFile(std::move(folder_copy), std::move(path), std::move(name), UniqueFd(fd));
    }
    if (errno != EEXIST || attempt + 1 == kCreateAttempts) return fail(os_error(errno));
  }
}

Result<StagingFile> StagingFile::create(const std::filesystem::path& folder, std::string_view prefix) {
  KS_TRY_ASSIGN(folder_fd, open_folder_no_follow(folder));
  return create_in(folder_fd.get(), folder, prefix);
}

StagingFile& StagingFile::operator=(StagingFile&& other) noexcept {
  if (this != &other) {
    discard();
    folder_ = std::move(other.folder_);
    path_ = std::move(other.path_);
    name_ = std::move(other.name_);
    file_ = std::move(other.file_);
    kept_ = std::exchange(other.kept_, true);
  }
  return *this;
}

StagingFile::~StagingFile() { discard(); }

void StagingFile::discard() {
  file_.reset();
  // A moved-from object has no folder and nothing to delete.
  if (kept_ || !folder_) return;
  kept_ = true;
  // After an injected crash the file stays behind, as it would after a real one.
  if (!fault_point("remove staging file")) return;
  ::unlinkat(folder_.get(), name_.c_str(), 0);
}

Status StagingFile::write_all(std::string_view bytes) {
  KS_TRY(fault_point("write"));
  while (!bytes.empty()) {
    ssize_t n = ::write(file_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Error error = os_error(errno);
      return fail(fmt::format("Could not write {}: {}", display_path(path_), error.message), error.kind);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status StagingFile::sync() {
  KS_TRY(fault_point("sync file", {file_.get(), ""}));
  if (::fsync(file_.get()) != 0) return fail(os_error(errno));
  return {};
}

}  // namespace kestrine
