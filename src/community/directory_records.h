// The community directory's records as this program reads them, the rules every answer must pass
// before any of it reaches the page, and their JSON form for the page. The same CommunityServer
// comes back from the page when it asks to join, and is checked by exactly the same rules.
//
// Reading: a member named twice does not read; a required member must be present (not null);
// optional members may be missing or null. CommunityServer, ServerSettings, DirectoryPackage,
// JoinTarget, ServerList and ServerDetail refuse unknown members; ServerHistory and HistorySample
// skip them. Nothing that passes is repaired, trimmed or re-ordered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"

namespace kestrine::community {

// 36 characters: hexadecimal digits in either case, '-' at offsets 8, 13, 18 and 23.
bool is_server_id_form(std::string_view text);

struct DirectoryPackage {
  std::string id;
  std::string version;
};

struct ServerSettings {
  std::optional<std::string> difficulty;
  std::optional<bool> pvp;
  std::optional<bool> friendly_fire;
  std::optional<bool> password_required;
};

struct LobbyJoin {
  std::string lobby_id;
};

struct DedicatedJoin {
  std::string address;
  uint16_t port = 0;
};

// {"kind": "lobby", "lobbyId"} or {"kind": "dedicated", "address", "port"}.
struct JoinTarget {
  std::variant<LobbyJoin, DedicatedJoin> target;
};

struct CommunityServer {
  std::string id;
  std::string name;
  std::string description;
  std::string host_label;
  std::string region;
  std::string kind;  // "dedicated" or "player-hosted" once validated
  bool online = false;
  std::optional<std::string> first_seen;
  std::optional<std::string> last_seen;
  std::optional<uint32_t> players_current;
  std::optional<uint32_t> players_max;
  std::vector<DirectoryPackage> components;
  std::vector<DirectoryPackage> required_mods;
  std::optional<std::string> game_build;
  ServerSettings settings;
  std::optional<double> host_median_latency_ms;
  std::optional<JoinTarget> join;
};

struct ServerList {
  uint32_t schema_version = 0;
  std::string generated_at;
  std::vector<CommunityServer> servers;
};

struct ServerDetail {
  uint32_t schema_version = 0;
  CommunityServer server;
};

struct HistorySample {
  std::string at;
  std::optional<double> players;
  std::optional<double> latency_ms;
};

struct ServerHistory {
  uint32_t schema_version = 0;
  std::string server_id;
  std::vector<HistorySample> samples;
};

const json::RecordDesc<DirectoryPackage>& json_record(const DirectoryPackage&);
const json::RecordDesc<ServerSettings>& json_record(const ServerSettings&);
const json::RecordDesc<CommunityServer>& json_record(const CommunityServer&);
const json::RecordDesc<ServerList>& json_record(const ServerList&);
const json::RecordDesc<ServerDetail>& json_record(const ServerDetail&);
const json::RecordDesc<HistorySample>& json_record(const HistorySample&);
const json::RecordDesc<ServerHistory>& json_record(const ServerHistory&);
Status read_field(json::Source& source, JoinTarget& out);
void write_field(json::Writer& writer, const JoinTarget& value);

// ---- Validation: nothing on success, else the first rule's message ----

Status validate_directory_text(std::string_view text, size_t max_characters, bool required);
Status validate_utc_timestamp(std::string_view text);
Status validate_measurement(std::optional<double> value, double maximum);
Status validate_directory_packages(const std::vector<DirectoryPackage>& packages, size_t max_entries);
Status validate_join_target(const JoinTarget& target);
Status validate_community_server(const CommunityServer& server);
Status validate_server_list(const ServerList& list);
// Answers the detail's server.
Result<CommunityServer> validate_server_detail(const ServerDetail& detail, std::string_view requested_id);
Status validate_server_history(const ServerHistory& history, std::string_view requested_id);

}  // namespace kestrine::community
