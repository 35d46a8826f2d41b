// The launch guard of the mod profile: an installation whose kestrine-profile.lock.json records an
// unfinished package plan or pack recovery, or whose folder keeps an update transaction that
// needs recovery, must not be launched or joined from.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace kestrine {

inline constexpr std::string_view kProfileLockFileName = "kestrine-profile.lock.json";
inline constexpr size_t kProfileLockByteLimit = 4 * 1024 * 1024;

// Reads the installation's mod profile (no profile file is no objection) and fails on a pending
// install plan, on a rollback checkpoint in any phase but "available", and then on a retained
// update transaction (refuse_retained_updates). Takes no lock and changes nothing.
Status ensure_no_unfinished_package_plan(const std::filesystem::path& installation_folder);

}  // namespace kestrine
