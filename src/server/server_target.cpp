/*
 * Checks a server command's installation reference and its saved folders against the disk, and
 * takes the locks under which settings and saves may change. lock_server_saves works in stages:
 * each resolved folder tells it where the next lock or settings file is, and a failed stage
 * returns early, so locks already taken are released as its locals go. The finished ServerTarget
 * records what was found and what the page expected. ensure_server_changes_allowed compares that
 * record with a fresh reading, first at the end of locking and again whenever a writer asks.
 * Nothing is kept between calls except in the target itself.
 */
#include "server/server_target.h"

#include <fmt/format.h>

#include "base/safe_fs.h"
#include "base/text.h"
#include "game_facts/process_status.h"
#include "installations/installation_identity.h"
#include "mod_profile/unfinished_plan.h"
#include "server/launch_settings.h"
#include "server/native_config.h"

namespace kestrine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCloseGameAndServer =
    "Close Sons of the Forest and its dedicated server before changing server settings or accessing world backups and "
    "recovery.";
constexpr std::string_view kSettingsChangedBeforeLock =
    "Server launch settings changed. Read them again before accessing saves.";
constexpr std::string_view kTargetChanged =
    "The server installation or data folder changed. Read its current settings before continuing.";

}  // namespace

Result<ServerInstallation> resolve_server_installation(std::string_view executable, std::string_view installation_id) {
  KS_TRY_ASSIGN(inspection, installations::check_installation_identity(
                                executable, installation_id, installations::TargetKind::Server,
                                {"Select a dedicated-server installation before preparing its launch.",
                                 "The dedicated-server installation is unavailable.",
                                 "The dedicated-server installation changed. Select its current executable again."}));
  // An inspection can succeed without a root, and the line below dereferences it.
  if (!inspection.root) return fail("The server installation has no resolved folder.");
  return ServerInstallation{std::move(*inspection.root), std::string(executable)};
}

// The link check runs on the path as given, because the canonical form no longer shows a link it
// went through, and then once more on the canonical result.
Result<std::string> resolve_data_folder(std::string_view text) {
  KS_TRY(validate_data_folder_text(text));
  const fs::path folder(text);
  KS_TRY(refuse_linked_folder(folder));
  auto resolved = canonical_path(folder);
  if (!resolved) {
    return fail(fmt::format("Could not resolve the server data folder: {}", resolved.error().message),
                resolved.error().kind);
  }
  const fs::path& canonical = *resolved;
  KS_TRY(refuse_linked_folder(canonical));
  // File names on Linux are plain bytes, so the form that is returned is the one checked for valid
  // UTF-8.
  if (!is_valid_utf8(canonical.native())) return fail("The server data folder is not valid Unicode.");
  return canonical.native();
}

Result<ServerDataFolder> resolve_server_data_folder(std::string_view executable, std::string_view installation_id) {
  KS_TRY_ASSIGN(installation, resolve_server_installation(executable, installation_id));
  KS_TRY_ASSIGN(launch_folder, server_launch_folder());
  KS_TRY_ASSIGN(stored, read_server_launch_settings(launch_folder, installation_id, installation.executable));
  // Missing settings are a normal answer here, whereas settings that cannot be read end the call
  // with an error above.
  if (!stored) return ServerDataFolder{std::move(installation.root), std::nullopt};
  auto resolved = resolve_data_folder(stored->settings.data_directory);
  // The reason is dropped: a caller sees the same empty data folder whether none was saved or the
  // saved one no longer resolves.
  if (!resolved) return ServerDataFolder{std::move(installation.root), std::nullopt};
  return ServerDataFolder{std::move(installation.root), std::move(*resolved)};
}

Status ensure_game_and_server_stopped(const platform::ProcessList& processes) {
  KS_TRY_ASSIGN(running, is_process_running(processes, kGameAndServerExecutables, kGameSubject,
                                            kServerSettingsStatusHint));
  if (running) return fail(std::string(kCloseGameAndServer));
  return {};
}

Result<ServerTarget> lock_server_saves(const ServerGuardServices& services, std::string_view executable,
                                       std::string_view installation_id, std::string_view expected_revision,
                                       std::string_view expected_config_revision) {
  KS_TRY_ASSIGN(installation, resolve_server_installation(executable, installation_id));
  KS_TRY_ASSIGN(update_lock, lock_native_updates(installation.root, services.processes, services.record));
  KS_TRY_ASSIGN(launch_folder, server_launch_folder());
  // Without a launch folder there are no stored settings the expected revision could match, so
  // this gives the same answer as a changed revision.
  if (server_launch_folder_missing(launch_folder)) return fail(std::string(kSettingsChangedBeforeLock));
  KS_TRY_ASSIGN(settings_lock, open_server_lock_file(launch_folder, kLaunchLockName));
  KS_TRY(ensure_game_and_server_stopped(services.processes));

  // Read only after the settings lock is held, so another holder of that lock cannot change the
  // settings between this check and their use.
  KS_TRY_ASSIGN(stored, read_server_launch_settings(launch_folder, installation_id, installation.executable));
  if (!stored || stored->revision != expected_revision) return fail(std::string(kSettingsChangedBeforeLock));
  KS_TRY_ASSIGN(data_folder, resolve_data_folder(stored->settings.data_directory));
  // If the saved text were /srv/a/../forest and resolved to /srv/forest, the two would differ and
  // the change would stop here.
  if (data_folder != stored->settings.data_directory) {
    return fail("The server data folder changed. Choose it again before accessing saves.");
  }
  // The data folder is known only from the settings just read, which is why its lock comes last.
  KS_TRY_ASSIGN(server_lock, open_server_lock_file(data_folder, kServerLockName));
  KS_TRY_ASSIGN(config, read_server_config(data_folder));

  // The values follow the member order of ServerTarget. Neighbouring strings have the same type,
  // so a swapped pair would still compile. Only a pointer to the process list is stored: the list
  // must outlive the target.
  ServerTarget target{std::string(installation_id),
                      std::move(installation.root),
                      std::move(data_folder),
                      std::move(installation.executable),
                      std::move(launch_folder),
                      std::string(expected_revision),
                      std::string(expected_config_revision),
                      config.save_slot,
                      &services.processes,
                      std::move(update_lock),
                      std::move(settings_lock),
                      std::move(server_lock)};
  // This is where expected_config_revision is first compared with the file; the read above
  // supplied only the save slot.
  KS_TRY(ensure_server_changes_allowed(target));
  return target;
}

// The process list is asked at both ends, because the reads between take time and a game started
// during them would otherwise go unnoticed.
Status ensure_server_changes_allowed(const ServerTarget& target) {
  KS_TRY(ensure_game_and_server_stopped(*target.processes));

  KS_TRY_ASSIGN(installation, resolve_server_installation(target.executable, target.installation_id));
  if (installation.root != target.root || installation.executable != target.executable) {
    return fail(std::string(kTargetChanged));
  }
  KS_TRY_ASSIGN(data_folder, resolve_data_folder(target.data_directory));
  if (data_folder != target.data_directory) return fail(std::string(kTargetChanged));

  KS_TRY_ASSIGN(stored, read_server_launch_settings(target.launch_folder, target.installation_id, target.executable));
  if (!stored || stored->revision != target.expected_revision ||
      stored->settings.data_directory != target.data_directory) {
    return fail("Server data-folder settings changed. Read them again before continuing.");
  }
  KS_TRY_ASSIGN(config, read_server_config(target.data_directory));
  if (config.revision != target.expected_config_revision || config.save_slot != target.save_slot) {
    return fail("dedicatedserver.cfg changed. Read the server settings again before continuing.");
  }
  KS_TRY(ensure_no_unfinished_package_plan(target.root));
  return ensure_game_and_server_stopped(*target.processes);
}

}  // namespace kestrine
