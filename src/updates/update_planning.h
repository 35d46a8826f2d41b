// Planning an update transaction: the staged files of an unpacked archive become the list of paths
// of the game folder that the transaction writes or removes. A disabled mod keeps its disabled file
// names, the user's own settings stay, and paths that belong to this program, to the admin plug-in
// or to Vortex are refused. Nothing in the game folder changes while planning.
//
// Paths are compared by match key (base/text.h: path_match_key).
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"

namespace kestrine {

struct NativeModOwnership;

// The installed state of a mod that an archive replaces, given when a profile step updates an
// installed package. Given with absolute paths inside the game folder; relative_preservation()
// turns them into paths relative to it, the form planning takes.
struct ModStatePreservation {
  std::optional<std::filesystem::path> assemblyPath{};         // the assembly as installed now (disabled name while disabled)
  std::optional<std::filesystem::path> enabledAssemblyPath{};  // where the package places it
  std::optional<std::filesystem::path> disabledFolder{};       // where the disabled mod keeps its files
  std::optional<std::filesystem::path> enabledFolder{};        // where the package places them
  bool enabled = true;
};

// One path of the game folder that the transaction changes, in plan order.
struct PlannedChange {
  std::filesystem::path target;                            // relative to the game folder
  std::optional<std::filesystem::path> stagedSource;       // absent for a removal
  std::optional<std::string> expectedSha256;               // a removal: what the file must still hold
  bool existed = false;

  friend bool operator==(const PlannedChange&, const PlannedChange&) = default;
};

// Path match keys of the staged files' paths relative to the staging folder.
using StagedKeys = std::set<std::string>;

// The rest of `path` below `folder`, comparing the leading components (root, "." and ".." by their
// text alike) ignoring ASCII case; empty when they are equal, absent when `path` is not below.
std::optional<std::filesystem::path> strip_folder_prefix(const std::filesystem::path& path,
                                                         const std::filesystem::path& folder);

// An installed path relative to the game folder as the caller gave it, checked with
// validate_update_path. "Installed path is outside the selected game folder: {}".
Result<std::filesystem::path> relative_installed_path(const std::filesystem::path& game_folder,
                                                      const std::filesystem::path& path);

// Every path of the preservation made relative, then the rule that a disabled mod needs its
// assembly path: "Cannot preserve this mod's disabled state without its assembly path. …".
Result<ModStatePreservation> relative_preservation(const std::filesystem::path& game_folder,
                                                   const ModStatePreservation& preservation);

StagedKeys collect_staged_relative_paths(const std::filesystem::path& staging_folder,
                                         const std::vector<std::filesystem::path>& staged_files);

// The plan: a change for each staged file that is installed (sorted staged order), then the
// removals of the native package's or the loader's obsolete files. `preservation` is in relative
// form; `staged_files` are absolute and sorted.
Result<std::vector<PlannedChange>> plan_update_targets(const std::filesystem::path& canonical_folder,
                                                       const std::filesystem::path& staging_folder,
                                                       const std::vector<std::filesystem::path>& staged_files,
                                                       const ModStatePreservation* preservation,
                                                       const NativeModOwnership* ownership, bool is_loader_package);

}  // namespace kestrine
