// The native packages recorded in a mod profile: packages with the dependency basis
// "kestrine-native-required-versions", usually carrying the NativeArchive of the local ZIP they came
// from, and the pending plan of a native pack install, which carries the pack descriptor. These
// rules keep those records consistent wherever a profile is read, validated or written, and move
// their recorded paths onto the brand folder ("Kestrine" or "Corvane") that holds the game
// folder's native mods now.
//
// IDs are compared by match key; everything else byte for byte. Only the two rebasing operations
// change what they are given; the others only read.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mod_profile/profile_records.h"

namespace kestrine::mod_profile {

// At most this many files, and this many bytes of files, in all archives of one native pack plan.
inline constexpr uint64_t kNativePackPlanMaxFiles = 32768;
inline constexpr uint64_t kNativePackPlanMaxFileBytes = 2147483648;  // 2 GiB

inline constexpr std::string_view kResumeNativeInstall =
    "Resume native package installation from Native packages, or use Pack recovery.";
inline constexpr std::string_view kCatalogConflictsWithNative =
    "A catalog package conflicts with a recorded native mod ID. Its native package and profile were preserved.";

// The package, manifest and assembly paths and every file path of each recorded native archive
// (in `packages`, the plan's steps and the checkpoint's earlier packages) get the game folder's
// current native home folder as their first component, when that component is either brand
// folder name in any ASCII case. In memory only; never fails.
void rebase_profile_native_paths(const std::filesystem::path& game_folder, ModProfile& profile);

// The observation's paths with `home` in place of the last brand folder that stands right before
// a "Mods" component (both in any ASCII case), the components then joined with the platform's
// separator; a path without such a pair stays exactly as it was.
InstallObservation rebase_observation_paths(InstallObservation observation, std::string_view home);

// Whether two observations (none counting as null) are equal once both are rebased onto the game
// folder's native home folder.
bool observations_equal(const std::filesystem::path& game_folder, const std::optional<InstallObservation>& first,
                        const std::optional<InstallObservation>& second);
// The same, rebased onto `home`, the native home folder name the caller found.
bool observations_equal(std::string_view home, const std::optional<InstallObservation>& first,
                        const std::optional<InstallObservation>& second);

// A package without the native basis must carry no archive and not come from a local archive. With
// the basis, an installed dependency without an archive passes; otherwise the archive must pass
// validate_native_archive (its message) and agree with the package: provider
// "kestrine-native-local" without author and slug, url "urn:sha256:" and the archive's digest, the
// same id, name and version, ownership "native", enabled, archiveSha256 absent or the archive's,
// and the dependencies the archive's required IDs as a set of match keys. Any other failure is the
// profile's incomplete-data message.
Status validate_native_profile_package(const ProfilePackage& package);

// A plan without a pack descriptor passes. Otherwise the descriptor passes the pack rules again
// unchanged, the plan has one step per pack package and its requested roots are the pack's IDs in
// order, and each step is a local native package that matches its descriptor entry, within the
// pack's file count and size, in the order some applied steps, at most one in another status, then
// planned ones. Pack rule messages pass unchanged; anything else is the incomplete-data message.
Status validate_native_pack_plan(const InstallPlan& plan);

// The guard of the page's profile write: neither profile may carry a plan with a native step, the
// native records must be identical in both (none stored counts as none recorded), and the new plan
// may not hold a package under the ID of a recorded native package.
Status check_native_records_unchanged(const std::optional<ModProfile>& stored, const ModProfile& proposed);

// The index of the first step, in plan order, whose status is not exactly "applied"; none when
// every step is applied or there is none. Native pack installs and catalog package applications
// both resume a plan there.
std::optional<size_t> count_applied_steps(const std::vector<InstallStep>& steps);

// Copies, in order, of the packages with the native dependency basis.
std::vector<ProfilePackage> native_profile_records(const std::vector<ProfilePackage>& packages);

// The match keys of the IDs.
std::set<std::string> dependency_key_set(const std::vector<std::string>& ids);

}  // namespace kestrine::mod_profile
