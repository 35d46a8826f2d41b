// What the page knows of one world of a dedicated server: the selected save folder, its world
// revision, size and file count, the backups made of exactly this save folder, and whether a
// restore is pending. All four world commands answer it, read after their own work. Reading it
// changes nothing: it never creates the backup store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "server/server_target.h"
#include "server/settings_commands.h"
#include "worlds/save_inventory.h"

namespace kestrine {

struct BackupSummary {
  std::string id;
  std::string revision;  // of its manifest.json: the restore's expectedBackupRevision
  std::string created_utc;
  std::string label;
  uint64_t files = 0;
  uint64_t bytes = 0;

  friend bool operator==(const BackupSummary&, const BackupSummary&) = default;
};
const json::RecordDesc<BackupSummary>& json_record(const BackupSummary&);

inline constexpr std::string_view kPendingRestoreDetail =
    "A folder restore was interrupted. Finish applies the selected backup; undo restores the complete before-restore "
    "folder. Both require unchanged recorded folders and backups.";

struct PendingSummary {
  std::string revision;  // of pending.json: the recovery's expectedPendingRevision
  std::string detail{kPendingRestoreDetail};
};
const json::RecordDesc<PendingSummary>& json_record(const PendingSummary&);

// What stands at the selected save folder: a complete save folder; one without its SaveData file
// (it has a world revision, of what it holds, and a problem); none; or one that cannot be read.
// A backup can be restored over the first three.
inline constexpr std::string_view kSaveFolderComplete = "complete";
inline constexpr std::string_view kSaveFolderIncomplete = "incomplete";
inline constexpr std::string_view kSaveFolderMissing = "missing";
inline constexpr std::string_view kSaveFolderUnreadable = "unreadable";

struct WorldState {
  std::string installation_id;
  std::string data_directory;
  std::string save_directory;
  uint32_t save_slot = 0;
  std::optional<std::string> world_revision;  // none when the folder is missing or unreadable
  uint64_t files = 0;
  uint64_t bytes = 0;
  std::vector<BackupSummary> backups;  // newest first
  std::optional<PendingSummary> pending;
  std::optional<std::string> problem;  // why the world or the backup list is unavailable
  std::string save_folder_state{kSaveFolderComplete};
  std::optional<std::string> notice;  // what the command that answers wants the user to know
};
const json::RecordDesc<WorldState>& json_record(const WorldState&);

// Builds the state of the save folder `save_directory` (empty: the pending restore's) of a locked
// server. A missing save folder, an unreadable one and a backup list that cannot be read are
// reported in `problem`; the checks of the server and of the journal fail the read.
Result<WorldState> read_world_state(const ServerTarget& server, std::string_view save_directory);

// read_world_state, the save folder's contents taken from `known` instead of a scan: an inventory
// of that very folder which the caller has just read in full under the same locks. A folder that
// is gone meanwhile still reads as missing.
Result<WorldState> read_world_state(const ServerTarget& server, std::string_view save_directory,
                                    const Inventory& known);

// What every world command names: the server, the revisions the page read, and the save folder.
struct WorldRequest {
  ServerChangeRequest server;
  std::string save_directory;
};

// Locks the request's server for the whole of one world command.
Result<ServerTarget> lock_world_server(const ServerGuardServices& services, const WorldRequest& request);

// The `read_server_world` command.
Result<WorldState> read_server_world(const ServerGuardServices& services, const WorldRequest& request);

}  // namespace kestrine
