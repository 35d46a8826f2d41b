// The page's commands on the mod profile of a game folder. Each resolves the folder, takes its
// native update lock (after the process check, for rollback and discard), and holds it until its
// answer is built; the lock is released on every outcome. Every answer but the launch check's is
// the profile as stored when the command ends, with its revision.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "game_facts/process_record.h"
#include "mod_profile/profile_lock.h"
#include "mod_profile/profile_records.h"
#include "platform/process_list.h"

namespace kestrine::mod_profile {

inline constexpr std::string_view kProfileChanged =
    "The game profile changed during this operation. Retry from the installed mod list to resume its current plan.";

// Both revisions absent, or both present and the same text byte for byte.
Status check_profile_revision(const ModProfileRead& read, const std::optional<std::string>& expected_revision);

// Reads the profile; in a dedicated-server folder recovers interrupted update transactions first
// (unless a rollback is under way), then settles an interrupted step, which may rewrite the file.
Result<ModProfileRead> read_mod_profile(std::string_view game_root, const platform::ProcessList& processes,
                                        SharedServerProcessRecord& server_record);

// Stores the page's whole profile after the revision, native-record, write-rule and validation
// checks; a new plan gets its pack checkpoint. Player folders only; no process check.
Result<ModProfileRead> write_mod_profile(std::string_view game_root, const std::optional<std::string>& expected_revision,
                                         ModProfile profile, const platform::ProcessList& processes,
                                         SharedServerProcessRecord& server_record);

// Rolls the checkpoint of `plan_id` back, while neither the game nor its server runs.
Result<ModProfileRead> rollback_mod_profile(std::string_view game_root, const std::optional<std::string>& expected_revision,
                                            std::string_view plan_id, const platform::ProcessList& processes,
                                            SharedServerProcessRecord& server_record);

// Releases the checkpoint of `plan_id`, keeping the installed changes, while neither the game nor
// its server runs.
Result<ModProfileRead> discard_mod_profile_rollback(std::string_view game_root,
                                                    const std::optional<std::string>& expected_revision,
                                                    std::string_view plan_id, const platform::ProcessList& processes,
                                                    SharedServerProcessRecord& server_record);

// Whether the player installation may be launched: no unfinished plan, pack recovery or update
// transaction.
Status check_player_launch_ready(std::string_view game_root, const platform::ProcessList& processes,
                                 SharedServerProcessRecord& server_record);

}  // namespace kestrine::mod_profile
