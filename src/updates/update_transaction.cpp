#include "updates/update_transaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/elastic_pool.h"
#include "base/fault_injection.h"
#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/temp_name.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/zip.h"
#include "game_facts/reserved_paths.h"
#include "updates/loader_manifests.h"
#include "updates/native_ownership.h"
#include "updates/transaction_record.h"

namespace kestrine {

namespace fs = std::filesystem;

namespace {

constexpr int kWorkspaceNameAttempts = 16;
constexpr std::string_view kTooManyFiles = "The archive contains more files than the Manager accepts.";
constexpr uint32_t kFileTypeMask = 0170000;
constexpr uint32_t kRegularFileType = 0100000;
constexpr uint32_t kFolderType = 0040000;

// The names an entry leads through below the top of the archive, "." and ".." resolved; the
// name has passed is_safe_zip_entry_name, so ".." never climbs above the top.
std::vector<std::string> resolved_names(std::string_view name) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !is_path_separator(name[end])) ++end;
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (!names.empty()) names.pop_back();
    } else if (!part.empty() && part != ".") {
      names.emplace_back(part);
    }
    start = end + 1;
  }
  return names;
}

// The key's parent in key form: the last component and the separators before it removed.
std::string_view parent_key(std::string_view key) {
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  const size_t slash = key.rfind('/');
  if (slash == std::string_view::npos) return {};
  key = key.substr(0, slash);
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  return key;
}

Result<fs::path> create_update_workspace(const fs::path& canonical_folder) {
  auto creation_error = [](const Error& cause) {
    return fail(fmt::format("Could not create an update staging folder: {}", cause.message), cause.kind);
  };
  auto folder = open_folder_no_follow(canonical_folder);
  if (!folder) return creation_error(folder.error());
  for (int attempt = 0;; ++attempt) {
    if (auto injected = fault_point("create folder"); !injected) return creation_error(injected.error());
    const std::string name = random_name(kUpdateWorkspacePrefix);
    // Private: it will hold copies of the user's files.
    if (::mkdirat(folder->get(), name.c_str(), 0700) == 0) {
      // Recovery finds the workspace by its entry in the game folder; it must outlast a power cut
      // that game files changed later do.
      if (auto synced = sync_folder(folder->get(), ""); !synced) {
        // A stop here leaves the empty workspace, as a real one would; the next recovery removes it.
        if (fault_point("remove folder")) ::unlinkat(folder->get(), name.c_str(), AT_REMOVEDIR);
        return creation_error(synced.error());
      }
      return canonical_folder / name;
    }
    if (errno != EEXIST || attempt + 1 == kWorkspaceNameAttempts) return creation_error(os_error(errno));
  }
}

// Opens the folder that `names` lead to below `root`, creating what is missing; links are never
// followed. Other threads of one extraction create folders under the same `creating` lock, so
// that each folder is created, and passes its fault point, exactly once whichever thread gets
// there first: a crash test counts the same operations on every run. Fails with the system error
// alone.
Result<UniqueFd> make_folders(int root, const std::vector<std::string>& names, size_t count, std::mutex& creating) {
  UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current) return fail(os_error(errno));
  auto open_child = [&](size_t i) {
    return UniqueFd(::openat(current.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  };
  for (size_t i = 0; i < count; ++i) {
    UniqueFd next = open_child(i);
    if (!next) {
      if (errno != ENOENT) return fail(os_error(errno));
      const std::lock_guard lock(creating);
      next = open_child(i);
      if (!next) {
        if (errno != ENOENT) return fail(os_error(errno));
        KS_TRY(fault_point("create folder"));
        if (::mkdirat(current.get(), names[i].c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error(errno));
        next = open_child(i);
        if (!next) return fail(os_error(errno));
      }
    }
    current = std::move(next);
  }
  return current;
}

Status extract_entry(ZipArchive& archive, const ZipEntry& entry, int staging, std::mutex& creating) {
  const std::vector<std::string> names = resolved_names(entry.name);
  if (entry.is_folder) {
    KS_TRY(make_folders(staging, names, names.size(), creating));
    return {};
  }
  if (names.empty()) return fail(os_error(EISDIR));
  KS_TRY_ASSIGN(parent, make_folders(staging, names, names.size() - 1, creating));
  KS_TRY(fault_point("create file"));
  UniqueFd file(::openat(parent.get(), names.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file) return fail(os_error(errno));
  // Reading stops one byte past the declared size, so a lying entry cannot fill the disk.
  auto copied = archive.copy_entry(entry, entry.declared_size, file.get());
  if (!copied) {
    const ZipErrorKind kind = copied.error().kind;
    if (kind == ZipErrorKind::SizeMismatch || kind == ZipErrorKind::LimitExceeded) {
      return fail(fmt::format("{} does not match the size the archive declares for it.", entry.name));
    }
    return fail(Error(copied.error()));
  }
  if (*copied != entry.declared_size) {
    return fail(fmt::format("{} does not match the size the archive declares for it.", entry.name));
  }
  // Its write-back starts now rather than at the flush that makes the update durable, which then
  // finds little left to wait for. This only moves when the bytes reach the disk, never what it holds.
  (void)::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  return {};
}

}  // namespace

bool is_safe_zip_entry_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  // A leading separator is a root, a network share or a device path; a letter and a colon a drive.
  if (!name.empty() && is_path_separator(name[0])) return false;
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (name.size() >= 2 && is_letter(name[0]) && name[1] == ':') return false;
  size_t depth = 0;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !is_path_separator(name[end])) ++end;
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

Result<ZipArchive> open_update_archive(const fs::path& archive_path) {
  // O_NONBLOCK: a FIFO at the path must not hang the open; the archive reader refuses it.
  UniqueFd file(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return fail(os_error(errno));
  return open_update_archive(file.get());
}

Result<ZipArchive> open_update_archive(int archive_file) {
  // Refused from the end record, before the whole central directory is loaded.
  if (zip_declared_entry_count(archive_file).value_or(0) > kMaxUpdateArchiveEntries) {
    return fail(std::string(kTooManyFiles));
  }
  KS_TRY_ASSIGN(archive, ZipArchive::open(archive_file));
  return archive;
}

Status check_update_archive(const fs::path& archive_path) {
  KS_TRY_ASSIGN(archive, open_update_archive(archive_path));
  return check_update_archive(archive);
}

Status check_update_archive(ZipArchive& archive) {
  const uint64_t count = archive.entry_count();
  if (count > kMaxUpdateArchiveEntries) return fail(std::string(kTooManyFiles));

  uint64_t total = 0;
  std::map<std::string, bool> is_folder_by_key;
  std::vector<std::string> keys;  // in central-directory order
  for (uint64_t index = 0; index < count; ++index) {
    KS_TRY_ASSIGN(entry, archive.entry(index));
    total = entry.declared_size > UINT64_MAX - total ? UINT64_MAX : total + entry.declared_size;
    if (total > kMaxUpdateArchiveBytes) return fail("The archive expands to more than the Manager accepts.");
    if (!is_safe_zip_entry_name(entry.name)) return fail(fmt::format("Unsafe path in zip entry: {}", entry.name));
    // Refused here, before anything is unpacked, rather than by the walk of the staged files.
    if (resolved_names(entry.name).size() > kFolderDepthLimit) {
      // A name that deep is long (64 KiB at 32,000 levels): the message quotes its beginning.
      return fail(too_deep_error(fmt::format("The archive entry {}", shortened_for_message(entry.name))));
    }
    const fs::path name(entry.name);
    KS_TRY(check_reserved_update_path(name));
    // Only a Unix entry says what kind of file it is; a link would be unpacked as one.
    if (entry.host_system == kZipHostUnix && entry.external_attributes != 0) {
      const uint32_t type = (entry.external_attributes >> 16) & kFileTypeMask;
      if (type != 0 && type != kRegularFileType && type != kFolderType) {
        return fail(fmt::format("The archive contains a linked or special file: {}", entry.name));
      }
    }
    std::string key = path_match_key(name);
    if (!is_folder_by_key.emplace(key, entry.is_folder).second) {
      return fail(fmt::format("The archive contains duplicate paths: {}", entry.name));
    }
    keys.push_back(std::move(key));
  }

  for (const std::string& key : keys) {
    for (std::string_view ancestor = parent_key(key); !ancestor.empty(); ancestor = parent_key(ancestor)) {
      auto found = is_folder_by_key.find(std::string(ancestor));
      if (found != is_folder_by_key.end() && !found->second) {
        return fail(fmt::format("The archive uses a file as a folder: {}", ancestor));
      }
    }
  }
  return {};
}

Status extract_archive_to_staging(ZipArchive& archive, const fs::path& staging_folder) {
  KS_TRY_ASSIGN(staging, open_folder_no_follow(staging_folder));
  // The entries are decoded on several threads at once, each thread with its own reader, and the
  // failure reported is the first in directory order. Each file is still cut off at its own
  // declared size, so the limits hold as they do one entry at a time.
  const uint64_t count = archive.entry_count();
  std::mutex creating;
  auto extract_with = [&staging, &creating](ZipArchive& reader) {
    return [&staging, &creating, &reader](uint64_t index) -> Status {
      KS_TRY_ASSIGN(entry, reader.entry(index));
      if (!is_safe_zip_entry_name(entry.name)) return fail(fmt::format("Unsafe path in zip entry: {}", entry.name));
      return extract_entry(reader, entry, staging.get(), creating);
    };
  };
  std::vector<std::unique_ptr<ZipArchive>> readers(processor_helpers(count) + 1);
  return run_in_index_order(ElasticPool::shared(), readers.size() - 1, count, [&](size_t worker) -> IndexStep {
    if (worker == 0) return extract_with(archive);
    // A helper without a reader of its own leaves its share to the others.
    auto reader = archive.reopen();
    if (!reader) return {};
    readers[worker] = std::make_unique<ZipArchive>(std::move(*reader));
    return extract_with(*readers[worker]);
  });
}

namespace {

using ArchiveOpener = std::function<Result<ZipArchive>()>;

Result<StagedUpdate> stage_update_from(const ArchiveOpener& open_archive, const fs::path& canonical_folder,
                                       const NativeModOwnership* ownership) {
  KS_TRY_ASSIGN(workspace, create_update_workspace(canonical_folder));
  StagedUpdate staged{canonical_folder, WorkspaceOwner(workspace), workspace / kStagingFolderName, {}, false};
  KS_TRY(fault_point("create folder"));
  if (::mkdir(staged.staging_folder.c_str(), 0700) != 0) return fail(os_error(errno));

  KS_TRY_ASSIGN(archive, open_archive());
  KS_TRY(check_update_archive(archive));
  if (ownership != nullptr) KS_TRY(check_native_archive_layout(archive, *ownership));

  auto unpacked = [&]() -> Status {
    KS_TRY(extract_archive_to_staging(archive, staged.staging_folder));
    if (ownership != nullptr) KS_TRY(align_staged_brand_folder(*ownership, staged.staging_folder));
    return {};
  }();
  if (!unpacked) {
    return fail(fmt::format("Could not prepare the replacement archive. The installed mod was not changed. {}",
                            unpacked.error().message),
                unpacked.error().kind);
  }

  KS_TRY(walk_folder_tree(staged.staging_folder, staged.staged_files));
  if (staged.staged_files.empty()) {
    return fail("The replacement archive contains no files. The installed mod was not changed.");
  }
  // Component by component, each by its bytes: this order numbers the targets.
  std::sort(staged.staged_files.begin(), staged.staged_files.end());

  if (ownership != nullptr) KS_TRY(check_staged_native_files(*ownership, staged.staging_folder, staged.staged_files));
  KS_TRY_ASSIGN(is_loader_package, verify_loader_package(staged.staging_folder, staged.staged_files));
  if (ownership != nullptr && is_loader_package) return fail("A Loader package cannot be installed as a native mod.");
  staged.is_loader_package = is_loader_package;
  return staged;
}

Status run_update_transaction_from(const ArchiveOpener& open_archive, const fs::path& game_folder,
                                   const std::optional<ModStatePreservation>& preservation,
                                   const NativeModOwnership* ownership, const PreApplyHook& pre_apply) {
  std::error_code ec;
  const fs::path canonical_folder = fs::canonical(game_folder, ec);
  if (ec) return fail(os_error(ec.value()));

  std::optional<ModStatePreservation> relative;
  if (preservation) {
    KS_TRY_ASSIGN(converted, relative_preservation(game_folder, *preservation));
    relative = std::move(converted);
  }

  KS_TRY_ASSIGN(staged, stage_update_from(open_archive, canonical_folder, ownership));
  return apply_staged_update(staged, relative, ownership, pre_apply);
}

}  // namespace

Result<StagedUpdate> stage_update(const fs::path& archive_path, const fs::path& canonical_folder,
                                  const NativeModOwnership* ownership) {
  return stage_update_from([&] { return open_update_archive(archive_path); }, canonical_folder, ownership);
}

Status apply_staged_update(StagedUpdate& staged, const std::optional<ModStatePreservation>& relative_preservation,
                           const NativeModOwnership* ownership, const PreApplyHook& pre_apply,
                           std::optional<fs::path>* left_to_finish) {
  KS_TRY_ASSIGN(plan, plan_update_targets(staged.canonical_folder, staged.staging_folder, staged.staged_files,
                                          relative_preservation ? &*relative_preservation : nullptr, ownership,
                                          staged.is_loader_package));
  return prepare_and_apply_update(staged.canonical_folder, staged.owner, staged.staging_folder, plan, pre_apply,
                                  left_to_finish);
}

Status run_update_transaction(const fs::path& archive_path, const fs::path& game_folder,
                              const std::optional<ModStatePreservation>& preservation,
                              const NativeModOwnership* ownership, const PreApplyHook& pre_apply) {
  return run_update_transaction_from([&] { return open_update_archive(archive_path); }, game_folder, preservation,
                                     ownership, pre_apply);
}

Status run_update_transaction(int archive_file, const fs::path& game_folder,
                              const std::optional<ModStatePreservation>& preservation,
                              const NativeModOwnership* ownership, const PreApplyHook& pre_apply) {
  return run_update_transaction_from([&] { return open_update_archive(archive_file); }, game_folder, preservation,
                                     ownership, pre_apply);
}

}  // namespace kestrine
