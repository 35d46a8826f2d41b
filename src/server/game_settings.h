// The server's game settings in dedicatedserver.cfg: seven top-level values and the two objects of
// named settings, GameSettings and CustomGameModeSettings. A read answers them as the file holds
// them, with the values each listed setting may take; a change replaces top-level values in place
// and re-writes an object only when one of its settings changes, keeping the entries the server
// does not read where they stand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"
#include "server/config_editor.h"
#include "server/native_config.h"
#include "server/settings_commands.h"

namespace kestrine {

// One listed setting as the page sees it: `choices` are the values it may take, empty for an
// on/off setting (a JSON boolean); `value` is what the object holds, unchecked, null when absent.
struct GameSettingRow {
  std::string key;
  std::vector<std::string> choices;
  json::Value value;

  friend bool operator==(const GameSettingRow&, const GameSettingRow&) = default;
};

struct ServerGameSettings {
  std::string config_revision;
  json::Value game_mode;
  json::Value save_interval;
  json::Value idle_day_cycle_speed;
  json::Value idle_target_framerate;
  json::Value active_target_framerate;
  json::Value lan_only;
  json::Value skip_network_accessibility_test;
  std::vector<GameSettingRow> game_settings;
  std::vector<GameSettingRow> custom_settings;
  std::vector<std::string> ignored_keys;  // "GameSettings: key" for keys the server does not read

  friend bool operator==(const ServerGameSettings&, const ServerGameSettings&) = default;
};

// The changes of one object: setting key -> new value, null to remove the key. Keys in byte order.
struct SettingChanges {
  json::Object entries;

  friend bool operator==(const SettingChanges&, const SettingChanges&) = default;
};

Status read_field(json::Source& source, SettingChanges& out);
void write_field(json::Writer& writer, const SettingChanges& value);

// Only the values to change; none means no change.
struct GameSettingsChange {
  std::optional<std::string> game_mode;
  std::optional<uint32_t> save_interval;
  std::optional<double> idle_day_cycle_speed;
  std::optional<uint32_t> idle_target_framerate;
  std::optional<uint32_t> active_target_framerate;
  std::optional<bool> lan_only;
  std::optional<bool> skip_network_accessibility_test;
  SettingChanges game_settings;
  SettingChanges custom_settings;

  friend bool operator==(const GameSettingsChange&, const GameSettingsChange&) = default;
};

const json::RecordDesc<GameSettingRow>& json_record(const GameSettingRow&);
const json::RecordDesc<ServerGameSettings>& json_record(const ServerGameSettings&);
const json::RecordDesc<GameSettingsChange>& json_record(const GameSettingsChange&);

Result<ServerGameSettings> read_game_settings(const ServerConfig& config);

// The configuration with the change applied, every value checked before any edit; none when it
// changes no byte.
Result<std::optional<ServerConfig>> change_game_settings(const ServerConfig& config, const GameSettingsChange& change);

// The `read_server_game_settings` command. Takes no lock.
Result<ServerGameSettings> read_server_game_settings(std::string_view executable, std::string_view installation_id);

// The `write_server_game_settings` command.
Result<ConfigChangeOutcome> write_server_game_settings(const ServerGuardServices& services,
                                                       const ServerChangeRequest& request,
                                                       const GameSettingsChange& change);

}  // namespace kestrine
