#include "worlds/save_inventory.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "base/elastic_pool.h"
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

namespace {

// A file found by the walk, read once the walk is done: its path and the size the walk saw.
struct FoundFile {
  std::string path;
  uint64_t size = 0;
};

// What the walk of one save folder found, in the order it met them: its folders, and its files
// without their digests. The walk's own failure stands after every file it found before it.
struct FolderWalk {
  fs::path root;
  std::vector<std::string> directories;
  std::vector<FoundFile> files;
  std::set<std::string> aliases;
  std::optional<Error> failure;
};

// Lists root/relative and its subfolders into `walk`, stopping at the first failure. Nothing is
// read yet: the files are read together afterwards.
Status walk_save_folder(const std::string& relative, FolderWalk& walk) {
  const fs::path folder = relative.empty() ? walk.root : walk.root / relative;
  KS_TRY(refuse_linked_folder(folder));
  KS_TRY_ASSIGN(folder_fd, walk_to_folder(folder));
  return for_each_name_at(folder_fd.get(), [&](const std::string& name) -> Status {
    if (!is_valid_utf8(name)) return fail("Save filenames must be valid Unicode.");
    const std::string path = relative.empty() ? name : relative + "/" + name;
    KS_TRY(check_save_relative_path(path));
    // Two names that differ only in letter case can stand side by side here, but not where the
    // game's saves come from.
    if (!walk.aliases.insert(lower_unicode(path)).second) {
      return fail("The save folder contains ambiguous filename aliases.");
    }
    struct stat st;
    if (::fstatat(folder_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error(errno));
    if (S_ISDIR(st.st_mode)) {
      if (walk.directories.size() >= kSaveFolderCountLimit) return fail("The save folder exceeds 4096 subfolders.");
      walk.directories.push_back(path);
      // The walk below refuses the folder first should a link have taken its place.
      return walk_save_folder(path, walk);
    }
    // Files, and links, FIFOs and the like, which the read refuses without opening them.
    if (walk.files.size() >= kSaveFileCountLimit) return fail("The save folder exceeds 4096 files.");
    walk.files.push_back(FoundFile{path, static_cast<uint64_t>(st.st_size)});
    return {};
  });
}

// Reads every file the walks found, all at once on the pool, the largest first so that the
// longest read starts at once. Each file is reached again from its root without links, and read
// within the largest allowance any file can have; the allowance left to it after the files before
// it is judged in walk order afterwards. Answers the reads of each walk's files in their order.
std::vector<std::vector<Result<CopiedSaveFile>>> read_found_files(const std::vector<FolderWalk>& walks) {
  std::vector<std::vector<Result<CopiedSaveFile>>> reads;
  std::vector<std::pair<size_t, size_t>> order;  // (walk, file)
  for (size_t w = 0; w < walks.size(); ++w) {
    reads.emplace_back(walks[w].files.size(), CopiedSaveFile{});
    for (size_t f = 0; f < walks[w].files.size(); ++f) order.emplace_back(w, f);
  }
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    return walks[a.first].files[a.second].size > walks[b.first].files[b.second].size;
  });
  (void)run_in_index_order(ElasticPool::shared(), processor_helpers(order.size()), order.size(),
                           [&](size_t) -> IndexStep {
                             return [&](uint64_t index) -> Status {
                               const auto [w, f] = order[index];
                               reads[w][f] = read_ordinary_file(walks[w].root, walks[w].files[f].path)
                                                 .and_then([](UniqueFd source) {
                                                   return copy_open_save_file(std::move(source), std::nullopt,
                                                                              kSaveFileByteLimit);
                                                 });
                               return {};
                             };
                           });
  return reads;
}

// The inventory of one walk from the reads of its files, judged in walk order as if each file had
// been read in its turn: a failure of a file's read, a file beyond the allowance the files before
// it left, then the walk's own failure.
Result<Inventory> finish_inventory(FolderWalk& walk, std::vector<Result<CopiedSaveFile>>& reads) {
  Inventory inventory;
  inventory.directories = std::move(walk.directories);
  uint64_t total = 0;
  for (size_t i = 0; i < walk.files.size(); ++i) {
    KS_TRY_ASSIGN(read, std::move(reads[i]));
    const uint64_t limit = std::min(kSaveFileByteLimit, kSaveTotalByteLimit - total);
    if (read.opened_bytes > limit) return fail(std::string(kSaveFileTooLargeMessage));
    if (read.bytes > limit) return fail(std::string(kSaveFileGrewMessage));
    total += read.bytes;
    if (total > kSaveTotalByteLimit) return fail("The complete save folder exceeds 4 GiB.");
    inventory.files.push_back(WorldFile{std::move(walk.files[i].path), read.bytes, std::move(read.sha256)});
  }
  if (walk.failure) return fail(std::move(*walk.failure));
  std::stable_sort(inventory.directories.begin(), inventory.directories.end());
  std::stable_sort(inventory.files.begin(), inventory.files.end(),
                   [](const WorldFile& a, const WorldFile& b) { return a.path < b.path; });
  KS_TRY(validate_save_contents(inventory));
  return inventory;
}

// scan_save_contents of each folder, their files all read at once: one answer per folder.
std::vector<Result<Inventory>> scan_contents_together(const std::vector<fs::path>& folders) {
  std::vector<FolderWalk> walks(folders.size());
  for (size_t i = 0; i < folders.size(); ++i) {
    walks[i].root = folders[i];
    if (auto walked = walk_save_folder("", walks[i]); !walked) walks[i].failure = std::move(walked).error();
  }
  std::vector<std::vector<Result<CopiedSaveFile>>> reads = read_found_files(walks);
  std::vector<Result<Inventory>> inventories;
  for (size_t i = 0; i < walks.size(); ++i) inventories.push_back(finish_inventory(walks[i], reads[i]));
  return inventories;
}

}  // namespace

Result<Inventory> scan_save_contents(const fs::path& folder) {
  return std::move(scan_contents_together({folder}).front());
}

std::vector<Result<Inventory>> scan_save_inventories(const std::vector<fs::path>& save_folders) {
  std::vector<Result<Inventory>> inventories = scan_contents_together(save_folders);
  for (Result<Inventory>& inventory : inventories) {
    if (inventory && !has_save_data_file(inventory->files)) inventory = fail(std::string(kIncompleteSaveFolderMessage));
  }
  return inventories;
}

Result<Inventory> scan_save_inventory(const fs::path& save_folder) {
  return std::move(scan_save_inventories({save_folder}).front());
}

Result<std::string> inventory_revision(const Inventory& inventory) {
  KS_TRY_ASSIGN(text, json::to_checked_text(inventory, json::kCompact));
  return sha256_hex(text);
}

bool inventories_equal(const Inventory& a, const Inventory& b) {
  return a.directories == b.directories && a.files == b.files;
}

std::vector<Status> check_folders_unchanged(const std::vector<fs::path>& folders, const Inventory& expected) {
  std::vector<Status> checks;
  for (Result<Inventory>& current : scan_save_inventories(folders)) {
    if (!current) {
      checks.push_back(fail(std::move(current).error()));
    } else if (!inventories_equal(*current, expected)) {
      checks.push_back(fail(std::string(kSaveFolderChangedMessage)));
    } else {
      checks.push_back({});
    }
  }
  return checks;
}

Status ensure_folder_unchanged(const fs::path& folder, const Inventory& expected) {
  return std::move(check_folders_unchanged({folder}, expected).front());
}

}  // namespace kestrine
