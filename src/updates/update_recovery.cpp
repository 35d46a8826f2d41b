#include "updates/update_recovery.h"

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
#include "base/unique_fd.h"
#include "game_facts/reserved_paths.h"
#include "updates/workspace_files.h"

namespace kestrine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMissingFile = "a missing file";

Error with_prefix(std::string_view sentence, const Error& cause) {
  return Error(fmt::format(fmt::runtime(sentence), cause.message), cause.kind);
}

// The whole manifest; one that vanished since it was found reads as missing.
Result<std::string> read_manifest(const fs::path& workspace, std::string_view name) {
  KS_TRY_ASSIGN(bytes, read_optional_target(workspace, fs::path(name), kTransactionManifestByteLimit));
  if (!bytes) return fail(os_error(ENOENT));
  return std::move(*bytes);
}

// Copies the backup's bytes and permission bits into the open restore file. System errors alone.
Status copy_backup_into(const fs::path& backup, int destination) {
  KS_TRY(fault_point("copy"));
  UniqueFd input(::open(backup.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!input) return fail(os_error(errno));
  struct stat st;
  if (::fstat(input.get(), &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("Expected an ordinary file at {}", display_path(backup)));
  KS_TRY(copy_file_contents(input.get(), destination));
  if (::fchmod(destination, st.st_mode & 0777) != 0) return fail(os_error(errno));
  return {};
}

Status restore_from_backup(const fs::path& game_folder, const fs::path& workspace, const UpdateTarget& target,
                           bool target_present) {
  const fs::path relative(target.relative_path);
  const fs::path backup = join_relative_path(workspace, *target.backup_path);
  KS_TRY_ASSIGN(backup_digest, sha256_optional_target(workspace, fs::path(*target.backup_path)));
  if (!backup_digest || backup_digest != target.original_sha256) {
    return fail(fmt::format("The original backup for {} is missing or changed at {}.", display_path(relative),
                            display_path(backup)));
  }

  // Deleted again on every failure below, unless the process stops first.
  KS_TRY_ASSIGN(copy, StagingFile::create(workspace, kRestoreStagingPrefix));
  KS_TRY(copy_backup_into(backup, copy.fd()));
  KS_TRY(copy.sync());
  KS_TRY_ASSIGN(copy_digest, sha256_ordinary_file(copy.path()));
  if (copy_digest != *target.original_sha256) {
    return fail(fmt::format("The restore copy for {} does not match its original hash.", display_path(relative)));
  }
  copy.close();

  // A folder the transaction removed comes back with the file.
  KS_TRY(create_parent_folders(game_folder, relative));
  // The target may have changed since it was first looked at: move only onto what the
  // transaction left.
  KS_TRY(refuse_vortex_managed_path(game_folder, relative));
  KS_TRY_ASSIGN(current, sha256_optional_target(game_folder, relative));
  KS_TRY(ensure_post_update_state(target, current));
  KS_TRY(move_path(copy.path(), join_relative_path(game_folder, target.relative_path), target_present));
  copy.keep();
  return {};
}

Status move_new_file_aside(const fs::path& game_folder, const fs::path& workspace, std::string_view aside_name,
                           const UpdateTarget& target) {
  const fs::path relative(target.relative_path);
  const fs::path aside = workspace / aside_name;
  // An earlier, interrupted attempt may have left its copy here already.
  KS_TRY_ASSIGN(aside_digest, sha256_optional_target(workspace, fs::path(aside_name)));
  if (aside_digest && aside_digest != target.replacement_sha256) {
    return fail(fmt::format("The recovery copy at {} changed.", display_path(aside)));
  }
  KS_TRY(refuse_vortex_managed_path(game_folder, relative));
  KS_TRY_ASSIGN(current, sha256_optional_target(game_folder, relative));
  KS_TRY(ensure_post_update_state(target, current));
  return move_path(join_relative_path(game_folder, target.relative_path), aside, true);
}

// False when target `index` surely never moved: its replacement still waits in the workspace, or
// its file to remove was never moved aside. (A workspace of an earlier version kept replacements in
// its staging folder: there every replacement may have moved.)
Result<bool> target_may_have_moved(const fs::path& workspace, size_t index, const UpdateTarget& target) {
  if (target.replacement_sha256) {
    KS_TRY_ASSIGN(waiting, refuse_linked_path(workspace, fs::path(replacement_name(index))));
    return !waiting;
  }
  return refuse_linked_path(workspace, fs::path(deleted_aside_name(index)));
}

Result<RecoveryOutcome> settle_workspace(const fs::path& game_folder, const fs::path& workspace) {
  KS_TRY(refuse_linked_folder(workspace));
  KS_TRY_ASSIGN(open, refuse_linked_path(workspace, fs::path(kTransactionManifestName)));
  KS_TRY_ASSIGN(finished, refuse_linked_path(workspace, fs::path(kFinishedManifestName)));
  if (open == finished) return fail("Expected exactly one active or finished transaction manifest.");

  KS_TRY_ASSIGN(manifest, read_manifest(workspace, open ? kTransactionManifestName : kFinishedManifestName));
  auto decoded = decode_update_transaction(manifest);
  if (!decoded) return fail(with_prefix("The retained transaction manifest could not be read: {}", decoded.error()));
  const UpdateTransaction& transaction = *decoded;
  KS_TRY(validate_retained_transaction(game_folder, transaction));
  const std::string digest = sha256_hex(manifest);

  if (finished) {
    auto cleaned = finish_update_workspace(workspace, true);
    if (!cleaned) return fail(with_prefix("Update recovery is complete, but workspace cleanup failed: {}", cleaned.error()));
    return RecoveryOutcome::Finished;
  }

  KS_TRY_ASSIGN(committed, check_transaction_marker(workspace, kCommittedMarkerName, digest));
  KS_TRY_ASSIGN(restored, check_transaction_marker(workspace, kRestoredMarkerName, digest));
  if (committed && restored) return fail("The transaction contains conflicting completion markers.");

  RecoveryOutcome outcome = committed ? RecoveryOutcome::Committed : RecoveryOutcome::Restored;
  if (!committed && !restored) {
    // Last first, so that the folder goes back through the states the apply went through.
    for (size_t i = transaction.targets.size(); i-- > 0;) {
      KS_TRY_ASSIGN(intended, check_transaction_marker(workspace, intent_marker_name(i), digest));
      if (!intended) continue;  // never touched
      KS_TRY_ASSIGN(moved, target_may_have_moved(workspace, i, transaction.targets[i]));
      if (!moved) continue;  // as another program may have left it, never as this transaction did
      KS_TRY(restore_update_target(game_folder, workspace, removed_aside_name(i), transaction.targets[i]));
    }
    KS_TRY(stage_pending_file(workspace, fs::path(kRestoredMarkerName), digest));
  }

  auto cleaned = finish_update_workspace(workspace, false);
  if (!cleaned) {
    return fail(with_prefix(outcome == RecoveryOutcome::Committed
                                ? "The update was committed, but workspace cleanup failed: {}"
                                : "Previous files were restored, but workspace cleanup failed: {}",
                            cleaned.error()));
  }
  return outcome;
}

// A workspace without a manifest never changed the game folder. It is removed when it holds
// nothing but the staging folder, an empty backup folder and the staging file of a manifest that
// was being written; anything else, a copy of a user's file above all, is left for the user.
Status discard_unrecorded_workspace(const fs::path& workspace) {
  KS_TRY_ASSIGN(names, list_folder_names(workspace));
  for (const std::string& name : names) {
    const fs::path entry = workspace / name;
    struct stat st;
    if (::lstat(entry.c_str(), &st) != 0) return fail(os_error(errno));
    if (S_ISREG(st.st_mode) && is_random_name(name, StagingFile::kPendingPrefix)) continue;
    if (!S_ISDIR(st.st_mode)) return {};
    const std::string lowered = lower_unicode(lossy_utf8(name));
    if (lowered == kBackupFolderName) {
      KS_TRY_ASSIGN(backups, list_folder_names(entry));
      if (!backups.empty()) return {};
    } else if (lowered != kStagingFolderName) {
      return {};
    }
  }
  // Nothing of value is lost if this fails; the next recovery tries again.
  if (!fault_point("remove folder")) return {};
  (void)remove_folder_tree(workspace);
  return {};
}

}  // namespace

Error retained_workspace_error(const Error& cause, const fs::path& workspace) {
  return Error(fmt::format("{}\nRecovery workspace retained at {}. Keep this folder, resolve the reported problem, "
                           "and retry a ZIP install or native mod update in this game folder to resume recovery.",
                           cause.message, display_path(workspace)),
               cause.kind);
}

Status ensure_post_update_state(const UpdateTarget& target, const std::optional<std::string>& current) {
  if (current == target.replacement_sha256) return {};
  return fail(fmt::format("Recovery conflict at {}: expected {}, found {}. The current path was left untouched.",
                          display_path(fs::path(target.relative_path)),
                          target.replacement_sha256 ? *target.replacement_sha256 : kMissingFile,
                          current ? *current : kMissingFile));
}

Status restore_update_target(const fs::path& game_folder, const fs::path& workspace, std::string_view aside_name,
                             const UpdateTarget& target) {
  const fs::path relative(target.relative_path);
  KS_TRY_ASSIGN(current, sha256_optional_target(game_folder, relative));
  // Already as before: a repeated recovery finds its own earlier work here.
  if (current && current == target.original_sha256) return {};
  if (!current && !target.original_sha256) return {};
  KS_TRY(ensure_post_update_state(target, current));
  KS_TRY(refuse_vortex_managed_path(game_folder, relative));
  if (!target.backup_path) return move_new_file_aside(game_folder, workspace, aside_name, target);
  return restore_from_backup(game_folder, workspace, target, current.has_value());
}

Result<RecoveryOutcome> recover_update_workspace(const fs::path& game_folder, const fs::path& workspace) {
  auto outcome = settle_workspace(game_folder, workspace);
  if (!outcome) return fail(retained_workspace_error(outcome.error(), workspace));
  return outcome;
}

Status recover_retained_updates(const fs::path& game_folder) {
  KS_TRY_ASSIGN(names, list_folder_names(game_folder));
  std::vector<std::string> workspaces;
  for (const std::string& name : names) {
    if (!lower_unicode(lossy_utf8(name)).starts_with(kUpdateWorkspacePrefix)) continue;
    const fs::path entry = game_folder / name;
    struct stat st;
    if (::lstat(entry.c_str(), &st) != 0) return fail(os_error(errno));
    if (S_ISLNK(st.st_mode)) {
      return fail(retained_workspace_error(
          Error(fmt::format("Refusing to update through a linked path: {}", display_path(entry))), entry));
    }
    if (S_ISDIR(st.st_mode)) workspaces.push_back(name);
  }
  // Byte order of the names: the same order on every run.
  std::sort(workspaces.begin(), workspaces.end());

  for (const std::string& name : workspaces) {
    const fs::path workspace = game_folder / name;
    auto open = refuse_linked_path(workspace, fs::path(kTransactionManifestName));
    if (!open) return fail(retained_workspace_error(open.error(), workspace));
    bool recorded = *open;
    if (!recorded) {
      auto finished = refuse_linked_path(workspace, fs::path(kFinishedManifestName));
      if (!finished) return fail(retained_workspace_error(finished.error(), workspace));
      recorded = *finished;
    }
    if (recorded) {
      KS_TRY(recover_update_workspace(game_folder, workspace));
    } else {
      KS_TRY(discard_unrecorded_workspace(workspace));
    }
  }
  return {};
}

}  // namespace kestrine
