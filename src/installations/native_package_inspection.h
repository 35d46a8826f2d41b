// What the native loader will make of one installed package: its manifest read leniently (string
// properties only, several names per property), the assembly file the loader would load, and a
// state with the sentences that explain it. This reading is deliberately separate from, and more
// forgiving than, the package installer's strict manifest reader: the page shows what is there.
//
// Nothing here fails. Problems of one package become sentences in its details; problems of the
// whole scan (the shared manifest byte budget, folder limits) become notices of the context.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "base/safe_fs.h"
#include "installations/inventory_listing.h"

namespace kestrine::installations {

inline constexpr uint64_t kManifestByteLimit = 524288;           // one manifest (512 KiB)
inline constexpr uint64_t kManifestBudget = 33554432;            // all manifests of a context (32 MiB)
inline constexpr int kDllFallbackDepth = 16;                     // nested folders below the package

// Package states.
inline constexpr std::string_view kStateCandidate = "candidate";
inline constexpr std::string_view kStateLibrary = "library";
inline constexpr std::string_view kStateMetadataOnly = "metadata-only";
inline constexpr std::string_view kStateDisabled = "disabled";
inline constexpr std::string_view kStateIncomplete = "incomplete";
inline constexpr std::string_view kStateAmbiguous = "ambiguous";

inline constexpr std::string_view kPackageTypeMod = "mod";
inline constexpr std::string_view kPackageTypeLibrary = "library";

inline constexpr std::string_view kManifestBudgetNotice =
    "The shared 32 MiB manifest inspection limit was reached; some manifest metadata is incomplete.";
inline constexpr std::string_view kUnreliableMetadata =
    "Metadata could not be inspected reliably. The loader may use empty metadata and attempt DLL fallback; this "
    "inventory does not guess that result.";

struct NativeInventoryPackage {
  std::string manifest_path;
  std::string package_path;
  std::string id;
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> author;
  std::string package_type{kPackageTypeMod};
  std::optional<std::string> entry_type;
  std::optional<std::string> entry_method;
  std::optional<std::string> assembly_path;
  std::vector<std::string> assembly_candidates;
  std::string state{kStateIncomplete};
  std::vector<std::string> details;

  friend bool operator==(const NativeInventoryPackage&, const NativeInventoryPackage&) = default;
};

const json::RecordDesc<NativeInventoryPackage>& json_record(const NativeInventoryPackage&);

// The manifest's string members by key lower-cased in ASCII; members of other types are left out.
using ManifestProperties = std::map<std::string, std::string, std::less<>>;

// Reads manifest bytes: refuses UTF-16 and UTF-32 byte-order marks, skips a UTF-8 one, then reads
// one JSON object. Two string members whose keys differ only in ASCII case are refused. Fails
// with the sentence the package's details show.
Result<ManifestProperties> read_manifest_properties(std::string_view bytes);

// The value of the first key (ASCII case ignored) whose value is not blank (Unicode white space).
std::optional<std::string> first_manifest_property(const ManifestProperties& properties,
                                                   std::span<const std::string_view> keys);
// Every such value, in the order of the keys.
std::vector<std::string> all_manifest_properties(const ManifestProperties& properties,
                                                 std::span<const std::string_view> keys);

// A component "_disabled" (ASCII case ignored).
bool has_disabled_component(const std::filesystem::path& path);
// The loader's switched-off packages and files: the text, Unicode lower-cased, ends with
// ".disabled" or ".pending", or a component is "_disabled".
bool is_disabled_or_pending_path(const std::filesystem::path& path);

// Packages inspected by earlier scans of the same mods folder, taken again by a later scan while
// nothing they were inspected from has changed: a pack scans before each of its packages, and all
// of them but the one just installed are as the scan before found them. A package is taken again
// only when its manifest file has the stamp it had when it was read (FileStamp, settled then) and
// every folder whose listing its inspection went by has the stamp it had then; a package whose
// inspection read anything else, or found anything wrong, is not remembered. A package taken again
// spends the scan's shared manifest budget as reading it would. Used on one thread at a time.
class InventoryMemo {
 public:
  // Called as a scan begins.
  void begin_scan() { listings_.scan = ++scan_; }
  // The package remembered for this manifest when it still stands in `context`'s scan.
  std::optional<NativeInventoryPackage> take(InventoryScanContext& context, const std::filesystem::path& manifest);
  // Remembers a package inspected from the manifest's `bytes`, read with `stamp` after `started`,
  // going by the listings of `folders` this scan made or took.
  void remember(const std::filesystem::path& manifest, const FileStamp& stamp, const timespec& started,
                const std::vector<std::filesystem::path>& folders, std::string bytes,
                const NativeInventoryPackage& package);
  // The bytes of a manifest the latest scan read, or found unchanged, for a package it remembers:
  // what reading the file again would give.
  const std::string* scanned_bytes(const std::filesystem::path& manifest) const;
  size_t taken() const { return taken_; }
  // The folder listings of the same scans.
  FolderListingMemo& listings() { return listings_; }

 private:
  struct Inspected {
    FileStamp manifest;
    // The folders whose listings the inspection went by, with their stamps: a folder that lists
    // the same names with other rights may answer otherwise.
    std::vector<std::pair<std::filesystem::path, FileStamp>> folders;
    std::string bytes;
    NativeInventoryPackage package;
    uint64_t scan = 0;  // the latest scan that read it or found it unchanged
  };
  std::unordered_map<std::string, Inspected> packages_;  // by the manifest path's text
  FolderListingMemo listings_;
  uint64_t scan_ = 0;
  size_t taken_ = 0;
};

// The package of a manifest that discovery returned. Never fails.
NativeInventoryPackage inspect_inventory_package(InventoryScanContext& context, const std::filesystem::path& manifest);

}  // namespace kestrine::installations
