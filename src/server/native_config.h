// The dedicated server's own configuration, dedicatedserver.cfg in its data folder: read strictly
// in form and leniently in content. The file must be one JSON object whose top-level names are
// ASCII and unique ignoring ASCII case; the five values this program understands must have their
// type and range; everything else is accepted and left alone. Nothing here writes or repairs the
// file: a refused file stays as it is, and the message says what is wrong with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/result.h"

namespace kestrine {

inline constexpr std::string_view kServerConfigFileName = "dedicatedserver.cfg";
inline constexpr size_t kServerConfigByteLimit = 64 * 1024;

inline constexpr std::string_view kSaveModeContinue = "Continue";
inline constexpr std::string_view kSaveModeNew = "New";
inline constexpr std::string_view kDefaultServerName = "Sons of the Forest Server";
// The most characters a server name may have.
inline constexpr size_t kMaxServerNameCharacters = 256;

struct ServerConfig {
  std::string revision;  // SHA-256 hex of the exact bytes, a byte-order mark included
  std::string server_name = std::string(kDefaultServerName);
  std::string save_mode = std::string(kSaveModeContinue);  // "Continue" or "New"
  uint32_t save_slot = 1;
  uint32_t max_players = 8;
  bool log_files_enabled = false;
  std::string text;  // the bytes read or given; the editor changes values in this text
};

// The five values as the page sees them (JSON "ServerConfigSummary").
struct ServerConfigSummary {
  std::string server_name;
  std::string save_mode;
  uint32_t save_slot = 0;
  uint32_t max_players = 0;
  bool log_files_enabled = false;

  friend bool operator==(const ServerConfigSummary&, const ServerConfigSummary&) = default;
};

const json::RecordDesc<ServerConfigSummary>& json_record(const ServerConfigSummary&);

ServerConfigSummary summarize(const ServerConfig& config);

// Checks bytes as the content of dedicatedserver.cfg. The first fault in this order answers:
// the 64 KiB limit, UTF-8, the strict top-level object, SaveMode, ServerName, LogFilesEnabled,
// SaveSlot, MaxPlayers.
Result<ServerConfig> parse_server_config(std::string_view bytes);

// Reads dedicatedserver.cfg directly in the data folder (an absolute path), reached without links,
// and parses it.
Result<ServerConfig> read_server_config(const std::filesystem::path& data_folder);

}  // namespace kestrine
