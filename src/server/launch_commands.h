// The page's commands for a dedicated server's launch settings: read the launch state, and save
// the data folder the server is launched with. A save is guarded (no server may run, the page's
// revision must be current, no world restore may be pending in the old or the new data folder),
// staged in the settings folder, checked again, moved over the old file in one step and read back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "server/launch_state.h"
#include "server/server_target.h"

namespace kestrine {

// The launch state of an installation. Takes no lock.
Result<ServerLaunchState> read_launch_state(const ServerGuardServices& services,
                                            const std::filesystem::path& launch_folder, std::string_view executable,
                                            std::string_view installation_id);

// Saves `data_directory` (resolved to its canonical form) as the installation's launch settings
// when the stored revision is still `expected_revision` (none: nothing may be saved yet), and
// answers the new state. Holds the installation's update lock and .launch.lock until it answers.
// A save that fails before the move leaves the old file and no staging file.
Result<ServerLaunchState> save_launch_settings(const ServerGuardServices& services,
                                               const std::filesystem::path& launch_folder,
                                               std::string_view executable, std::string_view installation_id,
                                               const std::optional<std::string>& expected_revision,
                                               std::string_view data_directory);

// The `read_server_launch` command.
Result<ServerLaunchState> read_server_launch(const ServerGuardServices& services, std::string_view executable,
                                             std::string_view installation_id);

// The `write_server_launch` command.
Result<ServerLaunchState> write_server_launch(const ServerGuardServices& services, std::string_view executable,
                                              std::string_view installation_id,
                                              const std::optional<std::string>& expected_revision,
                                              std::string_view data_directory);

}  // namespace kestrine
