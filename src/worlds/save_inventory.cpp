#include "worlds/save_inventory.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "worlds/save_files.h"
#include "worlds/save_selection.h"

namespace kestrine {

namespace fs = std::filesystem;

const json::RecordDesc<WorldFile>& json_record(const WorldFile&) {
  static const json::RecordDesc<WorldFile> desc{
      "WorldFile",
      {json::field("path", &WorldFile::path), json::field("bytes", &WorldFile::bytes),
       json::field("sha256", &WorldFile::sha256)}};
  return desc;
}

const json::RecordDesc<Inventory>& json_record(const Inventory&) {
  static const json::RecordDesc<Inventory> desc{
      "Inventory", {json::field("directories", &Inventory::directories), json::field("files", &Inventory::files)}};
  return desc;
}

bool has_save_data_file(const std::vector<WorldFile>& files) {
  return std::any_of(files.begin(), files.end(), [](const WorldFile& file) {
    return equals_ignoring_ascii_case(file.path, "SaveData.json") || equals_ignoring_ascii_case(file.path, "SaveData.zip");
  });
}

Status validate_save_contents(const Inventory& inventory) {
  if (inventory.files.size() > kSaveFileCountLimit || inventory.directories.size() > kSaveFolderCountLimit) {
    return fail("The save inventory exceeds supported file or folder limits.");
  }
  // Lower-cased paths of folders and files together: a folder "A" and a file "a" collide, as they
  // would on the file systems the game's saves come from.
  std::set<std::string> seen;
  std::set<std::string_view> folders;
  const std::string* previous = nullptr;
  for (const std::string& directory : inventory.directories) {
    KS_TRY(check_save_relative_path(directory));
    if ((previous != nullptr && directory <= *previous) || !seen.insert(lower_unicode(directory)).second) {
      return fail("The save inventory contains duplicate or unordered folders.");
    }
    folders.insert(directory);
    previous = &directory;
  }
  uint64_t total = 0;
  previous = nullptr;
  for (const WorldFile& file : inventory.files) {
    KS_TRY(check_save_relative_path(file.path));
    if (file.bytes > kSaveFileByteLimit || !is_sha256_hex(file.sha256) ||
        (previous != nullptr && file.path <= *previous) || !seen.insert(lower_unicode(file.path)).second) {
      return fail("The save inventory contains invalid or duplicate files.");
    }
    total += file.bytes;  // at most 4096 files of 1 GiB: no overflow
    previous = &file.path;
  }
  if (total > kSaveTotalByteLimit) return fail("The save inventory exceeds 4 GiB.");
  auto parents_listed = [&](std::string_view path) {
    for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      if (!folders.contains(path.substr(0, slash))) return false;
    }
    return true;
  };
  for (const std::string& directory : inventory.directories) {
    if (!parents_listed(directory)) return fail("The save inventory omits a parent folder.");
  }
  for (const WorldFile& file : inventory.files) {
    if (!parents_listed(file.path)) return fail("The save inventory omits a parent folder.");
  }
  return {};
}

Status validate_save_inventory(const Inventory& inventory) {
  KS_TRY(validate_save_contents(inventory));
  if (!has_save_data_file(inventory.files)) return fail(std::string(kIncompleteSaveFolderMessage));
  return {};
}

Status walk_save_folder(const fs::path& root, const std::string& relative, Inventory& inventory,
                        std::set<std::string>& aliases, uint64_t& total) {
  const fs::path folder = relative.empty() ? root : root / relative;
  KS_TRY(refuse_linked_folder(folder));
  KS_TRY_ASSIGN(folder_fd, walk_to_folder(folder));
  return for_each_name_at(folder_fd.get(), [&](const std::string& name) -> Status {
    if (!is_valid_utf8(name)) return fail("Save filenames must be valid Unicode.");
    const std::string path = relative.empty() ? name : relative + "/" + name;
    KS_TRY(check_save_relative_path(path));
    // Two names that differ only in letter case can stand side by side here, but not where the
    // game's saves come from.
    if (!aliases.insert(lower_unicode(path)).second) {
      return fail("The save folder contains ambiguous filename aliases.");
    }
    struct stat st;
    if (::fstatat(folder_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error(errno));
    if (S_ISDIR(st.st_mode)) {
      if (inventory.directories.size() >= kSaveFolderCountLimit) return fail("The save folder exceeds 4096 subfolders.");
      inventory.directories.push_back(path);
      // The walk below refuses the folder first should a link have taken its place.
      return walk_save_folder(root, path, inventory, aliases, total);
    }
    // Files, and links, FIFOs and the like, which are refused without being opened.
    if (inventory.files.size() >= kSaveFileCountLimit) return fail("The save folder exceeds 4096 files.");
    const uint64_t limit = std::min(kSaveFileByteLimit, kSaveTotalByteLimit - total);
    // The file is opened in the folder this walk holds, reached without links from the root: the
    // same checks as copy_save_file(root, path), without walking the path again for every file.
    KS_TRY_ASSIGN(source, open_save_file_at(folder_fd.get(), name, root / path));
    KS_TRY_ASSIGN(read, copy_open_save_file(std::move(source), std::nullopt, limit));
    total += read.bytes;
    if (total > kSaveTotalByteLimit) return fail("The complete save folder exceeds 4 GiB.");
    inventory.files.push_back(WorldFile{path, read.bytes, std::move(read.sha256)});
    return {};
  });
}

Result<Inventory> scan_save_contents(const fs::path& folder) {
  Inventory inventory;
  std::set<std::string> aliases;
  uint64_t total = 0;
  KS_TRY(walk_save_folder(folder, "", inventory, aliases, total));
  std::stable_sort(inventory.directories.begin(), inventory.directories.end());
  std::stable_sort(inventory.files.begin(), inventory.files.end(),
                   [](const WorldFile& a, const WorldFile& b) { return a.path < b.path; });
  KS_TRY(validate_save_contents(inventory));
  return inventory;
}

Result<Inventory> scan_save_inventory(const fs::path& save_folder) {
  KS_TRY_ASSIGN(inventory, scan_save_contents(save_folder));
  if (!has_save_data_file(inventory.files)) return fail(std::string(kIncompleteSaveFolderMessage));
  return inventory;
}

Result<std::string> inventory_revision(const Inventory& inventory) {
  KS_TRY_ASSIGN(text, json::to_checked_text(inventory, json::kCompact));
  return sha256_hex(text);
}

bool inventories_equal(const Inventory& a, const Inventory& b) {
  return a.directories == b.directories && a.files == b.files;
}

Status ensure_folder_unchanged(const fs::path& folder, const Inventory& expected) {
  KS_TRY_ASSIGN(current, scan_save_inventory(folder));
  if (!inventories_equal(current, expected)) return fail(std::string(kSaveFolderChangedMessage));
  return {};
}

}  // namespace kestrine
