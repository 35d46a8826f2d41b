// Putting a pack's originals back, step by step. check_pack_restore proves, before anything
// changes, that every slot still to be restored can be: its receipt matches the profile, its
// copies and moved-aside files are intact, and every path holds a state the store knows, walking
// the steps in restore order so that a path two steps changed is judged by what the later step's
// restore will leave there. restore_pack_slot then restores one slot, last target first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mod_profile/retained_package_rules.h"
#include "mod_profile/retained_records.h"

namespace kestrine::mod_profile {

// A path under a brand folder's Mods or UserData that the game folder no longer uses is restored
// under the brand folder it uses now, unless the recorded place still exists.
std::filesystem::path rebase_retained_path(const std::filesystem::path& resolved_root, std::string_view relative);

// The path holds the target's original or its replacement (a missing file counting when one of
// them is absent). "Pack restore conflict at {}: ..."
Status check_restore_conflict(const RetainedTarget& target, const std::optional<std::string>& current);

// Changes nothing.
Status check_pack_restore(const std::filesystem::path& game_folder, std::string_view workspace_name,
                          const std::vector<RetainedSlot>& pack);

// Repeatable: an interrupted run leaves every target either restored or as the step left it. The
// folders the step created go too once they are empty.
Status restore_pack_slot(const std::filesystem::path& game_folder, std::string_view workspace_name, uint64_t slot,
                         const std::vector<RetainedTarget>& targets);

}  // namespace kestrine::mod_profile
