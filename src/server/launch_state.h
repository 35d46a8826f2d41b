// What the page shows on a dedicated server's launch panel, built fresh on every call from the
// saved launch settings, dedicatedserver.cfg, the server process record and the process list, with
// whether the settings may be saved now and whether the server may be launched now, and why not.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "server/native_config.h"
#include "server/server_target.h"

namespace kestrine {

// How a server started here ended: `code` is its 32-bit exit code read as a signed number.
struct LastExit {
  bool success = false;
  int32_t code = 0;

  friend bool operator==(const LastExit&, const LastExit&) = default;
};

inline constexpr std::string_view kProcessStopped = "stopped";
inline constexpr std::string_view kProcessRunning = "running";
inline constexpr std::string_view kProcessStopping = "stopping";
inline constexpr std::string_view kProcessOther = "other";
inline constexpr std::string_view kProcessUnknown = "unknown";

struct ServerLaunchState {
  std::string installation_id;
  std::string root;
  std::optional<std::string> data_directory;
  std::optional<std::string> revision;
  std::optional<std::string> config_path;
  std::optional<std::string> config_revision;
  std::optional<ServerConfigSummary> config;
  std::optional<std::string> config_problem;
  std::string process_state = std::string(kProcessStopped);
  std::optional<uint32_t> process_id;
  std::optional<LastExit> last_exit;
  std::optional<std::string> process_problem;
  bool restart_pending = false;
  std::optional<std::string> restart_problem;
  bool can_save = false;
  std::optional<std::string> save_problem;
  bool can_launch = false;
  std::optional<std::string> launch_problem;
  // While stopping after a Ctrl+C: how many whole seconds ago it was sent.
  std::optional<uint64_t> stopping_seconds;
  // The last lines of the server's console output when its last exit was unsuccessful.
  std::optional<std::vector<std::string>> last_output;

  friend bool operator==(const ServerLaunchState&, const ServerLaunchState&) = default;
};

const json::RecordDesc<LastExit>& json_record(const LastExit&);
const json::RecordDesc<ServerLaunchState>& json_record(const ServerLaunchState&);

// The state of the verified installation (`installation_id`, its folder `root` and `executable`).
// Fails only when the launch settings cannot be read; every other problem is reported inside the
// state so the page can always show the panel. Takes no lock file; holds the record's mutex only
// while it reaps the record and, without a child there, reads the process list.
Result<ServerLaunchState> build_launch_state(const ServerGuardServices& services,
                                             const std::filesystem::path& launch_folder,
                                             std::string_view installation_id, std::string_view root,
                                             std::string_view executable);

}  // namespace kestrine
