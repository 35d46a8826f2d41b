/*
 * Opens, hashes, creates and removes the files and folders of a pack workspace, and reads and
 * writes its slot receipts. Reads follow one chain: the way down is checked for links,
 * open_retained_file checks the file itself, and hashing or parsing then works on the open
 * descriptor instead of the path. hash_retained_file and read_slot_receipt answer a missing file
 * with an empty optional, so callers can tell absence from failure. Receipt reads draw on a budget
 * the caller passes by reference, and a memo hit is charged like a real read.
 */
#include "mod_profile/rollback_store/pack_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <unordered_set>

#include <fmt/format.h>

#include "base/fault_injection.h"
#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/sha256.h"
#include "base/temp_name.h"
#include "base/text.h"
#include "updates/workspace_files.h"

namespace kestrine::mod_profile {

namespace fs = std::filesystem;

namespace {

constexpr int kWorkspaceNameAttempts = 100;

// ENOTDIR means that something above the path is not a folder, so the path itself cannot exist
// either.
bool is_missing(int code) { return code == ENOENT || code == ENOTDIR; }

Error inspect_error(const fs::path& path, int code) {
  return Error(fmt::format("Could not inspect {}: {}", display_path(path), os_error_text(code)),
               kind_of_errno(code));
}

// The parent folder's path and the last name of a path that has both.
struct Split {
  fs::path parent;
  fs::path name;
};

// Refuses a bare "a.txt", which has no parent, and "mods/", which has no last name; the callers
// need both halves to open the folder first and the file inside it.
Result<Split> split_file_path(const fs::path& path) {
  if (!path.has_filename() || !path.has_parent_path()) return fail("Invalid file path");
  return Split{path.parent_path(), path.filename()};
}

}  // namespace

std::string slot_receipt_name(uint64_t slot) { return fmt::format("receipt-{}.json", slot); }

Result<fs::path> resolve_retained_game_root(const fs::path& game_folder) {
  // Must come before canonical_path, which resolves links and would leave none to find.
  KS_TRY(refuse_linked_folder(game_folder));
  auto canonical = canonical_path(game_folder);
  if (!canonical) return fail(fmt::format("Could not resolve the game folder: {}", canonical.error().message));
  return canonical;
}

Result<fs::path> open_pack_workspace(const fs::path& resolved_root, std::string_view name) {
  // Checked before it is joined, since joining an absolute path would drop the root altogether.
  KS_TRY(check_pack_workspace_name(name));
  fs::path workspace = resolved_root / name;
  KS_TRY(refuse_linked_folder(workspace));
  return workspace;
}

Result<std::string> create_pack_workspace(const fs::path& game_folder) {
  KS_TRY_ASSIGN(root, resolve_retained_game_root(game_folder));
  auto creation_error = [](const Error& cause) {
    return fail(fmt::format("Could not create a retained pack folder: {}", cause.message), cause.kind);
  };
  // The new folder is made, flushed and, on failure, removed through this one descriptor, so these
  // steps act on the same game folder even if its path is renamed meanwhile.
  auto folder = open_folder_no_follow(root);
  if (!folder) return creation_error(folder.error());
  std::string name;
  for (int attempt = 0;; ++attempt) {
    if (auto injected = fault_point("create folder"); !injected) return creation_error(injected.error());
    name = random_name(kPackWorkspacePrefix, kPackWorkspaceRandomLength);
    // Private: it will hold copies of the user's files.
    if (::mkdirat(folder->get(), name.c_str(), 0700) == 0) break;
    // Only a name already taken is worth another random one. Attempts count from 0, so the try
    // with attempt 99 is the hundredth and last; any other error ends the loop at once.
    if (errno != EEXIST || attempt + 1 == kWorkspaceNameAttempts) return creation_error(os_error(errno));
  }
  // The new name has to pass the same checks that open_pack_workspace makes later. Syncing the
  // game folder then makes the new entry itself durable before the name is handed out.
  auto checked = check_pack_workspace_name(name).and_then([&] { return refuse_linked_folder(root / name); });
  if (checked) checked = sync_folder(folder->get(), "");
  if (!checked) {
    // A stop here leaves the empty folder, as a real one would; the next profile write removes it.
    if (fault_point("remove folder")) ::unlinkat(folder->get(), name.c_str(), AT_REMOVEDIR);
    return fail(checked.error());
  }
  return name;
}

Result<UniqueFd> open_retained_file(const fs::path& path) {
  KS_TRY_ASSIGN(split, split_file_path(path));
  auto folder = open_folder_no_follow(split.parent);
  if (!folder) return fail(read_error_for_path(path, folder.error()));
  // Checked before the open so that a device or a FIFO is never opened.
  struct stat before;
  if (::fstatat(folder->get(), split.name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(read_error_for_path(path, os_error(errno)));
  }
  if (!S_ISREG(before.st_mode)) return fail(fmt::format("Expected an ordinary file at {}", display_path(path)));
  // The name may point to something else since the check above. O_NOFOLLOW makes a link fail with
  // ELOOP, O_NONBLOCK keeps a FIFO from blocking the open, and O_NOCTTY keeps a terminal from
  // becoming the controlling one.
  UniqueFd file(::openat(folder->get(), split.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) {
    if (errno == ELOOP) return fail(fmt::format("Expected an ordinary file at {}", display_path(path)));
    return fail(read_error_for_path(path, os_error(errno)));
  }
  // Repeated on the descriptor, because only this describes the file that was really opened. The
  // link count is taken here for the same reason; a file deleted since the open has a count of 0
  // and is refused too.
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return fail(inspect_error(path, errno));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("Expected an ordinary file at {}", display_path(path)));
  if (st.st_nlink != 1) return fail(fmt::format("Refusing a linked retained pack file: {}", display_path(path)));
  return file;
}

Result<std::optional<std::string>> hash_retained_file(const fs::path& folder, const fs::path& relative) {
  // An empty result means that nothing is there; a link, a special file or a read failure is an
  // error instead, so neither can pass for a missing file.
  KS_TRY_ASSIGN(exists, refuse_linked_path(folder, relative));
  if (!exists) return std::optional<std::string>();
  const fs::path path = join_relative_path(folder, relative.native());
  KS_TRY_ASSIGN(file, open_retained_file(path));
  auto digest = sha256_file_handle(std::move(file));
  if (!digest) return fail(read_error_for_path(path, digest.error()));
  return std::optional<std::string>(std::move(*digest));
}

// When the path is missing, the recursion climbs until it meets something that exists and checks
// that. For backup/3 with no backup folder yet, both levels are missing and the workspace is the
// one checked; the answer is still false, since only errors are passed up from the parents.
Result<bool> check_retained_folder(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    KS_TRY(refuse_linked_folder(path));
    return true;
  }
  const int code = errno;
  if (!is_missing(code)) return fail(inspect_error(path, code));
  const fs::path parent = path.parent_path();
  // The root is its own parent, and a relative path ends in an empty one; both stop the climb.
  if (!parent.empty() && parent != path) KS_TRY(check_retained_folder(parent));
  return false;
}

Status ensure_retained_folder(const fs::path& path) {
  KS_TRY_ASSIGN(exists, check_retained_folder(path));
  if (!exists) {
    auto created = fault_point("create folder").and_then([&]() -> Status {
      if (::mkdir(path.c_str(), 0700) != 0) return fail(os_error(errno));
      return {};
    });
    if (!created) return fail(fmt::format("Could not create {}: {}", display_path(path), created.error().message));
    KS_TRY_ASSIGN(parent, open_folder_no_follow(path.parent_path()));
    // The parent is flushed so that the new folder's entry survives a crash before files are put
    // into it.
    KS_TRY(sync_folder(parent.get(), ""));
  }
  // Runs for a folder just made as well as for one found, so success means a plain folder in both
  // cases.
  return refuse_linked_folder(path);
}

// The pointer leads into the map and holds until the same key is remembered again, so callers copy
// the receipt out.
const SlotReceiptFile* SlotReceiptMemo::known(const std::string& key, const struct stat& st) const {
  const auto found = reads_.find(key);
  return found == reads_.end() || !found->second.stamp.matches(st) ? nullptr : &found->second.file;
}

// When the stamp cannot vouch for the read, any older entry is erased too, so that a later lookup
// goes back to the file.
void SlotReceiptMemo::remember(const std::string& key, const struct stat& before, const struct stat& after,
                               const timespec& started, const SlotReceiptFile& read) {
  if (const std::optional<FileStamp> stamp = FileStamp::of_read(before, after, started)) {
    reads_.insert_or_assign(key, Read{*stamp, read});
  } else {
    reads_.erase(key);
  }
}

Result<std::optional<SlotReceiptFile>> read_slot_receipt(const fs::path& resolved_root, const fs::path& workspace,
                                                         std::string_view name, uint64_t slot, uint64_t& budget,
                                                         SlotReceiptMemo* memo) {
  const std::string file_name = slot_receipt_name(slot);
  KS_TRY_ASSIGN(exists, refuse_linked_path(workspace, fs::path(file_name)));
  if (!exists) return std::optional<SlotReceiptFile>();
  const fs::path path = workspace / file_name;
  KS_TRY_ASSIGN(file, open_retained_file(path));
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return fail(os_error(errno));
  // Refuses by size before any byte is read, and also guarantees that the subtraction for a
  // remembered receipt below cannot wrap around.
  if (static_cast<uint64_t>(st.st_size) > budget) return fail(std::string(kReceiptsOverCombinedLimit));
  // What the receipt is checked against is part of what it was remembered under.
  std::string key;
  if (memo != nullptr) {
    for (std::string_view part : {std::string_view(resolved_root.native()), name, std::string_view(path.native())}) {
      // The NUL after each part keeps the boundaries: without it, "ab" and "c" would give the same
      // key as "a" and "bc".
      key.append(part).push_back('\0');
    }
    if (const SlotReceiptFile* known = memo->known(key, st)) {
      // Charged as if it had been read, so the combined limit gives the same answer with and
      // without a memo.
      budget -= static_cast<uint64_t>(st.st_size);
      return std::optional<SlotReceiptFile>(*known);
    }
  }
  timespec started;
  ::clock_gettime(CLOCK_REALTIME, &started);
  // One byte beyond the budget shows a file that grew after the fstat: with 100 left and a file
  // now 150 long, 101 bytes arrive and the check below refuses them, while exactly 100 pass.
  auto bytes = read_up_to(file.get(), budget + 1);
  if (!bytes) return fail(read_error_for_path(path, bytes.error()));
  struct stat after;
  // The second status is needed only by the memo, which compares it with the first to notice a
  // change during the read.
  if (memo != nullptr && ::fstat(file.get(), &after) != 0) return fail(os_error(errno));
  file.reset();
  if (bytes->size() > budget) return fail(std::string(kReceiptsOverCombinedLimit));
  budget -= bytes->size();

  auto receipt = deserialize_slot_receipt(*bytes);
  if (!receipt) {
    return fail(fmt::format("The retained pack receipt at {} is invalid: {}", display_path(path),
                            receipt.error().message));
  }
  // A sound receipt can still be in the wrong place: one copied from another game folder or
  // workspace, or renamed to another slot, fails here.
  if (receipt->version != kSlotReceiptVersion || receipt->slot != slot || receipt->workspace_name != name ||
      receipt->root_sha256 != path_key_sha256(resolved_root)) {
    return fail(fmt::format("The retained pack receipt at {} has an invalid identity.", display_path(path)));
  }
  KS_TRY(validate_retained_package(name, slot, receipt->package.targets));
  SlotReceiptFile read{std::move(*receipt), sha256_hex(*bytes)};
  // Comes after every check, so the memo never holds a receipt that was refused.
  if (memo != nullptr) memo->remember(key, st, after, started, read);
  return std::optional<SlotReceiptFile>(std::move(read));
}

// Narrows the slots to try with one listing instead of probing each possible name. In doubt it
// answers with all of them, which costs time but cannot hide a receipt.
std::vector<uint64_t> slots_listing_receipts(const fs::path& workspace) {
  std::vector<uint64_t> every;
  for (uint64_t slot = 0; slot <= kMaxRetainedSlot; ++slot) every.push_back(slot);
  UniqueFd folder = open_folder_to_list(workspace);
  if (!folder) return every;
  auto names = list_folder_names_of(std::move(folder));
  if (!names) return every;
  std::unordered_set<std::string> listed;
  for (const std::string& name : *names) {
    // A file system that folds letter case may match a receipt's name to one spelled beyond ASCII.
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      return every;
    }
    listed.insert(lower_ascii(name));
  }
  std::vector<uint64_t> slots;
  for (uint64_t slot : every) {
    // The lookup goes from slot to name, so "Receipt-3.JSON" counts for slot 3 while
    // "receipt-03.json" counts for none.
    if (listed.contains(slot_receipt_name(slot))) slots.push_back(slot);
  }
  return slots;
}

Status require_slot_receipt(const fs::path& resolved_root, const fs::path& workspace, std::string_view name,
                            uint64_t slot, const std::vector<RetainedTarget>& targets, uint64_t& budget) {
  // Passes no memo, so the receipt is read from disk even when the caller keeps one.
  KS_TRY_ASSIGN(found, read_slot_receipt(resolved_root, workspace, name, slot, budget));
  if (!found) return fail(fmt::format("The retained pack receipt for slot {} is missing.", slot));
  if (!retained_targets_equal(found->receipt.package.targets, targets)) {
    return fail(fmt::format("The retained pack receipt for slot {} does not match the profile.", slot));
  }
  return {};
}

Status check_retained_backup(const fs::path& workspace, const RetainedTarget& target, bool missing_allowed) {
  if (!target.backup_path) return {};
  KS_TRY_ASSIGN(copy, hash_retained_file(workspace, fs::path(*target.backup_path)));
  // Absence is settled first; past this line a copy must exist and equal the original. A copy for
  // a target without an original therefore fails, since a digest never equals none.
  if (!copy && (missing_allowed || !target.original_sha256)) return {};
  if (copy && copy == target.original_sha256) return {};
  return fail(fmt::format("The original backup for {} is missing or changed at {}.",
                          display_path(fs::path(target.relative_path)),
                          display_path(join_relative_path(workspace, *target.backup_path))));
}

Status check_removed_file(const fs::path& workspace, uint64_t slot, size_t index, const RetainedTarget& target) {
  // A target with an original is covered by its backup copy, so only files the step added are
  // looked at.
  if (target.original_sha256) return {};
  const std::string name = removed_file_name(slot, index);
  KS_TRY_ASSIGN(aside, hash_retained_file(workspace, fs::path(name)));
  if (aside && aside != target.replacement_sha256) {
    return fail(fmt::format("The removed pack file at {} has changed.", display_path(workspace / name)));
  }
  return {};
}

Status write_retained_receipt(const fs::path& workspace, std::string_view name, std::string_view bytes) {
  KS_TRY_ASSIGN(folder, open_folder_no_follow(workspace));
  KS_TRY_ASSIGN(staging, StagingFile::create_in(folder.get(), workspace));
  auto written = fault_point("write").and_then([&]() -> Status {
    // write_all words its own sentence; the system's text is what this message carries.
    size_t done = 0;
    while (done < bytes.size()) {
      // write may take only part of the bytes: if 4 of 10 are written, the next round sends the
      // remaining 6 from offset 4. An interrupted call wrote nothing and is simply repeated.
      const ssize_t n = ::write(staging.fd(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(os_error(errno));
      }
      done += static_cast<size_t>(n);
    }
    return {};
  });
  // Flushed before the move, so that after a crash the final name does not stand for a
  // half-written receipt.
  if (written) written = staging.sync();
  if (!written) return fail(fmt::format("Could not retain the pack receipt: {}", written.error().message));
  staging.close();
  return move_staging_file(staging, folder.get(), fs::path(name), workspace / name, false);
}

Status remove_retained_file(const fs::path& folder, const fs::path& relative, std::string_view expected) {
  KS_TRY_ASSIGN(digest, hash_retained_file(folder, relative));
  // Already gone counts as done, so an interrupted removal can be run again.
  if (!digest) return {};
  const fs::path path = join_relative_path(folder, relative.native());
  if (*digest != expected) {
    return fail(fmt::format("The retained file at {} changed and was not removed.", display_path(path)));
  }
  auto removed = fault_point("remove").and_then([&]() -> Status {
    if (::unlink(path.c_str()) != 0) return fail(os_error(errno));
    return {};
  });
  if (!removed) return fail(fmt::format("Could not remove {}: {}", display_path(path), removed.error().message));
  return {};
}

Status remove_retained_folder(const fs::path& path) {
  KS_TRY_ASSIGN(exists, check_retained_folder(path));
  if (!exists) return {};
  auto removed = fault_point("remove folder").and_then([&]() -> Status {
    // rmdir fails on a folder that still has entries, which is what keeps unexpected files in
    // place.
    if (::rmdir(path.c_str()) != 0) return fail(os_error(errno));
    return {};
  });
  if (!removed) {
    return fail(fmt::format("Could not remove the retained pack folder {}. Any unexpected files were preserved: {}",
                            display_path(path), removed.error().message));
  }
  return {};
}

}  // namespace kestrine::mod_profile
