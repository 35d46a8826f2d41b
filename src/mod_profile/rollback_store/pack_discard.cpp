/*
 * Deletes a pack workspace in two passes: the first gathers every slot's targets and checks the
 * files on disk against them, and the second deletes. A slot's targets come from its receipt on
 * disk, or from the profile's list when that receipt is gone. Within a slot the receipt goes last,
 * and folders go only after their contents, which lets a stopped discard be run again. The two
 * cleanup functions at the end work differently: they skip what they cannot open or remove and
 * report nothing.
 */
#include "mod_profile/rollback_store/pack_discard.h"

#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fault_injection.h"
#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/temp_name.h"
#include "base/text.h"
#include "updates/update_recovery.h"

#include "mod_profile/rollback_store/pack_folders.h"
#include "mod_profile/rollback_store/pack_store.h"

namespace kestrine::mod_profile {

namespace fs = std::filesystem;

namespace {

// What the discard will delete for one slot. The targets keep their recorded order because a
// target's index is part of the name of its moved-aside file. The receipt's digest is kept from
// the first read, so the receipt is later removed only against the text that was checked.
struct DiscardEntry {
  std::vector<RetainedTarget> targets;
  uint64_t slot = 0;
  std::optional<std::string> receipt_sha256;  // none: the slot has no receipt on disk
};

fs::path slot_folder(const fs::path& workspace, uint64_t slot) { return workspace / "backup" / fmt::format("{}", slot); }

bool is_restore_staging_name(std::string_view name) {
  // Exactly six ASCII letters or digits must follow the prefix: an ending of "aB3x9Z" passes,
  // while "aB3-9Z" or a seventh character does not.
  if (name.size() != kRestoreStagingPrefix.size() + 6 || !name.starts_with(kRestoreStagingPrefix)) return false;
  for (const char c : name.substr(kRestoreStagingPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// A rollback that stopped while it copied an original back to the game folder leaves its staging
// copy at the top of the workspace: part of a retained original, which the discard removes anyway.
// Nothing else makes such a name in a pack workspace; a link or a folder there still stops it.
Status remove_restore_leftovers(const fs::path& workspace) {
  auto names = list_folder_names(workspace);
  if (!names) return fail(fmt::format("Could not inspect {}: {}", display_path(workspace), names.error().message));
  for (const std::string& name : *names) {
    if (!is_restore_staging_name(name)) continue;
    KS_TRY(open_retained_file(workspace / name));
    auto removed = fault_point("remove").and_then([&]() -> Status {
      if (::unlink((workspace / name).c_str()) != 0) return fail(os_error(errno));
      return {};
    });
    if (!removed) {
      return fail(fmt::format("Could not remove {}: {}", display_path(workspace / name), removed.error().message));
    }
  }
  return {};
}

}  // namespace

Status discard_pack_workspace(const fs::path& game_folder, std::string_view workspace_name,
                              const std::vector<RetainedSlot>& pack) {
  KS_TRY(validate_retained_pack(workspace_name, pack));
  KS_TRY_ASSIGN(root, resolve_retained_game_root(game_folder));
  const fs::path workspace = root / workspace_name;
  KS_TRY_ASSIGN(exists, check_retained_folder(workspace));
  if (!exists) return {};
  remove_retained_staging_leftovers(root, workspace_name);

  std::vector<DiscardEntry> entries;
  uint64_t budget = kRetainedReceiptByteLimit;
  // Runs over every possible slot and not just those in `pack`, so a receipt on disk that the
  // profile does not list still gets its files removed.
  for (uint64_t slot = 0; slot <= kMaxRetainedSlot; ++slot) {
    const RetainedSlot* listed = nullptr;
    for (const RetainedSlot& entry : pack) {
      if (entry.slot == slot) {
        listed = &entry;
        break;
      }
    }
    KS_TRY_ASSIGN(found, read_slot_receipt(root, workspace, workspace_name, slot, budget));
    if (found) {
      // Two records that disagree leave no way to tell which files belong to the slot, so the
      // discard stops before deleting any of them.
      if (listed && !retained_targets_equal(listed->package.targets, found->receipt.package.targets)) {
        return fail(fmt::format("The retained pack receipt for slot {} does not match the profile.", slot));
      }
      entries.push_back({std::move(found->receipt.package.targets), slot, std::move(found->sha256)});
    } else if (listed) {
      // The state an earlier discard leaves when it stopped after removing this slot's receipt.
      // The profile's list stands in for it, and there is no receipt to delete.
      entries.push_back({listed->package.targets, slot, std::nullopt});
    }
  }

  // Only a failure matters here; whether the folders exist is ignored. Slots without an entry are
  // included because the last loop removes their folders too.
  KS_TRY(check_retained_folder(workspace / "backup"));
  for (uint64_t slot = 0; slot <= kMaxRetainedSlot; ++slot) KS_TRY(check_retained_folder(slot_folder(workspace, slot)));

  // Every file of every slot is checked before the first is deleted, so a bad copy in slot 3 stops
  // the discard while slot 0 is still whole.
  for (const DiscardEntry& entry : entries) {
    for (size_t i = 0; i < entry.targets.size(); ++i) {
      KS_TRY(check_retained_backup(workspace, entry.targets[i], true));
      KS_TRY(check_removed_file(workspace, entry.slot, i, entry.targets[i]));
    }
  }

  for (const DiscardEntry& entry : entries) {
    for (size_t i = 0; i < entry.targets.size(); ++i) {
      const RetainedTarget& target = entry.targets[i];
      // A target with an original has its copy under `backup`, hashed against the original's
      // digest. One the package added has no copy, but a rollback may have moved the added file
      // aside: for slot 2, index 0, that is removed_file_name(2, 0), hashed against the
      // replacement's digest.
      if (target.backup_path && target.original_sha256) {
        KS_TRY(remove_retained_file(workspace, fs::path(*target.backup_path), *target.original_sha256));
      } else if (target.replacement_sha256) {
        KS_TRY(remove_retained_file(workspace, fs::path(removed_file_name(entry.slot, i)), *target.replacement_sha256));
      }
    }
    // The slot's receipt outlives its files and folder, so after a stop the next run can still
    // read which targets belong here.
    KS_TRY(remove_retained_folder(slot_folder(workspace, entry.slot)));
    if (entry.receipt_sha256) {
      KS_TRY(remove_retained_file(workspace, fs::path(slot_receipt_name(entry.slot)), *entry.receipt_sha256));
    }
  }
  // Takes the folders of slots that had no entry, and each slot's list of created folders. For
  // slots handled above the folder is already gone.
  for (uint64_t slot = 0; slot <= kMaxRetainedSlot; ++slot) {
    KS_TRY(remove_retained_folder(slot_folder(workspace, slot)));
    KS_TRY(discard_created_folders(workspace, slot));
  }
  // Works from the inside out, since a folder can be removed only when nothing is left in it.
  KS_TRY(remove_retained_folder(workspace / "backup"));
  KS_TRY(remove_restore_leftovers(workspace));
  return remove_retained_folder(workspace);
}

void remove_retained_staging_leftovers(const fs::path& game_folder, std::string_view workspace_name) {
  // A name that fails the check never becomes part of a path.
  if (!check_pack_workspace_name(workspace_name)) return;
  auto workspace = open_folder_no_follow(game_folder / workspace_name);
  if (!workspace) return;
  remove_leftover_staging_files(workspace->get(), StagingFile::kPendingPrefix);
  auto slots = list_folder_names_at(workspace->get(), "backup");
  if (!slots) return;
  for (const std::string& slot : *slots) {
    if (auto folder = open_folder_no_follow(game_folder / workspace_name / "backup" / slot)) {
      remove_leftover_staging_files(folder->get(), StagingFile::kPendingPrefix);
    }
  }
}

void remove_empty_pack_workspaces(const fs::path& game_folder, std::optional<std::string_view> named) {
  auto folder = open_folder_no_follow(game_folder);
  if (!folder) return;
  auto names = list_folder_names_at(folder->get(), ".");
  if (!names) return;
  for (const std::string& name : *names) {
    // With `named` none the comparison is false for each name, so no workspace is spared.
    if (!check_pack_workspace_name(name) || name == named) continue;
    struct stat st;
    // The entry itself is examined, so a link to a folder counts as a link and stays.
    if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!fault_point("remove folder")) continue;
    // Only an empty folder goes.
    ::unlinkat(folder->get(), name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace kestrine::mod_profile
