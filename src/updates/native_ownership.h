// Native mod packages inside update transactions. A native package lives in one folder, the
// product's or the maker's folder, then "Mods", then its own folder, and owns the files its
// installed version put there. An ownership record switches on the rules below inside the
// transaction: everything stays inside the package folder with one capitalization, the brand
// folder is spelled as the package folder spells it, the user's settings stay, loader packages are
// refused, and owned files the new version no longer has are removed unless someone changed them.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "native_formats/native_records.h"
#include "updates/update_planning.h"
#include "updates/update_transaction.h"

namespace kestrine {

inline constexpr size_t kMaxOwnedNativeFiles = 8192;

struct NativeModOwnership {
  std::filesystem::path packageFolder;   // brand folder / "Mods" / the package's folder
  std::vector<NativeArchiveFile> files;  // what the installed version owns; `size` is not used

  friend bool operator==(const NativeModOwnership&, const NativeModOwnership&) = default;
};

// Path match key -> the form, components joined with '/', in which that path was first seen.
using CapitalizationTable = std::map<std::string, std::string>;

// validate_native_mod_path, then `path` must lie strictly below `folder`:
// "Native mod file {} is outside {}."
Status require_inside_folder(const std::filesystem::path& path, const std::filesystem::path& folder);

// Records every leading part of `path`; a part seen before in another capitalization fails with
// "Native mod paths have conflicting capitalization: {} and {}." (the earlier form first).
Status register_path_capitalization(const std::filesystem::path& path, CapitalizationTable& table);

// The record's own rules, checked before any workspace exists.
Status check_native_ownership(const NativeModOwnership& ownership);

// Checks the record, then runs the transaction with it.
Status apply_native_mod_update(const std::filesystem::path& archive_path, const std::filesystem::path& game_folder,
                               const std::filesystem::path& package_folder,
                               const std::vector<NativeArchiveFile>& files, const PreApplyHook& pre_apply);

// The same in two halves, so that a package can be unpacked while the one before it is applied:
// the record checked, and the archive checked and unpacked for it (stage_update) ...
Result<StagedUpdate> stage_native_mod_update(const std::filesystem::path& archive_path,
                                             const std::filesystem::path& game_folder,
                                             const NativeModOwnership& ownership);
// ... then applied with the record it was staged for; `left_to_finish` as for
// prepare_and_apply_update.
Status apply_staged_native_mod_update(StagedUpdate& staged, const NativeModOwnership& ownership,
                                      const PreApplyHook& pre_apply,
                                      std::optional<std::filesystem::path>* left_to_finish = nullptr);

// Every entry of the archive must lie inside the package folder (folders leading to it aside), with
// one capitalization. Read from the central directory before anything is unpacked.
Status check_native_archive_layout(ZipArchive& archive, const NativeModOwnership& ownership);

// Renames a top-level product or maker folder of the staging folder to the spelling the package
// folder uses. Fails with the system error alone.
Status align_staged_brand_folder(const NativeModOwnership& ownership, const std::filesystem::path& staging_folder);

// The unpacked files checked as the archive's entries were.
Status check_staged_native_files(const NativeModOwnership& ownership, const std::filesystem::path& staging_folder,
                                 const std::vector<std::filesystem::path>& staged_files);

// Appends the removal of each owned file that the new version does not provide, unless it is a
// user settings file or gone already; a changed one stops the update.
Status plan_obsolete_native_files(const std::filesystem::path& canonical_folder,
                                  const std::vector<NativeArchiveFile>& files, const StagedKeys& staged_keys,
                                  std::vector<PlannedChange>& plan);

}  // namespace kestrine
