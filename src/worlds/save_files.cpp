#include "worlds/save_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/fault_injection.h"
#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/sha256.h"
#include "base/temp_name.h"
#include "base/text.h"
#include "game_facts/pending_world_restore.h"

namespace kestrine {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kCopyBlock = 64 * 1024;
constexpr uint64_t kSmallestBlock = 4 * 1024;
// How much of a copy is written before the disk is asked to start on it.
constexpr uint64_t kWritebackStep = 8 * 1024 * 1024;
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK: should a FIFO be swapped in after the type check, the open does not wait for a
// writer, and the fstat that follows refuses it.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;

Error read_failure(const Error& system_error) {
  return Error(fmt::format("Could not read a save or recovery file: {}", system_error.message), system_error.kind);
}

Error read_failure(int code) { return read_failure(os_error(code)); }

}  // namespace

Result<UniqueFd> open_save_file_at(int folder_fd, const std::string& name, const fs::path& shown) {
  // The type is checked before the open: opening a FIFO could wait and opening a device can have
  // effects of its own.
  struct stat st;
  if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(read_failure(errno));
  if (S_ISLNK(st.st_mode)) {
    return fail(fmt::format("Refusing to update through a linked path: {}", display_path(shown)));
  }
  if (S_ISDIR(st.st_mode)) return fail(fmt::format("Refusing to replace a folder: {}", display_path(shown)));
  if (!S_ISREG(st.st_mode)) return fail(std::string(kNotOrdinarySaveFileMessage));
  UniqueFd file(::openat(folder_fd, name.c_str(), kReadFlags));
  if (!file) {
    // A link swapped in since the check is not followed.
    if (errno == ELOOP) return fail(std::string(kNotOrdinarySaveFileMessage));
    return fail(read_failure(errno));
  }
  if (::fstat(file.get(), &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(std::string(kNotOrdinarySaveFileMessage));
  return file;
}

Result<UniqueFd> read_ordinary_file(const fs::path& folder, const fs::path& relative) {
  KS_TRY_ASSIGN(exists, refuse_linked_path(folder, relative));
  if (!exists) return fail(std::string(kSaveFileMissingMessage));

  // The checked path is opened again one folder at a time, so a link swapped in since is refused
  // rather than followed.
  std::vector<std::string_view> names = path_components(relative.native());
  auto root = walk_to_folder(folder);
  if (!root) return fail(read_failure(root.error()));
  UniqueFd current = std::move(*root);
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    const std::string name(names[i]);
    UniqueFd next(::openat(current.get(), name.c_str(), kFolderFlags));
    if (!next) return fail(read_failure(errno));
    current = std::move(next);
  }
  return open_save_file_at(current.get(), std::string(names.back()), folder / relative);
}

Result<CopiedSaveFile> copy_save_file(const fs::path& root, const fs::path& relative,
                                      const std::optional<fs::path>& destination, uint64_t limit) {
  KS_TRY_ASSIGN(source, read_ordinary_file(root, relative));
  return copy_open_save_file(std::move(source), destination, limit);
}

namespace {

// The staging file of a copy to `destination`, in the destination's folder.
Result<StagingFile> create_copy_staging(const fs::path& destination) {
  const fs::path parent = destination.parent_path();
  if (parent.empty() || !destination.has_filename()) return fail("Missing copy destination parent.");
  KS_TRY(refuse_linked_folder(parent));
  auto created = StagingFile::create(parent, ".tmp");
  if (!created) {
    return fail(fmt::format("Could not create a temporary file in {}: {}", display_path(parent),
                            created.error().message),
                created.error().kind);
  }
  return std::move(*created);
}

// Reads the opened file to its end in blocks while hashing it, and writes what it reads to
// `staging` when there is one. Fails once more than `limit` bytes arrive.
Result<CopiedSaveFile> read_save_file(int source, const struct stat& opened, StagingFile* staging, uint64_t limit) {
  Sha256 digest;
  uint64_t count = 0;
  uint64_t handed_to_disk = 0;
  // Most save files are small: a block no larger than the file (and one byte more, to see it grow)
  // keeps a scan of thousands of them from filling 64 KiB buffers it never uses.
  std::string block(std::clamp<uint64_t>(static_cast<uint64_t>(opened.st_size) + 1, kSmallestBlock, kCopyBlock), '\0');
  for (;;) {
    const ssize_t n = ::read(source, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    count += static_cast<uint64_t>(n);
    if (count > limit) {
      return fail(std::string(kSaveFileGrewMessage));
    }
    const std::string_view bytes(block.data(), static_cast<size_t>(n));
    digest.update(bytes);
    if (staging != nullptr) {
      KS_TRY(staging->write_all(bytes));
      // A large copy goes to the disk while the rest of it is read and hashed, rather than all at
      // once at its flush: only a hint, whose answer the flush that follows gives.
      if (count - handed_to_disk >= kWritebackStep) {
        (void)::sync_file_range(staging->fd(), static_cast<off_t>(handed_to_disk),
                                static_cast<off_t>(count - handed_to_disk), SYNC_FILE_RANGE_WRITE);
        handed_to_disk = count;
      }
    }
  }
  return CopiedSaveFile{count, digest.finish_hex(), static_cast<uint64_t>(opened.st_size)};
}

// The size check made when a file is opened, with the metadata it reads.
Result<struct stat> check_opened_size(int source, uint64_t limit) {
  struct stat st;
  if (::fstat(source, &st) != 0) return fail(os_error(errno));
  if (static_cast<uint64_t>(st.st_size) > limit) {
    return fail(std::string(kSaveFileTooLargeMessage));
  }
  return st;
}

// Staging files start private; the copy keeps the permission bits the user's file had, and its
// times: a restored world is as old as the one that was backed up. Set before the copy is flushed.
Status give_source_metadata(StagingFile& staging, const struct stat& opened) {
  KS_TRY(fault_point("set permissions"));
  if (::fchmod(staging.fd(), opened.st_mode & 0777) != 0) return fail(os_error(errno));
  KS_TRY(fault_point("set file time"));
  const timespec times[2] = {opened.st_atim, opened.st_mtim};
  if (::futimens(staging.fd(), times) != 0) return fail(os_error(errno));
  return {};
}

}  // namespace

Result<CopiedSaveFile> copy_open_save_file(UniqueFd source, const std::optional<fs::path>& destination,
                                           uint64_t limit) {
  KS_TRY_ASSIGN(opened, check_opened_size(source.get(), limit));
  if (!destination) return read_save_file(source.get(), opened, nullptr, limit);

  KS_TRY_ASSIGN(staging, create_copy_staging(*destination));
  KS_TRY_ASSIGN(copied, read_save_file(source.get(), opened, &staging, limit));
  source.reset();
  KS_TRY(give_source_metadata(staging, opened));
  KS_TRY(staging.sync());
  staging.close();
  KS_TRY(move_staging_file(staging, staging.folder_fd(), destination->filename(), *destination, false));
  return copied;
}

Result<StagedSaveFile> stage_save_file(UniqueFd source, const fs::path& destination, uint64_t limit) {
  KS_TRY_ASSIGN(opened, check_opened_size(source.get(), limit));
  KS_TRY_ASSIGN(staging, create_copy_staging(destination));
  KS_TRY_ASSIGN(copied, read_save_file(source.get(), opened, &staging, limit));
  source.reset();
  KS_TRY(give_source_metadata(staging, opened));
  // The disk starts on the copy now, while the other files are copied and checked; only a hint,
  // so its answer is not awaited: the flush that follows reports any failure.
  (void)::sync_file_range(staging.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
  staging.close();
  return StagedSaveFile{std::move(staging), std::move(copied)};
}

Status ensure_restore_destination_absent(const fs::path& source, const fs::path& destination) {
  KS_TRY(refuse_linked_folder(source));
  KS_TRY_ASSIGN(exists, check_optional_folder(destination));
  if (exists) return fail(std::string(kRestoreDestinationExistsMessage));
  return move_path(source, destination, false);
}

std::string move_failure_cause(const Error& error, const fs::path& source, const fs::path& destination) {
  const std::string prefix =
      fmt::format("Could not move {} to {}: ", display_path(source), display_path(destination));
  std::string_view text = error.message;
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return std::string(text);
}

}  // namespace kestrine
