/*
 * Puts a pack's originals back into the game folder. check_pack_restore changes nothing: it walks
 * the pack backwards and works out what each path would hold at every step, so a conflict anywhere
 * shows before the first file is touched. restore_pack_slot repeats that check for its one slot,
 * then restores its targets from last to first and verifies each by hash. Both look for a file
 * where rebase_retained_path places it, which can differ from the recorded path.
 */
#include "mod_profile/rollback_store/pack_restore.h"

#include <map>

#include <fmt/format.h>

#include "base/safe_fs.h"
#include "base/text.h"
#include "game_facts/reserved_paths.h"
#include "installations/native_inventory.h"
#include "mod_profile/rollback_store/pack_folders.h"
#include "mod_profile/rollback_store/pack_store.h"
#include "updates/update_recovery.h"

namespace kestrine::mod_profile {

namespace fs = std::filesystem;

namespace {

// What restore_update_target is asked to do for one retained target.
UpdateTarget restore_request(const RetainedTarget& target, const fs::path& restore_path) {
  // The path is the rebased one, not target.relative_path. Without an original digest the second
  // field is false, meaning no file stood there before.
  return UpdateTarget{restore_path.native(), target.original_sha256.has_value(), target.backup_path,
                      target.original_sha256, target.replacement_sha256};
}

// The checks that come before each target is judged or touched.
Status check_target_sources(const fs::path& root, const fs::path& workspace, uint64_t slot, size_t index,
                            const RetainedTarget& target, const fs::path& path) {
  KS_TRY(refuse_vortex_managed_path(root, path));
  KS_TRY(check_retained_backup(workspace, target, false));
  return check_removed_file(workspace, slot, index, target);
}

}  // namespace

// Finds where a recorded path lives now if the home folder's name has changed since. With home
// "New", a recorded "Old/mods/X/a.txt" becomes "New/mods/X/a.txt", but only when "Old/mods/X" no
// longer exists. Reading parts[1] relies on is_user_content_path accepting only paths of at least
// two components.
fs::path rebase_retained_path(const fs::path& resolved_root, std::string_view relative) {
  const fs::path recorded{std::string(relative)};
  if (!is_user_content_path(recorded)) return recorded;
  const std::vector<std::string_view> parts = path_components(relative);
  const std::string_view home = installations::native_home_folder_name(resolved_root, parts[1]);
  if (equals_ignoring_ascii_case(parts[0], home)) return recorded;
  fs::path existing = resolved_root;
  // Looks at no more than the first three components, so a file missing from a folder that is
  // still there goes back to that folder.
  for (size_t i = 0; i < parts.size() && i < 3; ++i) existing /= std::string(parts[i]);
  std::error_code error;
  // A lookup that fails counts as missing, and the path is rebased.
  if (fs::exists(existing, error) && !error) return recorded;
  fs::path rebased{std::string(home)};
  for (size_t i = 1; i < parts.size(); ++i) rebased /= std::string(parts[i]);
  return rebased;
}

// Accepts a path that holds the original (already restored) or the installed file. A missing file
// passes only if the package added it or removed it: with original A and replacement B, an absent
// file is a conflict, because neither state explains it.
Status check_restore_conflict(const RetainedTarget& target, const std::optional<std::string>& current) {
  if (current) {
    if (current == target.original_sha256 || current == target.replacement_sha256) return {};
  } else if (!target.original_sha256 || !target.replacement_sha256) {
    return {};
  }
  return fail(fmt::format("Pack restore conflict at {}: its current contents match neither the original nor the "
                          "installed file. The current path was left untouched.",
                          display_path(fs::path(target.relative_path))));
}

Status check_pack_restore(const fs::path& game_folder, std::string_view workspace_name,
                          const std::vector<RetainedSlot>& pack) {
  KS_TRY(validate_retained_pack(workspace_name, pack));
  KS_TRY_ASSIGN(root, resolve_retained_game_root(game_folder));
  KS_TRY_ASSIGN(workspace, open_pack_workspace(root, workspace_name));
  uint64_t budget = kRetainedReceiptByteLimit;
  for (const RetainedSlot& entry : pack) {
    KS_TRY(require_slot_receipt(root, workspace, workspace_name, entry.slot, entry.package.targets, budget));
  }

  // What each path will hold once the later steps are restored; none: it will not exist.
  std::map<std::string, std::optional<std::string>> expected;
  // Suppose slot 0 turned A into B and slot 1 turned B into C, and the disk holds C. Slot 1
  // accepts C and leaves B expected; slot 0 is then judged against B. Judged against the disk,
  // slot 0 would report a false conflict.
  for (auto entry = pack.rbegin(); entry != pack.rend(); ++entry) {
    const std::vector<RetainedTarget>& targets = entry->package.targets;
    // Counts down without an unsigned wrap: three targets give 2, 1, 0 and an empty list gives
    // nothing. The index has to be the recorded one, as it names the moved-aside file.
    for (size_t i = targets.size(); i-- > 0;) {
      const RetainedTarget& target = targets[i];
      const fs::path path = rebase_retained_path(root, target.relative_path);
      KS_TRY(check_target_sources(root, workspace, entry->slot, i, target, path));
      // Keyed by match key and not by text, so spellings that count as the same path share one
      // state.
      std::string key = path_match_key(path);
      std::optional<std::string> state;
      if (auto known = expected.find(key); known != expected.end()) {
        state = known->second;
      } else {
        // The disk is read only the first time a path comes up; after that the worked-out state
        // applies.
        KS_TRY_ASSIGN(current, hash_retained_file(root, path));
        state = std::move(current);
      }
      KS_TRY(check_restore_conflict(target, state));
      expected[std::move(key)] = target.original_sha256;
    }
  }
  return {};
}

Status restore_pack_slot(const fs::path& game_folder, std::string_view workspace_name, uint64_t slot,
                         const std::vector<RetainedTarget>& targets) {
  // Judges the whole slot against the disk before its first change. Later slots that touched the
  // same files must already be restored, or their contents show up here as a conflict.
  KS_TRY(check_pack_restore(game_folder, workspace_name, {RetainedSlot{slot, RetainedPackage{targets}}}));
  KS_TRY_ASSIGN(root, resolve_retained_game_root(game_folder));
  KS_TRY_ASSIGN(workspace, open_pack_workspace(root, workspace_name));
  for (size_t i = targets.size(); i-- > 0;) {
    const RetainedTarget& target = targets[i];
    const fs::path path = rebase_retained_path(root, target.relative_path);
    // Checked again for each target, since the files may have changed after the check above and
    // earlier turns of this loop have changed some themselves.
    KS_TRY(check_target_sources(root, workspace, slot, i, target, path));
    KS_TRY_ASSIGN(current, hash_retained_file(root, path));
    KS_TRY(check_restore_conflict(target, current));
    KS_TRY(restore_update_target(root, workspace, removed_file_name(slot, i), restore_request(target, path)));
    KS_TRY_ASSIGN(restored, hash_retained_file(root, path));
    // For a file the package added both sides are none, so this also confirms that it is gone.
    if (restored != target.original_sha256) {
      return fail(fmt::format("{} changed while its original contents were being restored.", display_path(path)));
    }
  }
  // Comes after all targets, because the folders the package created become empty only once its
  // files have left. A failure here fails the slot, so it is not marked restored and is tried
  // again.
  return remove_created_folders(root, workspace, slot);
}

}  // namespace kestrine::mod_profile
