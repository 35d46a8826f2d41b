// The two documents a Kestrine Loader package carries and leaves in the game folder: the loader
// descriptor (the package is the loader, and which version) and the loader file manifest (every
// file of the package with its SHA-256 and size). This program only reads them: to prove inside an
// update transaction that a loader package is complete, and to plan the removal of the installed
// loader's files that the new package no longer has. Nothing here changes anything on disk.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "updates/update_planning.h"

namespace kestrine {

inline constexpr std::string_view kLoaderId = "corvane.loader.sotf";
// A document longer than this is refused; exactly this long is read.
inline constexpr uint64_t kLoaderDocumentByteLimit = 512 * 1024;

// Where each document may lie, relative to the folder examined, in search order.
inline constexpr std::array<std::string_view, 3> kLoaderDescriptorLocations = {
    "Kestrine/Runtime/corvane-loader.manifest.json", "Corvane/Runtime/corvane-loader.manifest.json",
    "BepInEx/plugins/CorvaneLoader/corvane-loader.manifest.json"};
inline constexpr std::array<std::string_view, 3> kLoaderFileManifestLocations = {
    "Kestrine/Runtime/corvane-loader-files.json", "Corvane/Runtime/corvane-loader-files.json",
    "BepInEx/plugins/CorvaneLoader/corvane-loader-files.json"};

struct LoaderDescriptor {
  uint32_t schema = 0;
  std::string id;
  std::string version;
};

struct LoaderFile {
  std::string path;    // relative to the folder holding the package
  std::string sha256;  // either case
  uint64_t size = 0;
};

struct LoaderFileManifest {
  uint32_t schema = 0;
  std::string version;
  std::vector<LoaderFile> files;
};

// Unknown keys are ignored; repeated and missing keys and wrong types are refused.
const json::RecordDesc<LoaderDescriptor>& json_record(const LoaderDescriptor&);
const json::RecordDesc<LoaderFile>& json_record(const LoaderFile&);
const json::RecordDesc<LoaderFileManifest>& json_record(const LoaderFileManifest&);

// The first file manifest found in the game folder `folder`, validated; absent when there is none.
// Its names are looked up as the game finds them, ignoring letter case (base/safe_fs.h).
Result<std::optional<LoaderFileManifest>> read_loader_file_manifest(const std::filesystem::path& folder);

// False when the staged archive is no loader package (neither document); true when it is one and
// every listed file is present with its digest and size, and no unlisted file came with it. Names
// are matched by match key (base/text.h), ignoring letter case as the game folder the package is
// installed into does.
Result<bool> verify_loader_package(const std::filesystem::path& staging_folder,
                                   const std::vector<std::filesystem::path>& staged_files);

// Appends the removals of the installed loader's obsolete files and stale document copies; refuses
// a changed obsolete file and a legacy loader whose files would stay behind.
Status plan_loader_file_removals(const std::filesystem::path& canonical_folder, const StagedKeys& staged_keys,
                                 std::vector<PlannedChange>& plan);

}  // namespace kestrine
