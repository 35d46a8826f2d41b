// Starting and stopping the dedicated server of an installation. A server started here is the only
// one this program can stop: its process and the locks of its installation folder and data folder
// live in the server process record for as long as it runs. A stop is graceful (SIGINT to the
// server's process group, which asks it to save and quit) or forced (the whole group ends at once);
// a graceful stop may ask for a restart, which a watcher thread of its own carries out about a
// second after the server has exited.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "server/launch_state.h"
#include "server/server_target.h"

namespace kestrine {

// How long the restart watcher sleeps between looks at the record.
inline constexpr std::chrono::milliseconds kRestartWatchInterval{1000};

// The environment variable that names the wine program; without it, "wine" is looked up on PATH.
inline constexpr std::string_view kWineVariable = "KESTRINE_WINE";

// How the server is started: `program` with exactly `argv` in `working_folder`. `process_name` is
// the argv[0] the server shows once it runs: under wine, the Windows program's path.
struct ServerCommandLine {
  std::filesystem::path program;
  std::vector<std::string> argv;
  std::filesystem::path working_folder;
  std::string process_name;
};

// The server's command line: the executable, "-userdatapath" and the data folder, in the
// installation folder. A Windows program (a PE file) runs through wine, which gets the data folder
// as its Z: path; any other program is started directly. Fails with "Could not start the dedicated
// server: {}" when the executable cannot be read or no wine is found.
Result<ServerCommandLine> server_command_line(const std::filesystem::path& installation_folder,
                                              std::string_view executable, std::string_view data_folder);

// Launches the installation's server when everything a save-safe start needs holds: the launch
// settings and dedicatedserver.cfg are still the revisions the page read, no package plan, update
// recovery or world restore is pending, no dedicated server runs, and SaveMode is Continue. Its
// standard input is /dev/null, its output goes to the launch's output file (server_output.h), and
// the launch is recorded (launch_record.h) before it counts as started.
Result<ServerLaunchState> start_server_process(const ServerGuardServices& services,
                                               const std::filesystem::path& launch_folder,
                                               std::string_view executable, std::string_view installation_id,
                                               std::string_view expected_revision,
                                               std::string_view expected_config_revision);

// Stops the installation's server started here, or by an earlier run and recognised as such:
// `force` ends it at once (and cancels a pending restart), otherwise it is asked to save and quit,
// and `restart` then starts it again once it has exited, with the launch settings and
// configuration revisions read now.
Result<ServerLaunchState> stop_server_process(const ServerGuardServices& services,
                                              const std::filesystem::path& launch_folder,
                                              std::string_view executable, std::string_view installation_id,
                                              bool force, bool restart,
                                              std::chrono::milliseconds watch_interval = kRestartWatchInterval);

// The `launch_dedicated_server` command.
Result<ServerLaunchState> launch_dedicated_server(const ServerGuardServices& services, std::string_view executable,
                                                  std::string_view installation_id, std::string_view expected_revision,
                                                  std::string_view expected_config_revision);

// The `stop_dedicated_server` command.
Result<ServerLaunchState> stop_dedicated_server(const ServerGuardServices& services, std::string_view executable,
                                                std::string_view installation_id, bool force, bool restart);

// Restart watchers that have not finished yet. Nothing waits for them; tests do, so that the
// record and process list they watch outlive them.
size_t running_restart_watchers();

}  // namespace kestrine
