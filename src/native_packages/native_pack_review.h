// The review of a native pack before it is installed into a game or dedicated-server folder: the
// selected ZIPs checked against the descriptor, the installation planned against the folder's mod
// profile, the finished installation proved to fit the profile's limits, and the planned packages
// answered with the notices the page shows. The review writes nothing.
//
// Also the plan checks that the review and the pack install share: whether the profile's
// unfinished plan is this pack's, the pack's archive pins, the profile limits with the plan pending
// and completed, and whether a fresh plan still agrees with the pending one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "game_facts/process_record.h"
#include "mod_profile/profile_records.h"
#include "native_formats/native_records.h"
#include "platform/process_list.h"

namespace kestrine::native_packages {

inline constexpr size_t kMaxReviewDependencyLinks = 1024;

inline constexpr std::string_view kDifferentUnfinishedPlan =
    "This installation has a different unfinished plan. Load its pending pack and select all matching ZIPs, or use "
    "Pack recovery.";
inline constexpr std::string_view kPackPlanChanged =
    "The native pack's dependency plan changed. Restore its dependencies or use Pack recovery.";
inline constexpr std::string_view kTooManyDependencyLinks =
    "This installation plan exceeds 1024 dependency links. Split the collection into smaller compatible packs.";

// The notices every pack review shows, in this order.
inline constexpr std::string_view kPackReviewNotices[] = {
    "Every selected version is planned together, including requirements of other installed native mods.",
    "Existing config/userdata folders and .cfg/.ini files are preserved. Modified, manual or externally managed "
    "package files stop installation.",
    "Packages are applied in order under one recovery point. An interrupted or failed operation must be resumed or "
    "rolled back before starting the game or server.",
    "Starting a new pack replaces the previous completed recovery point. Installation does not prove runtime "
    "compatibility.",
};

// One planned package as the review lists it.
struct NativePackReviewPackage {
  std::string id;
  std::string name;
  std::string version;
  std::string action;
  std::string status;

  friend bool operator==(const NativePackReviewPackage&, const NativePackReviewPackage&) = default;
};

struct NativePackReview {
  NativePackDocument document;
  std::vector<NativePackReviewPackage> packages;  // one per plan step, in step order
  std::optional<std::string> profile_revision;    // none without a profile file
  std::optional<std::string> plan_id;             // the unfinished plan of this pack, when there is one
  std::vector<std::string> notices;

  friend bool operator==(const NativePackReview&, const NativePackReview&) = default;
};

const json::RecordDesc<NativePackReviewPackage>& json_record(const NativePackReviewPackage&);
const json::RecordDesc<NativePackReview>& json_record(const NativePackReview&);

// `inspect_native_pack_install`: the review of the ZIPs at `sources` for the pack described by the
// descriptor text `document`.
Result<NativePackReview> inspect_native_pack_install(std::string_view game_root, const std::vector<std::string>& sources,
                                                     std::string_view document, const platform::ProcessList& processes,
                                                     SharedServerProcessRecord& server_record);

// The plan a new pack starts: one step per package, the pack's IDs as its roots, the descriptor
// recorded with it.
mod_profile::InstallPlan native_pack_plan(std::string id, const NativePackDocument& descriptor,
                                          std::vector<mod_profile::InstallStep> steps);

// The profile's pending plan when it is this pack's; none without a profile or a plan. Refused
// while a pack recovery runs, and when the pending plan is not exactly this pack's.
Result<const mod_profile::InstallPlan*> find_matching_pack_plan(const mod_profile::ModProfile* profile,
                                                                const NativePackDocument& descriptor);

// Pins each archive as a local archive unless a pin of its id (by match key), version and url is
// there already. Pins of other versions stay.
void pin_pack_archives(mod_profile::ModProfile& profile, const std::vector<NativeArchive>& archives);

// The profile, without its checkpoint, must encode with its plan pending and with every step of the
// plan applied, the plan's roots requested and the plan cleared. Works on copies.
Status check_pack_profile_limits(const std::filesystem::path& folder, const mod_profile::ModProfile& profile);

// A fresh plan must have the pending plan's steps: the same packages (the archive digest aside) and,
// for steps not applied yet, the same action and observation of what was installed before.
Status check_pack_plan_unchanged(const std::filesystem::path& folder, const mod_profile::InstallPlan& pending,
                                 const std::vector<mod_profile::InstallStep>& fresh);

}  // namespace kestrine::native_packages
