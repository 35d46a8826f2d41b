#include "worlds/world_restore.h"

#include <fcntl.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/safe_fs.h"
#include "base/text.h"
#include "mod_profile/path_text.h"
#include "worlds/save_files.h"
#include "worlds/save_selection.h"

namespace kestrine {

namespace fs = std::filesystem;

namespace {

fs::path workspace_of(const fs::path& store, const PendingRecord& record) {
  return store / kStoreTransactionsName / record.transaction_id;
}

// The journal is still the one this recovery started from.
Status ensure_pending_unchanged(const fs::path& store, std::string_view revision) {
  KS_TRY_ASSIGN(journal, read_pending_restore(store));
  if (!journal || journal->revision != revision) {
    return fail("The pending restore changed. Read its current state before choosing finish or undo.");
  }
  return {};
}

// The world revision of what `folder` holds (a save folder without its SaveData file included);
// none when nothing stands there. The folders of a swap are compared by their revisions: equal
// revisions are equal inventories, and a folder that no backup holds is known by its revision alone.
Result<std::optional<std::string>> scan_optional_revision(const fs::path& folder) {
  KS_TRY_ASSIGN(exists, check_optional_folder(folder));
  if (!exists) return std::optional<std::string>();
  KS_TRY_ASSIGN(inventory, scan_save_contents(folder));
  KS_TRY_ASSIGN(revision, inventory_revision(inventory));
  return std::optional<std::string>(std::move(revision));
}

// Whether a folder as scanned is the expected one; an empty expected revision stands for no folder.
bool matches(const std::optional<std::string>& folder, std::string_view expected) {
  return expected.empty() ? !folder : folder == expected;
}

// `folder` still holds what the revision names (nothing, for an empty one).
Status ensure_revision_unchanged(const fs::path& folder, std::string_view expected) {
  KS_TRY_ASSIGN(current, scan_optional_revision(folder));
  if (!matches(current, expected)) return fail(std::string(kSaveFolderChangedMessage));
  return {};
}

// Moves one whole folder of the swap once the guards, the journal and the folder's content are
// confirmed just before the move.
Status move_restore_folder(const ServerTarget& server, const fs::path& store, std::string_view revision,
                           const fs::path& source, const fs::path& destination, std::string_view expected) {
  KS_TRY(ensure_server_changes_allowed(server));
  KS_TRY(ensure_pending_unchanged(store, revision));
  KS_TRY(ensure_revision_unchanged(source, expected));
  KS_TRY(ensure_server_changes_allowed(server));
  KS_TRY(ensure_pending_unchanged(store, revision));
  auto moved = ensure_restore_destination_absent(source, destination);
  // The folder did move; only the flush that makes the move last failed. The journal stays, and
  // recovery recognises whichever side a power cut leaves it on.
  if (!moved && moved.error().kind == ErrorKind::NotFlushed) {
    return fail(fmt::format("Moved {} to {}, but the move could not be flushed to disk: {}.", display_path(source),
                            display_path(destination), move_failure_cause(moved.error(), source, destination)));
  }
  return moved;
}

std::string recovery_pending_message(const std::string& message) {
  return message + " Recovery remains pending. Read its current state before choosing another action.";
}

}  // namespace

Result<RestoreObservation> recognize_restore_state(const ServerTarget& server, const fs::path& save_folder,
                                                   const fs::path& store, const PendingJournal& journal) {
  const PendingRecord& record = journal.record;
  KS_TRY(ensure_server_changes_allowed(server));
  KS_TRY(check_pending_owner(server, save_folder, record));
  KS_TRY(ensure_pending_unchanged(store, journal.revision));
  KS_TRY_ASSIGN(recorded_save, select_save_folder(server.data_folder(), record.save_directory));
  if (!same_save_folder(recorded_save, save_folder)) {
    return fail("The selected save folder changed while recovery was prepared.");
  }
  std::optional<LoadedBackup> before;
  if (!has_no_undo_backup(record)) {
    KS_TRY_ASSIGN(loaded, verify_backup_revision(server, save_folder, store, record.before_backup_id,
                                                 record.before_backup_revision));
    before = std::move(loaded);
  }
  KS_TRY_ASSIGN(after, verify_backup_revision(server, save_folder, store, record.after_backup_id,
                                              record.after_backup_revision));
  KS_TRY_ASSIGN(after_world, inventory_revision(after.manifest.inventory));
  bool backups_match = after_world == record.after_world_revision;
  if (before) {
    KS_TRY_ASSIGN(before_world, inventory_revision(before->manifest.inventory));
    backups_match = backups_match && before_world == record.before_world_revision;
  }
  if (!backups_match) {
    return fail("The pending journal no longer matches its retained backups. All files were preserved.");
  }

  const fs::path workspace = workspace_of(store, record);
  KS_TRY(scan_restore_workspace(workspace));
  KS_TRY_ASSIGN(staged, scan_optional_revision(workspace / kStagedFolderName));
  KS_TRY_ASSIGN(displaced, scan_optional_revision(workspace / kDisplacedFolderName));
  KS_TRY_ASSIGN(live, scan_optional_revision(save_folder));
  // B: what the live folder held, nothing when it was missing; A: the restored world.
  const std::string& b = record.before_world_revision;
  const std::string& a = record.after_world_revision;
  // Without a folder before the restore there is nothing to displace, so no state lies between.
  std::optional<RestoreState> state;
  if (matches(live, b) && matches(staged, a) && !displaced) {
    state = RestoreState::Before;
  } else if (!b.empty() && !live && matches(staged, a) && matches(displaced, b)) {
    state = RestoreState::Between;
  } else if (matches(live, a) && !staged && matches(displaced, b)) {
    state = RestoreState::After;
  }
  if (!state) {
    return fail(
        "The live save or retained restore folders no longer match a recognized before, between, or after state. "
        "All folders were preserved; finish and undo are blocked.");
  }
  KS_TRY(ensure_server_changes_allowed(server));
  KS_TRY(ensure_pending_unchanged(store, journal.revision));
  return RestoreObservation{*state, std::move(before), std::move(after), workspace};
}

Status complete_restore(const ServerTarget& server, const fs::path& save_folder, const fs::path& store,
                        const PendingJournal& journal, RestoreDirection direction) {
  KS_TRY_ASSIGN(observed, recognize_restore_state(server, save_folder, store, journal));
  const fs::path staged = observed.workspace / kStagedFolderName;
  const fs::path displaced = observed.workspace / kDisplacedFolderName;
  const std::string& b = journal.record.before_world_revision;
  const std::string& a = journal.record.after_world_revision;
  // Nothing stood at the live folder before the restore: there is nothing to displace, and the
  // restored world moves in (or out) in one step.
  const bool nothing_before = b.empty();
  // Each move is followed by a fresh recognition: nothing checked before a move is trusted after it.
  auto move = [&](const fs::path& from, const fs::path& to, std::string_view expected) -> Status {
    KS_TRY(move_restore_folder(server, store, journal.revision, from, to, expected));
    KS_TRY_ASSIGN(again, recognize_restore_state(server, save_folder, store, journal));
    observed = std::move(again);
    return {};
  };
  if (direction == RestoreDirection::Finish) {
    if (observed.state == RestoreState::Before && !nothing_before) {
      KS_TRY(move(save_folder, displaced, b));
    }
    if (observed.state == RestoreState::Between || (observed.state == RestoreState::Before && nothing_before)) {
      KS_TRY(move(staged, save_folder, a));
    }
  } else {
    if (observed.state == RestoreState::After) {
      KS_TRY(move(save_folder, staged, a));
    }
    if (observed.state == RestoreState::Between) {
      KS_TRY(move(displaced, save_folder, b));
    }
  }
  const RestoreState target = direction == RestoreDirection::Finish ? RestoreState::After : RestoreState::Before;
  if (observed.state != target) {
    return fail("The restore did not reach the chosen final state. Its journal and folders were retained.");
  }
  KS_TRY(ensure_server_changes_allowed(server));
  KS_TRY(ensure_pending_unchanged(store, journal.revision));
  const std::string_view record_name = direction == RestoreDirection::Finish ? "finished.json" : "undone.json";
  KS_TRY_ASSIGN(exists, refuse_linked_path(observed.workspace, fs::path(record_name)));
  if (exists) return fail("A completion record already exists. The pending restore was preserved.");
  const fs::path journal_path = store / kPendingRestoreName;
  const fs::path record = observed.workspace / record_name;
  auto filed = move_path(journal_path, record, false);
  if (!filed && filed.error().kind == ErrorKind::NotFlushed) {
    // Everything is done but the flush that makes the journal's filing last: say so, keeping the
    // kind, so that no caller reports the restore as still pending.
    return fail(Error(fmt::format("The restore was {}, but filing its journal as {} could not be flushed to disk: {}. "
                                  "The save folder holds the {} world; should a power cut bring the pending restore "
                                  "back, {} it again in World recovery.",
                                  direction == RestoreDirection::Finish ? "finished" : "undone", record_name,
                                  move_failure_cause(filed.error(), journal_path, record),
                                  direction == RestoreDirection::Finish ? "restored" : "original",
                                  direction == RestoreDirection::Finish ? "finish" : "undo"),
                      ErrorKind::NotFlushed));
  }
  return filed;
}

Result<std::optional<fs::path>> restore_world_backup(const ServerTarget& server, std::string_view save_directory,
                                                    std::string_view expected_world_revision,
                                                    std::string_view backup_id,
                                                    std::string_view expected_backup_revision, const UtcClock& now) {
  const fs::path data_folder = server.data_folder();
  KS_TRY(ensure_no_pending_world_restore(data_folder));
  KS_TRY_ASSIGN(save_text, select_save_folder(data_folder, save_directory));
  const fs::path save_folder = save_text;
  // The live folder as it stands: a complete save folder, one that lost its SaveData file (the
  // commonest reasons to want a backup back are a deleted or damaged save), or none at all.
  KS_TRY_ASSIGN(live_exists, check_optional_folder(save_folder));
  std::optional<Inventory> current;
  std::string current_revision;  // empty for a missing folder, as the page reads it
  if (live_exists) {
    KS_TRY_ASSIGN(contents, scan_save_contents(save_folder));
    KS_TRY_ASSIGN(revision, inventory_revision(contents));
    current = std::move(contents);
    current_revision = std::move(revision);
  }
  if (current_revision != expected_world_revision) {
    return fail("The current save folder changed. Read its state again before restoring.");
  }
  // Only a complete save folder can have an undo backup; anything else is kept as it is moved aside.
  const bool complete = current && has_save_data_file(current->files);
  KS_TRY_ASSIGN(store_found, open_backup_store(data_folder, false));
  if (!store_found) return fail("No save backups were found in this data folder.");
  const fs::path store = *store_found;
  KS_TRY_ASSIGN(selected, verify_backup_revision(server, save_folder, store, backup_id, expected_backup_revision));
  if (complete && inventories_equal(*current, selected.manifest.inventory)) {
    return fail("The selected backup already matches the complete native save folder. No restore is needed.");
  }
  if (complete) {
    KS_TRY_ASSIGN(published, list_store_folder(store / kStoreBackupsName, kStoreFolderLimit));
    if (published.size() >= kStoreFolderLimit) {
      return fail(
          "A restore needs space for a retained undo backup, but this data folder already has 64 backups. No files "
          "were changed.");
    }
  }

  KS_TRY_ASSIGN(workspace, create_store_workspace(store / kStoreTransactionsName, kRestoreWorkspacePrefix));
  const fs::path staged = workspace / kStagedFolderName;
  KS_TRY(copy_save_folder(selected.payload, staged, selected.manifest.inventory));
  // The journal names the staged copy: its entry in the workspace reaches the disk first.
  if (auto flushed = sync_folder(AT_FDCWD, workspace); !flushed) {
    return fail(fmt::format("Could not flush the restore workspace {} to disk: {}. No live folder was replaced.",
                            display_path(workspace), flushed.error().message),
                flushed.error().kind == ErrorKind::Interrupted ? ErrorKind::Interrupted : ErrorKind::Plain);
  }
  std::optional<LoadedBackup> undo;
  if (complete) {
    KS_TRY_ASSIGN(made, create_world_backup(server, save_folder, store, *current, kBeforeRestoreLabel, now));
    undo = std::move(made);
  }

  const std::optional<std::string> transaction_id = mod_profile::path_as_utf8(workspace.filename());
  if (!transaction_id || transaction_id->empty()) return fail("Invalid restore workspace.");
  const std::optional<std::string> save_path = mod_profile::path_as_utf8(save_folder);
  if (!save_path) return fail("Invalid save folder path.");
  KS_TRY_ASSIGN(after_world, inventory_revision(selected.manifest.inventory));
  const PendingRecord record{1,
                             *transaction_id,
                             server.installation_id,
                             server.root,
                             server.data_directory,
                             *save_path,
                             undo ? undo->manifest.id : std::string(),
                             undo ? undo->revision : std::string(),
                             std::string(backup_id),
                             selected.revision,
                             current_revision,
                             after_world};

  // Everything the journal will promise is confirmed once more just before it is written.
  KS_TRY(ensure_server_changes_allowed(server));
  KS_TRY(ensure_no_pending_world_restore(data_folder));
  if (undo) {
    KS_TRY(verify_backup_revision(server, save_folder, store, record.before_backup_id,
                                  record.before_backup_revision));
  }
  KS_TRY(verify_backup_revision(server, save_folder, store, record.after_backup_id, record.after_backup_revision));
  KS_TRY(scan_restore_workspace(workspace));
  KS_TRY(ensure_folder_unchanged(staged, selected.manifest.inventory));
  KS_TRY(ensure_revision_unchanged(save_folder, current_revision));
  KS_TRY_ASSIGN(displaced_exists, check_optional_folder(workspace / kDisplacedFolderName));
  if (displaced_exists) return fail("The restore workspace changed during preparation. All folders were preserved.");
  KS_TRY(ensure_server_changes_allowed(server));
  KS_TRY_ASSIGN(reselected, select_save_folder(data_folder, save_directory));
  if (!same_save_folder(reselected, save_folder)) {
    return fail("The selected save folder changed before its restore intent was published.");
  }

  // From here on the restore is pending: a stop at any later point leaves a journal that recovery
  // finishes or undoes.
  KS_TRY_ASSIGN(journal_revision, write_pending_restore(store, record));
  KS_TRY(complete_restore(server, save_folder, store, PendingJournal{record, journal_revision},
                          RestoreDirection::Finish));
  if (!current || complete) return std::optional<fs::path>();
  return std::optional<fs::path>(workspace / kDisplacedFolderName);
}

Result<WorldState> restore_server_world_backup(const ServerGuardServices& services, const WorldRequest& request,
                                               std::string_view expected_world_revision, std::string_view backup_id,
                                               std::string_view expected_backup_revision, const UtcClock& now) {
  KS_TRY_ASSIGN(server, lock_world_server(services, request));
  auto restored = restore_world_backup(server, request.save_directory, expected_world_revision, backup_id,
                                       expected_backup_revision, now);
  if (!restored) {
    return fail(restored.error().message +
                    " Read World recovery before taking another action; a prepared or pending restore may have been "
                    "retained.",
                restored.error().kind);
  }
  KS_TRY_ASSIGN(state, read_world_state(server, request.save_directory));
  if (*restored) {
    state.notice = fmt::format(
        "The save folder held no SaveData file, so no undo backup could be made of it. Its files were kept in {}.",
        display_path(**restored));
  }
  return state;
}

Result<WorldState> recover_server_world_restore(const ServerGuardServices& services, const WorldRequest& request,
                                                std::string_view expected_pending_revision,
                                                std::string_view direction) {
  if (direction != "finish" && direction != "undo") return fail("Choose finish or undo for this restore.");
  if (request.save_directory.empty()) {
    return fail("Read pending recovery and use its exact selected save folder before choosing finish or undo.");
  }
  KS_TRY_ASSIGN(server, lock_world_server(services, request));
  KS_TRY_ASSIGN(save_text, select_save_folder(server.data_folder(), request.save_directory));
  KS_TRY_ASSIGN(store, open_backup_store(server.data_folder(), false));
  if (!store) return fail("No pending save recovery was found.");
  KS_TRY_ASSIGN(journal, read_pending_restore(*store));
  if (!journal) return fail("No pending save recovery was found. Read its current state before continuing.");
  if (journal->revision != expected_pending_revision) {
    return fail("The pending save restore changed. Read its current state before choosing finish or undo.");
  }
  const RestoreDirection chosen = direction == "finish" ? RestoreDirection::Finish : RestoreDirection::Undo;
  if (auto completed = complete_restore(server, save_text, *store, *journal, chosen); !completed) {
    // Only the filing of the journal failed to reach the disk: the recovery is no longer pending.
    if (completed.error().kind == ErrorKind::NotFlushed) return fail(completed.error());
    return fail(recovery_pending_message(completed.error().message), completed.error().kind);
  }
  return read_world_state(server, request.save_directory);
}

}  // namespace kestrine
