// The launch guard of the mod profile: an installation whose kestrine-profile.lock.json records an
// unfinished package plan or pack recovery, or whose folder keeps an update transaction that
// needs recovery, must not be launched, joined from, or have its server settings changed.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "mod_profile/profile_lock.h"

namespace kestrine {

using mod_profile::kProfileLockByteLimit;
using mod_profile::kProfileLockFileName;

// Reads the installation's mod profile with the profile reader (its refusals pass on unchanged; no
// profile file is no objection), then fails on a pending install plan, on a rollback checkpoint in
// any phase but "available", and last on a retained update transaction (refuse_retained_updates).
// Takes no lock and changes nothing; callers hold the folder's native update lock.
//
// `installation_folder` is the resolved game folder (canonical, as resolve_profile_game_root or the
// caller's own resolution answers it): the profile's recorded game folder must name it.
Status ensure_no_unfinished_package_plan(const std::filesystem::path& installation_folder);

}  // namespace kestrine
