#include "installations/inventory_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace kestrine::installations {

namespace fs = std::filesystem;

namespace {

// The cache key of a folder: the text of its path in one form, so that "a/./b/", "a//b" and "a/b"
// are one folder.
std::string cache_key(const fs::path& folder) {
  // Most folders come from listings, already in that form.
  const std::string_view text = folder.native();
  if (!text.ends_with('/') && !text.ends_with("/.") && text.find("/./") == std::string_view::npos &&
      text.find("//") == std::string_view::npos) {
    return folder.native();
  }
  fs::path key;
  bool first = true;
  for (const fs::path& part : folder) {
    if (!part.empty() && (part != "." || first)) key /= part;
    first = false;
  }
  return key.native();
}

// Names compare as unsigned bytes, as the last components of paths do.
void sort_names(std::vector<std::string>& names) { std::sort(names.begin(), names.end()); }

// Reads an opened folder's entries, "." and ".." left out, with the types the enumeration reports
// (asked of the file system only where it reports none; even then the entry itself is not
// opened). At most one entry past the scan's entry limit is read: no scan takes more from one
// folder. With a budget shared by the reads of one level, a read that finds it spent stops short.
// With `stamped`, the read also holds the folder's stamp, for its listing to be remembered.
FolderRead read_opened_folder(UniqueFd readable, std::atomic<int64_t>* budget = nullptr, bool stamped = false) {
  FolderRead read;
  read.opened = true;
  if (stamped) {
    ::clock_gettime(CLOCK_REALTIME, &read.started);
    struct stat st;
    if (::fstat(readable.get(), &st) == 0) read.stamp = FileStamp::of(st);
  }
  // Read straight from the descriptor: each listing through opendir() would take a heap block of
  // its own, and a pack scans the mods folder's hundreds of folders before every package.
  read.read_error = visit_folder_entries(readable.get(), [&](std::string_view name, unsigned char type) {
    if (budget != nullptr && budget->fetch_sub(1) <= 0) {
      read.short_of_budget = true;
      return false;
    }
    FolderRead::Entry& added = read.entries.emplace_back(FolderRead::Entry{std::string(name), type, 0});
    if (added.type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(readable.get(), added.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        added.stat_error = errno;
      } else {
        added.type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
    }
    return read.entries.size() <= kInventoryEntryLimit;
  });
  return read;
}

// The folder opened for listing and read; not opened when it cannot be opened so.
FolderRead read_folder(const fs::path& folder, std::atomic<int64_t>* budget = nullptr, bool stamped = false) {
  UniqueFd readable = open_folder_to_list(folder);
  if (!readable) return FolderRead{};
  return read_opened_folder(std::move(readable), budget, stamped);
}

// A read that reads nothing, for a folder that still has the stamp its remembered listing was made
// at. Its status is asked of its path: the scan reached it from a listing it made, which showed it
// as a folder and no link, and a link now in its place has a stamp of its own. (A link swapped in
// above the mods folder while the scan runs is found by the next scan, which checks that path.)
std::optional<FolderRead> unchanged_read(const FolderListingMemo* memo, const std::string& key) {
  if (memo == nullptr) return std::nullopt;
  const auto listed = memo->folders.find(key);
  struct stat st;
  if (listed == memo->folders.end() || ::lstat(key.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      !listed->second.stamp.matches(st)) {
    return std::nullopt;
  }
  FolderRead read;
  read.opened = true;
  read.unchanged = true;
  return read;
}

// Whether a read found everything in the folder with nothing wrong, so that its listing may be
// remembered.
bool read_whole(const FolderRead& read) {
  return read.opened && read.read_error == 0 && !read.short_of_budget &&
         read.entries.size() <= kInventoryEntryLimit &&
         std::none_of(read.entries.begin(), read.entries.end(),
                      [](const FolderRead::Entry& entry) { return entry.stat_error != 0; });
}

// Fills `listing` from the folder's entries (read ahead, or read here), within the scan's limits.
// The folder is reached without following a link, so a link swapped in after any earlier check
// cannot redirect the enumeration.
void enumerate(InventoryScanContext& context, const fs::path& folder, FolderRead read, FolderListing& listing) {
  auto incomplete = [&](std::string notice) {
    context.push_unique_notice(notice);
    listing.complete = false;
  };
  if (!read.opened) {
    auto reached = open_folder_no_follow(folder);
    if (!reached) {
      // The walk from the root reports the first bad component from the top; the scan's sentence
      // names the nearest one, as the folder check does.
      auto checked = refuse_linked_folder(folder);
      return incomplete(checked ? reached.error().message : checked.error().message);
    }
    UniqueFd readable(::openat(reached->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable) {
      return incomplete(fmt::format("Could not read {}: {}", path_display_text(folder), os_error_text(errno)));
    }
    read = read_opened_folder(std::move(readable));
  }

  for (FolderRead::Entry& entry : read.entries) {
    if (context.entries_inspected > kInventoryEntryLimit - 1) return incomplete(std::string(kEntryLimitNotice));
    ++context.entries_inspected;
    if (entry.stat_error != 0) {
      incomplete(fmt::format("Could not inspect an entry in {}: {}", path_display_text(folder),
                             os_error_text(entry.stat_error)));
      continue;
    }
    if (entry.type == DT_LNK) {
      incomplete(fmt::format("Linked filesystem entry was not followed: {}", path_display_text(folder / entry.name)));
      listing.files.push_back(std::move(entry.name));
    } else if (entry.type == DT_DIR) {
      listing.folders.push_back(std::move(entry.name));
    } else {
      listing.files.push_back(std::move(entry.name));
    }
  }
  // A failed read leaves the position unknown: what was read so far stands.
  if (read.read_error != 0) {
    incomplete(fmt::format("Could not inspect an entry in {}: {}", path_display_text(folder),
                           os_error_text(read.read_error)));
  }
}

// Reads the folders of one level of the discovery side by side before the scan takes them in
// order: the reads are most of a scan's time and independent of each other.
void read_level_ahead(InventoryScanContext& context, const std::deque<std::pair<fs::path, int>>& queue, int depth) {
  // No more folders and entries than the scan may still take.
  if (context.listing_cache.size() >= kInventoryListingLimit || context.entries_inspected >= kInventoryEntryLimit) {
    return;
  }
  const size_t listings_left = kInventoryListingLimit - context.listing_cache.size();
  std::vector<std::string> folders;
  for (const auto& [folder, level] : queue) {
    if (level != depth || folders.size() >= listings_left) continue;
    std::string key = cache_key(folder);
    if (!context.listing_cache.contains(key)) folders.push_back(std::move(key));
  }
  if (folders.size() < 2) return;
  std::atomic<int64_t> budget(static_cast<int64_t>(kInventoryEntryLimit - context.entries_inspected) + 1);
  std::vector<FolderRead> reads(folders.size());
  const FolderListingMemo* const memo = context.listing_memo;
  (void)run_beside_unless_ordered(folders.size(), [&](uint64_t i) -> Status {
    // Folders unchanged since a listing was remembered are not read at all.
    if (std::optional<FolderRead> unchanged = unchanged_read(memo, folders[i])) {
      reads[i] = std::move(*unchanged);
    } else {
      reads[i] = read_folder(folders[i], &budget, memo != nullptr);
    }
    return {};
  });
  for (size_t i = 0; i < folders.size(); ++i) context.read_ahead.insert_or_assign(folders[i], std::move(reads[i]));
}

}  // namespace

void InventoryScanContext::push_unique_notice(std::string_view text) {
  auto [it, added] = seen_.emplace(text);
  if (added) notices_.push_back(*it);
}

bool path_order_less(const fs::path& a, const fs::path& b) { return a.compare(b) < 0; }

std::string path_display_text(const fs::path& path) { return strip_verbatim_prefix(display_path(path)); }

bool is_manifest_file_name(std::string_view name) {
  return equals_ignoring_ascii_case(name, "manifest.json") || equals_ignoring_ascii_case(name, "corvane.json") ||
         equals_ignoring_ascii_case(name, "corvane.mod.json");
}

const FolderListing& list_inventory_folder(InventoryScanContext& context, const fs::path& folder) {
  std::string key = cache_key(folder);
  if (auto cached = context.listing_cache.find(key); cached != context.listing_cache.end()) return cached->second;
  if (context.listing_cache.size() >= kInventoryListingLimit || context.entries_inspected > kInventoryEntryLimit - 1) {
    context.push_unique_notice(kListingLimitNotice);
    static const FolderListing kNotListed{{}, {}, false};
    return kNotListed;
  }

  // Opening the folder one component at a time without following links checks it as
  // refuse_linked_folder would; only a failure needs that check's sentence.
  std::optional<FolderRead> read;
  if (auto ahead = context.read_ahead.find(key); ahead != context.read_ahead.end()) {
    // A read cut short by the shared budget is read again whole: this folder may need more.
    if (!ahead->second.short_of_budget) read = std::move(ahead->second);
    context.read_ahead.erase(ahead);
  }
  const fs::path path(key);
  FolderListingMemo* const memo = context.listing_memo;
  if (!read) read = unchanged_read(memo, key);
  if (!read) read = read_folder(path, nullptr, memo != nullptr);
  if (read->unchanged) {
    // Taken as remembered when the scan's entry limit leaves room for all of it; otherwise read
    // again, so that the limit cuts it where it would.
    const auto listed = memo->folders.find(key);
    if (listed != memo->folders.end() &&
        context.entries_inspected + listed->second.entries <= kInventoryEntryLimit) {
      context.entries_inspected += listed->second.entries;
      listed->second.seen = memo->scan;
      ++memo->taken;
      return context.listing_cache.emplace(std::move(key), listed->second.listing).first->second;
    }
    read = read_folder(path);
  }
  const bool whole = read_whole(*read);
  const uint64_t entries = read->entries.size();
  const std::optional<FileStamp> stamp = read->stamp;
  const timespec started = read->started;
  FolderListing listing;
  enumerate(context, path, std::move(*read), listing);
  sort_names(listing.folders);
  sort_names(listing.files);
  if (memo != nullptr && stamp) {
    if (whole && listing.complete && stamp->settled_before(started)) {
      memo->folders.insert_or_assign(key, FolderListingMemo::Listed{*stamp, listing, entries, memo->scan});
    } else {
      memo->folders.erase(key);
    }
  }
  // Failed listings are kept too, so each folder is reported at most once per context.
  return context.listing_cache.emplace(std::move(key), std::move(listing)).first->second;
}

const FolderListingMemo::Listed* FolderListingMemo::seen_in_scan(const fs::path& folder) const {
  const auto listed = folders.find(cache_key(folder));
  return listed == folders.end() || listed->second.seen != scan ? nullptr : &listed->second;
}

const FolderListing* cached_inventory_listing(const InventoryScanContext& context, const fs::path& folder) {
  auto cached = context.listing_cache.find(cache_key(folder));
  return cached == context.listing_cache.end() ? nullptr : &cached->second;
}

std::vector<fs::path> discover_native_manifests(InventoryScanContext& context, const fs::path& mods_folder) {
  std::vector<fs::path> manifests;
  std::deque<std::pair<fs::path, int>> queue;
  queue.emplace_back(mods_folder, 0);
  int read_ahead_depth = 0;
  while (!queue.empty()) {
    if (queue.front().second > read_ahead_depth) {
      read_ahead_depth = queue.front().second;
      read_level_ahead(context, queue, read_ahead_depth);
    }
    auto [folder, depth] = std::move(queue.front());
    queue.pop_front();
    const FolderListing& listing = list_inventory_folder(context, folder);
    for (const std::string& file : listing.files) {
      if (!is_manifest_file_name(file)) continue;
      if (manifests.size() >= kManifestDiscoveryLimit) {
        context.push_unique_notice(kManifestLimitNotice);
        return manifests;
      }
      manifests.push_back(folder / file);
    }
    for (const std::string& name : listing.folders) {
      // Visual Studio's work folder and the loader's switched-off folder hold no live packages.
      if (equals_ignoring_ascii_case(name, ".vs") || equals_ignoring_ascii_case(name, "_disabled")) continue;
      if (depth < kManifestDiscoveryDepth) {
        queue.emplace_back(folder / name, depth + 1);
      } else {
        context.push_unique_notice(kDiscoveryDepthNotice);
      }
    }
  }
  return manifests;
}

}  // namespace kestrine::installations
