// Uniquely named temporary files and names: staging files that are discarded unless committed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace kestrine {

// `prefix` followed by `length` random characters from A-Z, a-z and 0-9 ("restore-Xy3k9Q").
std::string random_name(std::string_view prefix, size_t length = 6);
// Whether `name` has that form.
bool is_random_name(std::string_view name, std::string_view prefix, size_t length = 6);

// Removes the staging files an interrupted write left in the folder open as `folder_fd`: ordinary
// files named `prefix` and 6 random characters, nothing else. The caller holds the lock of the
// files they stage for, so none of them belongs to a writer still at work. What cannot be removed
// now stays for the next call.
void remove_leftover_staging_files(int folder_fd, std::string_view prefix);

// Creates a new folder `prefix` + `length` random characters in the folder open as `folder_fd`
// (whose path is `folder`), drawing another name while one is taken, and flushes `folder` so the
// new folder survives a power cut. The folder stays: nothing removes it. Answers its path; fails
// with the system error alone.
Result<std::filesystem::path> create_unique_folder_in(int folder_fd, const std::filesystem::path& folder,
                                                      std::string_view prefix, size_t length = 16);

// A new file created exclusively under a random name. Unless keep() is called (after it has been
// moved into place), the destructor deletes it again.
class StagingFile {
 public:
  static constexpr std::string_view kPendingPrefix = "pending-";

  // Creates `<prefix>XXXXXX`, readable and writable by the owner only, in the folder open as
  // `folder_fd` (any descriptor of a folder, O_PATH included), whose path is `folder`; the name is
  // retried a bounded number of times when it is taken. Fails with the system error.
  static Result<StagingFile> create_in(int folder_fd, const std::filesystem::path& folder,
                                       std::string_view prefix = kPendingPrefix);
  // The same in the folder at `folder`, reached with open_folder_no_follow() (and failing with its
  // messages): never through a link.
  static Result<StagingFile> create(const std::filesystem::path& folder,
                                    std::string_view prefix = kPendingPrefix);

  StagingFile(StagingFile&& other) noexcept = default;
  StagingFile& operator=(StagingFile&& other) noexcept;
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;
  ~StagingFile();

  const std::filesystem::path& path() const { return path_; }
  const std::string& name() const { return name_; }
  // The folder the file was created in, as a descriptor.
  int folder_fd() const { return folder_.get(); }
  // The open file; -1 after close().
  int fd() const { return file_.get(); }

  // Writes all bytes. Fails with "Could not write {}: {}" (this file's path, the system error).
  Status write_all(std::string_view bytes);
  // fsync. Fails with the system error alone.
  Status sync();
  void close() { file_.reset(); }
  // The file has been moved into place; it is no longer this object's to delete.
  void keep() { kept_ = true; }
  // Whether keep() was called: after a failed replacement, whether the rename itself happened.
  bool kept() const { return kept_; }

 private:
  StagingFile(UniqueFd folder, std::filesystem::path path, std::string name, UniqueFd file);
  void discard();

  // Kept open so that the delete reaches the folder the file was made in, whatever its path is now.
  UniqueFd folder_;
  std::filesystem::path path_;
  std::string name_;
  UniqueFd file_;
  bool kept_ = false;
};

}  // namespace kestrine
