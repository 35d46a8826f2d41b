// Turning a server command's installation reference into verified folders, and the guards of
// every change to a dedicated server's settings and saves. The guards fail closed: an unreadable
// process list, a changed installation, data folder, launch settings or dedicatedserver.cfg, an
// unfinished package plan, or a lock held elsewhere each refuse the change.
//
// Lock files, always taken in this order and never waited for: .corvane-native-update.lock of the
// installation folder, .launch.lock of the launch settings folder, .kestrine-server.lock of the
// data folder. The server process record's mutex is the only lock that waits; it is taken only
// briefly, inside lock_native_updates, before that call's own lock file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "game_facts/process_record.h"
#include "platform/lock_file.h"
#include "platform/process_list.h"
#include "updates/update_lock.h"

namespace kestrine {

// What is looked for and what is blocked, for the guards of server settings and world backups.
inline constexpr std::string_view kGameSubject = "Sons of the Forest";
inline constexpr std::string_view kServerSettingsStatusHint =
    "Server settings and world backups cannot be changed until process status is known.";

// The outside facts the guards look at.
struct ServerGuardServices {
  const platform::ProcessList& processes;
  SharedServerProcessRecord& record;
};

struct ServerInstallation {
  std::string root;        // the installation folder
  std::string executable;  // the executable text as the page sent it
};

// The verified folder of a dedicated-server installation. Its messages: "Select a
// dedicated-server installation before preparing its launch.", "The dedicated-server installation
// is unavailable." (or the inspection's own problem), "The dedicated-server installation changed.
// Select its current executable again.", "The server installation has no resolved folder.".
Result<ServerInstallation> resolve_server_installation(std::string_view executable, std::string_view installation_id);

// The canonical, link-free form of a data folder text. Callers compare it with saved texts byte
// for byte, so a saved folder that is no longer canonical counts as changed.
Result<std::string> resolve_data_folder(std::string_view text);

struct ServerDataFolder {
  std::string root;
  std::optional<std::string> data_folder;  // none without settings or when it does not resolve
};

// For read-only commands: the installation folder and the saved data folder, if it still resolves.
Result<ServerDataFolder> resolve_server_data_folder(std::string_view executable, std::string_view installation_id);

// A dedicated server locked for a change. Lives for the command that locked it; destroying it
// releases the three locks, and nothing else does. Moves, never copies.
struct ServerTarget {
  std::string installation_id;
  std::string root;
  std::string data_directory;  // resolved, equal to the saved launch settings' dataDirectory
  std::string executable;
  std::filesystem::path launch_folder;
  std::string expected_revision;         // of the launch settings, as the page read them
  std::string expected_config_revision;  // of dedicatedserver.cfg, as the page read it
  uint32_t save_slot = 0;                // dedicatedserver.cfg's SaveSlot when locked
  const platform::ProcessList* processes = nullptr;
  // Declared in the order they are taken, so they are released in the reverse order.
  NativeUpdateLock update_lock;
  platform::LockFile settings_lock;
  platform::LockFile server_lock;

  std::filesystem::path data_folder() const { return data_directory; }
};

// Resolves and locks a server for a change of its settings or saves, checking that nothing runs,
// that the page's launch settings revision is current, that the data folder still resolves to the
// saved one, and then everything ensure_server_changes_allowed checks. On failure no lock is held.
Result<ServerTarget> lock_server_saves(const ServerGuardServices& services, std::string_view executable,
                                       std::string_view installation_id, std::string_view expected_revision,
                                       std::string_view expected_config_revision);

// Compares a locked target with the disk and the process list as they are now. Writers call it
// before and after every step that writes; it changes nothing.
Status ensure_server_changes_allowed(const ServerTarget& target);

// Refuses while SonsOfTheForest.exe or SonsOfTheForestDS.exe runs, or when that is unknown.
Status ensure_game_and_server_stopped(const platform::ProcessList& processes);

}  // namespace kestrine
