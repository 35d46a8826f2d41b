// The check of a catalog package archive once the update transaction has unpacked it into its
// staging folder (laid out like the game folder): it must hold exactly one manifest.json of the
// plan step's package, at the pinned version, 3 to 6 components deep under Mods or Libs. Every
// manifest.json of the tree must be valid JSON of a bounded size, whichever package it belongs to.
// Only reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"
#include "mod_profile/profile_records.h"

namespace kestrine::mod_profile {

// Files, folders and links of the whole tree together.
inline constexpr uint64_t kMaxStagedPackageEntries = 8192;
inline constexpr uint64_t kStagedManifestByteLimit = 262144;  // 256 KiB

struct StagedManifest {
  std::filesystem::path relative_path;  // relative to the staging folder
  std::string sha256;                   // of its bytes
};

// Walks the tree depth first (the folder found last is read next, entries in the order the system
// lists them); the first failure is the answer.
Result<StagedManifest> check_staged_package_archive(const std::filesystem::path& staging_folder,
                                                    const InstallStep& step);

}  // namespace kestrine::mod_profile
