/*
 * Assembles the state of one save folder from three sources: the backup store, the journal of an
 * interrupted restore and the folder itself. Both read_world_state overloads end in
 * read_world_state_with, which takes the folder's contents either from a scan or from the caller.
 * Failures go two ways: an unusable folder or backup list becomes text in `problem` beside
 * whatever else was read, while failed guards, journal checks and path selection end the read. The
 * journal is read first because it can supply the folder, and its revision is compared again at
 * the end.
 */
#include "worlds/world_state.h"

#include <algorithm>
#include <filesystem>

#include "worlds/backup_manifest.h"
#include "worlds/backup_store.h"
#include "worlds/pending_restore.h"
#include "worlds/save_files.h"
#include "worlds/save_inventory.h"
#include "worlds/save_selection.h"

namespace kestrine {

namespace fs = std::filesystem;

namespace {

uint64_t bytes_of(const Inventory& inventory) {
  uint64_t bytes = 0;
  for (const WorldFile& file : inventory.files) bytes += file.bytes;
  return bytes;
}

struct BackupList {
  std::vector<BackupSummary> backups;
  std::optional<std::string> problem;
};

// The backups of this server and save folder, newest first. A store whose list cannot be read
// empties the list and says why; backups of other save folders are left out.
BackupList list_backups(const ServerTarget& server, const fs::path& save_folder, const fs::path& store) {
  BackupList list;
  // Drops the entries collected so far and returns a copy of the list, so a partial list is never
  // shown: if the fifth of five backups fails to load, the answer holds none and a problem, not
  // four.
  auto unavailable = [&list](const Error& error) {
    list.backups.clear();
    list.problem = "The backup list is unavailable: " + error.message;
    return list;
  };
  auto ids = list_store_folder(store / kStoreBackupsName, kStoreFolderLimit);
  if (!ids) return unavailable(ids.error());
  for (const std::string& id : *ids) {
    auto loaded = load_backup(store, id);
    if (!loaded) return unavailable(loaded.error());
    // The error of this check is discarded, as a mismatch only means the backup is skipped. The
    // similar check on the journal ends the whole read instead.
    if (!check_backup_owner(server, save_folder, *loaded)) continue;
    const Inventory& inventory = loaded->manifest.inventory;
    // `inventory` refers into `loaded`, yet stays intact here: only the revision, creation time
    // and label are moved out before its files are counted.
    list.backups.push_back(BackupSummary{id, std::move(loaded->revision), std::move(loaded->manifest.created_utc),
                                         std::move(loaded->manifest.label), inventory.files.size(),
                                         bytes_of(inventory)});
  }
  std::sort(list.backups.begin(), list.backups.end(), [](const BackupSummary& a, const BackupSummary& b) {
    // The times are compared as text, which gives newest first only while all stamps share one
    // sortable format. Equal times fall back to the id, also descending, so the order doesn't
    // depend on how the store was listed.
    if (a.created_utc != b.created_utc) return a.created_utc > b.created_utc;
    return a.id > b.id;
  });
  return list;
}

// Having no journal is a value of its own, so a journal that appears or vanishes between two reads
// compares as different, just like one that was rewritten.
std::optional<std::string> revision_of(const std::optional<RecoveryMetadata<PendingRecord>>& journal) {
  if (!journal) return std::nullopt;
  return journal->revision;
}

}  // namespace

// The descriptor is built on the first call and shared afterwards, so the returned reference stays
// valid. The argument only selects the overload. The quoted names are the JSON keys; renaming a
// C++ member must leave them alone.
const json::RecordDesc<BackupSummary>& json_record(const BackupSummary&) {
  static const json::RecordDesc<BackupSummary> desc{
      "BackupSummary",
      {json::field("id", &BackupSummary::id), json::field("revision", &BackupSummary::revision),
       json::field("createdUtc", &BackupSummary::created_utc), json::field("label", &BackupSummary::label),
       json::field("files", &BackupSummary::files), json::field("bytes", &BackupSummary::bytes)}};
  return desc;
}

const json::RecordDesc<PendingSummary>& json_record(const PendingSummary&) {
  static const json::RecordDesc<PendingSummary> desc{
      "PendingSummary",
      {json::field("revision", &PendingSummary::revision), json::field("detail", &PendingSummary::detail)}};
  return desc;
}

const json::RecordDesc<WorldState>& json_record(const WorldState&) {
  static const json::RecordDesc<WorldState> desc{
      "WorldState",
      {json::field("installationId", &WorldState::installation_id),
       json::field("dataDirectory", &WorldState::data_directory),
       json::field("saveDirectory", &WorldState::save_directory), json::field("saveSlot", &WorldState::save_slot),
       json::field("worldRevision", &WorldState::world_revision), json::field("files", &WorldState::files),
       json::field("bytes", &WorldState::bytes), json::field("backups", &WorldState::backups),
       json::field("pending", &WorldState::pending), json::field("problem", &WorldState::problem),
       json::field("saveFolderState", &WorldState::save_folder_state), json::field("notice", &WorldState::notice)}};
  return desc;
}

namespace {

Result<WorldState> read_world_state_with(const ServerTarget& server, std::string_view save_directory,
                                         const Inventory* known) {
  const fs::path data_folder = server.data_folder();
  KS_TRY_ASSIGN(store, open_backup_store(data_folder, false));
  std::optional<RecoveryMetadata<PendingRecord>> journal;
  // Without a store there is no journal and the backup list stays empty, which is not reported as
  // a problem.
  if (store) {
    KS_TRY_ASSIGN(read, read_pending_restore(*store));
    journal = std::move(read);
  }

  std::string selected(save_directory);
  if (selected.empty()) {
    if (!journal) {
      return fail(
          "Choose the existing native save folder containing SaveData.zip or SaveData.json. No pending restore was "
          "found.");
    }
    selected = journal->record.save_directory;
  }
  KS_TRY_ASSIGN(save_text, select_save_folder(data_folder, selected));
  const fs::path save_folder = save_text;
  // Runs for a folder the caller named as well as for the journal's own, so while a restore is
  // pending, a folder that fails this check gets an error instead of a state.
  if (journal) KS_TRY(check_pending_owner(server, save_folder, journal->record));

  BackupList list;
  if (store) list = list_backups(server, save_folder, *store);

  // The values are positional and must follow the member order of WorldState. The folder counts as
  // complete until a branch below says otherwise.
  WorldState state{server.installation_id, server.data_directory, {}, server.save_slot, {}, 0, 0, {}, {}, {},
                   std::string(kSaveFolderComplete), {}};
  std::optional<std::string> world_problem;
  KS_TRY_ASSIGN(exists, check_optional_folder(save_folder));
  // A caller's inventory is copied into a Result so that it passes through the same branches as a
  // scan; only a scan can land in the unreadable one. There and for a missing folder the revision
  // stays unset and both counts stay 0.
  if (!exists) {
    state.save_folder_state = kSaveFolderMissing;
    // An interrupted restore may have moved the live folder away.
    if (!journal) world_problem = "The selected native save folder is missing. Existing backups were preserved.";
  } else if (auto inventory = known != nullptr ? Result<Inventory>(*known) : scan_save_contents(save_folder);
             !inventory) {
    state.save_folder_state = kSaveFolderUnreadable;
    world_problem = inventory.error().message;
  } else {
    // A folder that lost its SaveData file still has a revision: a restore over it checks that it
    // holds what the page showed.
    KS_TRY_ASSIGN(revision, inventory_revision(*inventory));
    state.world_revision = std::move(revision);
    state.files = inventory->files.size();
    state.bytes = bytes_of(*inventory);
    if (!has_save_data_file(inventory->files)) {
      state.save_folder_state = kSaveFolderIncomplete;
      world_problem = std::string(kIncompleteSaveFolderMessage);
    }
  }

  // Everything above was read while the game, the server or another program could have changed
  // it: the guards and the journal are checked again after the reading.
  KS_TRY(ensure_server_changes_allowed(server));
  if (store) {
    KS_TRY_ASSIGN(again, read_pending_restore(*store));
    if (revision_of(again) != revision_of(journal)) {
      return fail("The pending restore changed while its state was read. Read World recovery again.");
    }
  }

  // Answers the folder that was resolved, not the text passed in, so a request with an empty
  // folder learns which one the journal named.
  KS_TRY_ASSIGN(shown, save_path_text(save_folder));
  state.save_directory = std::move(shown);
  state.backups = std::move(list.backups);
  // Only the revision is given; `detail` keeps its default text.
  if (journal) state.pending = PendingSummary{journal->revision};
  // Both problems can hold at once, and the world's comes first: "A." and "B." become "A. B.".
  // With neither, the last branch moves an empty optional and `problem` stays unset.
  if (world_problem && list.problem) {
    state.problem = *world_problem + " " + *list.problem;
  } else if (world_problem) {
    state.problem = std::move(world_problem);
  } else {
    state.problem = std::move(list.problem);
  }
  return state;
}

}  // namespace

Result<WorldState> read_world_state(const ServerTarget& server, std::string_view save_directory) {
  return read_world_state_with(server, save_directory, nullptr);
}

Result<WorldState> read_world_state(const ServerTarget& server, std::string_view save_directory,
                                    const Inventory& known) {
  return read_world_state_with(server, save_directory, &known);
}

Result<ServerTarget> lock_world_server(const ServerGuardServices& services, const WorldRequest& request) {
  return lock_server_change(services, request.server);
}

Result<WorldState> read_server_world(const ServerGuardServices& services, const WorldRequest& request) {
  // Locking comes first because the read expects a locked server; if it fails, its error is the
  // answer and nothing is read.
  KS_TRY_ASSIGN(server, lock_world_server(services, request));
  return read_world_state(server, request.save_directory);
}

}  // namespace kestrine
