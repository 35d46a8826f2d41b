// The page's command that applies one downloaded catalog package of the pending install plan to a
// player installation. The page has downloaded the step's archive, recorded the step "downloaded"
// with the archive's SHA-256, and observed the installed mods; the command copies the archive into
// the game folder, checks it against the recorded digest, and installs it as one update
// transaction. Inside the transaction, before any file of the game folder changes, the step
// callback checks the staged package, refuses changes to other mods' places, retains the originals
// for the plan's recovery point and writes the step "applying" with its targets; after the commit
// the step is written "applied".
//
//   downloaded --callback--> applying --commit, final write--> applied
//
// When the command stops between the callback's write and its own, the next profile command that
// settles the plan resolves the step from the files it finds.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "game_facts/process_record.h"
#include "mod_profile/installed_package_checks.h"
#include "mod_profile/profile_lock.h"
#include "mod_profile/profile_records.h"
#include "platform/process_list.h"
#include "updates/transaction_record.h"

namespace kestrine::mod_profile {

inline constexpr size_t kMaxProtectedPaths = 4096;

inline constexpr std::string_view kResumeNativeFromNativePackages =
    "Resume this native package from Native packages using its original ZIP.";
inline constexpr std::string_view kNotNextDownloadedStep =
    "The requested package is not the next downloaded step in this profile.";
inline constexpr std::string_view kArchiveDigestChanged =
    "The downloaded archive no longer matches its recorded SHA-256. The pending plan was preserved.";
inline constexpr std::string_view kManifestNotReplaced =
    "The archive does not replace the selected package's manifest in its expected location.";
inline constexpr std::string_view kInstallLocationConflict =
    "The selected package's install location changed or conflicts with existing files. Refresh before retrying.";

// What the step callback works with: the command's own profile, changed in place.
struct StagedPackageContext {
  std::filesystem::path game_folder;
  const std::vector<ExpectedFile>& expected_files;
  ModProfile& profile;
  size_t step_index;
  const std::vector<ProtectedKey>& protected_keys;
};

// Applies the first unapplied step of the pending plan, which must be the downloaded catalog
// package `package_id`, from the archive at `source`. Player folders only; no process check.
Result<ModProfileRead> apply_mod_profile_package(std::string_view game_root,
                                                 const std::optional<std::string>& expected_revision,
                                                 std::string_view package_id, std::string_view source,
                                                 const std::vector<ExpectedFile>& expected_files,
                                                 const std::vector<ProtectedPath>& protected_paths,
                                                 const platform::ProcessList& processes,
                                                 SharedServerProcessRecord& server_record);

// The update transaction's pre-apply hook: the observed files once more, the staged manifest and
// where the changes put it, other mods' places, the pack receipt, then the step written
// "applying". A failure leaves the profile file and the game folder as they were.
Status apply_staged_profile_package(StagedPackageContext& context, const std::vector<UpdateTarget>& changes,
                                    const std::filesystem::path& staging_folder);

}  // namespace kestrine::mod_profile
