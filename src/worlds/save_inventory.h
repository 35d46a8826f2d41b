// The content of a save folder: every subfolder and every file with its size and SHA-256, taken
// within fixed limits, checked, and summed up in the world revision by which the page and the
// world commands recognise an unchanged save folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"

namespace kestrine {

inline constexpr size_t kSaveFileCountLimit = 4096;
inline constexpr size_t kSaveFolderCountLimit = 4096;
inline constexpr uint64_t kSaveFileByteLimit = 1ull << 30;   // 1 GiB
inline constexpr uint64_t kSaveTotalByteLimit = 4ull << 30;  // 4 GiB

struct WorldFile {
  std::string path;  // relative to the save folder, "/"-separated
  uint64_t bytes = 0;
  std::string sha256;

  friend bool operator==(const WorldFile&, const WorldFile&) = default;
};
const json::RecordDesc<WorldFile>& json_record(const WorldFile&);

// The save folder itself is not listed. A valid inventory lists folders and files each sorted by
// the bytes of their paths.
struct Inventory {
  std::vector<std::string> directories;
  std::vector<WorldFile> files;
};
const json::RecordDesc<Inventory>& json_record(const Inventory&);

// One file named SaveData.json or SaveData.zip (ASCII case ignored) at the save folder's root.
bool has_save_data_file(const std::vector<WorldFile>& files);

inline constexpr std::string_view kIncompleteSaveFolderMessage =
    "Select the complete native save folder containing SaveData.zip or SaveData.json at its root.";
inline constexpr std::string_view kSaveFolderChangedMessage =
    "A save or recovery folder changed after it was read. Current files were preserved; read its state again.";

// In order, stopping at the first failure: the count limits, the folders (safe paths, sorted,
// no two alike ignoring letter case), the files (the same, at most 1 GiB each and a SHA-256 digest
// text; a file and a folder alike ignoring letter case collide too), the 4 GiB total, and every
// parent folder listed.
Status validate_save_contents(const Inventory& inventory);

// validate_save_contents, then the SaveData file at the root: kIncompleteSaveFolderMessage.
Status validate_save_inventory(const Inventory& inventory);

// Walks a folder into an inventory that passes validate_save_contents: what a save folder holds,
// also one that lost its SaveData file (a restore moves such a folder aside whole). Entries are
// never followed through links; a link, FIFO, socket or device in the folder is refused (never
// opened for a blocking read). Each file is read once, streamed through SHA-256, within the
// remaining allowance of the limits; the files are read at once on the shared pool once the walk
// has listed them, and judged in the order the walk met them, so the answer, failures included,
// is that of reading them one after the other. The answer does not depend on the order in which
// the system lists entries.
Result<Inventory> scan_save_contents(const std::filesystem::path& folder);

// scan_save_contents of a complete save folder: a valid inventory.
Result<Inventory> scan_save_inventory(const std::filesystem::path& save_folder);

// scan_save_inventory of each folder, their files all read at once: one answer per folder.
std::vector<Result<Inventory>> scan_save_inventories(const std::vector<std::filesystem::path>& save_folders);

// The world revision: SHA-256 of the inventory's compact JSON text.
Result<std::string> inventory_revision(const Inventory& inventory);

bool inventories_equal(const Inventory& a, const Inventory& b);

// A fresh scan of `folder` must equal `expected`: else kSaveFolderChangedMessage; the scan's own
// messages pass on.
Status ensure_folder_unchanged(const std::filesystem::path& folder, const Inventory& expected);

// ensure_folder_unchanged of each folder, their files all read at once: one answer per folder,
// for the caller to take in its own order.
std::vector<Status> check_folders_unchanged(const std::vector<std::filesystem::path>& folders,
                                            const Inventory& expected);

}  // namespace kestrine
