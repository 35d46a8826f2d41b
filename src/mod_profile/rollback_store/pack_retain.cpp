/*
 * Builds the target list of one pack step, stores it as a receipt in the workspace and copies the
 * originals beside it. The receipts already there are read against one shared byte budget, and the
 * step's own is either reused or written. Two passes over the targets follow: the first hashes the
 * game files and makes missing copies, the second hashes everything again. A failure ends the
 * call, and finished work stays for the next run to pick up.
 */
#include "mod_profile/rollback_store/pack_retain.h"

#include <fmt/format.h>

#include "base/safe_fs.h"
#include "base/text.h"
#include "game_facts/reserved_paths.h"
#include "mod_profile/retained_package_rules.h"
#include "mod_profile/rollback_store/pack_discard.h"
#include "mod_profile/rollback_store/pack_folders.h"
#include "mod_profile/rollback_store/pack_store.h"
#include "updates/workspace_files.h"

namespace kestrine::mod_profile {

namespace fs = std::filesystem;

namespace {

// A pass's first path, checked before the others start: it reads the deployment metadata, which
// the others would otherwise each wait for. Its failure is the pass's first one either way.
Status read_deployment_first(VortexManagedPaths& pass, const std::vector<RetainedTarget>& targets) {
  if (targets.empty()) return {};
  return pass.refuse(fs::path(targets.front().relative_path));
}

}  // namespace

// Each target keeps its change's index, which becomes part of the backup's path, so the order of
// the changes must not differ between runs. A change without an original digest gets no backup
// path but still uses up its index: in slot 3, if change 0 adds a file and change 1 replaces one,
// the only backup is index 1.
Result<std::vector<RetainedTarget>> planned_retained_targets(std::string_view workspace_name, uint64_t slot,
                                                             const std::vector<UpdateTarget>& changes) {
  if (changes.size() > kMaxRetainedTargets) return fail("A retained package contains too many files.");
  std::vector<RetainedTarget> targets;
  targets.reserve(changes.size());
  for (size_t i = 0; i < changes.size(); ++i) {
    const UpdateTarget& change = changes[i];
    targets.push_back({change.relative_path, change.original_sha256, change.replacement_sha256,
                       change.original_sha256 ? std::optional(retained_backup_path(slot, i)) : std::nullopt});
  }
  KS_TRY(validate_retained_package(workspace_name, slot, targets));
  // The flag and the digest must agree, because the later steps look at the digest alone.
  for (const UpdateTarget& change : changes) {
    if (change.originally_existed != change.original_sha256.has_value()) {
      return fail("The retained package has an invalid original-file state.");
    }
  }
  return targets;
}

Result<std::vector<RetainedTarget>> retain_pack_originals(const fs::path& game_folder, std::string_view workspace_name,
                                                          uint64_t slot, const std::vector<UpdateTarget>& changes,
                                                          SlotReceiptMemo* receipts) {
  KS_TRY_ASSIGN(targets, planned_retained_targets(workspace_name, slot, changes));
  KS_TRY_ASSIGN(root, resolve_retained_game_root(game_folder));
  KS_TRY_ASSIGN(workspace, open_pack_workspace(root, workspace_name));
  // A retain stopped part-way left its staging copies; retaining again makes new ones.
  std::string leftovers_key = root.native() + '\0' + std::string(workspace_name);
  // A path cannot contain the NUL in the key, so two different pairs of root and name never share
  // one. Without a memo the cleanup runs on every call.
  if (receipts == nullptr || !receipts->leftovers_removed(leftovers_key)) {
    remove_retained_staging_leftovers(root, workspace_name);
    if (receipts != nullptr) receipts->note_leftovers_removed(std::move(leftovers_key));
  }

  // A step is retained only into a workspace whose receipts are all sound.
  uint64_t budget = kRetainedReceiptByteLimit;
  bool receipt_written = false;
  for (uint64_t other : slots_listing_receipts(workspace)) {
    // Each read takes its size off the same budget, so what is left after the loop is the room for
    // a new receipt.
    KS_TRY_ASSIGN(found, read_slot_receipt(root, workspace, workspace_name, other, budget, receipts));
    if (other != slot || !found) continue;
    // Copies are found by index, so a receipt with a different list would tie them to other files.
    if (!retained_targets_equal(found->receipt.package.targets, targets)) {
      return fail(fmt::format(
          "The retained pack receipt for slot {} differs from this package. Its original backups were left untouched.",
          slot));
    }
    receipt_written = true;
  }

  if (!receipt_written) {
    const SlotReceipt receipt{kSlotReceiptVersion, path_key_sha256(root), std::string(workspace_name), slot,
                              RetainedPackage{targets}};
    if (auto measured = measure_compact(receipt); !measured) {
      return fail(fmt::format("The retained pack receipts exceed their size limit or cannot be serialized: {}",
                              measured.error().message));
    }
    KS_TRY_ASSIGN(text, serialize_slot_receipt(receipt));
    // With a limit of 100 bytes and 70 used by other slots, a new receipt of 31 is refused here;
    // once written, it would make the next retain fail while reading them all.
    if (text.size() > budget) return fail(std::string(kReceiptsOverCombinedLimit));
    const std::string name = slot_receipt_name(slot);
    KS_TRY(refuse_linked_path(workspace, fs::path(name)));
    KS_TRY(write_retained_receipt(workspace, name, text));
    // Read back from disk with a full budget and without the memo, so copying starts only once the
    // stored receipt has parsed and matched.
    uint64_t check_budget = kRetainedReceiptByteLimit;
    KS_TRY(require_slot_receipt(root, workspace, workspace_name, slot, targets, check_budget));
  }

  // Before the transaction creates them, so that undoing the step can remove them again.
  KS_TRY(record_created_folders(root, workspace, slot, targets));

  const fs::path backup_folder = workspace / "backup";
  const fs::path slot_folder = backup_folder / fmt::format("{}", slot);
  // Parent first, since ensure_retained_folder makes a single level.
  KS_TRY(ensure_retained_folder(backup_folder));
  KS_TRY(ensure_retained_folder(slot_folder));

  // Each pass over the targets reads the Vortex deployment metadata once. The targets are
  // independent of each other, so each pass runs over them side by side.
  VortexManagedPaths backed_up(root);
  KS_TRY(read_deployment_first(backed_up, targets));
  KS_TRY(run_beside_unless_ordered(targets.size(), [&](uint64_t i) -> Status {
    const RetainedTarget& target = targets[i];
    const fs::path relative(target.relative_path);
    KS_TRY(backed_up.refuse(relative));
    KS_TRY_ASSIGN(current, hash_retained_file(root, relative));
    // Both sides are optional: for a file the step adds, none equals none, and a file already in
    // its place counts as changed.
    if (current != target.original_sha256) {
      return fail(fmt::format("{} changed before its pack backup could be retained.", display_path(relative)));
    }
    // Built from the index because the target's backup_path is empty when there is no original,
    // and that case needs the path too, to find a stray copy.
    const std::string backup = retained_backup_path(slot, i);
    KS_TRY_ASSIGN(copy, hash_retained_file(workspace, fs::path(backup)));
    if (target.original_sha256) {
      if (!copy) {
        KS_TRY(back_up_file(join_relative_path(root, target.relative_path), join_relative_path(workspace, backup)));
      } else if (copy != target.original_sha256) {
        return fail(fmt::format("The retained original for {} has changed.", display_path(relative)));
      }
      // The game file could change between its hash above and the copying, so the copy's own
      // digest decides.
      KS_TRY_ASSIGN(made, hash_retained_file(workspace, fs::path(backup)));
      if (made != target.original_sha256) {
        return fail(fmt::format("The retained original for {} does not match its recorded hash.", display_path(relative)));
      }
    } else if (copy) {
      return fail(fmt::format("An unexpected original backup exists at {}.",
                              display_path(join_relative_path(workspace, backup))));
    }
    return {};
  }));

  // A file hashed early in the first pass may change while others are still being copied, so the
  // targets are checked again once the copies exist, with the deployment metadata read afresh.
  VortexManagedPaths rechecked(root);
  KS_TRY(read_deployment_first(rechecked, targets));
  KS_TRY(run_beside_unless_ordered(targets.size(), [&](uint64_t i) -> Status {
    const RetainedTarget& target = targets[i];
    const fs::path relative(target.relative_path);
    KS_TRY(rechecked.refuse(relative));
    KS_TRY_ASSIGN(current, hash_retained_file(root, relative));
    if (current != target.original_sha256) {
      return fail(fmt::format("{} changed while its pack backup was being prepared.", display_path(relative)));
    }
    // By now a missing copy is an error, hence false.
    return check_retained_backup(workspace, target, false);
  }));

  uint64_t final_budget = kRetainedReceiptByteLimit;
  KS_TRY(require_slot_receipt(root, workspace, workspace_name, slot, targets, final_budget));
  return targets;
}

}  // namespace kestrine::mod_profile
