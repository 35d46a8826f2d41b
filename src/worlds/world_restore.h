// Restoring a world backup and ending an interrupted restore.
//
// A restore prepares everything that can fail first: a verified copy of the backup (`staged` in a
// workspace of the store's `transactions`) and a "Before restore" backup of the live folder. Only
// then does it write the journal, pending.json, and swap folders: the live save folder moves to
// the workspace as `displaced`, `staged` moves into its place, and the journal moves into the
// workspace as finished.json. Each move flushes both parent folders.
//
// Recovery never guesses: it recognises from the folders themselves, compared file by file with
// the two backups the journal names, how far a restore got (before, between or after the swap),
// moves what still has to move in the chosen direction, and files the journal away. A restore ends
// through the same code. Nothing is ever deleted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "server/server_target.h"
#include "worlds/backup_manifest.h"
#include "worlds/backup_store.h"
#include "worlds/pending_restore.h"
#include "worlds/save_inventory.h"
#include "worlds/world_backup.h"
#include "worlds/world_state.h"

namespace kestrine {

inline constexpr std::string_view kRestoreWorkspacePrefix = "restore-";

enum class RestoreDirection { Finish, Undo };

// How far a restore got. Before: live = B, staged = A. Between: staged = A, displaced = B, no live
// folder. After: live = A, displaced = B. (B: the before backup's inventory; A: the restored one.)
enum class RestoreState { Before, Between, After };

// Without a live folder before the restore (the journal's before world revision is empty), nothing
// is displaced: Before is then no live folder and staged = A, and no state lies between.
struct RestoreObservation {
  RestoreState state;
  std::optional<LoadedBackup> before;  // none when the restore made no undo backup
  LoadedBackup after;
  std::filesystem::path workspace;
};

using PendingJournal = RecoveryMetadata<PendingRecord>;

// Recognises the state of the journal's restore from the folders, checking the server, the journal
// and both backups first and again at the end.
Result<RestoreObservation> recognize_restore_state(const ServerTarget& server, const std::filesystem::path& save_folder,
                                                   const std::filesystem::path& store, const PendingJournal& journal);

// Moves what still has to move to reach the direction's final state, then moves the journal into
// the workspace as finished.json or undone.json. A failure leaves the folders in the state reached
// and the journal in place.
Status complete_restore(const ServerTarget& server, const std::filesystem::path& save_folder,
                        const std::filesystem::path& store, const PendingJournal& journal, RestoreDirection direction);

// Swaps in the backup `backup_id` for the selected save folder of a locked server. The live folder
// may also be missing (the expected world revision is then empty), in which case the backup is
// moved into its place, or hold no SaveData file; neither gets an undo backup. The folder that
// keeps what such a folder held is the answer; none otherwise.
Result<std::optional<std::filesystem::path>> restore_world_backup(const ServerTarget& server,
                                                                  std::string_view save_directory,
                                                                  std::string_view expected_world_revision,
                                                                  std::string_view backup_id,
                                                                  std::string_view expected_backup_revision,
                                                                  const UtcClock& now = {});

// The `restore_server_world_backup` command. Its answer's notice says where the files of a save
// folder without a SaveData file were kept.
Result<WorldState> restore_server_world_backup(const ServerGuardServices& services, const WorldRequest& request,
                                               std::string_view expected_world_revision, std::string_view backup_id,
                                               std::string_view expected_backup_revision, const UtcClock& now = {});

// The `recover_server_world_restore` command; `direction` is "finish" or "undo".
Result<WorldState> recover_server_world_restore(const ServerGuardServices& services, const WorldRequest& request,
                                                std::string_view expected_pending_revision,
                                                std::string_view direction);

}  // namespace kestrine
