/*
 * Creates, opens and lists the backup store of a data folder, and reads and writes the small
 * metadata files kept in it. open_backup_store is the way in: it builds a missing store if asked,
 * then puts new and existing ones through the same marker and folder checks before answering the
 * path. list_store_folder and create_store_workspace then work on one folder inside the store and
 * enforce its limit on retained folders. The metadata functions cap the size on both reading and
 * writing, so a file written here is never too large to be read back.
 */
#include "worlds/backup_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include <fmt/format.h>

#include "base/durable_write.h"
#include "base/fault_injection.h"
#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/temp_name.h"
#include "base/text.h"
#include "worlds/pending_restore.h"
#include "worlds/save_files.h"

namespace kestrine {

namespace fs = std::filesystem;

namespace {

constexpr size_t kRecoveryFolderNameLimit = 80;
constexpr size_t kRandomNameLength = 16;

// Each name in `folder`, reached without links; see for_each_name_at.
Status for_each_folder_name(const fs::path& folder, const std::function<Status(const std::string&)>& visit) {
  KS_TRY_ASSIGN(folder_fd, walk_to_folder(folder));
  return for_each_name_at(folder_fd.get(), visit);
}

// Counts the stores being prepared beside the store; the 64th fails.
Status check_store_preparations(const fs::path& data_folder) {
  size_t count = 0;
  return for_each_folder_name(data_folder, [&](const std::string& name) -> Status {
    // The data folder may hold unrelated entries, so names that are not UTF-8 or lack the prefix
    // are skipped, not refused. Lowercasing makes a preparation count whatever the case of its
    // letters.
    if (!is_valid_utf8(name) || !lower_unicode(name).starts_with(kStorePreparationPrefix)) return {};
    KS_TRY(refuse_linked_folder(data_folder / name));
    // With 63 preparations present the count ends at 63 and one more may be made; with 64 the last
    // one found fails here.
    if (++count == kStoreFolderLimit) {
      return fail("There are already 64 retained backup-store preparations. Preserve or archive them before "
                  "continuing.");
    }
    return {};
  });
}

// Prepares a whole store beside `store` and publishes it by one move. A failed preparation stays
// where it is, for the user to look at.
Status create_backup_store(const fs::path& data_folder, const fs::path& store) {
  KS_TRY(check_store_preparations(data_folder));
  // Adds the context to the message but keeps the cause's kind, so a caller can still tell the
  // failures apart.
  auto prepare_error = [](const Error& cause) {
    return fail(fmt::format("Could not prepare the backup store: {}", cause.message), cause.kind);
  };
  auto data_fd = walk_to_folder(data_folder);
  if (!data_fd) return prepare_error(data_fd.error());
  auto prepared = create_unique_folder_in(data_fd->get(), data_folder, kStorePreparationPrefix, kRandomNameLength);
  if (!prepared) return prepare_error(prepared.error());

  if (auto written = write_store_marker(*prepared, StoreMarker{}); !written) return prepare_error(written.error());
  auto prepared_fd = walk_to_folder(*prepared);
  if (!prepared_fd) return prepare_error(prepared_fd.error());
  for (const std::string_view name : {kStoreBackupsName, kStorePreparationsName, kStoreTransactionsName}) {
    if (auto injected = fault_point("create folder"); !injected) return prepare_error(injected.error());
    // mkdirat needs a terminated string, which a string_view does not promise; the temporary copy
    // lives until the call returns. Working through the descriptor keeps all three folders in the
    // folder opened above.
    if (::mkdirat(prepared_fd->get(), std::string(name).c_str(), 0777) != 0) return prepare_error(os_error(errno));
  }
  // The three folders must be on disk before the move makes the store visible.
  if (auto flushed = sync_folder(prepared_fd->get(), ""); !flushed) return prepare_error(flushed.error());
  auto moved = ensure_restore_destination_absent(*prepared, store);
  // NotFlushed is the failure after which the store already stands under its final name, so the
  // message says it was created. Other failures of the move go back unchanged.
  if (!moved && moved.error().kind == ErrorKind::NotFlushed) {
    return fail(fmt::format("The backup store was created at {}, but its folder could not be flushed to disk: {}. A "
                            "power cut may undo it; no save folder was changed.",
                            display_path(store), move_failure_cause(moved.error(), *prepared, store)));
  }
  return moved;
}

}  // namespace

const json::RecordDesc<StoreMarker>& json_record(const StoreMarker&) {
  static const json::RecordDesc<StoreMarker> desc{
      "StoreMarker",
      {json::field("schemaVersion", &StoreMarker::schema_version), json::field("format", &StoreMarker::format)}};
  return desc;
}

// Accepts 1 to 80 ASCII letters, digits and hyphens. Without dots and separators, an accepted name
// is always a single path component and never "..", so callers can join it to a store folder. The
// explicit ranges keep the answer independent of the locale.
bool is_recovery_folder_name(std::string_view name) {
  if (name.empty() || name.size() > kRecoveryFolderNameLimit) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

Result<std::optional<fs::path>> open_backup_store(const fs::path& data_folder, bool create) {
  KS_TRY(refuse_linked_folder(data_folder));
  const fs::path store = data_folder / kBackupStoreName;
  KS_TRY_ASSIGN(exists, check_optional_folder(store));
  if (!exists) {
    // An absent store is not an error for a caller that only looks: it gets an empty optional.
    if (!create) return std::optional<fs::path>();
    KS_TRY(create_backup_store(data_folder, store));
  }
  // Also reached right after a creation, so a new store is read back before its path is handed
  // out.
  KS_TRY_ASSIGN(marker, read_recovery_metadata<StoreMarker>(store, kStoreMarkerName));
  if (marker.record.schema_version != 1 || marker.record.format != kStoreFormat) {
    return fail("The selected data folder contains an unsupported backup store. Its files were preserved.");
  }
  for (const std::string_view name : {kStoreBackupsName, kStorePreparationsName, kStoreTransactionsName}) {
    KS_TRY(refuse_linked_folder(store / name));
  }
  return std::optional<fs::path>(store);
}

// One unrecognized name fails the whole listing instead of being left out, so a caller never works
// from a partial list.
Result<std::vector<std::string>> list_store_folder(const fs::path& folder, size_t limit) {
  KS_TRY(refuse_linked_folder(folder));
  std::vector<std::string> names;
  KS_TRY(for_each_folder_name(folder, [&](const std::string& name) -> Status {
    if (!is_valid_utf8(name)) return fail("A recovery folder name is invalid.");
    if (!is_recovery_folder_name(name)) {
      return fail("The backup store contains an unrecognized folder. Its files were preserved.");
    }
    KS_TRY(refuse_linked_folder(folder / name));
    names.push_back(name);
    // Exactly `limit` names pass: with a limit of 64, the 65th ends the listing.
    if (names.size() > limit) return fail("The backup store exceeds its retained-folder limit. No files were removed.");
    return {};
  }));
  // Directory order is arbitrary; sorting gives callers the same order on each call.
  std::sort(names.begin(), names.end());
  return names;
}

// `prefix` must keep to the characters is_recovery_folder_name accepts, or the new folder makes
// every later listing of `kind_folder` fail.
Result<fs::path> create_store_workspace(const fs::path& kind_folder, std::string_view prefix) {
  KS_TRY_ASSIGN(names, list_store_folder(kind_folder, kStoreFolderLimit));
  // The listing still accepts a full folder, so this check is what stops one more: 63 entries
  // leave room for a last workspace, 64 do not.
  if (names.size() >= kStoreFolderLimit) {
    return fail("The backup store already has 64 retained workspaces of this kind. Preserve or archive them before "
                "continuing; Manager does not prune them.");
  }
  auto create_error = [](const Error& cause) {
    return fail(fmt::format("Could not prepare a save workspace: {}", cause.message), cause.kind);
  };
  auto kind_fd = walk_to_folder(kind_folder);
  if (!kind_fd) return create_error(kind_fd.error());
  auto created = create_unique_folder_in(kind_fd->get(), kind_folder, prefix, kRandomNameLength);
  if (!created) return create_error(created.error());
  return created;
}

Result<std::string> read_recovery_metadata_bytes(const fs::path& folder, std::string_view name) {
  KS_TRY_ASSIGN(file, read_ordinary_file(folder, fs::path(name)));
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return fail(os_error(errno));
  if (static_cast<uint64_t>(st.st_size) > kRecoveryMetadataByteLimit) {
    return fail("Recovery metadata exceeds the supported size. It was preserved.");
  }
  // The file can grow after fstat, so the read is bounded too. Asking for one byte over the limit
  // tells a file of exactly the limit, which is accepted, from a longer one.
  KS_TRY_ASSIGN(bytes, read_up_to(file.get(), kRecoveryMetadataByteLimit + 1));
  if (bytes.size() > kRecoveryMetadataByteLimit) return fail("Recovery metadata exceeds the supported size.");
  return bytes;
}

// Whatever stands under the name counts as existing; its contents are not looked at.
Status ensure_recovery_metadata_absent(const fs::path& folder, std::string_view name) {
  KS_TRY_ASSIGN(exists, refuse_linked_path(folder, fs::path(name)));
  if (exists) return fail("Recovery metadata already exists. Its contents were preserved.");
  return {};
}

Result<std::string> write_new_recovery_metadata(const fs::path& folder, std::string_view name,
                                                std::string_view encoded) {
  if (encoded.size() > kRecoveryMetadataByteLimit) return fail("Recovery metadata exceeds the supported size.");
  // The bytes go into a staging file in the same folder and get the final name by a move, so a
  // reader does not find half-written metadata under `name`.
  KS_TRY_ASSIGN(staging, stage_file(folder, ".tmp", encoded));
  KS_TRY(move_staging_file(staging, staging.folder_fd(), fs::path(name), folder / name, false));
  // Hashed from the bytes in memory, not read back from the file.
  return sha256_hex(encoded);
}

}  // namespace kestrine
