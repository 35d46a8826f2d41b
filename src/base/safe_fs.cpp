#include "base/safe_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/elastic_pool.h"
#include "base/fault_injection.h"
#include "base/nul_byte.h"
#include "base/os_error.h"
#include "base/sha256.h"
#include "base/temp_name.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace kestrine {

namespace fs = std::filesystem;

namespace {

constexpr size_t kReadBlock = 64 * 1024;
// Folders are passed through, never read, so O_PATH needs only search permission. O_NOFOLLOW
// with O_DIRECTORY makes a link fail the open instead of being followed.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Files are checked to be ordinary before they are opened. Should another kind be swapped in
// between, O_NONBLOCK keeps a FIFO from stalling the open, O_NOCTTY keeps a terminal from becoming
// ours, and the fstat that follows refuses it.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;

// ENOTDIR: a file where a folder was expected on the way, so the entry cannot exist.
bool is_missing(int code) { return code == ENOENT || code == ENOTDIR; }

Error inspect_error(const fs::path& path, int code) {
  return Error(fmt::format("Could not inspect {}: {}", display_path(path), os_error_text(code)),
               kind_of_errno(code));
}

Error linked_error(const fs::path& path) {
  return Error(fmt::format("Refusing to update through a linked path: {}", display_path(path)));
}

Error not_folder_error(const fs::path& path) {
  return Error(fmt::format("Expected a folder at {}", display_path(path)));
}

Error not_ordinary_file_error(const fs::path& path) {
  return Error(fmt::format("Expected an ordinary file at {}", display_path(path)));
}

Error move_error(const fs::path& source, const fs::path& target, const Error& cause) {
  return Error(fmt::format("Could not move {} to {}: {}", display_path(source), display_path(target), cause.message),
               cause.kind);
}

Error back_up_error(const fs::path& source, const Error& cause) {
  return Error(fmt::format("Could not back up {}: {}", display_path(source), cause.message), cause.kind);
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The non-empty texts between separators, "." included.
std::vector<std::string> split_at_separators(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = start;
    while (end < text.size() && !is_path_separator(text[end])) ++end;
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The names of a validated update path, "." components dropped.
std::vector<std::string> update_path_names(const fs::path& relative) {
  std::vector<std::string> names;
  for (std::string& part : split_at_separators(relative.native())) {
    if (part != ".") names.push_back(std::move(part));
  }
  return names;
}

fs::path target_of(const fs::path& root, const std::vector<std::string>& names) {
  fs::path target = root;
  for (const std::string& name : names) target /= name;
  return target;
}

// "a/b/" names the same entry as "a/b"; the root "/" stays as it is.
fs::path without_trailing_separator(const fs::path& path) {
  if (!path.has_filename() && path.has_relative_path()) return path.parent_path();
  return path;
}

struct ParentAndName {
  fs::path parent;  // empty for a bare name: the current folder
  fs::path name;
};

// The parent folder and the last name; nothing for an empty path or a root.
std::optional<ParentAndName> split_parent(const fs::path& path) {
  fs::path trimmed = without_trailing_separator(path);
  if (!trimmed.has_filename()) return std::nullopt;
  return ParentAndName{trimmed.parent_path(), trimmed.filename()};
}

// The folder opened in one system call that refuses a link anywhere on the way, as the walk one
// component at a time does; an invalid descriptor when that fails for any reason (the walk then
// finds the component and words the message; errno says why, ENOSYS when the kernel is too old
// for the call). Folders are opened for every check of every scan: this spares a call per
// component. Other flags open other entries the same way.
UniqueFd open_folder_in_one_step(const fs::path& folder, int flags = kFolderFlags) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, folder.c_str(), &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
#else
  errno = ENOSYS;
#endif
  return UniqueFd();
}

// Opens the folder `name` inside `dir` without following a link; the message names `shown`.
Result<UniqueFd> open_child_folder(int dir, const fs::path& name, const fs::path& shown) {
  int fd = ::openat(dir, name.c_str(), kFolderFlags);
  if (fd >= 0) return UniqueFd(fd);
  int code = errno;
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(linked_error(shown));
    if (!S_ISDIR(st.st_mode)) return fail(not_folder_error(shown));
  }
  return fail(inspect_error(shown, code));
}

// Opens the folder that the first `count` names lead to below `dir`, never following a link.
// Fails with the system error alone; callers put it into their own sentence.
Result<UniqueFd> open_folders_below(int dir, const std::vector<std::string>& names, size_t count) {
  UniqueFd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!current) return fail(os_error(errno));
  for (size_t i = 0; i < count; ++i) {
    UniqueFd next(::openat(current.get(), names[i].c_str(), kFolderFlags));
    if (!next) return fail(os_error(errno));
    current = std::move(next);
  }
  return current;
}

// Opens an ordinary file for reading; `shown` is its path for messages. The type is checked first
// so that a device is never opened: opening one can have effects of its own.
Result<UniqueFd> open_ordinary_file_at(int dir, const fs::path& name, const fs::path& shown) {
  struct stat before;
  if (::fstatat(dir, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(read_error_for_path(shown, os_error(errno)));
  }
  if (S_ISLNK(before.st_mode)) return fail(linked_error(shown));
  if (!S_ISREG(before.st_mode)) return fail(not_ordinary_file_error(shown));
  UniqueFd file(::openat(dir, name.c_str(), kReadFlags));
  if (!file) return fail(read_error_for_path(shown, os_error(errno)));
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return fail(read_error_for_path(shown, os_error(errno)));
  if (!S_ISREG(st.st_mode)) return fail(not_ordinary_file_error(shown));
  return file;
}

// Reads to the end of the file, but never more than limit + 1 bytes.
Result<std::string> read_bounded(int fd, uint64_t limit, const fs::path& shown) {
  const uint64_t most = limit == std::numeric_limits<uint64_t>::max() ? limit : limit + 1;
  auto bytes = read_up_to(fd, most);
  if (!bytes) return fail(read_error_for_path(shown, bytes.error()));
  if (bytes->size() > limit) return fail(fmt::format("{} exceeds the {}-byte limit.", display_path(shown), limit));
  return bytes;
}

}  // namespace

Status rename_at(int from_dir, const fs::path& from, int to_dir, const fs::path& to, bool replace) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), replace ? 0 : RENAME_NOREPLACE) == 0) return {};
  const int code = errno;
  if (replace || (code != EINVAL && code != ENOSYS)) return fail(os_error(code));
  // This file system cannot refuse a replace within rename. Folders cannot be linked, and EINVAL
  // may then mean something else entirely.
  struct stat st;
  if (::fstatat(from_dir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    return fail(os_error(code));
  }
  return link_then_unlink(from_dir, from, to_dir, to);
}

namespace {

// Renames `from` (relative to `from_dir`) to `to` (relative to `to_dir`), then flushes both parent
// folders so the new names survive a power loss. Fails with the system error; once the rename has
// happened, with the kind moved_but_not_flushed() gives.
Status move_write_through_at(int from_dir, const fs::path& from, int to_dir, const fs::path& to, bool replace) {
  KS_TRY(fault_point("move"));
  KS_TRY(rename_at(from_dir, from, to_dir, to, replace));
  const fs::path from_folder = without_trailing_separator(from).parent_path();
  const fs::path to_folder = without_trailing_separator(to).parent_path();
  // The new name reaches the disk before the old one's removal does: a power cut between the two
  // flushes must not leave the entry in neither folder.
  Status flushed = sync_folder(to_dir, to_folder);
  // A move within one folder changed that folder alone, and its flush has just covered both names.
  if (flushed && (from_dir != to_dir || from_folder != to_folder)) flushed = sync_folder(from_dir, from_folder);
  return moved_but_not_flushed(std::move(flushed));
}

// The rename of move_write_through_at alone: the flushes of the folders `from_folder` and
// `to_folder`, where the two names are, go to `flushes`.
Status move_deferring_flushes(int from_dir, const fs::path& from, int to_dir, const fs::path& to, bool replace,
                              const fs::path& from_folder, const fs::path& to_folder, FlushBatch& flushes) {
  KS_TRY(fault_point("move"));
  KS_TRY(rename_at(from_dir, from, to_dir, to, replace));
  flushes.add_folder(from_folder);
  flushes.add_folder(to_folder);
  return {};
}

// Moves a filled, flushed and closed staging file to `name` in `folder_fd`, never replacing.
Status move_into_place(StagingFile& staging, int folder_fd, const fs::path& name, const fs::path& target) {
  return move_staging_file(staging, folder_fd, name, target, false);
}

// Copies the source's bytes and permission bits into `destination`.
Status copy_for_backup(const fs::path& source, int destination) {
  auto backup_error = [&](int code) { return fail(back_up_error(source, os_error(code))); };
  if (auto injected = fault_point("copy"); !injected) return fail(back_up_error(source, injected.error()));
  UniqueFd input(::open(source.c_str(), kReadFlags));
  if (!input) return backup_error(errno);
  struct stat st;
  if (::fstat(input.get(), &st) != 0) return backup_error(errno);
  if (!S_ISREG(st.st_mode)) return fail(not_ordinary_file_error(source));

  if (auto copied = copy_file_contents(input.get(), destination); !copied) {
    return fail(back_up_error(source, copied.error()));
  }
  if (::fchmod(destination, st.st_mode & 0777) != 0) return backup_error(errno);
  return {};
}

}  // namespace

std::vector<std::string_view> path_components(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = start;
    while (end < text.size() && !is_path_separator(text[end])) ++end;
    std::string_view part = text.substr(start, end - start);
    if (!part.empty() && (part != "." || parts.empty())) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

Result<std::vector<std::string>> list_folder_names(const fs::path& folder) {
  return list_folder_names_at(AT_FDCWD, folder);
}

Status copy_file_contents(int input, int destination) {
  std::string buffer(kReadBlock, '\0');
  for (;;) {
    ssize_t n = ::read(input, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) return {};
    std::string_view rest(buffer.data(), static_cast<size_t>(n));
    while (!rest.empty()) {
      ssize_t written = ::write(destination, rest.data(), rest.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return fail(os_error(errno));
      }
      rest.remove_prefix(static_cast<size_t>(written));
    }
  }
}

namespace {

// A walk or removal holds at most this many folders open at once, whatever the depth of the tree.
constexpr size_t kHeldFolders = 32;

// The folders from a walk's top down to the one it is in, each named in the one above it. Only
// the top and the deepest few are held open, so a walk takes a bounded number of descriptors at
// any depth; a folder let go is opened again, by name from the top and never through a link, when
// the walk climbs back into it.
class FolderChain {
 public:
  explicit FolderChain(UniqueFd top) { levels_.push_back({std::string(), std::move(top)}); }

  // The folder the walk is in. Fails with the system error.
  Result<int> current() {
    if (!levels_.back().fd) KS_TRY(reopen());
    return levels_.back().fd.get();
  }

  // Goes into the folder `name` of the current one. Fails with the system error.
  Status enter(const std::string& name) {
    KS_TRY_ASSIGN(folder, current());
    UniqueFd fd(::openat(folder, name.c_str(), kFolderFlags));
    if (!fd) return fail(os_error(errno));
    levels_.push_back({name, std::move(fd)});
    if (levels_.size() - first_held_ >= kHeldFolders) levels_[first_held_++].fd.reset();
    return {};
  }

  // Back into the folder above.
  void leave() {
    levels_.pop_back();
    first_held_ = std::min(first_held_, levels_.size());
  }

 private:
  struct Level {
    std::string name;
    UniqueFd fd;
  };

  // Opens every folder below the top again, keeping the deepest ones.
  Status reopen() {
    const size_t end = levels_.size();
    first_held_ = std::max<size_t>(1, end - std::min(end, kHeldFolders - 1));
    UniqueFd passing;
    int above = levels_.front().fd.get();
    for (size_t i = 1; i < end; ++i) {
      UniqueFd fd(::openat(above, levels_[i].name.c_str(), kFolderFlags));
      if (!fd) return fail(os_error(errno));
      above = fd.get();
      if (i >= first_held_) {
        levels_[i].fd = std::move(fd);
      } else {
        passing = std::move(fd);
      }
    }
    return {};
  }

  std::vector<Level> levels_;  // the top first
  // Levels from here down are held open; so is the top.
  size_t first_held_ = 1;
};

Status walk_open_folder(UniqueFd folder_fd, const fs::path& folder, std::vector<fs::path>& files) {
  struct Level {
    fs::path path;
    std::vector<std::string> names;  // read whole, so no listing stays open below it
    size_t next = 0;
  };
  KS_TRY_ASSIGN(top_names, list_folder_names_at(folder_fd.get(), "."));
  FolderChain chain(std::move(folder_fd));
  std::vector<Level> levels;
  levels.push_back({folder, std::move(top_names)});
  while (!levels.empty()) {
    if (levels.back().next == levels.back().names.size()) {
      levels.pop_back();
      if (!levels.empty()) chain.leave();
      continue;
    }
    Level& level = levels.back();
    const std::string& name = level.names[level.next++];
    fs::path path = level.path / name;
    // An entry of the folder at the n-th level lies n + 1 deep.
    if (levels.size() > kFolderDepthLimit) return fail(too_deep_error(shortened_for_message(display_path(path))));
    KS_TRY_ASSIGN(dir, chain.current());
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error(errno));
    if (S_ISLNK(st.st_mode)) return fail(linked_error(path));
    if (!S_ISDIR(st.st_mode)) {
      files.push_back(std::move(path));
      continue;
    }
    KS_TRY(chain.enter(name));
    KS_TRY_ASSIGN(inside, chain.current());
    KS_TRY_ASSIGN(names, list_folder_names_at(inside, "."));
    levels.push_back({std::move(path), std::move(names)});
  }
  return {};
}

}  // namespace

Error too_deep_error(std::string_view what) {
  return Error(fmt::format("{} is nested more than {} levels deep, deeper than the Manager accepts.", what,
                           kFolderDepthLimit));
}

Result<UniqueFd> open_folder_no_follow(const fs::path& folder) {
  if (has_nul_byte(folder)) return fail(inspect_error(folder, EINVAL));
  if (UniqueFd opened = open_folder_in_one_step(folder)) return opened;
  fs::path reached = folder.is_absolute() ? fs::path("/") : fs::path(".");
  UniqueFd current(::open(reached.c_str(), kFolderFlags));
  if (!current) return fail(inspect_error(reached, errno));
  if (!folder.is_absolute()) reached.clear();
  for (const fs::path& part : folder.relative_path()) {
    if (part.empty()) continue;
    reached /= part;
    KS_TRY_ASSIGN(next, open_child_folder(current.get(), part, reached));
    current = std::move(next);
  }
  return current;
}

UniqueFd open_folder_to_list(const fs::path& folder) {
  if (has_nul_byte(folder)) return UniqueFd();
  return open_folder_in_one_step(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

Status move_staging_file(StagingFile& staging, int folder_fd, const fs::path& name, const fs::path& target,
                         bool replace) {
  auto moved = move_write_through_at(staging.folder_fd(), staging.name(), folder_fd, name, replace);
  // Renamed, whether or not the flush after it failed: the name is no longer the staging file's.
  if (moved || moved.error().kind == ErrorKind::NotFlushed) staging.keep();
  if (!moved) return fail(move_error(staging.path(), target, moved.error()));
  return {};
}

Status move_staging_file(StagingFile& staging, int folder_fd, const fs::path& name, const fs::path& target,
                         bool replace, FlushBatch& flushes) {
  auto moved = move_deferring_flushes(staging.folder_fd(), staging.name(), folder_fd, name, replace,
                                      staging.path().parent_path(), target.parent_path(), flushes);
  if (!moved) return fail(move_error(staging.path(), target, moved.error()));
  staging.keep();
  return {};
}

Result<std::string> read_up_to(int fd, uint64_t most) {
  std::string bytes;
  while (bytes.size() < most) {
    const size_t old_size = bytes.size();
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadBlock, most - old_size));
    bytes.resize(old_size + want);
    ssize_t n = ::read(fd, bytes.data() + old_size, want);
    if (n < 0) {
      bytes.resize(old_size);
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    bytes.resize(old_size + static_cast<size_t>(n));
    if (n == 0) break;
  }
  return bytes;
}

namespace {

// An absolute path without "." or ".." components, empty ones or a trailing separator: the form
// realpath answers.
bool is_plain_absolute(std::string_view text) {
  if (text.size() < 2 || text.front() != '/' || text.back() == '/') return false;
  for (size_t start = 1; start <= text.size();) {
    const size_t end = std::min(text.find('/', start), text.size());
    const std::string_view part = text.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

Result<fs::path> canonical_path(const fs::path& path) {
  if (has_nul_byte(path)) return fail(os_error(EINVAL));
  // Such a path that resolves without a link anywhere is its own canonical form: one call instead
  // of a status per component.
  if (is_plain_absolute(path.native()) && open_folder_in_one_step(path, O_PATH | O_CLOEXEC)) return path;
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return fail(os_error(errno));
  return fs::path(real.get());
}

Result<fs::path> canonical_unlinked_folder(const fs::path& folder) {
  if (!has_nul_byte(folder) && is_plain_absolute(folder.native()) &&
      open_folder_in_one_step(folder, O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    return folder;
  }
  KS_TRY(refuse_linked_folder(folder));
  return canonical_path(folder);
}

Result<const GameFolderPaths::Listing*> GameFolderPaths::listing(const std::string& on_disk) {
  if (const auto known = listings_.find(on_disk); known != listings_.end()) {
    return known->second ? &*known->second : nullptr;
  }
  // The game folder itself may be missing; any folder below it that cannot be opened without a
  // link (a file, a link, something gone) just ends the lookup there.
  auto opened = walk_to_folder(on_disk.empty() ? game_folder_ : game_folder_ / on_disk);
  if (!opened) {
    if (on_disk.empty() && opened.error().kind != ErrorKind::NotFound) {
      return fail(fmt::format("Could not inspect {}: {}", display_path(game_folder_), opened.error().message),
                  opened.error().kind);
    }
    listings_.emplace(on_disk, std::nullopt);
    return nullptr;
  }
  auto names = list_folder_names_at(opened->get(), ".");
  if (!names) {
    return fail(fmt::format("Could not inspect {}: {}", display_path(game_folder_ / on_disk), names.error().message),
                names.error().kind);
  }
  Listing listed;
  for (std::string& name : *names) {
    if (std::optional<std::string> folded = fold_case_simple(name)) {
      listed.by_folded[*folded].push_back(std::move(name));
    } else {
      listed.unfolded.insert(std::move(name));
    }
  }
  return &*listings_.emplace(on_disk, std::move(listed)).first->second;
}

Result<fs::path> GameFolderPaths::resolve(const fs::path& relative) {
  bool unlisted = false;
  return lookup(relative, unlisted);
}

Result<std::optional<fs::path>> GameFolderPaths::find(const fs::path& relative) {
  bool unlisted = false;
  KS_TRY_ASSIGN(on_disk, lookup(relative, unlisted));
  if (unlisted) {
    // Every folder on the way was reached without links; only the path's own form is left to check.
    KS_TRY(validate_update_path(on_disk));
    return std::optional<fs::path>();
  }
  KS_TRY_ASSIGN(exists, refuse_linked_path(game_folder_, on_disk));
  if (!exists) return std::optional<fs::path>();
  return std::optional<fs::path>(std::move(on_disk));
}

Result<fs::path> GameFolderPaths::lookup(const fs::path& relative, bool& unlisted) {
  const std::string& text = relative.native();
  const std::vector<std::string_view> parts = path_components(text);
  if (parts.empty()) return fs::path();
  const std::string parent(text.data(), static_cast<size_t>(parts.back().data() - text.data()));
  auto known = parents_.find(parent);
  if (known == parents_.end()) {
    Walked walked{std::string(), {}, {}, false};
    for (size_t i = 0; i + 1 < parts.size(); ++i) KS_TRY(step(walked, parts, i));
    known = parents_.emplace(parent, std::move(walked)).first;
  }
  Walked walked = known->second;
  KS_TRY(step(walked, parts, parts.size() - 1));
  unlisted = walked.unlisted;
  return fs::path(std::move(walked.resolved));
}

namespace {

void append_component(std::string& joined, std::string_view name) {
  if (!joined.empty()) joined += '/';
  joined += name;
}

}  // namespace

Status GameFolderPaths::step(Walked& walked, const std::vector<std::string_view>& parts, size_t index) {
  const std::string_view name = parts[index];
  // "." and ".." stay as written, for validation to judge; "." leaves the lookup where it is, and
  // nothing is looked up past "..".
  if (name == "." || name == "..") {
    append_component(walked.resolved, name);
    append_component(walked.key, name);
    if (name == "..") walked.on_disk_folder.reset();
    return {};
  }
  const std::optional<std::string> folded = fold_case_simple(name);
  std::optional<std::string> on_disk;
  if (walked.on_disk_folder) {
    KS_TRY_ASSIGN(names, listing(*walked.on_disk_folder));
    if (names == nullptr) {
      walked.on_disk_folder.reset();
    } else if (folded) {
      const auto matches = names->by_folded.find(*folded);
      if (matches != names->by_folded.end()) {
        if (matches->second.size() > 1) {
          // The game folder joined with the components up to this one, as given.
          fs::path given = game_folder_;
          for (size_t i = 0; i <= index; ++i) given /= parts[i];
          return fail(fmt::format("{} matches more than one name in the game folder.", display_path(given)));
        }
        on_disk = matches->second.front();
      }
    } else if (names->unfolded.contains(name)) {
      on_disk = std::string(name);
    }
  }
  append_component(walked.key, folded ? std::string_view(*folded) : name);
  if (on_disk) {
    append_component(walked.resolved, *on_disk);
    // Further components are looked up inside it only when it is a folder reached without a link.
    append_component(*walked.on_disk_folder, *on_disk);
    return {};
  }
  if (walked.on_disk_folder) walked.unlisted = true;
  walked.on_disk_folder.reset();
  // Not on disk: spelled as the first path of this lookup that named it.
  auto [spelled, added] = not_on_disk_.try_emplace(walked.key);
  if (added) {
    spelled->second = walked.resolved;
    append_component(spelled->second, name);
  }
  walked.resolved = spelled->second;
  return {};
}

Status match_game_name(const std::vector<std::string>& names, std::string_view name,
                       const std::optional<std::string>& folded, const fs::path& given,
                       std::optional<std::string>& found) {
  for (const std::string& candidate : names) {
    const bool same = folded ? fold_case_simple(candidate) == folded : candidate == name;
    if (!same) continue;
    if (found) return fail(fmt::format("{} matches more than one name in the game folder.", display_path(given)));
    found = candidate;
  }
  return {};
}

Result<fs::path> resolve_game_path(const fs::path& game_folder, const fs::path& relative) {
  return GameFolderPaths(game_folder).resolve(relative);
}

namespace {

// find_game_file of one name directly in the game folder, as GameFolderPaths finds it, but with
// the folder's names matched as listed instead of indexed: the profile, the game's
// executables and Vortex's file are looked up this way for every check. None when the folder
// cannot be walked or listed; the general lookup then gives that answer in its own words.
std::optional<Result<std::optional<fs::path>>> find_game_folder_entry(const fs::path& game_folder,
                                                                      std::string_view name) {
  const std::optional<std::string> folded = fold_case_simple(name);
  if (!folded || name == "." || name == "..") return std::nullopt;
  // Opened for reading in one call where no link is on the way, else walked to and opened again.
  Result<std::vector<std::string>> names = fail(os_error(ENOENT));
  if (UniqueFd readable = open_folder_to_list(game_folder)) {
    names = list_folder_names_of(std::move(readable));
  } else if (auto opened = walk_to_folder(game_folder)) {
    names = list_folder_names_at(opened->get(), ".");
  }
  if (!names) return std::nullopt;
  std::optional<std::string> on_disk;
  if (auto matched = match_game_name(*names, name, folded, game_folder / name, on_disk); !matched) {
    return fail(std::move(matched.error()));
  }
  if (!on_disk) {
    // The listed folder has no such entry: only the name's own form is left to check.
    if (auto valid = validate_update_path(fs::path(name)); !valid) return fail(std::move(valid.error()));
    return std::optional<fs::path>();
  }
  const fs::path found(*on_disk);
  auto exists = refuse_linked_path(game_folder, found);
  if (!exists) return fail(std::move(exists.error()));
  if (!*exists) return std::optional<fs::path>();
  return std::optional<fs::path>(found);
}

}  // namespace

Result<std::optional<fs::path>> find_game_file(const fs::path& game_folder, const fs::path& relative) {
  const std::vector<std::string_view> parts = path_components(relative.native());
  if (parts.size() == 1 && parts.front() == relative.native()) {
    if (auto found = find_game_folder_entry(game_folder, parts.front())) return std::move(*found);
  }
  return GameFolderPaths(game_folder).find(relative);
}

Status link_then_unlink(int from_dir, const fs::path& from, int to_dir, const fs::path& to) {
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return fail(os_error(errno));
  if (::unlinkat(from_dir, from.c_str(), 0) != 0) return fail(os_error(errno));
  return {};
}

Status validate_update_path(const fs::path& relative) {
  const std::string& text = relative.native();
  auto invalid = [&] { return fail(fmt::format("Invalid update path: {}", display_path(relative))); };
  // A leading separator is a root, a UNC share or a verbatim prefix; "C:" is a drive.
  if (text.empty() || is_path_separator(text[0])) return invalid();
  if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') return invalid();
  // Checked in place: a plan validates thousands of paths, each split without a copy.
  bool first = true;
  for (size_t start = 0; start <= text.size();) {
    size_t end = start;
    while (end < text.size() && !is_path_separator(text[end])) ++end;
    const std::string_view name(text.data() + start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    const bool leading = std::exchange(first, false);
    if (name == ".") {
      if (leading) return invalid();
      continue;
    }
    if (name == ".." || name.find_first_of(std::string_view(":\0", 2)) != std::string_view::npos ||
        name.back() == '.' || name.back() == ' ') {
      return invalid();
    }
  }
  return {};
}

Status refuse_linked_folder(const fs::path& folder) {
  if (has_nul_byte(folder)) return fail(inspect_error(folder, EINVAL));
  if (open_folder_in_one_step(folder)) return {};
  fs::path current = without_trailing_separator(folder);
  while (!current.empty()) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) return fail(inspect_error(current, errno));
    if (S_ISLNK(st.st_mode)) return fail(linked_error(current));
    if (!S_ISDIR(st.st_mode)) return fail(not_folder_error(current));
    fs::path parent = current.parent_path();
    if (parent == current) break;  // reached "/"
    current = std::move(parent);
  }
  return {};
}

namespace {

// refuse_linked_folder and then open_folder_no_follow, with the folder opened once when nothing
// is wrong; otherwise the message is refuse_linked_folder's, which names the nearest bad folder.
Result<UniqueFd> open_checked_folder(const fs::path& folder) {
  if (!has_nul_byte(folder)) {
    if (UniqueFd opened = open_folder_in_one_step(folder)) return opened;
  }
  KS_TRY(refuse_linked_folder(folder));
  return open_folder_no_follow(folder);
}

// What one call that refuses a link anywhere on the way finds at a path below `root`: the entry
// (opened O_PATH, with its status), or a missing component below a root that is there. Unknown
// for any other outcome (a link, a file on the way, an error, a kernel without the call): the
// walk of refuse_linked_path then finds the component and words the message. A plan checks every
// path it touches several times, and the walk costs a call per component, each of which the kernel
// resolves from the top again.
enum class FoundInOneStep { Found, Missing, Unknown };

FoundInOneStep find_in_one_step(const fs::path& root, const std::vector<std::string>& names, UniqueFd& found,
                                struct stat& st) {
  if (names.empty() || root.empty() || has_nul_byte(root)) return FoundInOneStep::Unknown;
  found = open_folder_in_one_step(target_of(root, names), O_PATH | O_CLOEXEC);
  if (!found) {
    // Every component before the missing one was a folder reached without a link; the missing
    // one is below the root only if the root is there.
    if (errno == ENOENT && open_folder_in_one_step(root)) return FoundInOneStep::Missing;
    return FoundInOneStep::Unknown;
  }
  if (::fstat(found.get(), &st) != 0) return FoundInOneStep::Unknown;
  return FoundInOneStep::Found;
}

// refuse_linked_path's common answers: true for a target that is there and no folder, false for
// a missing one.
std::optional<bool> find_target_in_one_step(const fs::path& root, const std::vector<std::string>& names) {
  UniqueFd found;
  struct stat st;
  switch (find_in_one_step(root, names, found, st)) {
    case FoundInOneStep::Missing:
      return false;
    case FoundInOneStep::Found:
      if (!S_ISDIR(st.st_mode)) return true;
      return std::nullopt;
    case FoundInOneStep::Unknown:
      return std::nullopt;
  }
  return std::nullopt;
}

// refuse_linked_path entry by entry, each refusal worded for its entry: for the outcomes the
// one-call lookup leaves open.
Result<bool> walk_refusing_links(const fs::path& root, const std::vector<std::string>& names) {
  KS_TRY(refuse_linked_folder(root));
  fs::path current = root;
  for (size_t i = 0; i < names.size(); ++i) {
    current /= names[i];
    const bool last = i + 1 == names.size();
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) {
      // Everything below a missing entry is missing too.
      if (is_missing(errno)) return false;
      return fail(inspect_error(current, errno));
    }
    if (S_ISLNK(st.st_mode)) return fail(linked_error(current));
    if (S_ISDIR(st.st_mode)) {
      if (last) return fail(fmt::format("Refusing to replace a folder: {}", display_path(current)));
    } else if (!last) {
      return fail(not_folder_error(current));
    }
  }
  return true;
}

}  // namespace

Result<bool> refuse_linked_path(const fs::path& root, const fs::path& relative) {
  KS_TRY(validate_update_path(relative));
  const std::vector<std::string> names = update_path_names(relative);
  if (const std::optional<bool> found = find_target_in_one_step(root, names)) return *found;
  return walk_refusing_links(root, names);
}

Status move_file_write_through(const fs::path& source, const fs::path& target, bool replace) {
  if (has_nul_byte(source) || has_nul_byte(target)) return fail(os_error(EINVAL));
  return move_write_through_at(AT_FDCWD, source, AT_FDCWD, target, replace);
}

Status move_path(const fs::path& source, const fs::path& target, bool replace) {
  auto moved = move_file_write_through(source, target, replace);
  if (!moved) return fail(move_error(source, target, moved.error()));
  return {};
}

Status move_path(const fs::path& source, const fs::path& target, bool replace, FlushBatch& flushes) {
  auto moved = [&]() -> Status {
    if (has_nul_byte(source) || has_nul_byte(target)) return fail(os_error(EINVAL));
    return move_deferring_flushes(AT_FDCWD, source, AT_FDCWD, target, replace,
                                  without_trailing_separator(source).parent_path(),
                                  without_trailing_separator(target).parent_path(), flushes);
  }();
  if (!moved) return fail(move_error(source, target, moved.error()));
  return {};
}

namespace {

Status flush_file(const fs::path& file) {
  KS_TRY(fault_point("sync file", {AT_FDCWD, file.c_str()}));
  // Read-only: a backup keeps its original's permission bits, which may forbid writing.
  UniqueFd fd(::open(file.c_str(), kReadFlags));
  if (!fd) return fail(os_error(errno));
  if (::fsync(fd.get()) != 0) return fail(os_error(errno));
  return {};
}

Status flush_folder(const fs::path& folder) { return sync_folder(AT_FDCWD, folder); }

Status flush_each(const std::vector<fs::path>& entries, Status (*flush_one)(const fs::path&)) {
  return run_waiting_on_disk(entries.size(), [&](uint64_t index) { return flush_one(entries[index]); });
}

}  // namespace

Status run_waiting_on_disk(uint64_t count, const std::function<Status(uint64_t index)>& step) {
  // More in flight than there are processors lets the file system write them back and journal
  // them together.
  constexpr uint64_t kInFlight = 32;
  const size_t helpers = static_cast<size_t>(std::min<uint64_t>(count == 0 ? 0 : count - 1, kInFlight - 1));
  return run_in_index_order(ElasticPool::shared(), helpers, count, [&](size_t) -> IndexStep { return step; });
}

Status run_beside_unless_ordered(uint64_t count, const std::function<Status(uint64_t index)>& step) {
  const size_t helpers = fault_plan_keeps_order() ? 0 : processor_helpers(count);
  return run_in_index_order(ElasticPool::shared(), helpers, count, [&](size_t) -> IndexStep { return step; });
}

void FlushBatch::add_file(fs::path file) { files_.push_back(std::move(file)); }

void FlushBatch::add_folder(fs::path folder) {
  if (folders_added_.insert(folder).second) folders_.push_back(std::move(folder));
}

Status FlushBatch::flush() {
  const std::vector<fs::path> files = std::exchange(files_, {});
  const std::vector<fs::path> folders = std::exchange(folders_, {});
  folders_added_.clear();
  KS_TRY(flush_each(files, flush_file));
  return flush_each(folders, flush_folder);
}

Status FlushBatch::flush_file_systems() {
  const std::vector<fs::path> files = std::exchange(files_, {});
  const std::vector<fs::path> folders = std::exchange(folders_, {});
  folders_added_.clear();
  // A descriptor on each file system met, any entry of it will do for syncfs.
  std::vector<std::pair<dev_t, UniqueFd>> file_systems;
  auto known = [&](dev_t device) {
    return std::any_of(file_systems.begin(), file_systems.end(), [&](const auto& f) { return f.first == device; });
  };
  auto note = [&](const fs::path& entry, std::string_view what, int open_flags) -> Status {
    KS_TRY(fault_point(what, {AT_FDCWD, entry.c_str()}));
    struct stat st;
    if (::lstat(entry.c_str(), &st) != 0) return fail(os_error(errno));
    // A file's flush never follows a link, whichever way it is made.
    if ((open_flags & O_NOFOLLOW) != 0 && S_ISLNK(st.st_mode)) return fail(os_error(ELOOP));
    if (known(st.st_dev)) return {};
    UniqueFd fd(::open(entry.c_str(), open_flags));
    if (!fd) return fail(os_error(errno));
    // The descriptor's own device: what is at the path now is what gets flushed.
    if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
    if (!known(st.st_dev)) file_systems.emplace_back(st.st_dev, std::move(fd));
    return {};
  };
  for (const fs::path& file : files) KS_TRY(note(file, "sync file", kReadFlags));
  for (const fs::path& folder : folders) KS_TRY(note(folder, "sync folder", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const auto& [device, fd] : file_systems) {
    if (::syncfs(fd.get()) != 0) return fail(os_error(errno));
  }
  return {};
}

Result<std::optional<std::string>> read_optional_target(const fs::path& root, const fs::path& relative,
                                                        uint64_t limit) {
  KS_TRY_ASSIGN(exists, refuse_linked_path(root, relative));
  if (!exists) return std::optional<std::string>();
  const std::vector<std::string> names = update_path_names(relative);
  const fs::path target = target_of(root, names);
  KS_TRY_ASSIGN(root_fd, open_folder_no_follow(root));
  auto folder = open_folders_below(root_fd.get(), names, names.size() - 1);
  if (!folder) return fail(read_error_for_path(target, folder.error()));
  KS_TRY_ASSIGN(file, open_ordinary_file_at(folder->get(), names.back(), target));
  KS_TRY_ASSIGN(bytes, read_bounded(file.get(), limit, target));
  return std::optional<std::string>(std::move(bytes));
}

namespace {

// How long before a read a file's times must have been stamped for what was read to be remembered:
// beyond the coarsest tick of the clocks file systems stamp with (ten milliseconds at most).
constexpr auto kSettledBefore = std::chrono::milliseconds(100);
// Where the clock ticks whole seconds, or two as FAT's does.
constexpr auto kCoarseSettledBefore = std::chrono::seconds(3);

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::chrono::nanoseconds since_epoch(const timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

FileStamp FileStamp::of(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool FileStamp::matches(const struct stat& st) const {
  return st.st_dev == device && st.st_ino == inode && st.st_size == size && same_time(st.st_mtim, modified) &&
         same_time(st.st_ctim, changed);
}

bool operator==(const FileStamp& a, const FileStamp& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && same_time(a.modified, b.modified) &&
         same_time(a.changed, b.changed);
}

bool FileStamp::settled_before(const timespec& started) const {
  const auto margin = modified.tv_nsec == 0 ? kCoarseSettledBefore : kSettledBefore;
  const auto settled = since_epoch(started) - margin;
  return since_epoch(modified) < settled && since_epoch(changed) < settled;
}

std::optional<FileStamp> FileStamp::of_read(const struct stat& before, const struct stat& after,
                                           const timespec& started) {
  const FileStamp stamp = of(before);
  if (!stamp.matches(after) || !stamp.settled_before(started)) return std::nullopt;
  return stamp;
}

Result<std::string> FileDigestMemo::digest(int file, const fs::path& path) {
  struct stat before;
  if (::fstat(file, &before) != 0) return fail(os_error(errno));
  if (std::optional<std::string> remembered = known(path, before)) return std::move(*remembered);
  timespec started;
  ::clock_gettime(CLOCK_REALTIME, &started);
  KS_TRY_ASSIGN(sha256, sha256_open_file(file));
  struct stat after;
  if (::fstat(file, &after) != 0) return fail(os_error(errno));
  const std::lock_guard lock(mutex_);
  if (const std::optional<FileStamp> stamp = FileStamp::of_read(before, after, started)) {
    reads_.insert_or_assign(path.native(), Read{*stamp, sha256});
  } else {
    reads_.erase(path.native());
  }
  return sha256;
}

std::optional<std::string> FileDigestMemo::known(const fs::path& path, const struct stat& st) const {
  const std::shared_lock lock(mutex_);
  const auto found = reads_.find(path.native());
  if (found == reads_.end() || !found->second.stamp.matches(st)) return std::nullopt;
  return found->second.sha256;
}

Result<std::string> sha256_ordinary_file(const fs::path& file, FileDigestMemo* memo) {
  if (has_nul_byte(file)) return fail(inspect_error(file, EINVAL));
  const std::optional<ParentAndName> split = split_parent(file);
  if (!split) return fail("Invalid file path");
  KS_TRY_ASSIGN(folder, open_checked_folder(split->parent));
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) return fail(inspect_error(file, errno));
  if (S_ISLNK(st.st_mode)) return fail(linked_error(file));
  if (!S_ISREG(st.st_mode)) return fail(not_ordinary_file_error(file));
  KS_TRY_ASSIGN(handle, open_ordinary_file_at(folder.get(), split->name, file));
  auto digest = memo != nullptr ? memo->digest(handle.get(), file) : sha256_file_handle(std::move(handle));
  if (!digest) return fail(read_error_for_path(file, digest.error()));
  return digest;
}

namespace {

// The ordinary file an unchanged path names, opened for reading, for sha256_optional_target:
// the type is known before the open, since opening a device can have effects of its own, and an
// entry swapped in between the two opens leaves the answer to the checks (Unknown).
// With a memo that remembers the file unchanged, its digest is answered and nothing is opened for
// reading.
FoundInOneStep open_ordinary_target_in_one_step(const fs::path& root, const std::vector<std::string>& names,
                                                const FileDigestMemo* memo, UniqueFd& file,
                                                std::optional<std::string>& remembered) {
  UniqueFd found;
  struct stat seen;
  const FoundInOneStep answer = find_in_one_step(root, names, found, seen);
  if (answer != FoundInOneStep::Found) return answer;
  if (!S_ISREG(seen.st_mode)) return FoundInOneStep::Unknown;
  const fs::path target = target_of(root, names);
  if (memo != nullptr && (remembered = memo->known(target, seen))) return FoundInOneStep::Found;
  file = open_folder_in_one_step(target, kReadFlags);
  struct stat opened;
  if (!file || ::fstat(file.get(), &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
    return FoundInOneStep::Unknown;
  }
  return FoundInOneStep::Found;
}

}  // namespace

Result<std::optional<std::string>> sha256_optional_target(const fs::path& root, const fs::path& relative,
                                                          FileDigestMemo* memo) {
  KS_TRY(validate_update_path(relative));
  const std::vector<std::string> names = update_path_names(relative);
  UniqueFd file;
  std::optional<std::string> remembered;
  switch (open_ordinary_target_in_one_step(root, names, memo, file, remembered)) {
    case FoundInOneStep::Missing:
      return std::optional<std::string>();
    case FoundInOneStep::Found: {
      if (remembered) return remembered;
      const fs::path target = target_of(root, names);
      auto digest = memo != nullptr ? memo->digest(file.get(), target) : sha256_file_handle(std::move(file));
      if (!digest) return fail(read_error_for_path(target, digest.error()));
      return std::optional<std::string>(std::move(*digest));
    }
    case FoundInOneStep::Unknown:
      break;
  }
  KS_TRY_ASSIGN(exists, walk_refusing_links(root, names));
  if (!exists) return std::optional<std::string>();
  KS_TRY_ASSIGN(digest, sha256_ordinary_file(target_of(root, names), memo));
  return std::optional<std::string>(std::move(digest));
}

tl::expected<std::string, SmallFileFailure> read_small_ordinary_file(const fs::path& folder, const fs::path& name,
                                                            uint64_t limit) {
  using Stage = SmallFileFailure::Stage;
  auto failure = [](Stage stage, Error cause = {}) {
    return tl::unexpected(SmallFileFailure{stage, std::move(cause)});
  };
  auto dir = walk_to_folder(folder);
  if (!dir) return failure(Stage::Open, std::move(dir).error());
  if (has_nul_byte(name)) return failure(Stage::Open, os_error(EINVAL));
  // The type is checked before the open: opening a device can have effects of its own.
  struct stat st;
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return failure(Stage::Open, os_error(errno));
  }
  if (!S_ISREG(st.st_mode)) return failure(Stage::NotOrdinary);
  UniqueFd file(::openat(dir->get(), name.c_str(), kReadFlags));
  if (!file) {
    // A link swapped in since the check is not followed.
    if (errno == ELOOP) return failure(Stage::NotOrdinary);
    return failure(Stage::Open, os_error(errno));
  }
  if (::fstat(file.get(), &st) != 0) return failure(Stage::Inspect, os_error(errno));
  if (!S_ISREG(st.st_mode)) return failure(Stage::NotOrdinary);
  if (static_cast<uint64_t>(st.st_size) > limit) return failure(Stage::TooLarge);
  auto bytes = read_up_to(file.get(), limit + 1);
  if (!bytes) return failure(Stage::Read, std::move(bytes).error());
  if (bytes->size() > limit) return failure(Stage::TooLarge);
  return std::move(*bytes);
}

Result<mode_t> ordinary_file_mode(const fs::path& folder, const fs::path& name) {
  KS_TRY_ASSIGN(dir, walk_to_folder(folder));
  if (has_nul_byte(name)) return fail(os_error(EINVAL));
  struct stat st;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error(errno));
  if (S_ISLNK(st.st_mode)) return fail(os_error(ELOOP));
  if (!S_ISREG(st.st_mode)) return fail(os_error(EINVAL));
  return static_cast<mode_t>(st.st_mode & 0777);
}

Status create_folder_with_parents(const fs::path& folder, std::string_view what) {
  if (has_nul_byte(folder)) {
    return fail(fmt::format("Could not inspect {}: {}", what, os_error_text(EINVAL)));
  }
  std::vector<fs::path> missing;
  fs::path existing = without_trailing_separator(folder);
  for (;;) {
    struct stat st;
    if (::lstat(existing.c_str(), &st) == 0) break;
    if (errno != ENOENT) {
      return fail(fmt::format("Could not inspect {}: {}", what, os_error_text(errno)),
                  kind_of_errno(errno));
    }
    missing.push_back(existing);
    fs::path parent = existing.parent_path();
    if (parent == existing || parent.empty()) break;
    existing = std::move(parent);
  }
  KS_TRY(refuse_linked_folder(existing));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto create_error = [what](const Error& cause) {
      return fail(fmt::format("Could not create {}: {}", what, cause.message), cause.kind);
    };
    if (auto injected = fault_point("create folder"); !injected) return create_error(injected.error());
    // Another writer may have made it meanwhile; the check below decides what it is.
    // The program's own folder, for this user alone.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return create_error(os_error(errno));
  }
  return refuse_linked_folder(folder);
}

Status back_up_file(const fs::path& source, const fs::path& backup, FlushBatch* flushes) {
  if (has_nul_byte(source)) return fail(back_up_error(source, os_error(EINVAL)));
  if (has_nul_byte(backup)) return fail(inspect_error(backup, EINVAL));
  const std::optional<ParentAndName> split = split_parent(backup);
  if (!split) return fail("Invalid backup folder");
  KS_TRY(refuse_linked_folder(split->parent));
  KS_TRY_ASSIGN(folder, open_folder_no_follow(split->parent));
  KS_TRY_ASSIGN(staging, StagingFile::create_in(folder.get(), split->parent));
  KS_TRY(copy_for_backup(source, staging.fd()));
  if (flushes == nullptr) {
    KS_TRY(staging.sync());
    staging.close();
    return move_into_place(staging, folder.get(), split->name, backup);
  }
  staging.close();
  auto moved = move_deferring_flushes(staging.folder_fd(), staging.name(), folder.get(), split->name, false,
                                      split->parent, split->parent, *flushes);
  if (!moved) return fail(move_error(staging.path(), backup, moved.error()));
  staging.keep();
  flushes->add_file(backup);
  return {};
}

namespace {

// Writes `bytes` to a new staging file, which becomes an ordinary game-folder file (staging files
// are made private).
Status fill_pending_file(StagingFile& staging, std::string_view bytes) {
  KS_TRY(staging.write_all(bytes));
  KS_TRY(fault_point("set permissions"));
  if (::fchmod(staging.fd(), 0644) != 0) return fail(os_error(errno));
  return {};
}

}  // namespace

Result<fs::path> write_pending_file(int folder_fd, const fs::path& folder, std::string_view bytes,
                                    FlushBatch& flushes) {
  KS_TRY_ASSIGN(staging, StagingFile::create_in(folder_fd, folder));
  KS_TRY(fill_pending_file(staging, bytes));
  staging.close();
  staging.keep();
  flushes.add_file(staging.path());
  return staging.path();
}

Status stage_pending_file(const fs::path& root, const fs::path& relative, std::string_view bytes) {
  KS_TRY(refuse_linked_path(root, relative));
  const std::vector<std::string> names = update_path_names(relative);
  const fs::path target = target_of(root, names);
  KS_TRY_ASSIGN(root_fd, open_folder_no_follow(root));
  // In the root itself: callers pass a single name, so this is also the target's folder.
  KS_TRY_ASSIGN(staging, StagingFile::create_in(root_fd.get(), root));
  KS_TRY(fill_pending_file(staging, bytes));
  KS_TRY(staging.sync());
  staging.close();
  auto folder = open_folders_below(root_fd.get(), names, names.size() - 1);
  if (!folder) return fail(move_error(staging.path(), target, folder.error()));
  return move_into_place(staging, folder->get(), names.back(), target);
}

Status create_parent_folders(const fs::path& root, const fs::path& relative, FlushBatch* flushes) {
  KS_TRY_ASSIGN(exists, refuse_linked_path(root, relative));
  const std::vector<std::string> names = update_path_names(relative);
  // Most targets of a change share folders that are there already: one call that refuses a link
  // on the way finds them, where the walk below costs several calls per folder.
  if (exists || names.size() < 2) return {};
  if (open_folder_in_one_step(target_of(root, {names.begin(), names.end() - 1}))) return {};
  KS_TRY_ASSIGN(current, open_folder_no_follow(root));
  fs::path reached = root;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    reached /= names[i];
    struct stat st;
    // Follows links on purpose: a link is then refused by the check below, not replaced.
    if (::fstatat(current.get(), names[i].c_str(), &st, 0) != 0) {
      KS_TRY(fault_point("create folder"));
      if (::mkdirat(current.get(), names[i].c_str(), 0777) != 0) return fail(os_error(errno));
      // The new folder's entry must be on disk before files moved into it are, or with them.
      if (flushes != nullptr) {
        flushes->add_folder(reached.parent_path());
      } else {
        KS_TRY(sync_folder(current.get(), ""));
      }
    }
    KS_TRY(refuse_linked_folder(reached));
    KS_TRY_ASSIGN(next, open_child_folder(current.get(), names[i], reached));
    current = std::move(next);
  }
  return {};
}

Status walk_folder_tree(const fs::path& folder, std::vector<fs::path>& files) {
  UniqueFd listing = open_folder_to_list(folder);
  if (!listing) {
    KS_TRY_ASSIGN(handle, open_checked_folder(folder));
    listing.reset(::openat(handle.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return fail(os_error(errno));
  }
  return walk_open_folder(std::move(listing), folder, files);
}

std::string strip_verbatim_prefix(std::string_view text) {
  constexpr std::string_view kVerbatim = "\\\\?\\";
  if (!text.starts_with(kVerbatim)) return std::string(text);
  std::string_view rest = text.substr(kVerbatim.size());
  auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  if (rest.size() >= 4 && upper(rest[0]) == 'U' && upper(rest[1]) == 'N' && upper(rest[2]) == 'C' && rest[3] == '\\') {
    return "\\\\" + std::string(rest.substr(4));
  }
  return std::string(rest);
}

Status moved_but_not_flushed(Status flushed) {
  if (flushed || flushed.error().kind == ErrorKind::Interrupted) return flushed;
  return fail(Error(std::move(flushed).error().message, ErrorKind::NotFlushed));
}

Status sync_folder(int dir, const fs::path& folder) {
  KS_TRY(fault_point("sync folder", {dir, folder.c_str()}));
  UniqueFd fd(::openat(dir, folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(os_error(errno));
  if (::fsync(fd.get()) != 0) return fail(os_error(errno));
  return {};
}

Error read_error_for_path(const fs::path& path, const Error& system_error) {
  return Error(fmt::format("Could not read {}: {}", display_path(path), system_error.message), system_error.kind);
}

std::string_view system_text_of_read_error(const Error& error, const fs::path& path) {
  const std::string prefix = fmt::format("Could not read {}: ", display_path(path));
  std::string_view text = error.message;
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

Result<UniqueFd> walk_to_folder(const fs::path& folder, MissingFolders missing) {
  if (has_nul_byte(folder)) return fail(os_error(EINVAL));
  if (UniqueFd opened = open_folder_in_one_step(folder)) return opened;
  UniqueFd current(::open(folder.is_absolute() ? "/" : ".", kFolderFlags));
  if (!current) return fail(os_error(errno));
  for (const fs::path& part : folder.relative_path()) {
    if (part.empty()) continue;  // a trailing separator
    UniqueFd next(::openat(current.get(), part.c_str(), kFolderFlags));
    if (!next && errno == ENOENT && missing == MissingFolders::Create) {
      KS_TRY(fault_point("create folder"));
      // Another caller may have made it meanwhile; the open below tells what stands there.
      if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error(errno));
      next.reset(::openat(current.get(), part.c_str(), kFolderFlags));
    }
    if (!next) return fail(os_error(errno));
    current = std::move(next);
  }
  return current;
}

Result<UniqueFd> walk_to_folder_saying_why(const fs::path& folder, std::string_view doing, MissingFolders missing) {
  auto walked = walk_to_folder(folder, missing);
  if (walked || walked.error().kind != ErrorKind::NotFound) return walked;
  // ENOTDIR or ENOENT: the first entry on the way that is a link or no folder says which it was.
  fs::path reached = folder.is_absolute() ? fs::path("/") : fs::path();
  for (const fs::path& part : folder.relative_path()) {
    if (part.empty()) continue;
    reached /= part;
    struct stat st;
    if (::lstat(reached.c_str(), &st) != 0) break;  // missing: the walk's own error says so
    if (S_ISLNK(st.st_mode)) {
      return fail(fmt::format("Refusing to {} through a linked path: {}", doing, display_path(reached)));
    }
    if (!S_ISDIR(st.st_mode)) return fail(not_folder_error(reached));
  }
  return walked;
}

namespace {

// Calls `visit` with each name in the folder open for reading as `fd`, "." and ".." left out.
Status visit_folder_names(UniqueFd fd, const std::function<Status(const std::string& name)>& visit) {
  Status visited;
  const int code = visit_folder_entries(fd.get(), [&](std::string_view name, unsigned char) {
    visited = visit(std::string(name));
    return visited.has_value();
  });
  if (!visited) return visited;
  if (code != 0) return fail(os_error(code));
  return {};
}

}  // namespace

int visit_folder_entries(int fd, const std::function<bool(std::string_view name, unsigned char type)>& visit) {
  alignas(dirent64) char block[32 * 1024];
  for (;;) {
    const ssize_t n = ::getdents64(fd, block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(block + at);
      at += entry->d_reclen;
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      if (!visit(name, entry->d_type)) return 0;
    }
  }
}

Result<std::vector<std::string>> list_folder_names_of(UniqueFd folder) {
  std::vector<std::string> names;
  KS_TRY(visit_folder_names(std::move(folder), [&names](const std::string& entry_name) -> Status {
    names.push_back(entry_name);
    return {};
  }));
  return names;
}

Result<std::vector<std::string>> list_folder_names_at(int dir, const fs::path& name) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(os_error(errno));
  return list_folder_names_of(std::move(fd));
}

Status for_each_name_at(int dir, const std::function<Status(const std::string& name)>& visit) {
  UniqueFd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(os_error(errno));
  return visit_folder_names(std::move(fd), visit);
}

Status remove_folder_tree_at(int dir, const fs::path& name) {
  // Depth first, each folder's names read whole before its first entry goes. A folder deeper than
  // the descriptors held allow moves up into the top folder under a new name and is removed from
  // there: it stays inside the tree being removed, so any depth is removed with few descriptors.
  struct Level {
    UniqueFd fd;
    std::string name;  // in the folder above
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Level> levels;
  levels.reserve(kHeldFolders);
  UniqueFd top(::openat(dir, name.c_str(), kFolderFlags));
  if (!top) return fail(os_error(errno));
  KS_TRY_ASSIGN(top_names, list_folder_names_at(top.get(), "."));
  levels.push_back({std::move(top), name.native(), std::move(top_names)});
  while (!levels.empty()) {
    if (levels.back().next == levels.back().names.size()) {
      const std::string emptied = std::move(levels.back().name);
      levels.pop_back();
      KS_TRY(fault_point("remove"));
      if (::unlinkat(levels.empty() ? dir : levels.back().fd.get(), emptied.c_str(), AT_REMOVEDIR) != 0) {
        return fail(os_error(errno));
      }
      continue;
    }
    Level& level = levels.back();
    const std::string child = level.names[level.next++];
    struct stat st;
    if (::fstatat(level.fd.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail(os_error(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      KS_TRY(fault_point("remove"));
      if (::unlinkat(level.fd.get(), child.c_str(), 0) != 0 && errno != ENOENT) return fail(os_error(errno));
      continue;
    }
    if (levels.size() < kHeldFolders) {
      UniqueFd fd(::openat(level.fd.get(), child.c_str(), kFolderFlags));
      if (!fd && errno == ENOENT) continue;
      if (!fd) return fail(os_error(errno));
      KS_TRY_ASSIGN(names, list_folder_names_at(fd.get(), "."));
      levels.push_back({std::move(fd), child, std::move(names)});
      continue;
    }
    // A name already taken in the top folder belongs to the tree too, so what a rename could
    // replace there goes anyway; where it cannot replace what is there, another name is drawn.
    constexpr int kMoveAttempts = 16;
    for (int attempt = 1;; ++attempt) {
      std::string moved = random_name(".removing-", 16);
      KS_TRY(fault_point("move"));
      if (::renameat(level.fd.get(), child.c_str(), levels.front().fd.get(), moved.c_str()) == 0) {
        levels.front().names.push_back(std::move(moved));
        break;
      }
      if (errno == ENOENT) break;
      const bool taken = errno == EEXIST || errno == ENOTEMPTY || errno == ENOTDIR;
      if (!taken || attempt == kMoveAttempts) return fail(os_error(errno));
    }
  }
  return {};
}

Status remove_folder_tree(const fs::path& folder) {
  if (has_nul_byte(folder)) return fail(os_error(EINVAL));
  const std::optional<ParentAndName> split = split_parent(folder);
  if (!split) return fail(os_error(EINVAL));
  KS_TRY_ASSIGN(parent, walk_to_folder(split->parent.empty() ? fs::path(".") : split->parent));
  return remove_folder_tree_at(parent.get(), split->name);
}

}  // namespace kestrine
