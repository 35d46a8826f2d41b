// Planning how selected native package archives enter a game folder: which are fresh installs and
// which update a package this program installed, that no file the program does not own would be
// overwritten, which installed native packages they need at exactly which versions, and the order
// in which every package involved is applied. The planner only reads (the native inventory, the
// installed manifests and assemblies, file digests and the mod profile); the same disk and
// profile always give the same plan.
//
// Callers hold the game folder's native update lock and have checked that neither the game nor
// its server runs. IDs and paths are compared by match key; versions and digests byte for byte.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "mod_profile/profile_records.h"
#include "native_formats/native_manifest.h"
#include "native_formats/native_records.h"

namespace kestrine {
class FileDigestMemo;
}  // namespace kestrine

namespace kestrine::installations {
class InventoryMemo;
}  // namespace kestrine::installations

namespace kestrine::native_packages {

inline constexpr size_t kMaxPlannedArchives = 128;
inline constexpr size_t kMaxPlannedPackages = 128;
inline constexpr uint64_t kPlanningManifestBudget = 33554432;  // 32 MiB of installed manifests
inline constexpr size_t kMaxInterruptedDestinationEntries = 8192;

inline constexpr std::string_view kDependencyCycle =
    "The native mod dependency graph contains a cycle. Resolve it before installing.";
inline constexpr std::string_view kPlanTooLarge = "The native package dependency plan exceeds 128 mods.";
inline constexpr std::string_view kNotOwned =
    "This native package is not owned by Manager. Its manual or externally managed files were preserved.";
inline constexpr std::string_view kDestinationExists =
    "The native package destination already exists without Manager ownership. Its contents were preserved.";
inline constexpr std::string_view kRecordMismatch =
    "The installed native package no longer matches its enabled Manager record or destination. Refresh and resolve "
    "the conflict before updating.";
inline constexpr std::string_view kPinConflict =
    "This mod identity/version conflicts with the profile's recorded archive provenance. Its existing history was "
    "preserved.";

// A file of an installed package as planning saw it; the install re-checks it before changing anything.
struct ObservedNativeFile {
  std::string relative_path;  // relative to the game folder
  std::string sha256;

  friend bool operator==(const ObservedNativeFile&, const ObservedNativeFile&) = default;
};

struct NativeInstallPlan {
  std::vector<mod_profile::InstallStep> steps;   // in install order, every one "planned"
  std::vector<ObservedNativeFile> observed_files;  // manifest and assembly of each installed candidate
  std::string action;                              // "install" or "update", of the first archive

  friend bool operator==(const NativeInstallPlan&, const NativeInstallPlan&) = default;
};

// How a native pack's install plans again before each of its packages, so that a package costs
// the same whether it is the pack's first or its hundredth. The selected archives are the ones the
// pack's first plan checked, and are not checked again. The files of the archives whose step is
// already applied are not read again: the transaction that installed them checked every byte it
// put in place, and the plan the pack makes before it finishes reads them all. Files the plan
// still reads (the installed manifests' assemblies above all) come from `digests` when unchanged
// since an earlier plan of the pack read them, the installed packages from `inventory`, and the
// installed manifests' checked contents from `manifests` when their bytes are the same.
struct ParsedManifest {
  NativeManifest manifest;
  std::string sha256;  // of the manifest's bytes
};
using ParsedManifestMemo = std::unordered_map<std::string, ParsedManifest>;  // by the manifest's bytes

struct PackReplan {
  std::set<std::string> applied;  // match keys of the ids of the selected archives already applied
  FileDigestMemo* digests = nullptr;
  installations::InventoryMemo* inventory = nullptr;
  ParsedManifestMemo* manifests = nullptr;
};

// The plan for the archives, in the order the user selected them. `profile` is null when none is
// recorded: a pointer, not an optional, so that a caller's profile is never copied (a pack plans
// again before every step). Without `replan` every file is read.
Result<NativeInstallPlan> plan_native_install(const std::filesystem::path& game_folder,
                                              const mod_profile::ModProfile* profile,
                                              const std::vector<NativeArchive>& archives,
                                              const PackReplan* replan = nullptr);

// The first recorded package whose id has the match key of `id`; none without a profile.
const mod_profile::ProfilePackage* find_profile_package(const mod_profile::ModProfile* profile, std::string_view id);
const mod_profile::ProfilePackage* find_profile_package(const mod_profile::ModProfile& profile, std::string_view id);

// An installed manifest's bytes, at most 512 KiB, reached without links.
Result<std::string> read_installed_manifest_bytes(const std::filesystem::path& game_folder,
                                                  const std::filesystem::path& relative);

// Each recorded file that is not a user-settings file must still have its recorded digest.
Status verify_recorded_native_files(const std::filesystem::path& game_folder,
                                    const std::vector<NativeArchiveFile>& files);

// Only a tree of plain folders, at most 8192 entries in all, is what an interrupted install left.
Status check_interrupted_install_destination(const std::filesystem::path& destination);

// Whether the steps install exactly this archive (same id by match key, same digest).
bool plan_has_install_step(const NativeArchive& archive, const std::vector<mod_profile::InstallStep>& steps);

// The digest of a file of the game folder, looked up as the game finds it (ignoring letter case);
// none when it is missing.
Result<std::optional<std::string>> sha256_game_file(const std::filesystem::path& game_folder,
                                                    const std::filesystem::path& relative);

}  // namespace kestrine::native_packages
