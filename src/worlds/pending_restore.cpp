/*
 * Writes the journal of a world restore into the backup store, reads it back, and checks it
 * against the server and the restore's workspace. Reading goes from the bare presence of the file,
 * through its strict JSON form, to its values and finally the workspace folder those values name.
 * The ownership check and the workspace scan are not part of reading, so a caller that needs them
 * has to call them itself. Nothing is kept in memory between calls: the store on disk is the only
 * state.
 */
#include "worlds/pending_restore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "mod_profile/path_text.h"
#include "worlds/save_files.h"

namespace kestrine {

namespace fs = std::filesystem;

namespace {

bool is_valid_journal(const PendingRecord& r) {
  if (r.schema_version != 1) return false;
  // A half-filled pair counts as an undo backup and is then refused: an empty id with a revision
  // fails the folder name check, and an id with an empty revision fails the digest check below.
  const bool undo_backup = !has_no_undo_backup(r);
  if (!is_recovery_folder_name(r.transaction_id) || (undo_backup && !is_recovery_folder_name(r.before_backup_id)) ||
      !is_recovery_folder_name(r.after_backup_id) || r.before_backup_id == r.after_backup_id) {
    return false;
  }
  const std::string* digests[] = {&r.installation_id, &r.after_backup_revision, &r.after_world_revision};
  if (!std::all_of(std::begin(digests), std::end(digests), [](const std::string* d) { return is_sha256_hex(*d); })) {
    return false;
  }
  if (undo_backup && !is_sha256_hex(r.before_backup_revision)) return false;
  // Only without an undo backup may the live folder have been missing.
  if (!is_sha256_hex(r.before_world_revision) && (undo_backup || !r.before_world_revision.empty())) return false;
  // Equal revisions would leave no way to tell the world before the restore from the one after it.
  // An empty before revision passes here, since the after revision is already known to be a
  // digest.
  return r.before_world_revision != r.after_world_revision;
}

}  // namespace

bool has_no_undo_backup(const PendingRecord& record) {
  return record.before_backup_id.empty() && record.before_backup_revision.empty();
}

const json::RecordDesc<PendingRecord>& json_record(const PendingRecord&) {
  static const json::RecordDesc<PendingRecord> desc{
      "PendingRecord",
      {json::field("schemaVersion", &PendingRecord::schema_version),
       json::field("transactionId", &PendingRecord::transaction_id),
       json::field("installationId", &PendingRecord::installation_id),
       json::field("installationRoot", &PendingRecord::installation_root),
       json::field("dataDirectory", &PendingRecord::data_directory),
       json::field("saveDirectory", &PendingRecord::save_directory),
       json::field("beforeBackupId", &PendingRecord::before_backup_id),
       json::field("beforeBackupRevision", &PendingRecord::before_backup_revision),
       json::field("afterBackupId", &PendingRecord::after_backup_id),
       json::field("afterBackupRevision", &PendingRecord::after_backup_revision),
       json::field("beforeWorldRevision", &PendingRecord::before_world_revision),
       json::field("afterWorldRevision", &PendingRecord::after_world_revision)}};
  return desc;
}

Result<std::string> write_pending_restore(const fs::path& store, const PendingRecord& record) {
  return write_recovery_metadata(store, kPendingRestoreName, record);
}

Result<RecoveryMetadata<PendingRecord>> read_pending_file(const fs::path& store) {
  return read_recovery_metadata<PendingRecord>(store, kPendingRestoreName);
}

Result<std::optional<RecoveryMetadata<PendingRecord>>> read_pending_restore(const fs::path& store) {
  KS_TRY(refuse_linked_folder(store));
  struct stat st;
  // lstat looks at the entry itself, so a dangling link at pending.json still counts as present;
  // stat would answer ENOENT for it, as if no restore were pending.
  if (::lstat((store / kPendingRestoreName).c_str(), &st) != 0) {
    // Only ENOENT means that there is no journal. Another error, such as EACCES, must fail, or a
    // pending restore would go unnoticed.
    if (errno == ENOENT) return std::optional<RecoveryMetadata<PendingRecord>>();
    return fail(fmt::format("Could not inspect pending save recovery: {}", os_error_text(errno)), kind_of_errno(errno));
  }
  KS_TRY_ASSIGN(journal, read_pending_file(store));
  if (!is_valid_journal(journal.record)) return fail(std::string(kInvalidPendingJournalMessage));
  // The id becomes part of a path only after the value check has limited it to letters, digits and
  // "-", so it cannot hold "/" or ".." and lead out of the transactions folder.
  KS_TRY(refuse_linked_folder(store / kStoreTransactionsName / journal.record.transaction_id));
  return std::optional<RecoveryMetadata<PendingRecord>>(std::move(journal));
}

Status check_pending_owner(const ServerTarget& server, const fs::path& save_folder, const PendingRecord& record) {
  const std::optional<std::string> save_text = mod_profile::path_as_utf8(save_folder);
  // A save folder whose path has no UTF-8 text cannot be compared and counts as a different one.
  if (record.installation_id != server.installation_id || record.installation_root != server.root ||
      record.data_directory != server.data_directory || !save_text || *save_text != record.save_directory) {
    return fail(
        "The pending restore belongs to a different installation or selected save folder. Read pending recovery for "
        "its original profile; current files were preserved.");
  }
  return {};
}

Status scan_restore_workspace(const fs::path& workspace) {
  KS_TRY(refuse_linked_folder(workspace));
  KS_TRY_ASSIGN(names, list_folder_names(workspace));
  // An empty workspace passes, as the loop then has nothing to refuse.
  for (const std::string& name : names) {
    if (name != kStagedFolderName && name != kDisplacedFolderName) {
      return fail(
          "The restore workspace contains unrecognized files. All files were preserved; recovery cannot guess their "
          "ownership.");
    }
    KS_TRY(refuse_linked_folder(workspace / name));
  }
  return {};
}

}  // namespace kestrine
