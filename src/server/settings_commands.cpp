/*
 * Changes single values of dedicatedserver.cfg in two layers. The write functions take a page's
 * request, lock the server and pass the target on; the save functions check the value and give
 * apply_config_change a small function that makes the edit. Each write function holds its target
 * as a local until the save has returned, so the locks cover the whole change.
 */
#include "server/settings_commands.h"

#include "base/text.h"
#include "server/native_config.h"

namespace kestrine {

namespace {

bool is_supported_capacity(uint32_t players) { return players == 8 || players == 16 || players == 32; }

}  // namespace

// The argument only selects the overload and its value is not read. The description is built on
// the first call and lives until the program ends, so the returned reference stays valid.
const json::RecordDesc<ServerCapacityOutcome>& json_record(const ServerCapacityOutcome&) {
  static const json::RecordDesc<ServerCapacityOutcome> desc{
      "ServerCapacityOutcome",
      {json::field("changed", &ServerCapacityOutcome::changed),
       json::field("maxPlayers", &ServerCapacityOutcome::max_players),
       json::field("configRevision", &ServerCapacityOutcome::config_revision),
       json::field("backupPath", &ServerCapacityOutcome::backup_path)}};
  return desc;
}

Result<ConfigChangeOutcome> save_server_name(const ServerTarget& target, std::string_view expected_config_revision,
                                             std::string_view name) {
  // A view into the caller's text: "  Camp " gives "Camp" without a copy.
  const std::string_view trimmed = trim_unicode_whitespace(name);
  // A control character counts even at the ends, where trimming would have removed it.
  if (!is_valid_utf8(name) || has_control_character(name) ||
      !is_trimmed_single_line(trimmed, kMaxServerNameCharacters)) {
    return fail("Enter a server name of 1 to 256 characters without control characters.");
  }
  // The function below refers to this local copy, so it may be called only while save_server_name
  // is running.
  const std::string wanted(trimmed);
  return apply_config_change(target, expected_config_revision,
                             [&wanted](const ServerConfig& config) { return change_server_name(config, wanted); });
}

Result<ConfigChangeOutcome> save_server_capacity(const ServerTarget& target,
                                                 std::string_view expected_config_revision, uint32_t max_players) {
  // Checked here as well as in write_server_capacity, so a caller that already holds a target
  // cannot get past the rule.
  if (!is_supported_capacity(max_players)) return fail("Choose a native server capacity of 8, 16, or 32 players.");
  return apply_config_change(target, expected_config_revision, [max_players](const ServerConfig& config) {
    return change_max_players(config, max_players);
  });
}

Result<ConfigChangeOutcome> save_server_log_files(const ServerTarget& target,
                                                  std::string_view expected_config_revision, bool enabled) {
  return apply_config_change(target, expected_config_revision,
                             [enabled](const ServerConfig& config) { return change_log_files(config, enabled); });
}

Result<ServerTarget> lock_server_change(const ServerGuardServices& services, const ServerChangeRequest& request) {
  return lock_server_saves(services, request.executable, request.installation_id, request.expected_revision,
                           request.expected_config_revision);
}

Result<ConfigChangeOutcome> write_server_identity(const ServerGuardServices& services,
                                                  const ServerChangeRequest& request, std::string_view server_name) {
  // The configuration revision is used twice: while locking, and again by the editor when it
  // applies the change.
  KS_TRY_ASSIGN(target, lock_server_change(services, request));
  return save_server_name(target, request.expected_config_revision, server_name);
}

Result<ServerCapacityOutcome> write_server_capacity(const ServerGuardServices& services,
                                                    const ServerChangeRequest& request, uint32_t max_players,
                                                    bool acknowledge_experimental) {
  if (!is_supported_capacity(max_players)) return fail("Choose a configured player limit of 8, 16 or 32.");
  // A limit of 8 needs no acknowledgement; 16 without one is refused here, before a lock is taken.
  if (max_players > 8 && !acknowledge_experimental) {
    return fail("Player limits above 8 are experimental. Review and acknowledge their limitations before saving.");
  }
  KS_TRY_ASSIGN(target, lock_server_change(services, request));
  KS_TRY_ASSIGN(outcome, save_server_capacity(target, request.expected_config_revision, max_players));
  // The limit returned is the requested one, also when the editor reports that nothing changed.
  return ServerCapacityOutcome{outcome.changed, max_players, std::move(outcome.config_revision),
                               std::move(outcome.backup_path)};
}

Result<ConfigChangeOutcome> write_server_log_files(const ServerGuardServices& services,
                                                   const ServerChangeRequest& request, bool enabled) {
  KS_TRY_ASSIGN(target, lock_server_change(services, request));
  return save_server_log_files(target, request.expected_config_revision, enabled);
}

}  // namespace kestrine
