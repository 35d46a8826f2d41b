#include "installations/inventory_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace kestrine::installations {

namespace fs = std::filesystem;

namespace {

// The cache key of a folder: its components, so that "a/./b/" and "a/b" are one folder.
fs::path cache_key(const fs::path& folder) {
  // Most folders come from listings, already in that form.
  const std::string_view text = folder.native();
  if (!text.ends_with('/') && !text.ends_with("/.") && text.find("/./") == std::string_view::npos) return folder;
  fs::path key;
  bool first = true;
  for (const fs::path& part : folder) {
    if (!part.empty() && (part != "." || first)) key /= part;
    first = false;
  }
  return key;
}

// Names compare as unsigned bytes, as the last components of paths do.
void sort_names(std::vector<std::string>& names) { std::sort(names.begin(), names.end()); }

// Fills `listing` from the folder's entries. The folder is reached without following a link, so
// a link swapped in after any earlier check cannot redirect the enumeration.
void enumerate(InventoryScanContext& context, const fs::path& folder, FolderListing& listing) {
  auto incomplete = [&](std::string notice) {
    context.push_unique_notice(notice);
    listing.complete = false;
  };
  UniqueFd readable = open_folder_to_list(folder);
  if (!readable) {
    auto reached = open_folder_no_follow(folder);
    if (!reached) {
      // The walk from the root reports the first bad component from the top; the scan's sentence
      // names the nearest one, as the folder check does.
      auto checked = refuse_linked_folder(folder);
      return incomplete(checked ? reached.error().message : checked.error().message);
    }
    readable = UniqueFd(::openat(reached->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  DIR* dir = readable ? ::fdopendir(readable.get()) : nullptr;
  if (dir == nullptr) {
    return incomplete(fmt::format("Could not read {}: {}", path_display_text(folder), os_error_text(errno)));
  }
  readable.release();  // now owned by `dir`
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, &::closedir);

  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // A failed read leaves the position unknown: what was read so far stands.
      if (errno != 0) {
        incomplete(fmt::format("Could not inspect an entry in {}: {}", path_display_text(folder),
                               os_error_text(errno)));
      }
      return;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (context.entries_inspected > kInventoryEntryLimit - 1) return incomplete(std::string(kEntryLimitNotice));
    ++context.entries_inspected;

    // The type comes from the enumeration; only file systems that do not report it are asked,
    // and even then the entry itself is not opened.
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        incomplete(fmt::format("Could not inspect an entry in {}: {}", path_display_text(folder),
                               os_error_text(errno)));
        continue;
      }
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_LNK) {
      incomplete(fmt::format("Linked filesystem entry was not followed: {}", path_display_text(folder / name)));
      listing.files.emplace_back(name);
    } else if (type == DT_DIR) {
      listing.folders.emplace_back(name);
    } else {
      listing.files.emplace_back(name);
    }
  }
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
  const fs::path key = cache_key(folder);
  if (auto cached = context.listing_cache.find(key); cached != context.listing_cache.end()) return cached->second;
  if (context.listing_cache.size() >= kInventoryListingLimit || context.entries_inspected > kInventoryEntryLimit - 1) {
    context.push_unique_notice(kListingLimitNotice);
    static const FolderListing kNotListed{{}, {}, false};
    return kNotListed;
  }

  // Opening the folder one component at a time without following links checks it as
  // refuse_linked_folder would; only a failure needs that check's sentence.
  FolderListing listing;
  enumerate(context, key, listing);
  sort_names(listing.folders);
  sort_names(listing.files);
  // Failed listings are kept too, so each folder is reported at most once per context.
  return context.listing_cache.emplace(key, std::move(listing)).first->second;
}

const FolderListing* cached_inventory_listing(const InventoryScanContext& context, const fs::path& folder) {
  auto cached = context.listing_cache.find(cache_key(folder));
  return cached == context.listing_cache.end() ? nullptr : &cached->second;
}

std::vector<fs::path> discover_native_manifests(InventoryScanContext& context, const fs::path& mods_folder) {
  std::vector<fs::path> manifests;
  std::deque<std::pair<fs::path, int>> queue;
  queue.emplace_back(mods_folder, 0);
  while (!queue.empty()) {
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
