/*
 * Carries out the commands that read, write, roll back and release a game folder's profile, and
 * the check made before a player launch. Each resolves the folder and takes the native update lock
 * before it looks at the profile, and holds the lock until it returns. Reading, rollback and
 * release settle an interrupted step first; writing and the launch check do not. Commands that
 * change the profile on the page's behalf compare its expected revision before acting on the
 * request.
 */
#include "mod_profile/profile_commands.h"

#include <filesystem>

#include "base/safe_fs.h"
#include "game_facts/native_guards.h"
#include "game_facts/process_status.h"
#include "mod_profile/native_profile_records.h"
#include "mod_profile/plan_steps.h"
#include "mod_profile/profile_validation.h"
#include "mod_profile/profile_write_rules.h"
#include "mod_profile/rollback/pack_checkpoint.h"
#include "mod_profile/rollback_store/pack_discard.h"
#include "mod_profile/unfinished_plan.h"
#include "updates/update_lock.h"
#include "updates/update_recovery.h"

namespace kestrine::mod_profile {

namespace fs = std::filesystem;

namespace {

enum class Release { Rollback, Discard };

// Rollback and release share every step but the last two.
Result<ModProfileRead> release_or_roll_back(Release what, std::string_view game_root,
                                            const std::optional<std::string>& expected_revision,
                                            std::string_view plan_id, const platform::ProcessList& processes,
                                            SharedServerProcessRecord& server_record) {
  KS_TRY_ASSIGN(game, resolve_profile_game_root(game_root, ServerFolders::Allowed));
  KS_TRY(native_packages::ensure_game_stopped_for_native_packages(processes));
  KS_TRY_ASSIGN(lock, lock_native_updates(game, processes, server_record));
  KS_TRY_ASSIGN(stored, read_profile_lock(game));
  // A rollback already under way passes through here unchanged, so an interrupted one reaches the
  // rollback call below instead of having its steps settled.
  KS_TRY_ASSIGN(settled, settle_interrupted_step(game, std::move(stored), processes));
  KS_TRY(check_profile_revision(settled, expected_revision));
  remove_unrecorded_profile_leftovers(game, settled);
  if (settled.profile && settled.profile->rollback) {
    remove_retained_staging_leftovers(game, settled.profile->rollback->workspace);
  }
  if (what == Release::Rollback) {
    // Settling recovers transactions only when it finds a step "applying", so rollback asks for it
    // here before it touches files.
    KS_TRY(recover_retained_updates(game));
    return rollback_pack_checkpoint(game, std::move(settled), plan_id);
  }
  return discard_pack_checkpoint(game, std::move(settled), std::string(plan_id));
}

}  // namespace

// An absent expected revision matches only a read without one, so a page that saw no profile is
// refused once one exists.
Status check_profile_revision(const ModProfileRead& read, const std::optional<std::string>& expected_revision) {
  if (read.revision != expected_revision) return fail(std::string(kProfileChanged));
  return {};
}

Result<ModProfileRead> read_mod_profile(std::string_view game_root, const platform::ProcessList& processes,
                                        SharedServerProcessRecord& server_record) {
  KS_TRY_ASSIGN(game, resolve_profile_game_root(game_root, ServerFolders::Allowed));
  KS_TRY_ASSIGN(lock, lock_native_updates(game, processes, server_record));
  KS_TRY_ASSIGN(stored, read_profile_lock(game));
  // While a rollback is in progress, neither the recovery below nor settling may act on the files;
  // the read is answered as stored.
  const bool recovery_under_way =
      stored.profile && stored.profile->rollback && stored.profile->rollback->phase != kPhaseAvailable;
  if (!recovery_under_way) {
    // When this lookup finds nothing, recovery is left to settle_interrupted_step, which runs it
    // only for an "applying" step.
    KS_TRY_ASSIGN(server_folder, refuse_linked_path(game, fs::path(kServerExecutableName)));
    if (server_folder) KS_TRY(recover_retained_updates(game));
  }
  return settle_interrupted_step(game, std::move(stored), processes);
}

Result<ModProfileRead> write_mod_profile(std::string_view game_root, const std::optional<std::string>& expected_revision,
                                         ModProfile profile, const platform::ProcessList& processes,
                                         SharedServerProcessRecord& server_record) {
  KS_TRY_ASSIGN(game, resolve_profile_game_root(game_root, ServerFolders::Refused));
  KS_TRY_ASSIGN(lock, lock_native_updates(game, processes, server_record));
  KS_TRY_ASSIGN(stored, read_profile_lock(game));
  // Nothing is settled first, so the revision is compared with the profile exactly as stored.
  KS_TRY(check_profile_revision(stored, expected_revision));
  remove_unrecorded_profile_leftovers(game, stored);
  KS_TRY(check_native_records_unchanged(stored.profile, profile));
  KS_TRY(check_profile_write(stored.profile, profile));
  // True only when a plan appears where none was pending; replacing one pending plan with another
  // does not count.
  const bool new_plan = (!stored.profile || !stored.profile->pending_plan) && profile.pending_plan;
  {
    // A new plan's checkpoint is made below; whatever the page sent in its place is not judged.
    ModProfile checked = profile;
    // Cleared on a copy, so the profile handed to begin_pack_checkpoint still holds what the page
    // sent.
    if (new_plan) checked.rollback.reset();
    KS_TRY(validate_mod_profile(game, checked));
  }
  // Runs after every check and before the write, so a refused profile starts no checkpoint and a
  // failure here leaves the stored profile unreplaced.
  KS_TRY(begin_pack_checkpoint(game, stored, profile));
  return write_profile_lock(game, profile);
}

Result<ModProfileRead> rollback_mod_profile(std::string_view game_root, const std::optional<std::string>& expected_revision,
                                            std::string_view plan_id, const platform::ProcessList& processes,
                                            SharedServerProcessRecord& server_record) {
  return release_or_roll_back(Release::Rollback, game_root, expected_revision, plan_id, processes, server_record);
}

Result<ModProfileRead> discard_mod_profile_rollback(std::string_view game_root,
                                                    const std::optional<std::string>& expected_revision,
                                                    std::string_view plan_id, const platform::ProcessList& processes,
                                                    SharedServerProcessRecord& server_record) {
  return release_or_roll_back(Release::Discard, game_root, expected_revision, plan_id, processes, server_record);
}

Status check_player_launch_ready(std::string_view game_root, const platform::ProcessList& processes,
                                 SharedServerProcessRecord& server_record) {
  KS_TRY_ASSIGN(game, resolve_profile_game_root(game_root, ServerFolders::Refused));
  // Held during the check, so the plan is not judged while another holder of the lock is changing
  // it.
  KS_TRY_ASSIGN(lock, lock_native_updates(game, processes, server_record));
  return ensure_no_unfinished_package_plan(game);
}

}  // namespace kestrine::mod_profile
