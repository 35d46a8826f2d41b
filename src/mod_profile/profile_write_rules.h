// What the page may change when it stores a whole profile it edited: start a dependency plan, mark
// downloaded steps, record a step's archive digest, mark preserved steps applied, and clear a
// finished plan. Everything the native side keeps itself (the pack checkpoint, observed archive
// digests, the statuses and targets of steps being applied) must come back exactly as stored.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"
#include "mod_profile/profile_records.h"

namespace kestrine::mod_profile {

inline constexpr std::string_view kNewProfileMustBeEmpty =
    "A new installation profile must start without completed package or recovery records.";
inline constexpr std::string_view kUnfinishedPackRecovery =
    "This installation has unfinished pack recovery. Resume it from the Main page before installing mods.";
inline constexpr std::string_view kRecoveryRecordsKept =
    "Pack recovery records are maintained by Manager's native installer. Refresh the profile before retrying.";
inline constexpr std::string_view kArchivePinsKept =
    "Previously observed archive hashes cannot be removed by an install plan.";
inline constexpr std::string_view kPlanMustStartFromProfile = "A new plan must start from the current completed profile.";
inline constexpr std::string_view kPlanUnfinished =
    "The dependency plan is unfinished. Resume it or use pack rollback instead of discarding its progress.";
inline constexpr std::string_view kPlanChanged =
    "The pending dependency plan changed. Resume or roll it back before starting another plan.";
inline constexpr std::string_view kPlanRewritten = "The recorded package plan cannot be rewritten during installation.";

// Compares the stored profile (none when the folder has none yet) with the one the page sends and
// refuses every change the page may not make, with the first broken rule's sentence.
Status check_profile_write(const std::optional<ModProfile>& stored, const ModProfile& proposed);

}  // namespace kestrine::mod_profile
