// Creating a world backup: the selected save folder is copied into a preparation folder of the
// backup store, checked file by file against the inventory the page read, described by its
// manifest, checked again and published into `backups` by one move that never replaces. The live
// save folder is only read. Nothing written here is ever deleted: a failed preparation stays for
// the user to look at, and published backups are never pruned.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "server/server_target.h"
#include "worlds/backup_manifest.h"
#include "worlds/save_inventory.h"
#include "worlds/world_state.h"

namespace kestrine {

inline constexpr std::string_view kBackupWorkspacePrefix = "backup-";

using UtcClock = std::function<std::chrono::system_clock::time_point()>;

// "YYYY-MM-DDTHH:MM:SSZ" of the whole seconds of `now`; a time before 1970 fails with "second time
// provided was later than self".
Result<std::string> utc_text(std::chrono::system_clock::time_point now);
Result<std::string> utc_now_text();

// Creates `destination` (its parent must exist) and copies into it exactly the folders and files
// of `inventory` from `source`, each file staged, flushed and moved into place with its source's
// permission bits and times, and each folder given its source's permission bits. A source that no
// longer matches the inventory fails: "The source save changed while copying. The prepared folder
// was retained and no live folder was replaced." Whatever was copied stays.
Status copy_save_folder(const std::filesystem::path& source, const std::filesystem::path& destination,
                        const Inventory& inventory);

// How many files `copy_save_folder` stages, flushes and places together (256), the next group
// copied while the last is placed. Tests lower it so that a few files take the path of several.
size_t files_copied_together();
void set_files_copied_together(size_t count);

// Backs up `save_folder`, whose inventory the caller scanned as `source`, into the store under the
// label "Manual backup" or "Before restore", and answers the published backup, verified.
Result<LoadedBackup> create_world_backup(const ServerTarget& server, const std::filesystem::path& save_folder,
                                         const std::filesystem::path& store, const Inventory& source,
                                         std::string_view label, const UtcClock& now = {});

// The `create_server_world_backup` command.
Result<WorldState> create_server_world_backup(const ServerGuardServices& services, const WorldRequest& request,
                                              std::string_view expected_world_revision, const UtcClock& now = {});

}  // namespace kestrine
