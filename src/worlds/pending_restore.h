// The journal of a world restore, pending.json in the data folder's backup store, and the guard
// against a restore that has not been finished or undone. While the journal exists, the server
// must not be launched and its data folder, launch settings and dedicatedserver.cfg must not
// change.
//
// The journal is written once, before the first live folder moves, and never rewritten: finishing
// or undoing the restore moves it unchanged into the restore's workspace, so its revision names
// one restore for as long as it is pending. Nothing here removes or repairs a journal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/result.h"
#include "game_facts/pending_world_restore.h"
#include "server/server_target.h"
#include "worlds/backup_store.h"

namespace kestrine {

inline constexpr std::string_view kStagedFolderName = "staged";
inline constexpr std::string_view kDisplacedFolderName = "displaced";

inline constexpr std::string_view kInvalidPendingJournalMessage =
    "The pending save-restore journal is invalid or unsupported. All folders were preserved and server launch remains "
    "blocked.";

// The before side is what the live save folder held. A complete save folder has its "Before
// restore" backup. A folder without a SaveData file, which no backup can hold, has none: the two
// backup texts are empty and its world revision (that of its contents) alone names it. A missing
// folder has none either, and an empty world revision.
struct PendingRecord {
  uint32_t schema_version = 1;
  std::string transaction_id;  // the workspace's name in the store's transactions folder
  std::string installation_id;
  std::string installation_root;
  std::string data_directory;
  std::string save_directory;
  std::string before_backup_id;  // the "Before restore" backup of the live folder; empty without one
  std::string before_backup_revision;
  std::string after_backup_id;  // the backup being restored
  std::string after_backup_revision;
  std::string before_world_revision;  // empty when the live folder was missing
  std::string after_world_revision;
};
const json::RecordDesc<PendingRecord>& json_record(const PendingRecord&);

// Whether the restore made no undo backup: the live folder was missing or held no SaveData file.
bool has_no_undo_backup(const PendingRecord& record);

// Writes the journal into the store, refusing to replace one; answers its revision.
Result<std::string> write_pending_restore(const std::filesystem::path& store, const PendingRecord& record);

// The journal's strict form and its revision; its values are not checked.
Result<RecoveryMetadata<PendingRecord>> read_pending_file(const std::filesystem::path& store);

// None without a journal; otherwise a journal whose values are valid and whose workspace exists
// as a plain folder. Anything standing at pending.json counts as a journal.
Result<std::optional<RecoveryMetadata<PendingRecord>>> read_pending_restore(const std::filesystem::path& store);

// The journal was written for this installation, data folder and selected save folder, compared
// byte for byte: else "The pending restore belongs to a different installation or selected save
// folder. Read pending recovery for its original profile; current files were preserved."
Status check_pending_owner(const ServerTarget& server, const std::filesystem::path& save_folder,
                           const PendingRecord& record);

// A restore workspace holds nothing but the plain folders "staged" and "displaced", either or both.
Status scan_restore_workspace(const std::filesystem::path& workspace);

}  // namespace kestrine
