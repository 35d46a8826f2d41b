/*
 * Records what a world backup holds and checks a stored one against that record. load_backup works
 * from the outside in: the ID, the folder, its two entries, the manifest's values, then the
 * inventory, and it hands on the payload's path without having scanned the payload.
 * verify_backup_revision builds on it with the owner, the expected revision, a payload scan and a
 * second load, so that is the call for code about to use the payload's contents.
 */
#include "worlds/backup_manifest.h"

#include "base/safe_fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "worlds/save_selection.h"

namespace kestrine {

namespace fs = std::filesystem;

namespace {

// The length of "YYYY-MM-DDTHH:MM:SSZ": 10 for the date, 1 for T, 8 for the time and 1 for Z.
// load_backup compares this length alone, not the digits.
constexpr size_t kCreatedUtcLength = 20;

}  // namespace

const json::RecordDesc<Manifest>& json_record(const Manifest&) {
  // Built once, on the first call; the argument only picks the overload. The quoted names are the
  // keys on disk, so a renamed one no longer matches manifests already written.
  static const json::RecordDesc<Manifest> desc{
      "Manifest",
      {json::field("schemaVersion", &Manifest::schema_version), json::field("id", &Manifest::id),
       json::field("installationId", &Manifest::installation_id),
       json::field("installationRoot", &Manifest::installation_root),
       json::field("dataDirectory", &Manifest::data_directory),
       json::field("saveDirectory", &Manifest::save_directory), json::field("createdUtc", &Manifest::created_utc),
       json::field("label", &Manifest::label), json::field("inventory", &Manifest::inventory)}};
  return desc;
}

Result<std::string> write_backup_manifest(const fs::path& folder, const Manifest& manifest) {
  return write_recovery_metadata(folder, kManifestName, manifest);
}

Result<RecoveryMetadata<Manifest>> read_backup_manifest(const fs::path& folder) {
  return read_recovery_metadata<Manifest>(folder, kManifestName);
}

Status check_backup_payload(const fs::path& backup_folder) {
  KS_TRY_ASSIGN(folder_fd, walk_to_folder(backup_folder));
  KS_TRY_ASSIGN(names, list_folder_names_at(folder_fd.get(), "."));
  bool manifest = false;
  bool payload = false;
  for (const std::string& name : names) {
    if (!is_valid_utf8(name)) return fail("The backup contains an invalid filename.");
    // Any name but the manifest's lands on the payload flag, yet the next check still wants the
    // exact spelling: "Payload" is refused before a flag is set.
    bool& seen = name == kManifestName ? manifest : payload;
    if ((name != kManifestName && name != kPayloadName) || seen) {
      return fail("The backup contains unrecognized files or aliases. Its files were preserved.");
    }
    seen = true;
  }
  if (!manifest || !payload) return fail("The backup is incomplete. Its files were preserved.");
  return {};
}

Result<LoadedBackup> load_backup(const fs::path& store, std::string_view id) {
  // Checked before the ID becomes part of a path: "../x" fails on its dots and slash.
  if (!is_recovery_folder_name(id)) return fail("The backup ID is invalid.");
  const fs::path folder = store / kStoreBackupsName / id;
  KS_TRY(refuse_linked_folder(folder));
  KS_TRY(check_backup_payload(folder));
  KS_TRY_ASSIGN(read, read_backup_manifest(folder));
  const Manifest& manifest = read.record;
  // The ID inside must equal the folder's name, so a backup folder renamed or copied under another
  // name is refused.
  if (manifest.schema_version != 1 || manifest.id != id || !is_sha256_hex(manifest.installation_id) ||
      manifest.created_utc.size() != kCreatedUtcLength ||
      (manifest.label != kManualBackupLabel && manifest.label != kBeforeRestoreLabel)) {
    return fail("The backup manifest is invalid or unsupported. It was preserved.");
  }
  KS_TRY(check_save_folder_path(manifest.installation_root));
  KS_TRY(check_save_folder_path(manifest.data_directory));
  KS_TRY(check_save_folder_path(manifest.save_directory));
  KS_TRY(validate_save_inventory(manifest.inventory));
  const fs::path payload = folder / kPayloadName;
  KS_TRY(refuse_linked_folder(payload));
  // `manifest` refers into `read.record`, which is moved from here, so every check that uses it
  // has to stay above this line.
  return LoadedBackup{std::move(read.record), std::move(read.revision), payload};
}

Status check_backup_owner(const ServerTarget& server, const fs::path& save_folder, const LoadedBackup& backup) {
  const Manifest& manifest = backup.manifest;
  auto different = [] {
    return fail("This backup belongs to a different installation, data folder, or selected save folder.");
  };
  if (manifest.installation_id != server.installation_id || manifest.installation_root != server.root ||
      manifest.data_directory != server.data_directory) {
    return different();
  }
  KS_TRY_ASSIGN(save_text, save_path_text(save_folder));
  if (manifest.save_directory != save_text) return different();
  return {};
}

Result<LoadedBackup> verify_backup_revision(const ServerTarget& server, const fs::path& save_folder,
                                            const fs::path& store, std::string_view id,
                                            std::string_view expected_revision) {
  KS_TRY_ASSIGN(loaded, load_backup(store, id));
  KS_TRY(check_backup_owner(server, save_folder, loaded));
  if (loaded.revision != expected_revision) {
    return fail("The selected backup changed. Read its current revision before continuing.");
  }
  KS_TRY(ensure_folder_unchanged(loaded.payload, loaded.manifest.inventory));
  // The payload just matched the manifest read before it; reading the manifest again proves the
  // two belong together.
  KS_TRY_ASSIGN(again, load_backup(store, id));
  // The first load had this same revision, so a match here means both loads saw the same manifest
  // and the first can be returned.
  if (again.revision != expected_revision) {
    return fail("The backup manifest changed while its payload was read. All files were preserved.");
  }
  return loaded;
}

}  // namespace kestrine
