// Managed client admission: the one preference of the Kestrine Client in a player installation,
// `EnableManagedAdmission` in BepInEx/config/kestrine.client.cfg (an absent file means off).
// Reading answers the preference with everything that decides whether it may be changed; a write
// changes only the bytes of the value, under the installation's native-update lock, while neither
// the game nor a dedicated server runs, after a revision check before staging and a revision and
// byte check just before the move.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/result.h"
#include "game_facts/process_record.h"
#include "platform/process_list.h"

namespace kestrine::staff {

inline constexpr std::string_view kAdmissionConfigPath = "BepInEx/config/kestrine.client.cfg";
inline constexpr uint64_t kAdmissionConfigByteLimit = 1024;

// The config file as read.
struct AdmissionConfig {
  enum class State { Missing, Configured, Unreadable };
  State state = State::Missing;
  // Configured only: the value token's byte range in the whole file (byte-order marks counted).
  size_t value_start = 0;
  size_t value_end = 0;
  std::optional<std::string> bytes;     // configured only
  std::optional<std::string> revision;  // configured only
  bool enabled = false;
  std::optional<std::string> problem;  // unreadable only
};

// Reads the file's bytes: exactly one `EnableManagedAdmission = true|false` line (any ASCII case
// for the value), otherwise only blank lines and # comments, after any number of byte-order marks.
AdmissionConfig parse_admission_config(std::string bytes);

// The file's path below `root` as spelled on disk: the game finds it ignoring letter case, so the
// folders and file that exist in another spelling are the ones read and written.
Result<std::filesystem::path> admission_config_relative(const std::filesystem::path& root);

// Reads the file under `root`. Never fails: a failure is the unreadable state.
AdmissionConfig read_admission_config(const std::filesystem::path& root);

// The file's content with the preference set to `enabled`, or none when nothing is to be written
// (the value is already that, or the file is missing and the preference off).
std::optional<std::string> admission_config_with(const AdmissionConfig& config, bool enabled);

// The answer of both commands.
struct AdmissionState {
  std::string installation_id;
  std::string root;
  std::string config_path;
  std::string state;  // "configured", "missing" or "unreadable"
  std::optional<bool> enabled;
  std::optional<std::string> revision;
  std::optional<std::string> config_problem;
  bool client_available = false;
  std::optional<std::string> client_version;
  std::optional<std::string> client_problem;
  std::string process_state;  // "stopped", "running" or "unknown"
  std::optional<std::string> process_problem;
  bool can_write = false;
  std::optional<std::string> write_problem;

  friend bool operator==(const AdmissionState&, const AdmissionState&) = default;
};

const json::RecordDesc<AdmissionState>& json_record(const AdmissionState&);

struct AdmissionRead {
  AdmissionState state;
  AdmissionConfig config;
};

// The state of the config, the client package, the processes and the Vortex ownership of the file.
// Never fails.
AdmissionRead read_admission_state(std::string_view root, std::string_view installation_id,
                                   const platform::ProcessList& processes);

// The root folder of an available player installation that still has its selected identity.
Result<std::string> resolve_player_installation(std::string_view executable, std::string_view installation_id);

// Makes sure the folders of `relative` (the config's path from admission_config_relative) exist as
// plain folders below `root`, creating each missing one alone.
Status ensure_admission_config_folder(const std::filesystem::path& root, const std::filesystem::path& relative);

// The `read_client_admission` command. A task that ends abnormally answers
// "Could not read the managed admission preference: {}".
Result<AdmissionState> read_client_admission(std::string_view executable, std::string_view installation_id,
                                             const platform::ProcessList& processes);

// The `write_client_admission` command. A task that ends abnormally answers
// "Could not save the managed admission preference: {}".
Result<AdmissionState> write_client_admission(std::string_view executable, std::string_view installation_id,
                                              const std::optional<std::string>& expected_revision, bool enabled,
                                              const platform::ProcessList& processes,
                                              SharedServerProcessRecord& server_record);

}  // namespace kestrine::staff
