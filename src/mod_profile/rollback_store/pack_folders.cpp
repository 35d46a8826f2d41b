#include "mod_profile/rollback_store/pack_folders.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/fault_injection.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/text.h"
#include "mod_profile/rollback_store/pack_store.h"
#include "updates/workspace_files.h"

namespace kestrine::mod_profile {

namespace fs = std::filesystem;

namespace {

// The slot's list, or none when it does not exist.
Result<std::optional<std::vector<std::string>>> read_created_folders(const fs::path& workspace, uint64_t slot) {
  const std::string name = created_folders_name(slot);
  KS_TRY_ASSIGN(exists, refuse_linked_path(workspace, fs::path(name)));
  if (!exists) return std::optional<std::vector<std::string>>();
  const fs::path path = workspace / name;
  KS_TRY_ASSIGN(file, open_retained_file(path));
  auto bytes = read_up_to(file.get(), kRetainedReceiptByteLimit + 1);
  if (!bytes) return fail(read_error_for_path(path, bytes.error()));
  const Error invalid(fmt::format("The retained folder list at {} is invalid.", display_path(path)));
  if (bytes->size() > kRetainedReceiptByteLimit) return fail(invalid);
  auto value = json::parse(*bytes);
  if (!value || !value->is_array()) return fail(invalid);
  std::vector<std::string> folders;
  for (const json::Value& element : *value->as_array()) {
    if (!element.is_string() || !validate_update_path(fs::path(*element.as_string()))) return fail(invalid);
    folders.push_back(*element.as_string());
  }
  return std::optional(std::move(folders));
}

}  // namespace

std::string created_folders_name(uint64_t slot) { return fmt::format("folders-{}.json", slot); }

Status record_created_folders(const fs::path& resolved_root, const fs::path& workspace, uint64_t slot,
                              const std::vector<RetainedTarget>& targets) {
  KS_TRY_ASSIGN(recorded, read_created_folders(workspace, slot));
  if (recorded) return {};
  json::Array missing;
  std::set<std::string> seen;
  std::set<std::string> looked_at;  // each folder text is checked once, however many files it holds
  for (const RetainedTarget& target : targets) {
    if (target.original_sha256 || !target.replacement_sha256) continue;
    const std::vector<std::string_view> parts = path_components(target.relative_path);
    std::string folder;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      if (!folder.empty()) folder += '/';
      folder += parts[i];
      if (!looked_at.insert(folder).second) continue;
      KS_TRY_ASSIGN(exists, check_retained_folder(resolved_root / folder));
      if (exists || !seen.insert(path_match_key(fs::path(folder))).second) continue;
      missing.emplace_back(folder);
    }
  }
  if (missing.empty()) return {};
  return write_retained_receipt(workspace, created_folders_name(slot), json::write(json::Value(std::move(missing))));
}

Status remove_created_folders(const fs::path& resolved_root, const fs::path& workspace, uint64_t slot) {
  KS_TRY_ASSIGN(recorded, read_created_folders(workspace, slot));
  if (!recorded) return {};
  std::vector<std::string> folders = std::move(*recorded);
  std::stable_sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
    return path_components(a).size() > path_components(b).size();
  });
  // The folders that lost an entry, deepest first, as the removals went.
  std::vector<fs::path> parents;
  for (const std::string& folder : folders) {
    const fs::path path = join_relative_path(resolved_root, folder);
    // Only a plain folder with no link on it or above it is a folder this store may remove.
    auto exists = check_retained_folder(path);
    if (!exists || !*exists) continue;
    // A folder that holds anything now, the user's own files included, stays.
    bool gone = false;
    auto removed = fault_point("remove folder").and_then([&]() -> Status {
      if (::rmdir(path.c_str()) == 0) {
        gone = true;
        return {};
      }
      if (errno == ENOTEMPTY || errno == EEXIST || errno == ENOENT) return {};
      return fail(os_error(errno));
    });
    if (!removed) return fail(fmt::format("Could not remove {}: {}", display_path(path), removed.error().message));
    const fs::path parent = path.parent_path();
    if (gone && std::find(parents.begin(), parents.end(), parent) == parents.end()) parents.push_back(parent);
  }
  // The slot counts as restored only once the removals would survive a power cut: a folder that
  // came back would stand in the way of the next install as a folder of no known owner.
  for (const fs::path& parent : parents) {
    auto left = check_retained_folder(parent);
    if (!left || !*left) continue;  // removed itself later on, and flushed with its own parent
    auto flushed = sync_folder(AT_FDCWD, parent);
    if (!flushed) {
      return fail(fmt::format("Removed the empty folders the package created, but could not save that in {}: {}",
                              display_path(parent), flushed.error().message));
    }
  }
  return {};
}

Status discard_created_folders(const fs::path& workspace, uint64_t slot) {
  const fs::path name(created_folders_name(slot));
  KS_TRY_ASSIGN(digest, hash_retained_file(workspace, name));
  if (!digest) return {};
  return remove_retained_file(workspace, name, *digest);
}

}  // namespace kestrine::mod_profile
