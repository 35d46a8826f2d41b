/*
 * Carries a profile's pack recovery point from creation to release, saving each change of phase
 * before the file work that depends on it. Beginning one changes only the caller's profile in
 * memory and the workspaces on disk, so the caller still has to save that profile. Rollback
 * restores slots from last to first, swaps the earlier package records back in and then hands over
 * to the discard, which empties the workspace before it drops the checkpoint. Rollback and discard
 * work on their own copy of the read and return it with the revision of the last write.
 */
#include "mod_profile/rollback/pack_checkpoint.h"

#include <fmt/format.h>

#include "base/safe_fs.h"
#include "base/temp_name.h"

#include "mod_profile/plan_steps.h"
#include "mod_profile/retained_package_rules.h"
#include "mod_profile/rollback_store/pack_discard.h"
#include "mod_profile/rollback_store/pack_restore.h"
#include "mod_profile/rollback_store/pack_store.h"

namespace kestrine::mod_profile {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSchemaWithCheckpoint = 2;
constexpr uint32_t kSchemaWithoutCheckpoint = 1;

// The name of what the checkpoint can undo: the pack's own name, or that of the first step that
// installs a requested root.
std::optional<std::string> root_name_of(const InstallPlan& plan) {
  // Steps are the outer loop, so plan order decides and not the order of the requests: steps A, B
  // with requested roots B, A give A's name.
  if (plan.native_pack) return plan.native_pack->name;
  for (const InstallStep& step : plan.steps) {
    for (const std::string& root : plan.requested_roots) {
      if (step.package.id == root) return step.package.name;
    }
  }
  return std::nullopt;
}

Status write_into(const fs::path& game_folder, ModProfileRead& read) {
  // The phase or flag being saved is already set in memory, so after a failure here `read` is
  // ahead of the file and must not be used further.
  KS_TRY_ASSIGN(written, write_profile_lock(game_folder, *read.profile));
  read.revision = std::move(written.revision);
  return {};
}

}  // namespace

void remove_unrecorded_profile_leftovers(const fs::path& game_folder, const ModProfileRead& stored) {
  if (auto folder = open_folder_no_follow(game_folder)) remove_leftover_staging_files(folder->get(), kProfileStagingPrefix);
  // A view into `stored`, which has to outlive the call below. Without a checkpoint it stays none
  // and no empty workspace is spared.
  std::optional<std::string_view> named;
  if (stored.profile && stored.profile->rollback) named = stored.profile->rollback->workspace;
  remove_empty_pack_workspaces(game_folder, named);
}

Status ensure_no_pack_recovery(const ModProfile& profile) {
  if (profile.rollback && profile.rollback->phase != kPhaseAvailable) {
    return fail(std::string(kUnfinishedPackRecovery));
  }
  return {};
}

Status require_pack_checkpoint(const ModProfile& profile, const std::optional<std::string>& plan_id) {
  if (!profile.rollback) return fail(std::string(kNoRetainedOriginals));
  if (plan_id && *plan_id != profile.rollback->plan_id) return fail(std::string(kRecoveryPointChanged));
  return {};
}

Status begin_pack_checkpoint(const fs::path& game_folder, const ModProfileRead& stored, ModProfile& profile) {
  const bool stored_plan = stored.profile && stored.profile->pending_plan;
  // A stored pending plan is being continued, and a new checkpoint would release the originals its
  // finished steps may need.
  if (stored_plan || !profile.pending_plan) return {};
  const InstallPlan& plan = *profile.pending_plan;
  for (const InstallStep& step : plan.steps) {
    // The new checkpoint starts without receipts, so it could not undo a step that has already
    // run.
    if (step.status != kStatusPlanned || step.targets) {
      return fail("A new dependency plan must begin before any package has been applied.");
    }
  }
  std::optional<std::string> root_name = root_name_of(plan);
  if (!root_name) return fail(incomplete_profile());

  PackCheckpoint checkpoint;
  checkpoint.plan_id = plan.id;
  checkpoint.root_name = std::move(*root_name);
  // The final name has this length, so the size check below holds for it.
  checkpoint.workspace = std::string(kPackWorkspacePrefix) + std::string(kPackWorkspaceRandomLength, 'A');
  checkpoint.phase = kPhaseAvailable;
  if (stored.profile) {
    checkpoint.before_packages = stored.profile->packages;
    checkpoint.before_requested_roots = stored.profile->requested_roots;
  }
  // Work goes on in a copy, so a failure at any later step leaves the caller's profile as it was.
  // The encoded text is thrown away; only its failure matters, and it has to come before the old
  // recovery point is given up.
  ModProfile candidate = profile;
  candidate.schema_version = kSchemaWithCheckpoint;
  candidate.rollback = checkpoint;
  KS_TRY(encode_profile_lock(game_folder, candidate));

  // The discard gets a copy and saves the profile itself, so `stored` still shows the old
  // checkpoint and revision afterwards.
  if (stored.profile && stored.profile->rollback) KS_TRY(discard_pack_checkpoint(game_folder, stored, std::nullopt));
  // Made last, so no earlier failure leaves a workspace behind. If the caller stops before saving,
  // the empty folder is one that remove_unrecorded_profile_leftovers takes away.
  KS_TRY_ASSIGN(workspace, create_pack_workspace(game_folder));
  candidate.rollback->workspace = std::move(workspace);
  profile = std::move(candidate);
  return {};
}

Result<ModProfileRead> rollback_pack_checkpoint(const fs::path& game_folder, ModProfileRead read,
                                                std::string_view plan_id) {
  if (!read.profile) return fail(incomplete_profile());
  ModProfile& profile = *read.profile;
  KS_TRY(require_pack_checkpoint(profile, std::string(plan_id)));
  PackCheckpoint& checkpoint = *profile.rollback;
  // In this phase retained copies may already be deleted, so nothing can be put back from them.
  if (checkpoint.phase == kPhaseDiscarding) return fail("The files are already settled. Finish backup cleanup on the Main page.");

  // Comes before the phase change: a conflict found here leaves an available checkpoint available,
  // with no file restored.
  KS_TRY(check_pack_restore(game_folder, checkpoint.workspace, pack_list(checkpoint, true)));
  if (checkpoint.phase != kPhaseRestoring) {
    checkpoint.phase = kPhaseRestoring;
    KS_TRY(write_into(game_folder, read));
  }
  for (auto receipt = checkpoint.receipts.rbegin(); receipt != checkpoint.receipts.rend(); ++receipt) {
    if (receipt->restored) continue;
    KS_TRY(restore_pack_slot(game_folder, checkpoint.workspace, receipt->step_index, receipt->files.targets));
    // Saved slot by slot. A stop between the restore and this write only repeats the slot, since a
    // file that already holds its original passes the conflict check.
    receipt->restored = true;
    KS_TRY(write_into(game_folder, read));
  }
  // The old records, the dropped plan and the new phase go out in one write, so no saved profile
  // has only some of them. The plan must be gone, or the discard below would refuse.
  profile.packages = checkpoint.before_packages;
  profile.requested_roots = checkpoint.before_requested_roots;
  profile.pending_plan.reset();
  checkpoint.phase = kPhaseDiscarding;
  KS_TRY(write_into(game_folder, read));
  return discard_pack_checkpoint(game_folder, std::move(read), std::string(plan_id));
}

Result<ModProfileRead> discard_pack_checkpoint(const fs::path& game_folder, ModProfileRead read,
                                               const std::optional<std::string>& plan_id) {
  if (!read.profile) return fail(incomplete_profile());
  ModProfile& profile = *read.profile;
  if (plan_id) KS_TRY(require_pack_checkpoint(profile, plan_id));
  if (!profile.rollback) return fail(std::string(kNoRetainedOriginals));
  PackCheckpoint& checkpoint = *profile.rollback;
  if (profile.pending_plan || checkpoint.phase == kPhaseRestoring) {
    return fail("Finish the pending install or its rollback before releasing the recovery point.");
  }
  // Saved before the first deletion, because from then on a rollback must be refused. A resumed
  // discard skips the write.
  if (checkpoint.phase != kPhaseDiscarding) {
    checkpoint.phase = kPhaseDiscarding;
    KS_TRY(write_into(game_folder, read));
  }
  // On failure the saved profile keeps its checkpoint in the discarding phase, so a later call
  // comes straight back to this cleanup.
  if (auto discarded = discard_pack_workspace(game_folder, checkpoint.workspace, pack_list(checkpoint)); !discarded) {
    return fail(fmt::format("Package changes are settled, but retained-backup cleanup needs attention. Use Finish "
                            "cleanup on the Main page. {}",
                            discarded.error().message));
  }
  profile.rollback.reset();
  profile.schema_version = kSchemaWithoutCheckpoint;
  KS_TRY(write_into(game_folder, read));
  return read;
}

}  // namespace kestrine::mod_profile
