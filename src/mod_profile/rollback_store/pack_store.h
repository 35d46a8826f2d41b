// The retained pack store: inside a game folder, one pack workspace per pack checkpoint
// (".kestrine-pack-" and 12 letters or digits) keeps what is needed to undo the pack step by step:
//
//   receipt-<slot>.json    the slot receipt of one plan step: its files and their digests
//   backup\<slot>\<index>  an exact copy of the file the step's target <index> replaced or removed
//   removed-<slot>-<index> a file the step added, moved aside by a rollback
//   folders-<slot>.json    the folders the step's new files needed that did not exist (pack_folders.h)
//   pending-XXXXXX         a staging copy, moved onto its final name once complete and flushed
//
// Every file the store reads or hashes is opened without following a link, and a file with a
// second hard link is refused: a copy shared with another place could change behind the store's
// back. The store keeps no state of its own: each operation re-reads what it needs, or learns from
// a memo its caller keeps (SlotReceiptMemo) that a receipt is unchanged since it was read. Callers
// hold the game folder's native update lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sys/stat.h>

#include "base/result.h"
#include "base/safe_fs.h"
#include "base/unique_fd.h"
#include "mod_profile/retained_package_rules.h"
#include "mod_profile/retained_records.h"

namespace kestrine::mod_profile {

inline constexpr std::string_view kReceiptsOverCombinedLimit =
    "The retained pack receipts exceed their combined size limit.";

// "receipt-<slot>.json".
std::string slot_receipt_name(uint64_t slot);

// The game folder without links on it or above it, canonical: the text a slot receipt's
// rootSha256 is computed from. "Could not resolve the game folder: {}".
Result<std::filesystem::path> resolve_retained_game_root(const std::filesystem::path& game_folder);

// The existing pack workspace `name` (checked) in the resolved game folder, a plain folder.
Result<std::filesystem::path> open_pack_workspace(const std::filesystem::path& resolved_root, std::string_view name);

// Makes a new, empty pack workspace in the game folder and answers its name.
// "Could not create a retained pack folder: {}".
Result<std::string> create_pack_workspace(const std::filesystem::path& game_folder);

// Opens an ordinary file with exactly one link for reading, never through a link at its own name:
// "Could not read {}: {}", "Expected an ordinary file at {}", "Could not inspect {}: {}",
// "Refusing a linked retained pack file: {}".
Result<UniqueFd> open_retained_file(const std::filesystem::path& path);

// The digest of the file at `relative` below `folder` (no links on the way), or none when missing.
Result<std::optional<std::string>> hash_retained_file(const std::filesystem::path& folder,
                                                      const std::filesystem::path& relative);

// Whether the folder exists (then as a plain folder with no link above it). A missing folder is
// only accepted below ancestors that are plain folders or missing too.
Result<bool> check_retained_folder(const std::filesystem::path& path);

// Creates this one folder when it is missing; "Could not create {}: {}".
Status ensure_retained_folder(const std::filesystem::path& path);

struct SlotReceiptFile {
  SlotReceipt receipt;
  std::string sha256;  // of the file's bytes as read
};

// The slot receipts one pack installation read, which reads every receipt of its workspace again
// before each package: a receipt file whose device, inode, size, and modification and change times
// are still those it had when it was read answers what reading it answered (see FileStamp). Every
// check of the path, its links and the kind of file is still made; only the bytes are not read and
// checked again. One operation uses it at a time.
//
// It also notes the workspaces whose staging leftovers the operation removed before retaining:
// only a stop leaves them (a retain that fails removes its own), and a stop ends the operation, so
// the first retain of an operation finds them all.
class SlotReceiptMemo {
 public:
  const SlotReceiptFile* known(const std::string& key, const struct stat& st) const;
  // `before` and `after` are the file's status around the read that began at `started`.
  void remember(const std::string& key, const struct stat& before, const struct stat& after, const timespec& started,
                const SlotReceiptFile& read);

  // Whether the leftovers of the workspace `key` (game folder and workspace name) are removed;
  // noted once they are.
  bool leftovers_removed(const std::string& key) const { return removed_.contains(key); }
  void note_leftovers_removed(std::string key) { removed_.insert(std::move(key)); }

 private:
  struct Read {
    FileStamp stamp;
    SlotReceiptFile file;
  };
  std::unordered_map<std::string, Read> reads_;  // by game folder, workspace name and path
  std::unordered_set<std::string> removed_;
};

// Reads receipt-<slot>.json of the workspace, or none when it does not exist. `budget` is what the
// calling operation may still read of all its receipts together; the bytes read are taken off it.
// The receipt must belong to this game folder, workspace and slot, and hold a valid package. With
// `memo`, a receipt unchanged since the memo read it is not read again.
Result<std::optional<SlotReceiptFile>> read_slot_receipt(const std::filesystem::path& resolved_root,
                                                         const std::filesystem::path& workspace,
                                                         std::string_view name, uint64_t slot, uint64_t& budget,
                                                         SlotReceiptMemo* memo = nullptr);

// The slots, in order, whose receipt the workspace may hold: those named by an entry of its
// listing, letter case aside; every slot when the listing cannot be made or could name a receipt
// in a way not checked here. A slot left out has no receipt for read_slot_receipt to find.
std::vector<uint64_t> slots_listing_receipts(const std::filesystem::path& workspace);

// read_slot_receipt, which must find a receipt listing exactly `targets`.
// "The retained pack receipt for slot {} is missing." / "... does not match the profile."
Status require_slot_receipt(const std::filesystem::path& resolved_root, const std::filesystem::path& workspace,
                            std::string_view name, uint64_t slot, const std::vector<RetainedTarget>& targets,
                            uint64_t& budget);

// The target's copy holds its original, or (when allowed, or when there is no original) is missing.
// "The original backup for {} is missing or changed at {}."
Status check_retained_backup(const std::filesystem::path& workspace, const RetainedTarget& target,
                             bool missing_allowed);

// For a target without an original: its moved-aside file, when present, holds its replacement.
// "The removed pack file at {} has changed."
Status check_removed_file(const std::filesystem::path& workspace, uint64_t slot, size_t index,
                          const RetainedTarget& target);

// Writes `bytes` through a "pending-" staging file in the workspace onto `name`, never replacing:
// the staging file is flushed before the move and deleted when a step fails.
// "Could not retain the pack receipt: {}" for a write or flush that fails.
Status write_retained_receipt(const std::filesystem::path& workspace, std::string_view name, std::string_view bytes);

// Deletes the file at `relative` when it holds `expected`; a missing file is fine.
// "The retained file at {} changed and was not removed.", "Could not remove {}: {}".
Status remove_retained_file(const std::filesystem::path& folder, const std::filesystem::path& relative,
                            std::string_view expected);

// Removes the folder when it exists; only an empty folder goes.
// "Could not remove the retained pack folder {}. Any unexpected files were preserved: {}".
Status remove_retained_folder(const std::filesystem::path& path);

}  // namespace kestrine::mod_profile
