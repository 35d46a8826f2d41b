#include "updates/update_apply.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/elastic_pool.h"
#include "base/fault_injection.h"
#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "game_facts/reserved_paths.h"
#include "updates/update_recovery.h"
#include "updates/workspace_files.h"

namespace kestrine {

namespace fs = std::filesystem;

namespace {

// A flush before any target has changed: the installed files are as they were.
Status flushed_before_any_change(Status flushed) {
  if (flushed || flushed.error().kind == ErrorKind::Interrupted) return flushed;
  return fail(Error(fmt::format("Could not save the files prepared for the update to disk: {}. No installed file "
                                "was changed.",
                                flushed.error().message),
                    flushed.error().kind));
}

Error wrapped(const Error& cause, std::string text) { return Error(std::move(text), cause.kind); }

// Backups, digests and the record. The game folder is only read.
struct PreparedTransaction {
  UpdateTransaction record;
  std::string digest;
};

// The digest of each staged replacement (empty for a removal), all hashed at once on the pool.
// Each failure stays in its place, for the caller to answer in plan order.
std::vector<Result<std::string>> hash_staged_files(const std::vector<PlannedChange>& plan) {
  std::vector<Result<std::string>> digests(plan.size(), std::string());
  (void)run_in_index_order(ElasticPool::shared(), processor_helpers(plan.size()), plan.size(),
                           [&](size_t) -> IndexStep {
                             return [&](uint64_t index) -> Status {
                               const PlannedChange& change = plan[index];
                               if (change.stagedSource) digests[index] = sha256_ordinary_file(*change.stagedSource);
                               return {};
                             };
                           });
  return digests;
}

Result<PreparedTransaction> prepare_update(const fs::path& canonical_folder, const fs::path& workspace,
                                           const std::vector<PlannedChange>& plan) {
  KS_TRY(fault_point("create folder"));
  if (::mkdir((workspace / kBackupFolderName).c_str(), 0700) != 0) return fail(os_error(errno));

  std::vector<Result<std::string>> staged_digests = hash_staged_files(plan);
  // The backups and staged replacements are flushed together once all are made.
  FlushBatch flushes;
  PreparedTransaction prepared;
  prepared.record.kind = kUpdateTransactionKind;
  prepared.record.version = kUpdateTransactionVersion;
  prepared.record.root_sha256 = path_key_sha256(canonical_folder);
  for (size_t i = 0; i < plan.size(); ++i) {
    const PlannedChange& change = plan[i];
    const std::string shown = display_path(change.target);
    KS_TRY_ASSIGN(current, sha256_optional_target(canonical_folder, change.target));
    if (current.has_value() != change.existed) {
      return fail(fmt::format("{} changed while the update was being prepared. The installed mod was not changed.", shown));
    }
    if (!change.stagedSource && current != change.expectedSha256) {
      return fail(fmt::format("{} changed while its removal was being prepared. No installed files were changed.", shown));
    }

    UpdateTarget target;
    target.relative_path = change.target.native();
    target.originally_existed = change.existed;
    if (current) {
      const std::string backup = backup_relative_path(i);
      const fs::path backup_file = join_relative_path(workspace, backup);
      KS_TRY(back_up_file(join_relative_path(canonical_folder, target.relative_path), backup_file, &flushes));
      // The copy is trusted only once its own digest shows it.
      KS_TRY_ASSIGN(copy_digest, sha256_ordinary_file(backup_file));
      if (copy_digest != *current) {
        return fail(fmt::format("{} changed while it was being backed up. The installed mod was not changed.", shown));
      }
      target.backup_path = backup;
      target.original_sha256 = std::move(*current);
    }
    if (change.stagedSource) {
      KS_TRY_ASSIGN(replacement, std::move(staged_digests[i]));
      target.replacement_sha256 = std::move(replacement);
      flushes.add_file(*change.stagedSource);
    }
    prepared.record.targets.push_back(std::move(target));
  }
  // The record's bytes are written under a passing name and flushed with the files it names;
  // only its name, given once all of them are on disk, makes it the record.
  KS_TRY_ASSIGN(bytes, encode_update_transaction(prepared.record));
  prepared.digest = sha256_hex(bytes);
  KS_TRY_ASSIGN(workspace_fd, open_folder_no_follow(workspace));
  KS_TRY_ASSIGN(record, write_pending_file(workspace_fd.get(), workspace, bytes, flushes));
  // Every backup and replacement is on disk before the record that names it. A failure answers
  // the first failing file in plan order.
  KS_TRY(flushed_before_any_change(flushes.flush_file_systems()));
  KS_TRY(move_path(record, workspace / kTransactionManifestName, false));
  return prepared;
}

// Both checks made before a target changes, and again just before its move. `vortex` is the
// pass's reading of the deployment metadata.
Status check_target_untouched(const fs::path& canonical_folder, VortexManagedPaths& vortex, const fs::path& relative,
                              const UpdateTarget& target) {
  KS_TRY(vortex.refuse(relative));
  return verify_unchanged_since_backup(canonical_folder, target);
}

Status check_target_untouched(const fs::path& canonical_folder, const fs::path& relative, const UpdateTarget& target) {
  VortexManagedPaths vortex(canonical_folder);
  return check_target_untouched(canonical_folder, vortex, relative, target);
}

}  // namespace

Status skip_pre_apply(const std::vector<UpdateTarget>&, const fs::path&) { return {}; }

WorkspaceOwner::~WorkspaceOwner() {
  if (released_) return;
  // Nothing of the game folder is in it yet; a workspace left behind is cleared by the next
  // recovery or left for the user, never trusted.
  if (!fault_point("remove folder")) return;
  (void)remove_folder_tree(workspace_);
}

Status verify_unchanged_since_backup(const fs::path& canonical_folder, const UpdateTarget& target) {
  const fs::path relative(target.relative_path);
  KS_TRY_ASSIGN(current, sha256_optional_target(canonical_folder, relative));
  if (current == target.original_sha256) return {};
  return fail(fmt::format("{} changed after it was backed up. Its current contents were not replaced.",
                          display_path(relative)));
}

Status apply_update_targets(const fs::path& canonical_folder, const fs::path& workspace, std::string_view digest,
                            const std::vector<PlannedChange>& plan, const UpdateTransaction& transaction) {
  // Every replacement waits in the workspace under its target's index, and every intent marker is
  // on disk, before the first target changes: first the replacements' new names and the markers'
  // bytes, then the markers' names. A replacement still waiting there tells recovery that its
  // target never moved, whatever another program made of it in the meantime.
  FlushBatch flushes;
  std::vector<PlannedChange> waiting = plan;
  std::vector<fs::path> markers;
  // One pass before anything changes reads the deployment metadata once, as every pass over many
  // paths does; each move below reads it again.
  VortexManagedPaths before_changes(canonical_folder);
  // Every marker is made in the workspace as it was reached here, without a link on the way.
  KS_TRY_ASSIGN(workspace_fd, open_folder_no_follow(workspace));
  for (size_t i = 0; i < plan.size(); ++i) {
    KS_TRY(check_target_untouched(canonical_folder, before_changes, plan[i].target, transaction.targets[i]));
    if (plan[i].stagedSource) {
      waiting[i].stagedSource = workspace / replacement_name(i);
      KS_TRY(move_path(*plan[i].stagedSource, *waiting[i].stagedSource, false, flushes));
    }
    KS_TRY_ASSIGN(marker, write_pending_file(workspace_fd.get(), workspace, digest, flushes));
    markers.push_back(std::move(marker));
  }
  KS_TRY(flushed_before_any_change(flushes.flush_file_systems()));
  for (size_t i = 0; i < markers.size(); ++i) {
    KS_TRY(move_path(markers[i], workspace / intent_marker_name(i), false, flushes));
  }
  KS_TRY(flushed_before_any_change(flushes.flush()));

  // No replacement may have changed since the record named it.
  std::vector<Result<std::string>> staged_digests = hash_staged_files(waiting);
  for (size_t i = 0; i < plan.size(); ++i) {
    if (!plan[i].stagedSource) continue;
    KS_TRY_ASSIGN(staged_digest, std::move(staged_digests[i]));
    if (staged_digest != transaction.targets[i].replacement_sha256) {
      return fail(fmt::format("The staged replacement for {} changed.", display_path(plan[i].target)));
    }
  }

  // Then every target changes; the moves are flushed together before the commit marker.
  for (size_t i = 0; i < plan.size(); ++i) {
    const PlannedChange& change = waiting[i];
    const UpdateTarget& target = transaction.targets[i];
    const fs::path destination = join_relative_path(canonical_folder, target.relative_path);
    if (!change.stagedSource) {
      KS_TRY(check_target_untouched(canonical_folder, change.target, target));
      KS_TRY(move_path(destination, workspace / deleted_aside_name(i), false, flushes));
      continue;
    }
    KS_TRY(create_parent_folders(canonical_folder, change.target, &flushes));
    KS_TRY(check_target_untouched(canonical_folder, change.target, target));
    KS_TRY(move_path(*change.stagedSource, destination, target.originally_existed, flushes));
  }
  KS_TRY(flushes.flush());
  return stage_pending_file(workspace, fs::path(kCommittedMarkerName), digest);
}

// The flushes of a transaction, in order (a process that dies loses nothing; a power cut loses
// every write not yet flushed, so each flush must come before the step that relies on it). Each
// phase waits for all of its flushes before the next step:
//   1. the workspace's entry in the game folder (when it is created);
//   2. every backup copy and every staged replacement, the record's bytes under a passing name,
//      and the backup folder: one syncfs for each file system they are on;
//   3. the record, moved to its name with its folder;
//   4. every replacement's move to its waiting name in the workspace and every intent marker's
//      bytes (one syncfs, as in 2); then, the markers moved to their names, the workspace folder;
//   5. no flush while the targets change; then every folder a move or a new folder changed, once
//      each, all issued at once on the pool;
//   6. the commit marker with its folder.
// In 2 and 4 one syncfs stands in for thousands of fsyncs: on Linux it returns only once the file
// system has written back every dirty file of it and, on ext4, xfs and btrfs, committed its
// journal (or transaction), so each file's bytes and each folder entry are as durable as an fsync
// of each would make them; since Linux 5.8 it also reports a writeback error of any of them. Its
// cost: it also waits for other programs' unwritten data on that file system, yet a contended disk
// serves one such wait far sooner than thousands of fsyncs. The files are grouped by device, so a
// folder mounted inside the game folder gets its own syncfs.
// Recovery handles every durable prefix of this. Without a durable record the workspace is
// unrecorded and no file of the game folder has moved (moves come only after 4). A durable record
// means every backup and replacement it names is complete (2). No target moves before every intent
// marker is on disk with its bytes (4), so a target whose move reached the disk has its marker, and
// a target with a marker holds either its original (not moved yet, or its move lost) or its
// complete replacement; recovery restores either to the original. A target whose replacement still
// waits in the workspace (4), or whose file to remove is not aside, never moved: another program
// may have changed it since, and recovery leaves it as it is. A file moved into a folder
// whose new entry was lost is lost with it, but folders are created only for targets that did not
// exist, whose original state is that absence. A durable commit marker follows the flushes of
// every move (5), so all replacements are in place when recovery finishes the transaction.
Status prepare_and_apply_update(const fs::path& canonical_folder, WorkspaceOwner& owner, const fs::path& staging_folder,
                                const std::vector<PlannedChange>& plan, const PreApplyHook& pre_apply,
                                std::optional<fs::path>* left_to_finish) {
  if (plan.empty()) return pre_apply({}, staging_folder);
  const fs::path& workspace = owner.path();
  KS_TRY_ASSIGN(prepared, prepare_update(canonical_folder, workspace, plan));
  KS_TRY(pre_apply(prepared.record.targets, staging_folder));
  // From here on the workspace holds the only way back: recovery decides its end.
  owner.release();

  if (auto applied = apply_update_targets(canonical_folder, workspace, prepared.digest, plan, prepared.record);
      !applied) {
    const Error& e = applied.error();
    auto recovered = recover_update_workspace(canonical_folder, workspace);
    if (!recovered) return fail(wrapped(e, fmt::format("Update failed: {}\n{}", e.message, recovered.error().message)));
    if (*recovered == RecoveryOutcome::Restored) {
      return fail(wrapped(e, fmt::format("Update failed. Previous files were restored. {}", e.message)));
    }
    return fail(wrapped(e, fmt::format("The update was applied, but finalization reported an error: {}", e.message)));
  }

  if (left_to_finish != nullptr) {
    *left_to_finish = workspace;
    return {};
  }
  return finish_committed_update(workspace);
}

Status finish_committed_update(const fs::path& workspace) {
  if (auto finished = finish_update_workspace(workspace, false); !finished) {
    return fail(wrapped(finished.error(),
                        fmt::format("The update was committed, but its recovery workspace could not be cleaned up: "
                                    "{}\nRecovery workspace retained at {}. Keep this folder, resolve the reported "
                                    "problem, and retry a ZIP install or native mod update in this game folder to "
                                    "resume recovery.",
                                    finished.error().message, display_path(workspace))));
  }
  return {};
}

}  // namespace kestrine
