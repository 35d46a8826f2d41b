/*
 * Serves the page's read and save of launch settings. The two command functions find the launch
 * folder and pass it to the two functions that do the work, which take the folder as a parameter
 * and so can run against another one. Both resolve the installation first and answer through the
 * same state builder, so a save reports what a read would. In a save the revision ties the steps
 * together: it is compared before staging, again before the move, and once more against the hash
 * of the new bytes.
 */
#include "server/launch_commands.h"

#include "base/durable_write.h"
#include "base/safe_fs.h"
#include "base/sha256.h"
#include "base/temp_name.h"
#include "game_facts/pending_world_restore.h"
#include "game_facts/process_status.h"
#include "server/launch_settings.h"

namespace kestrine {

namespace fs = std::filesystem;

namespace {

// No stored settings give no revision, so a first save, which expects none, compares equal, while
// an expected none against a saved file, or an expected hash against a missing one, counts as a
// change.
std::optional<std::string> revision_of(const std::optional<StoredLaunchSettings>& stored) {
  if (!stored) return std::nullopt;
  return stored->revision;
}

}  // namespace

Result<ServerLaunchState> read_launch_state(const ServerGuardServices& services, const fs::path& launch_folder,
                                            std::string_view executable, std::string_view installation_id) {
  KS_TRY_ASSIGN(installation, resolve_server_installation(executable, installation_id));
  return build_launch_state(services, launch_folder, installation_id, installation.root, installation.executable);
}

Result<ServerLaunchState> save_launch_settings(const ServerGuardServices& services, const fs::path& launch_folder,
                                               std::string_view executable, std::string_view installation_id,
                                               const std::optional<std::string>& expected_revision,
                                               std::string_view data_directory) {
  KS_TRY_ASSIGN(installation, resolve_server_installation(executable, installation_id));
  KS_TRY_ASSIGN(data_folder, resolve_data_folder(data_directory));
  // The update lock needs the resolved root, and the launch folder must exist before a lock file
  // can be created in it. Both locks are locals, so they last through the read-back.
  KS_TRY_ASSIGN(update_lock, lock_native_updates(installation.root, services.processes, services.record));
  KS_TRY(ensure_server_launch_folder(launch_folder));
  KS_TRY_ASSIGN(settings_lock, open_server_lock_file(launch_folder, kLaunchLockName));
  KS_TRY(ensure_dedicated_server_stopped(services.processes));

  KS_TRY_ASSIGN(current, read_server_launch_settings(launch_folder, installation_id, installation.executable));
  if (revision_of(current) != expected_revision) {
    return fail("Server launch settings changed. Read them again before saving.");
  }
  // The old data folder can be asked about only when settings are stored; the new one is asked
  // about on a first save too.
  if (current) KS_TRY(ensure_no_pending_world_restore(current->settings.data_directory));
  KS_TRY(ensure_no_pending_world_restore(data_folder));

  const std::string bytes =
      encode_launch_settings(Settings{1, std::string(installation_id), installation.executable, data_folder});
  // The reader applies the same limit, so a larger file would be saved but refused on the next
  // read. Exactly 65,536 bytes still passes.
  if (bytes.size() > kLaunchSettingsByteLimit) return fail("Server launch settings exceed 64 KiB.");
  KS_TRY_ASSIGN(staging, stage_file(launch_folder, kLaunchSettingsStagingPrefix, bytes));

  constexpr std::string_view kChangedWhilePrepared =
      "The selected server or data folder changed while settings were prepared. Read them again before saving.";
  // Resolves the results of the first resolution, not the page's texts: a resolved path gives
  // itself again unless something along it, such as a folder replaced by a link, changed
  // meanwhile.
  KS_TRY_ASSIGN(again, resolve_server_installation(installation.executable, installation_id));
  if (again.root != installation.root) return fail(std::string(kChangedWhilePrepared));
  KS_TRY_ASSIGN(folder_again, resolve_data_folder(data_folder));
  if (folder_again != data_folder) return fail(std::string(kChangedWhilePrepared));
  KS_TRY(ensure_dedicated_server_stopped(services.processes));
  // The lock binds only those who take it, so the stored file is read again as late as possible.
  KS_TRY_ASSIGN(current_again, read_server_launch_settings(launch_folder, installation_id, installation.executable));
  if (revision_of(current_again) != expected_revision) {
    return fail("Server launch settings changed while the save was prepared. Their current contents were preserved.");
  }

  const std::string name = launch_settings_file_name(installation_id);
  KS_TRY_ASSIGN(exists, refuse_linked_path(launch_folder, name));
  // Within the folder the staging file was made in, so a link swapped in for its path is not followed.
  KS_TRY(move_staging_file(staging, staging.folder_fd(), name, launch_folder / name, exists));

  KS_TRY_ASSIGN(state, build_launch_state(services, launch_folder, installation_id, installation.root,
                                          installation.executable));
  // By now the old file is replaced, so this failure undoes nothing; it only keeps the page from
  // taking another writer's contents for its own.
  if (state.revision != sha256_hex(bytes)) {
    return fail("Server launch settings changed after saving. Read their current values before continuing.");
  }
  return state;
}

Result<ServerLaunchState> read_server_launch(const ServerGuardServices& services, std::string_view executable,
                                             std::string_view installation_id) {
  KS_TRY_ASSIGN(launch_folder, server_launch_folder());
  return read_launch_state(services, launch_folder, executable, installation_id);
}

Result<ServerLaunchState> write_server_launch(const ServerGuardServices& services, std::string_view executable,
                                              std::string_view installation_id,
                                              const std::optional<std::string>& expected_revision,
                                              std::string_view data_directory) {
  KS_TRY_ASSIGN(launch_folder, server_launch_folder());
  return save_launch_settings(services, launch_folder, executable, installation_id, expected_revision, data_directory);
}

}  // namespace kestrine
