// Saving an edited staff policy into the admin plug-in's permissions.json. The plug-in reads the
// file and changes it itself (its in-game F7 panel), so a save is guarded four ways: the policy has
// no problems; the file still has the revision the user read (checked before the backup and again
// under the lock before every replacement attempt); the old content is backed up outside the
// installation; and the replacement is one rename of a fully written staging file, made under
// permissions.lock, which the plug-in takes too. A save that would not change the bytes writes
// nothing, and the save never creates permissions.json: a missing file is refused.
//
// The plug-in runs inside the server under Wine, whose share modes our flock cannot see: against
// its writes the revision check is the guard, not the lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/result.h"
#include "platform/lock_file.h"
#include "staff/admin_permissions_state.h"
#include "staff/permissions_document.h"

namespace kestrine::staff {

inline constexpr std::string_view kAdminBackupFolderName = "admin-permission-backups";
inline constexpr std::string_view kPermissionsLockFileName = "permissions.lock";
inline constexpr std::string_view kBackupNameSuffix = ".permissions.json";
// Backups kept per installation, newest by last-write time.
inline constexpr size_t kPermissionsBackupRetention = 32;

struct PermissionsWrite {
  bool changed = false;
  std::string revision;
  std::optional<std::string> backup_path;
  AdminPermissionsState state;
  // Set when permissions.json was replaced but the change could not be flushed to disk: a power
  // cut may bring the previous file back.
  std::optional<std::string> warning;

  friend bool operator==(const PermissionsWrite&, const PermissionsWrite&) = default;
};

const json::RecordDesc<PermissionsWrite>& json_record(const PermissionsWrite&);

// The current bytes of permissions.json when their revision is exactly `expected_revision`.
// "permissions.json was removed after it was read. Read it again before saving.",
// "permissions.json changed after it was read, in F7, by Admin or in another editor. Read it again
// before saving; nothing was written.", or the read's own failure.
Result<std::string> check_permissions_unchanged(const std::filesystem::path& plugin_folder,
                                                std::string_view expected_revision);

// Makes sure `<revision>.permissions.json` in the backup folder holds `bytes` (an existing file
// that does not is replaced; one that does has its last-write time renewed), then keeps the newest
// 32 backups. Only regular files named by a revision count as backups; links and other names are
// never touched. Answers the backup file's path.
Result<std::filesystem::path> back_up_permissions(const std::filesystem::path& backup_folder, std::string_view revision,
                                                  std::string_view bytes);

// Takes permissions.lock in the plug-in folder, retrying for about 2 seconds while another holder
// has it. "Could not lock permissions.json. Admin may be saving it right now; try again: {}",
// "permissions.lock is not an ordinary file.", or the linked-path check's text.
Result<platform::LockFile> lock_permissions_file(const std::filesystem::path& plugin_folder);

// The save itself, with backups under `backup_root`/<installation id>.
Result<PermissionsWrite> save_admin_permissions(const std::filesystem::path& backup_root, std::string_view executable,
                                                std::string_view installation_id, std::string_view expected_revision,
                                                const Policy& policy);

// The `write_admin_permissions` command: backups in the roaming folder's admin-permission-backups.
// "Could not find Manager's settings folder: {}"; a task that ends abnormally answers
// "Could not save staff permissions: {}".
Result<PermissionsWrite> write_admin_permissions(std::string_view executable, std::string_view installation_id,
                                                 std::string_view expected_revision, const Policy& policy);

}  // namespace kestrine::staff
