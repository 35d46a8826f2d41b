// Reading the folder tree of an installation's native mods, without changing anything: one folder
// listing at a time (cached for the whole scan, so the DLL fallback of the package inspection
// never reads a folder twice) and the breadth-first discovery of package manifests.
//
// Nothing here fails. Every problem becomes a notice of the scan's context and marks the listing
// concerned incomplete; links are reported and never followed. All listings and manifest reads of
// one context share fixed limits, so the work of a scan is bounded however large the tree is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/safe_fs.h"

namespace kestrine::installations {

class InventoryMemo;

inline constexpr size_t kInventoryListingLimit = 4096;      // distinct folders listed per context
inline constexpr uint64_t kInventoryEntryLimit = 16384;     // folder entries read per context
inline constexpr size_t kManifestDiscoveryLimit = 1024;     // manifests returned by discovery
inline constexpr int kManifestDiscoveryDepth = 4;           // nested folders below the mods folder

inline constexpr std::string_view kListingLimitNotice =
    "The shared directory or entry inspection limit was reached; this inventory is incomplete.";
inline constexpr std::string_view kEntryLimitNotice =
    "The shared entry inspection limit was reached; this inventory is incomplete.";
inline constexpr std::string_view kManifestLimitNotice =
    "The 1024-manifest inspection limit was reached; additional manifests were omitted.";
inline constexpr std::string_view kDiscoveryDepthNotice =
    "Manifest discovery stops at four nested folders, matching the native loader; deeper folders were not "
    "inspected for manifests.";

// One listed folder: the entries' bare names, each list in byte order (the order path_order_less
// gives their paths in the folder). A scan joins a name to its folder only for the few entries it
// follows, not for each of the thousands it passes over.
struct FolderListing {
  std::vector<std::string> folders;  // folders that are not links
  std::vector<std::string> files;    // every other entry, links included
  bool complete = true;              // false when anything here was skipped or unreadable

  friend bool operator==(const FolderListing&, const FolderListing&) = default;
};

// What reading one folder found, before a scan's limits apply.
struct FolderRead {
  struct Entry {
    std::string name;
    unsigned char type;  // DT_LNK, DT_DIR or another type the enumeration or the file system gave
    int stat_error;      // where the type had to be asked for and could not be
  };
  bool opened = false;           // false when the folder could not be opened for listing as it is
  std::vector<Entry> entries;    // in the order read
  int read_error = 0;            // the failure that ended the reading early
  bool short_of_budget = false;  // read ahead and stopped where the level's shared budget ran out
  // With a memo: the folder's stamp when it was opened, and the clock before that.
  std::optional<FileStamp> stamp;
  timespec started{};
  bool unchanged = false;  // the stamp is the one the memo's listing was made at: nothing was read
};

// Listings made by earlier scans of the same folders, taken again by a later scan while the folder
// has the stamp it had (FileStamp: adding, removing or renaming an entry stamps the folder anew).
// Only complete listings of reads that found nothing wrong are remembered.
struct FolderListingMemo {
  struct Listed {
    FileStamp stamp;
    FolderListing listing;
    uint64_t entries;  // the entries read, as the scan's limits count them
    uint64_t seen;     // the latest scan that listed the folder at this stamp or took the listing
  };
  // The folder's listing when the current scan listed it at this stamp or took it again.
  const Listed* seen_in_scan(const std::filesystem::path& folder) const;

  std::unordered_map<std::string, Listed> folders;  // by the cache key of the folder
  uint64_t scan = 0;                                // the current scan
  size_t taken = 0;                                 // listings taken again
};

// The state of one scan of one mods folder. It lives on the scan's thread only.
class InventoryScanContext {
 public:
  // Notices in first-seen order, each text at most once.
  const std::vector<std::string>& notices() const { return notices_; }
  // Appends the text unless the same bytes are already there.
  void push_unique_notice(std::string_view text);

  // Every folder listed so far, by the text of its path in one form ("a/./b/" and "a//b" are "a/b").
  std::unordered_map<std::string, FolderListing> listing_cache;
  uint64_t entries_inspected = 0;  // folder entries read by all listings
  uint64_t manifest_bytes = 0;     // manifest bytes read by all package inspections
  // Folders read ahead of their turn, by the same key; each is taken once.
  std::unordered_map<std::string, FolderRead> read_ahead;
  // Packages and listings earlier scans of the same folder made; none when everything is read.
  InventoryMemo* memo = nullptr;
  FolderListingMemo* listing_memo = nullptr;

 private:
  std::vector<std::string> notices_;
  std::unordered_set<std::string> seen_;
};

// Component by component, each compared by its bytes (so "B" sorts before "a", "a/b" before "a-c").
bool path_order_less(const std::filesystem::path& a, const std::filesystem::path& b);

// The path as text for records and messages: bad bytes as U+FFFD, without a verbatim prefix.
std::string path_display_text(const std::filesystem::path& path);

// Lists one folder within the context's limits; the cached listing when it was listed before. The
// listing lives as long as the context. Never fails and never follows a link.
const FolderListing& list_inventory_folder(InventoryScanContext& context, const std::filesystem::path& folder);

// The folder's listing when the context already holds it; null otherwise. Lists nothing.
const FolderListing* cached_inventory_listing(const InventoryScanContext& context, const std::filesystem::path& folder);

// The manifest files below the mods folder, breadth first (the mods folder's own first, then its
// subfolders' in path order, level by level), at most four folders down and at most 1024.
std::vector<std::filesystem::path> discover_native_manifests(InventoryScanContext& context,
                                                             const std::filesystem::path& mods_folder);

// "manifest.json", "corvane.json" or "corvane.mod.json", ignoring ASCII case.
bool is_manifest_file_name(std::string_view name);

}  // namespace kestrine::installations
