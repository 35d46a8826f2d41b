// A world backup: a folder in the store's `backups` folder, named by its id, holding exactly
// `manifest.json` (what was copied, from which server and save folder) and `payload` (the copy).
// A backup is written once; a changed manifest or payload is detected here and reported, never
// repaired.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/result.h"
#include "server/server_target.h"
#include "worlds/backup_store.h"
#include "worlds/save_inventory.h"

namespace kestrine {

inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kPayloadName = "payload";
inline constexpr std::string_view kManualBackupLabel = "Manual backup";
inline constexpr std::string_view kBeforeRestoreLabel = "Before restore";

struct Manifest {
  uint32_t schema_version = 1;
  std::string id;
  std::string installation_id;
  std::string installation_root;
  std::string data_directory;
  std::string save_directory;
  std::string created_utc;  // "YYYY-MM-DDTHH:MM:SSZ"
  std::string label;
  Inventory inventory;
};
const json::RecordDesc<Manifest>& json_record(const Manifest&);

struct LoadedBackup {
  Manifest manifest;
  std::string revision;  // of its manifest.json
  std::filesystem::path payload;
};

// Writes manifest.json into `folder`, which must not hold one yet; answers its revision.
Result<std::string> write_backup_manifest(const std::filesystem::path& folder, const Manifest& manifest);

// The form of manifest.json in `folder` and its revision; its values are not checked.
Result<RecoveryMetadata<Manifest>> read_backup_manifest(const std::filesystem::path& folder);

// "The backup contains an invalid filename.", "The backup contains unrecognized files or aliases.
// Its files were preserved.", "The backup is incomplete. Its files were preserved." unless the
// folder holds exactly manifest.json and payload, spelled so.
Status check_backup_payload(const std::filesystem::path& backup_folder);

// The backup `id` of the store, with a manifest whose values are checked; the payload is not
// scanned. "The backup ID is invalid.", "The backup manifest is invalid or unsupported. It was
// preserved.", and the messages of the checks it runs.
Result<LoadedBackup> load_backup(const std::filesystem::path& store, std::string_view id);

// The backup was made of this server's installation and data folder and of `save_folder`, compared
// byte for byte: else "This backup belongs to a different installation, data folder, or selected
// save folder."
Status check_backup_owner(const ServerTarget& server, const std::filesystem::path& save_folder,
                          const LoadedBackup& backup);

// Loads the backup, checks its owner and that its revision is `expected_revision`, scans its
// payload against the manifest's inventory, and loads it again to be sure the manifest did not
// change meanwhile. Answers the first load.
Result<LoadedBackup> verify_backup_revision(const ServerTarget& server, const std::filesystem::path& save_folder,
                                            const std::filesystem::path& store, std::string_view id,
                                            std::string_view expected_revision);

}  // namespace kestrine
