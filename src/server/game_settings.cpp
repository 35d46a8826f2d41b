/*
 * Turns the settings in dedicatedserver.cfg into rows to show, and turns a requested change into
 * edits of that file's text. Two tables list the accepted keys and choices of the two settings
 * objects; reading fills one row for each table entry, and writing refuses what the tables lack. A
 * read resolves the data folder, loads the configuration and hands back its revision, which a
 * later write passes on as the expected one. A write locks the target first, then gives
 * apply_config_change a callback that builds the new configuration without touching the disk.
 */
#include "server/game_settings.h"

#include <algorithm>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "server/config_text.h"

namespace kestrine {

namespace {

struct ListedSetting {
  std::string_view key;
  std::vector<std::string_view> choices;  // empty: true or false
};

using Table = std::span<const ListedSetting>;

// The tables below copy these lists while they are initialised, and initialisation within a file
// follows the order of definition, so the lists must stay above the tables.
const std::vector<std::string_view> kLevels = {"Low", "Normal", "High"};
const std::vector<std::string_view> kHardness = {"Off", "Normal", "Hard"};
const std::vector<std::string_view> kLengths = {"Short", "Default", "Long", "Realistic"};

// Row order is the order in which settings are shown. Keys match exactly, including case, unlike
// top-level names, which ignore ASCII case.
const ListedSetting kGameSettings[] = {
    {"Gameplay.TreeRegrowth", {}},
    {"Structure.Damage", {}},
};

// A row with empty choices takes a JSON boolean only: true is accepted, the string "true" is
// refused. Choices are compared exactly too, so "low" does not pass for "Low".
const ListedSetting kCustomSettings[] = {
    {"GameSetting.Vail.EnemySpawn", {}},
    {"GameSetting.Vail.EnemyHealth", kLevels},
    {"GameSetting.Vail.EnemyDamage", kLevels},
    {"GameSetting.Vail.EnemyArmour", kLevels},
    {"GameSetting.Vail.EnemyAggression", kLevels},
    {"GameSetting.Vail.EnemySearchParties", kLevels},
    {"GameSetting.Vail.AnimalSpawnRate", kLevels},
    {"GameSetting.Environment.StartingSeason", {"Spring", "Summer", "Autumn", "Winter"}},
    {"GameSetting.Environment.SeasonLength", kLengths},
    {"GameSetting.Environment.DayLength", kLengths},
    {"GameSetting.Environment.PrecipitationFrequency", {"Low", "Default", "High"}},
    {"GameSetting.Environment.InstantSleepSeasonSwitch", {}},
    {"GameSetting.Survival.ConsumableEffects", kHardness},
    {"GameSetting.Survival.PlayerStatsDamage", kHardness},
    {"GameSetting.Survival.ColdPenalties", kHardness},
    {"GameSetting.Survival.StatRegenerationPenalty", kHardness},
    {"GameSetting.Survival.ReducedFoodInContainers", {}},
    {"GameSetting.Survival.ReducedAmmoInContainers", {}},
    {"GameSetting.Survival.SingleUseContainers", {}},
    {"GameSetting.Survival.BuildingResistance", kLevels},
    {"GameSetting.Survival.CreativeMode", {}},
    {"GameSetting.Survival.PlayersImmortalMode", {}},
    {"GameSetting.Survival.OneHitToCutTrees", {}},
    {"GameSetting.Construction.NoCuttingsSpawn", {}},
    {"GameSetting.FreeForm.ForcePlaceFullLoad", {}},
    {"GameSetting.Multiplayer.Cheats", {}},
    {"GameSetting.Multiplayer.PvpDamage", {"Off", "Reduced", "Normal"}},
};

constexpr std::string_view kGameSettingsName = "GameSettings";
constexpr std::string_view kCustomSettingsName = "CustomGameModeSettings";
constexpr std::string_view kGameModes[] = {"Normal", "Hard", "HardSurvival", "Peaceful", "Creative", "Custom"};

// One member of a settings object: its key, and its value's text as it stands in the file (or as
// a change writes it).
struct SectionEntry {
  std::string key;
  json::Value value;
  // Kept beside the parsed value because parsing can round a number; an entry that the change does
  // not touch is written from this text.
  std::string text;
};

Result<std::vector<SectionEntry>> read_settings_section(const ServerConfig& config, std::string_view name) {
  const auto refuse = [name] {
    return fail(fmt::format("dedicatedserver.cfg {} must be a JSON object without duplicate keys.", name));
  };
  KS_TRY_ASSIGN(raw, config_value_text(config, name));
  std::vector<SectionEntry> entries;
  // An absent section and one that is null both read as no entries. A caller that must tell them
  // apart has to look at the raw text itself.
  if (!raw) return entries;
  auto value = json::parse(*raw);
  if (!value) return refuse();
  if (value->is_null()) return entries;
  if (!value->is_object()) return refuse();
  auto members = json_object_members(*raw);
  if (!members) return refuse();
  for (const JsonMember& member : *members) {
    for (const SectionEntry& seen : entries) {
      // Lookups here stop at one entry for a key, so with a repeated key a removal would take out
      // the first and leave the second in the object.
      if (seen.key == member.key) return refuse();
    }
    std::string text = raw->substr(member.value_start, member.value_end - member.value_start);
    auto parsed = json::parse(text);
    if (!parsed) return refuse();
    entries.push_back(SectionEntry{member.key, std::move(*parsed), std::move(text)});
  }
  return entries;
}

// The pointer leads into a static table and stays valid for the whole run; null means that the key
// is not listed.
const ListedSetting* find_row(Table table, std::string_view key) {
  for (const ListedSetting& row : table) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

Result<std::vector<GameSettingRow>> read_listed_settings(const ServerConfig& config, std::string_view name,
                                                         Table table, std::vector<std::string>& ignored_keys) {
  KS_TRY_ASSIGN(entries, read_settings_section(config, name));
  for (const SectionEntry& entry : entries) {
    // Keys are added to what the caller already has, labelled by section as in "GameSettings:
    // Foo", so one list can serve both sections.
    if (find_row(table, entry.key) == nullptr) ignored_keys.push_back(fmt::format("{}: {}", name, entry.key));
  }
  std::vector<GameSettingRow> rows;
  for (const ListedSetting& row : table) {
    // The value starts as null and stays so when the file lacks the key. A value found in the file
    // is shown as it stands, even if it is not among the choices.
    GameSettingRow shown{std::string(row.key), {row.choices.begin(), row.choices.end()}, json::Value()};
    for (const SectionEntry& entry : entries) {
      if (entry.key == row.key) shown.value = entry.value;
    }
    rows.push_back(std::move(shown));
  }
  return rows;
}

// An absent property and an explicit null both come back as a null value.
Result<json::Value> read_config_value(const ServerConfig& config, std::string_view name) {
  KS_TRY_ASSIGN(raw, config_value_text(config, name));
  if (!raw) return json::Value();
  auto value = json::parse(*raw);
  if (!value) return fail("Could not read the native configuration value.");
  return std::move(*value);
}

// The object's new text. Entries kept are written anew in compact form, numbers the value type
// cannot carry exactly as they stood.
Result<std::string> change_settings_section(const ServerConfig& config, std::string_view name, Table table,
                                            const SettingChanges& changes) {
  KS_TRY_ASSIGN(entries, read_settings_section(config, name));
  for (const auto& entry : changes.entries) {
    const std::string& key = entry.first;
    const json::Value& value = entry.second;
    const ListedSetting* row = find_row(table, key);
    // Checked before the null case, so even a request to remove an unlisted key is refused.
    // Unlisted keys already in the file are kept.
    if (row == nullptr) return fail(fmt::format("{} is not a setting the dedicated server reads.", key));
    auto existing = std::find_if(entries.begin(), entries.end(), [&key](const SectionEntry& e) { return e.key == key; });
    // Null means remove the key; removing one that is not there does nothing.
    if (value.is_null()) {
      if (existing != entries.end()) entries.erase(existing);
      continue;
    }
    const bool allowed = row->choices.empty()
                             ? value.is_bool()
                             : value.is_string() && std::find(row->choices.begin(), row->choices.end(),
                                                              *value.as_string()) != row->choices.end();
    if (!allowed) return fail(fmt::format("Choose one of the listed values for {}.", key));
    // A changed entry keeps its place in the object, and a new one goes to the end, so the order
    // of the user's keys survives.
    if (existing != entries.end()) {
      existing->value = value;
      existing->text = json::write(value);
    } else {
      entries.push_back(SectionEntry{key, value, json::write(value)});
    }
  }
  // Removing the last entry leaves an empty object, not an absent property.
  if (entries.empty()) return std::string("{}");

  std::vector<std::string> rendered;
  for (const SectionEntry& entry : entries) rendered.push_back(json::quote(entry.key) + ": " + compact_json(entry.text));
  KS_TRY_ASSIGN(indent, config_value_indent(config, name));
  std::string text = "{";
  // With no property in the file there is no line to take an indent from, so the object goes on
  // one line, such as {"Structure.Damage": false}.
  if (!indent) {
    for (size_t i = 0; i < rendered.size(); ++i) text += (i == 0 ? "" : ", ") + rendered[i];
    return text + "}";
  }
  // A single CRLF anywhere in the file selects CRLF for all the new lines.
  const std::string line_end = config.text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  // The property sits one level deep, so its own indent doubles as the step for the next level.
  // With an indent of 4 spaces the members get 8 and the closing brace 4; with none, they get 2
  // and 0.
  const std::string step = indent->empty() ? "  " : *indent;
  for (size_t i = 0; i < rendered.size(); ++i) {
    text += line_end + *indent + step + rendered[i];
    if (i + 1 < rendered.size()) text += ',';
  }
  return text + line_end + *indent + "}";
}

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace

Status read_field(json::Source& source, SettingChanges& out) {
  KS_TRY_ASSIGN(kind, source.peek());
  // The kind is checked before reading because the dereference of as_object below relies on having
  // an object. Null members are kept in the map, since they stand for removals.
  if (kind != json::Kind::Object) return fail(source.invalid_type("a map"));
  json::Value value;
  KS_TRY(json::read_any(source, value));
  out.entries = std::move(*value.as_object());
  return {};
}

void write_field(json::Writer& writer, const SettingChanges& value) { writer.value(json::Value(value.entries)); }

const json::RecordDesc<GameSettingRow>& json_record(const GameSettingRow&) {
  // Built on the first call and shared afterwards; the unnamed parameter only selects the
  // overload.
  static const json::RecordDesc<GameSettingRow> desc{
      "GameSettingRow",
      {json::field("key", &GameSettingRow::key), json::field("choices", &GameSettingRow::choices),
       json::field("value", &GameSettingRow::value)}};
  return desc;
}

const json::RecordDesc<ServerGameSettings>& json_record(const ServerGameSettings&) {
  using S = ServerGameSettings;
  static const json::RecordDesc<S> desc{
      "ServerGameSettings",
      {json::field("configRevision", &S::config_revision), json::field("gameMode", &S::game_mode),
       json::field("saveInterval", &S::save_interval), json::field("idleDayCycleSpeed", &S::idle_day_cycle_speed),
       json::field("idleTargetFramerate", &S::idle_target_framerate),
       json::field("activeTargetFramerate", &S::active_target_framerate), json::field("lanOnly", &S::lan_only),
       json::field("skipNetworkAccessibilityTest", &S::skip_network_accessibility_test),
       json::field("gameSettings", &S::game_settings), json::field("customSettings", &S::custom_settings),
       json::field("ignoredKeys", &S::ignored_keys)}};
  return desc;
}

const json::RecordDesc<GameSettingsChange>& json_record(const GameSettingsChange&) {
  using C = GameSettingsChange;
  // An omitted field stays unset, and change_game_settings leaves the matching property alone.
  static const json::RecordDesc<C> desc{
      "GameSettingsChange",
      {json::field("gameMode", &C::game_mode).optional(), json::field("saveInterval", &C::save_interval).optional(),
       json::field("idleDayCycleSpeed", &C::idle_day_cycle_speed).optional(),
       json::field("idleTargetFramerate", &C::idle_target_framerate).optional(),
       json::field("activeTargetFramerate", &C::active_target_framerate).optional(),
       json::field("lanOnly", &C::lan_only).optional(),
       json::field("skipNetworkAccessibilityTest", &C::skip_network_accessibility_test).optional(),
       json::field("gameSettings", &C::game_settings).optional().optional_in_array(),
       json::field("customSettings", &C::custom_settings).optional().optional_in_array()}};
  return desc;
}

Result<ServerGameSettings> read_game_settings(const ServerConfig& config) {
  ServerGameSettings settings;
  // Both sections are read first, GameSettings before the custom one, which also fixes the order
  // of the ignored keys. A malformed section fails the whole read.
  KS_TRY_ASSIGN(game, read_listed_settings(config, kGameSettingsName, kGameSettings, settings.ignored_keys));
  KS_TRY_ASSIGN(custom, read_listed_settings(config, kCustomSettingsName, kCustomSettings, settings.ignored_keys));
  settings.game_settings = std::move(game);
  settings.custom_settings = std::move(custom);
  settings.config_revision = config.revision;
  // These values are passed on without a check of type or range, so a file with an unexpected
  // value can still be shown.
  const std::pair<std::string_view, json::Value ServerGameSettings::*> values[] = {
      {"GameMode", &ServerGameSettings::game_mode},
      {"SaveInterval", &ServerGameSettings::save_interval},
      {"IdleDayCycleSpeed", &ServerGameSettings::idle_day_cycle_speed},
      {"IdleTargetFramerate", &ServerGameSettings::idle_target_framerate},
      {"ActiveTargetFramerate", &ServerGameSettings::active_target_framerate},
      {"LanOnly", &ServerGameSettings::lan_only},
      {"SkipNetworkAccessibilityTest", &ServerGameSettings::skip_network_accessibility_test},
  };
  for (const auto& [name, member] : values) {
    KS_TRY_ASSIGN(value, read_config_value(config, name));
    settings.*member = std::move(value);
  }
  return settings;
}

Result<std::optional<ServerConfig>> change_game_settings(const ServerConfig& config, const GameSettingsChange& change) {
  // Every value is checked, and every new text computed from the configuration as given, before
  // the first edit.
  std::vector<std::pair<std::string_view, std::string>> edits;
  if (change.game_mode) {
    if (std::find(std::begin(kGameModes), std::end(kGameModes), *change.game_mode) == std::end(kGameModes)) {
      return fail("Choose one of the listed game modes.");
    }
    // Each edit holds finished JSON text, so strings must be quoted here, while numbers and
    // booleans go in as they are.
    edits.emplace_back("GameMode", json::quote(*change.game_mode));
  }
  if (change.save_interval) {
    // The interval is in seconds, both ends included: 60 is 1 minute and 86400 is 24 hours.
    if (*change.save_interval < 60 || *change.save_interval > 86400) {
      return fail("Choose an autosave interval from 1 minute to 24 hours.");
    }
    edits.emplace_back("SaveInterval", std::to_string(*change.save_interval));
  }
  if (change.idle_day_cycle_speed) {
    const double speed = *change.idle_day_cycle_speed;
    // Written as a negated range so that NaN, for which every comparison is false, is refused as
    // well.
    if (!(speed >= 0 && speed <= 1)) return fail("Idle day cycle speed must be from 0 to 1.");
    edits.emplace_back("IdleDayCycleSpeed", json::write(json::Value(speed)));
  }
  if (change.idle_target_framerate) {
    if (*change.idle_target_framerate < 1 || *change.idle_target_framerate > 240) {
      return fail("Idle frame rate must be from 1 to 240.");
    }
    edits.emplace_back("IdleTargetFramerate", std::to_string(*change.idle_target_framerate));
  }
  if (change.active_target_framerate) {
    if (*change.active_target_framerate < 10 || *change.active_target_framerate > 240) {
      return fail("Active frame rate must be from 10 to 240.");
    }
    edits.emplace_back("ActiveTargetFramerate", std::to_string(*change.active_target_framerate));
  }
  if (change.lan_only) edits.emplace_back("LanOnly", bool_text(*change.lan_only));
  if (change.skip_network_accessibility_test) {
    edits.emplace_back("SkipNetworkAccessibilityTest", bool_text(*change.skip_network_accessibility_test));
  }
  // An empty map makes no edit, which keeps a section that the file lacks from being created for
  // nothing.
  if (!change.game_settings.entries.empty()) {
    KS_TRY_ASSIGN(text, change_settings_section(config, kGameSettingsName, kGameSettings, change.game_settings));
    edits.emplace_back(kGameSettingsName, std::move(text));
  }
  // The raw text is needed to tell null from absent. An absent value is an empty optional, which
  // does not equal "null".
  KS_TRY_ASSIGN(custom_raw, config_value_text(config, kCustomSettingsName));
  // Switching to the custom mode turns a null object into {}; an absent one stays absent.
  if (!change.custom_settings.entries.empty() || (custom_raw == "null" && change.game_mode == "Custom")) {
    KS_TRY_ASSIGN(text,
                  change_settings_section(config, kCustomSettingsName, kCustomSettings, change.custom_settings));
    edits.emplace_back(kCustomSettingsName, std::move(text));
  }

  if (edits.empty()) return std::optional<ServerConfig>();
  ServerConfig updated = config;
  for (const auto& [name, text] : edits) {
    // Each replacement starts from the result of the one before, so the edits add up and each
    // value is located in text whose offsets may have shifted.
    KS_TRY_ASSIGN(next, replace_config_value(updated, name, text));
    updated = std::move(next);
  }
  // The revision is a hash of the text, so equal revisions mean that nothing changed, as when
  // SaveInterval is set to the number it already has. A section laid out differently from the form
  // written here does count as a change, even if its values are the same.
  if (updated.revision == config.revision) return std::optional<ServerConfig>();
  return std::optional<ServerConfig>(std::move(updated));
}

Result<ServerGameSettings> read_server_game_settings(std::string_view executable, std::string_view installation_id) {
  KS_TRY_ASSIGN(folders, resolve_server_data_folder(executable, installation_id));
  // The folder can be unresolved without an error from the lookup, so this case gets its own
  // message.
  if (!folders.data_folder) return fail("Choose the server data folder before editing game settings.");
  KS_TRY_ASSIGN(config, read_server_config(*folders.data_folder));
  return read_game_settings(config);
}

Result<ConfigChangeOutcome> write_server_game_settings(const ServerGuardServices& services,
                                                       const ServerChangeRequest& request,
                                                       const GameSettingsChange& change) {
  // The target is locked before the configuration is read, so the revision check and the edit
  // concern the file as it is under the lock.
  KS_TRY_ASSIGN(target, lock_server_change(services, request));
  return apply_config_change(target, request.expected_config_revision,
                             [&change](const ServerConfig& config) { return change_game_settings(config, change); });
}

}  // namespace kestrine
