// The page's commands that change one value each in dedicatedserver.cfg: the server's name, its
// player limit and its own log files. Each locks and guards the server target, checks its value and
// hands the change to the configuration editor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/result.h"
#include "server/config_editor.h"
#include "server/server_target.h"

namespace kestrine {

// The answer of write_server_capacity: the editor's outcome with the requested limit.
struct ServerCapacityOutcome {
  bool changed = false;
  uint32_t max_players = 0;
  std::string config_revision;
  std::optional<std::string> backup_path;

  friend bool operator==(const ServerCapacityOutcome&, const ServerCapacityOutcome&) = default;
};

const json::RecordDesc<ServerCapacityOutcome>& json_record(const ServerCapacityOutcome&);

// Trims Unicode white space; the trimmed name must have 1 to 256 characters and the name as sent
// no control character. "Enter a server name of 1 to 256 characters without control characters."
Result<ConfigChangeOutcome> save_server_name(const ServerTarget& target, std::string_view expected_config_revision,
                                             std::string_view name);

// 8, 16 or 32 only. "Choose a native server capacity of 8, 16, or 32 players."
Result<ConfigChangeOutcome> save_server_capacity(const ServerTarget& target,
                                                 std::string_view expected_config_revision, uint32_t max_players);

Result<ConfigChangeOutcome> save_server_log_files(const ServerTarget& target,
                                                  std::string_view expected_config_revision, bool enabled);

// The reference and the revisions every change command carries.
struct ServerChangeRequest {
  std::string executable;
  std::string installation_id;
  std::string expected_revision;         // of the launch settings
  std::string expected_config_revision;  // of dedicatedserver.cfg
};

// The `write_server_identity` command.
Result<ConfigChangeOutcome> write_server_identity(const ServerGuardServices& services,
                                                  const ServerChangeRequest& request, std::string_view server_name);

// The `write_server_capacity` command: the limit and its acknowledgement are checked before any
// file is touched.
Result<ServerCapacityOutcome> write_server_capacity(const ServerGuardServices& services,
                                                    const ServerChangeRequest& request, uint32_t max_players,
                                                    bool acknowledge_experimental);

// The `write_server_log_files` command.
Result<ConfigChangeOutcome> write_server_log_files(const ServerGuardServices& services,
                                                   const ServerChangeRequest& request, bool enabled);

// Locks the request's server target for one change.
Result<ServerTarget> lock_server_change(const ServerGuardServices& services, const ServerChangeRequest& request);

}  // namespace kestrine
