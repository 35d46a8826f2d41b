// Every change this program makes to dedicatedserver.cfg. One top-level value is replaced in the
// text (or one property appended), so every other byte of the user's file stays; the new text is
// read back through the strict reader before anything is written; the old bytes are kept as a
// backup named by their revision in .kestrine-config-backups (at most 64 entries, never deleted
// here); the new file is staged beside the old one, checked again with the guards, moved over it
// in one step and read back.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/result.h"
#include "base/temp_name.h"
#include "server/native_config.h"
#include "server/server_target.h"

namespace kestrine {

inline constexpr std::string_view kConfigBackupFolderName = ".kestrine-config-backups";
inline constexpr size_t kConfigBackupLimit = 64;
inline constexpr std::string_view kConfigStagingPrefix = ".tmp";

// The bytes [start, end) of a top-level value in the whole text, a byte-order mark included.
struct ConfigValueSpan {
  size_t start = 0;
  size_t end = 0;
};

// A top-level value found by name, or its absence and whether the object has any property.
struct LocatedConfigValue {
  std::optional<ConfigValueSpan> span;
  bool has_properties = false;
};

// Finds a top-level value, comparing names ignoring ASCII case.
// "Could not locate the native configuration value."
Result<LocatedConfigValue> locate_config_value(std::string_view text, std::string_view name);

// The raw JSON text of a top-level value; none when the property is absent.
Result<std::optional<std::string>> config_value_text(const ServerConfig& config, std::string_view name);

// The spaces and tabs that begin the line on which the value starts (never past its first byte);
// none when the property is absent.
Result<std::optional<std::string>> config_value_indent(const ServerConfig& config, std::string_view name);

// The configuration with the value replaced by `value_text`, or the property appended before the
// final '}' when absent, read back through the strict reader.
Result<ServerConfig> replace_config_value(const ServerConfig& config, std::string_view name,
                                          std::string_view value_text);

// A change of the configuration: none when it already holds what was asked.
using ConfigChange = std::function<Result<std::optional<ServerConfig>>(const ServerConfig&)>;

Result<std::optional<ServerConfig>> change_server_name(const ServerConfig& config, std::string_view name);
Result<std::optional<ServerConfig>> change_log_files(const ServerConfig& config, bool enabled);
Result<std::optional<ServerConfig>> change_max_players(const ServerConfig& config, uint32_t count);

// The entries of the backup folder, refusing a 65th, a folder or a link among them.
Result<size_t> count_config_backups(const std::filesystem::path& backup_folder);

// The backup of the configuration's exact bytes in the data folder's backup folder, made (with the
// permission bits `mode`, those of the configuration) or reused. The backup folder is made, or
// kept, private to this user.
Result<std::filesystem::path> back_up_config(const std::filesystem::path& data_folder, const ServerConfig& config,
                                             mode_t mode);

// A new ".tmpXXXXXX" file in the folder with the permission bits `mode`, holding exactly the bytes,
// flushed; removed unless moved.
Result<StagingFile> stage_config_file(const std::filesystem::path& folder, std::string_view bytes, mode_t mode);

// Succeeds when the file holds exactly the configuration's text, which hashes to its revision.
Status verify_config_file(const std::filesystem::path& folder, const std::filesystem::path& name,
                          const ServerConfig& config);

// "The server settings change may have been committed, but its final state could not be
// confirmed. {cause} Read server settings before taking another action. Preserve the original
// configuration backup at {backup}."
Error unconfirmed_change_error(std::string_view cause, std::string_view backup_path);

struct ConfigChangeOutcome {
  bool changed = false;
  std::string config_revision;
  std::optional<std::string> backup_path;

  friend bool operator==(const ConfigChangeOutcome&, const ConfigChangeOutcome&) = default;
};

const json::RecordDesc<ConfigChangeOutcome>& json_record(const ConfigChangeOutcome&);

// The one sequence of every writer of dedicatedserver.cfg, for a target locked by
// lock_server_saves: guards, the revision the page read, the change, and its commit.
Result<ConfigChangeOutcome> apply_config_change(const ServerTarget& target, std::string_view expected_config_revision,
                                                const ConfigChange& change);

// The writing half: backup, staging, checks, the move and the read-back.
Result<ConfigChangeOutcome> commit_config_change(const ServerTarget& target,
                                                 const std::filesystem::path& data_folder, const ServerConfig& old,
                                                 const ServerConfig& updated);

}  // namespace kestrine
