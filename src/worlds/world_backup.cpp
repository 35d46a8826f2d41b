#include "worlds/world_backup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <numeric>
#include <optional>
#include <span>
#include <vector>

#include "base/elastic_pool.h"
#include "base/fault_injection.h"
#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/text.h"
#include "worlds/backup_store.h"
#include "worlds/pending_restore.h"
#include "worlds/save_files.h"
#include "worlds/save_selection.h"

namespace kestrine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCopyRetainedText = "The prepared folder was retained and no live folder was replaced.";
constexpr std::string_view kSourceChangedMessage =
    "The source save changed while copying. The prepared folder was retained and no live folder was replaced.";

// One new folder; its parent exists. Folders are not flushed here: the files moved into them and
// the move that publishes the whole are.
Status create_single_folder(const fs::path& folder) {
  KS_TRY(fault_point("create folder"));
  if (::mkdir(folder.c_str(), 0777) != 0) return fail(os_error(errno));
  return {};
}

// Gives the copy of a folder the permission bits of its source, once everything is in it (a source
// its owner may not write to could not be filled otherwise).
Status copy_folder_mode(const fs::path& source, const fs::path& copy) {
  struct stat st;
  if (::lstat(source.c_str(), &st) != 0) return fail(os_error(errno));
  KS_TRY(refuse_linked_folder(copy));
  KS_TRY(fault_point("set permissions"));
  if (::chmod(copy.c_str(), st.st_mode & 0777) != 0) return fail(os_error(errno));
  return {};
}

// Files copied at once: enough to keep every processor and the disk busy, few enough that the
// staging files of two batches (each holding its folder open) stay well within the descriptor
// limit.
std::atomic<size_t> files_together{256};

// A flush of the copy failed: what was being done, and that nothing live was touched.
Error copy_not_flushed(const Error& cause) {
  return Error(fmt::format("Could not flush the copied save files to disk: {}. {}", cause.message, kCopyRetainedText),
               cause.kind == ErrorKind::Interrupted ? ErrorKind::Interrupted : ErrorKind::Plain);
}

// Copies `files` from `source` to staging files beside their places below `destination`, as
// copy_save_file would one after the other, but all at once on the shared pool, largest first.
// The results are judged in inventory order, where the first failure or difference from the
// record ends the copy. `total` counts the bytes copied so far. Staging files not moved into place
// are deleted with the answer.
Result<std::vector<StagedSaveFile>> stage_files_together(const fs::path& source, const fs::path& destination,
                                                         std::span<const WorldFile> files, uint64_t& total) {
  std::vector<size_t> order(files.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return files[a].bytes > files[b].bytes; });
  std::vector<std::optional<Result<StagedSaveFile>>> staged(files.size());
  (void)run_in_index_order(ElasticPool::shared(), processor_helpers(files.size()), files.size(),
                           [&](size_t) -> IndexStep {
                             return [&](uint64_t index) -> Status {
                               const WorldFile& file = files[order[index]];
                               staged[order[index]] =
                                   read_ordinary_file(source, file.path).and_then([&](UniqueFd opened) {
                                     return stage_save_file(std::move(opened), destination / file.path, file.bytes);
                                   });
                               return {};
                             };
                           });
  std::vector<StagedSaveFile> copies;
  for (size_t i = 0; i < files.size(); ++i) {
    KS_TRY_ASSIGN(copy, std::move(*staged[i]));
    total += copy.copied.bytes;
    if (copy.copied.bytes != files[i].bytes || copy.copied.sha256 != files[i].sha256 || total > kSaveTotalByteLimit) {
      return fail(std::string(kSourceChangedMessage));
    }
    copies.push_back(std::move(copy));
  }
  return copies;
}

// Flushes the staged copies of `files` in one batch, then moves each into place. The folders that
// gained them are added to `folders`, whose flush is the caller's.
Status place_files(const fs::path& destination, std::span<const WorldFile> files,
                   std::vector<StagedSaveFile>& copies, FlushBatch& folders) {
  FlushBatch flushes;
  for (const StagedSaveFile& copy : copies) flushes.add_file(copy.staging.path());
  // Every copy is on disk before any of them is moved into place.
  if (auto flushed = flushes.flush_file_systems(); !flushed) return fail(copy_not_flushed(flushed.error()));
  for (size_t i = 0; i < files.size(); ++i) {
    StagingFile& staging = copies[i].staging;
    const fs::path target = destination / files[i].path;
    KS_TRY(move_staging_file(staging, staging.folder_fd(), target.filename(), target, false, folders));
  }
  return {};
}

}  // namespace

Result<std::string> utc_text(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  if (now < system_clock::time_point{}) return fail("second time provided was later than self");
  const auto seconds = floor<std::chrono::seconds>(now);
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss time{seconds - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

Result<std::string> utc_now_text() { return utc_text(std::chrono::system_clock::now()); }

size_t files_copied_together() { return files_together.load(); }

void set_files_copied_together(size_t count) { files_together.store(std::max<size_t>(count, 1)); }

Status copy_save_folder(const fs::path& source, const fs::path& destination, const Inventory& inventory) {
  KS_TRY(validate_save_inventory(inventory));
  KS_TRY(refuse_linked_folder(source));
  KS_TRY_ASSIGN(exists, check_optional_folder(destination));
  if (exists) return fail("The prepared save folder already exists. It was preserved.");
  KS_TRY(create_single_folder(destination));
  for (const std::string& directory : inventory.directories) {
    const fs::path folder = destination / directory;
    KS_TRY(refuse_linked_folder(folder.parent_path()));
    KS_TRY(create_single_folder(folder));
  }
  uint64_t total = 0;
  FlushBatch folders;
  // Each batch but the last is flushed and placed while the next is copied, so the disk and the
  // processors work at once; the last is placed below. A batch's placing is judged before the
  // next batch's copy, as their files come in that order.
  std::vector<StagedSaveFile> copied;
  std::span<const WorldFile> copied_files;
  const size_t together = files_copied_together();
  for (size_t first = 0; first < inventory.files.size(); first += together) {
    const std::span<const WorldFile> files(inventory.files.begin() + first,
                                           std::min(together, inventory.files.size() - first));
    Status placed;
    std::optional<Result<std::vector<StagedSaveFile>>> next;
    (void)run_in_index_order(ElasticPool::shared(), copied.empty() ? 0 : 1, copied.empty() ? 1 : 2,
                             [&](size_t) -> IndexStep {
                               return [&](uint64_t index) -> Status {
                                 if (index == 0) {
                                   next = stage_files_together(source, destination, files, total);
                                 } else {
                                   placed = place_files(destination, copied_files, copied, folders);
                                 }
                                 return {};
                               };
                             });
    KS_TRY(std::move(placed));
    KS_TRY_ASSIGN(staged, std::move(*next));
    copied = std::move(staged);
    copied_files = files;
  }
  // Every source file has been read: the source's rescan runs while the disk takes the last copies
  // and the folders, and the copy's own rescan follows its placing. They are judged in that order,
  // the copy first.
  auto finish_copy = [&]() -> Status {
    KS_TRY(place_files(destination, copied_files, copied, folders));
    // Children before their parents, which may forbid the changes below them. The modes are set
    // before the folders' flush, which makes them durable with the entries.
    for (auto directory = inventory.directories.rbegin(); directory != inventory.directories.rend(); ++directory) {
      KS_TRY(copy_folder_mode(source / *directory, destination / *directory));
      folders.add_folder(destination / *directory);
    }
    KS_TRY(copy_folder_mode(source, destination));
    folders.add_folder(destination);
    if (auto flushed = folders.flush(); !flushed) return fail(copy_not_flushed(flushed.error()));
    return ensure_folder_unchanged(destination, inventory);
  };
  Status copy_checked;
  Status source_checked;
  (void)run_in_index_order(ElasticPool::shared(), 1, 2, [&](size_t) -> IndexStep {
    return [&](uint64_t index) -> Status {
      if (index == 0) {
        copy_checked = finish_copy();
      } else {
        source_checked = ensure_folder_unchanged(source, inventory);
      }
      return {};
    };
  });
  KS_TRY(std::move(copy_checked));
  return source_checked;
}

namespace {

// A backup moved into the store's backups, not yet verified there.
struct PublishedBackup {
  std::string id;
  std::string revision;  // of its manifest
};

// create_world_backup up to the publication.
Result<PublishedBackup> publish_world_backup(const ServerTarget& server, const fs::path& save_folder,
                                             const fs::path& store, const Inventory& source, std::string_view label,
                                             const UtcClock& now) {
  const fs::path backups = store / kStoreBackupsName;
  KS_TRY_ASSIGN(published, list_store_folder(backups, kStoreFolderLimit));
  if (published.size() >= kStoreFolderLimit) {
    return fail(
        "This data folder already contains 64 backups. Preserve or archive them before creating another; Manager "
        "does not prune backups.");
  }
  KS_TRY_ASSIGN(preparation, create_store_workspace(store / kStorePreparationsName, kBackupWorkspacePrefix));
  const std::string id = preparation.filename().native();
  if (id.empty() || !is_valid_utf8(id)) return fail("Invalid backup workspace.");

  KS_TRY(copy_save_folder(save_folder, preparation / kPayloadName, source));
  KS_TRY_ASSIGN(save_text, save_path_text(save_folder));
  KS_TRY_ASSIGN(created, now ? utc_text(now()) : utc_now_text());
  const Manifest manifest{1,         id, server.installation_id, server.root, server.data_directory, save_text,
                          created, std::string(label), source};
  auto written = write_backup_manifest(preparation, manifest);
  if (!written) {
    const Error& cause = written.error();
    if (cause.kind == ErrorKind::Interrupted) return fail(cause);
    return fail(fmt::format("Could not write the manifest of the prepared backup {}: {}{} {}", display_path(preparation),
                            cause.message, cause.message.ends_with('.') ? "" : ".", kCopyRetainedText));
  }
  std::string revision = std::move(*written);

  // The copy took time: the server, the selection, the copy, the manifest and the live folder are
  // all checked again before the backup becomes visible.
  KS_TRY(ensure_server_changes_allowed(server));
  KS_TRY_ASSIGN(reselected, select_save_folder(server.data_folder(), manifest.save_directory));
  if (!same_save_folder(reselected, save_folder)) {
    return fail("The selected save folder changed while the backup was prepared.");
  }
  // The copy and the live folder are read together; their checks keep their order.
  std::vector<Status> unchanged = check_folders_unchanged({preparation / kPayloadName, save_folder}, source);
  KS_TRY(std::move(unchanged[0]));
  KS_TRY(check_backup_payload(preparation));
  KS_TRY_ASSIGN(reread, read_backup_manifest(preparation));
  if (reread.revision != revision) return fail("The prepared backup manifest changed. Its files were preserved.");
  KS_TRY(std::move(unchanged[1]));
  KS_TRY(ensure_server_changes_allowed(server));
  KS_TRY(ensure_no_pending_world_restore(server.data_folder()));

  if (auto moved = ensure_restore_destination_absent(preparation, backups / id); !moved) {
    // The move itself was made: the backup is visible, but a power cut could still undo it.
    if (moved.error().kind == ErrorKind::NotFlushed) {
      return fail(fmt::format(
          "The backup was published as {}, but its folder could not be flushed to disk: {}. A power cut may undo the "
          "publication; the live save folder was not changed.",
          display_path(backups / id), move_failure_cause(moved.error(), preparation, backups / id)));
    }
    return fail(moved.error());
  }
  return PublishedBackup{id, std::move(revision)};
}

}  // namespace

Result<LoadedBackup> create_world_backup(const ServerTarget& server, const fs::path& save_folder, const fs::path& store,
                                         const Inventory& source, std::string_view label, const UtcClock& now) {
  KS_TRY_ASSIGN(published, publish_world_backup(server, save_folder, store, source, label, now));
  return verify_backup_revision(server, save_folder, store, published.id, published.revision);
}

Result<WorldState> create_server_world_backup(const ServerGuardServices& services, const WorldRequest& request,
                                              std::string_view expected_world_revision, const UtcClock& now) {
  KS_TRY_ASSIGN(server, lock_world_server(services, request));
  const fs::path data_folder = server.data_folder();
  KS_TRY(ensure_no_pending_world_restore(data_folder));
  KS_TRY_ASSIGN(save_text, select_save_folder(data_folder, request.save_directory));
  const fs::path save_folder = save_text;
  KS_TRY_ASSIGN(inventory, scan_save_inventory(save_folder));
  KS_TRY_ASSIGN(revision, inventory_revision(inventory));
  if (revision != expected_world_revision) {
    return fail("The native save folder changed. Read its current state before creating a backup.");
  }
  KS_TRY_ASSIGN(store, open_backup_store(data_folder, true));
  if (!store) return fail("The backup store is unavailable.");
  KS_TRY_ASSIGN(published, publish_world_backup(server, save_folder, *store, inventory, kManualBackupLabel, now));
  // The published copy is verified while the answer reads the world. The live folder was read in
  // full just before the publication and found to hold `inventory`: the answer takes its contents
  // from there rather than hashing the whole folder once more (a change made since is caught by the
  // next command's revision check, as one made after any read would be). The verification still
  // decides first: its failure is the answer.
  std::optional<Result<WorldState>> state;
  KS_TRY(run_in_index_order(ElasticPool::shared(), 1, 2, [&](size_t) -> IndexStep {
    return [&](uint64_t index) -> Status {
      if (index == 0) {
        KS_TRY(verify_backup_revision(server, save_folder, *store, published.id, published.revision));
      } else {
        state = read_world_state(server, request.save_directory, inventory);
      }
      return {};
    };
  }));
  return std::move(*state);
}

}  // namespace kestrine
