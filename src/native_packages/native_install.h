// The page's two commands for one native package ZIP: the review (inspect the archive, plan it
// against the installation's mod profile, change nothing) and the install (check that nothing
// changed since the review, record the plan, install the files through one update transaction).
// Every stage of an install is written to kestrine-profile.lock.json before the next begins, so an
// install that stops part-way is resumed by installing the same ZIP again, and a step left
// "applying" is settled by what its files hold.
//
// Both commands hold the installation's native update lock for all their work, and refuse while the
// game or its dedicated server runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "game_facts/process_record.h"
#include "mod_profile/profile_lock.h"
#include "mod_profile/profile_records.h"
#include "native_formats/native_records.h"
#include "native_packages/native_planning.h"
#include "platform/process_list.h"

namespace kestrine::native_packages {

inline constexpr std::string_view kReviewedZipChanged =
    "The selected ZIP changed since review. Select it again before installing.";
inline constexpr std::string_view kPendingInstallChanged =
    "The pending install changed. Select the ZIP again to review its current plan.";
inline constexpr std::string_view kNotTheRecordedZip = "Select the exact ZIP recorded by the unfinished native package plan.";
inline constexpr std::string_view kZipNotThePlans = "The ZIP does not match the unfinished native plan.";
inline constexpr std::string_view kDependenciesChanged =
    "The installed native dependencies changed since this plan began. Restore them or roll back the pending plan.";
inline constexpr std::string_view kResumePackPlan = "Resume this plan from Portable native packs, or use Pack recovery.";
inline constexpr std::string_view kFinishCatalogPlan =
    "Finish the existing catalog plan or use Pack recovery before installing a native ZIP.";
inline constexpr std::string_view kStagedFilesDiffer = "Staged native package files differ from the reviewed archive.";

// The notices every review shows, in this order.
inline constexpr std::string_view kReviewNotices[] = {
    "Exact required versions are present. This checks files and declarations, not mod execution or dedicated-server "
    "compatibility.",
    "Existing config/userdata folders and .cfg/.ini files are preserved. Other modified or unowned files stop an "
    "update.",
    "Starting this install replaces the previous completed pack recovery point.",
};

// What the page shows before the user confirms an install.
struct NativePackageReview {
  NativeArchive archive;
  std::string action;                           // "install", "update" or "resume"
  std::optional<std::string> profile_revision;  // of the profile as read; none without one
  std::optional<std::string> plan_id;           // the pending plan's, when resuming
  std::vector<std::string> notices;

  friend bool operator==(const NativePackageReview&, const NativePackageReview&) = default;
};

const json::RecordDesc<NativePackageReview>& json_record(const NativePackageReview&);

// `inspect_native_package`: the review of the ZIP at `source` for the game or server folder.
Result<NativePackageReview> inspect_native_package(std::string_view game_root, std::string_view source,
                                                   const platform::ProcessList& processes,
                                                   SharedServerProcessRecord& server_record);

// `install_native_package`: installs the reviewed ZIP; the answer is the profile as last written.
Result<mod_profile::ModProfileRead> install_native_package(std::string_view game_root, std::string_view source,
                                                           const std::optional<std::string>& expected_revision,
                                                           std::string_view expected_sha256,
                                                           const std::optional<std::string>& expected_plan_id,
                                                           const platform::ProcessList& processes,
                                                           SharedServerProcessRecord& server_record);

}  // namespace kestrine::native_packages
