// The recovery point of a pack installation: the profile's `rollback` checkpoint, taken when a new
// plan is written, from which the pack is rolled back file by file or its retained data released.
//
//   available  -> restoring   a rollback passed its checks and begins putting originals back
//   available  -> discarding  the recovery point is released (by the page, or by a newer plan)
//   restoring  -> discarding  every slot is restored and the earlier package records are back
//   discarding -> (none)      the pack workspace is gone
//
// Every phase change is written to the profile before the work that follows it, and every restored
// slot at once, so an interrupted rollback or release resumes where it stopped. Callers hold the
// game folder's native update lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mod_profile/profile_lock.h"
#include "mod_profile/profile_records.h"
#include "mod_profile/profile_write_rules.h"

namespace kestrine::mod_profile {

inline constexpr std::string_view kNoRetainedOriginals =
    "This plan has no retained originals. Older installs cannot be rolled back automatically.";
inline constexpr std::string_view kRecoveryPointChanged = "The displayed recovery point changed. Refresh before trying again.";

// When `profile` starts a new plan over the stored read, gives it a new "available" checkpoint:
// checks the plan has not begun and that the profile fits, releases the stored checkpoint, and
// makes a new pack workspace. The caller writes the profile. Otherwise changes nothing.
Status begin_pack_checkpoint(const std::filesystem::path& game_folder, const ModProfileRead& stored,
                             ModProfile& profile);

// Removes what stopped profile writes left in the game folder that no record of `stored` names:
// ".kestrine-profile-" staging files, and empty pack workspaces other than its checkpoint's. Under
// the native update lock (which the caller holds, having read `stored` under it) nothing else makes
// them; whatever `stored` names is left alone.
void remove_unrecorded_profile_leftovers(const std::filesystem::path& game_folder, const ModProfileRead& stored);

// Passes without a checkpoint or with one that is "available"; else kUnfinishedPackRecovery.
Status ensure_no_pack_recovery(const ModProfile& profile);

// The profile has a checkpoint, for `plan_id` when one is given.
Status require_pack_checkpoint(const ModProfile& profile, const std::optional<std::string>& plan_id);

// Puts back every slot not yet restored, last first, then the earlier package records, drops the
// plan and releases the checkpoint. Answers the last write.
Result<ModProfileRead> rollback_pack_checkpoint(const std::filesystem::path& game_folder, ModProfileRead read,
                                                std::string_view plan_id);

// Removes the retained data and then the checkpoint, keeping the installed changes. Answers the
// last write.
Result<ModProfileRead> discard_pack_checkpoint(const std::filesystem::path& game_folder, ModProfileRead read,
                                               const std::optional<std::string>& plan_id);

}  // namespace kestrine::mod_profile
