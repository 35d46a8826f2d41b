#include "mod_profile/rollback_store/pack_discard.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "mod_profile/rollback_store/pack_store.h"

namespace kestrine::mod_profile {

namespace fs = std::filesystem;

namespace {

struct DiscardEntry {
  std::vector<RetainedTarget> targets;
  uint64_t slot = 0;
  std::optional<std::string> receipt_sha256;  // none: the slot has no receipt on disk
};

fs::path slot_folder(const fs::path& workspace, uint64_t slot) { return workspace / "backup" / fmt::format("{}", slot); }

}  // namespace

Status discard_pack_workspace(const fs::path& game_folder, std::string_view workspace_name,
                              const std::vector<RetainedSlot>& pack) {
  KS_TRY(validate_retained_pack(workspace_name, pack));
  KS_TRY_ASSIGN(root, resolve_retained_game_root(game_folder));
  const fs::path workspace = root / workspace_name;
  KS_TRY_ASSIGN(exists, check_retained_folder(workspace));
  if (!exists) return {};

  std::vector<DiscardEntry> entries;
  uint64_t budget = kRetainedReceiptByteLimit;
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
      if (listed && !retained_targets_equal(listed->package.targets, found->receipt.package.targets)) {
        return fail(fmt::format("The retained pack receipt for slot {} does not match the profile.", slot));
      }
      entries.push_back({std::move(found->receipt.package.targets), slot, std::move(found->sha256)});
    } else if (listed) {
      entries.push_back({listed->package.targets, slot, std::nullopt});
    }
  }

  KS_TRY(check_retained_folder(workspace / "backup"));
  for (uint64_t slot = 0; slot <= kMaxRetainedSlot; ++slot) KS_TRY(check_retained_folder(slot_folder(workspace, slot)));

  for (const DiscardEntry& entry : entries) {
    for (size_t i = 0; i < entry.targets.size(); ++i) {
      KS_TRY(check_retained_backup(workspace, entry.targets[i], true));
      KS_TRY(check_removed_file(workspace, entry.slot, i, entry.targets[i]));
    }
  }

  for (const DiscardEntry& entry : entries) {
    for (size_t i = 0; i < entry.targets.size(); ++i) {
      const RetainedTarget& target = entry.targets[i];
      if (target.backup_path && target.original_sha256) {
        KS_TRY(remove_retained_file(workspace, fs::path(*target.backup_path), *target.original_sha256));
      } else if (target.replacement_sha256) {
        KS_TRY(remove_retained_file(workspace, fs::path(removed_file_name(entry.slot, i)), *target.replacement_sha256));
      }
    }
    KS_TRY(remove_retained_folder(slot_folder(workspace, entry.slot)));
    if (entry.receipt_sha256) {
      KS_TRY(remove_retained_file(workspace, fs::path(slot_receipt_name(entry.slot)), *entry.receipt_sha256));
    }
  }
  for (uint64_t slot = 0; slot <= kMaxRetainedSlot; ++slot) KS_TRY(remove_retained_folder(slot_folder(workspace, slot)));
  KS_TRY(remove_retained_folder(workspace / "backup"));
  return remove_retained_folder(workspace);
}

}  // namespace kestrine::mod_profile
