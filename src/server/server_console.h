// The page's server console: the new complete lines of the server's console output of its last
// launch (server_output.h), of the newest game log (written by the server into its data folder's
// `logs` when LogFilesEnabled is on; one older than the server's last launch is an earlier run's
// and not shown) or of the newest loader log (BepInEx in the installation). The page keeps the position and hands it back; nothing is kept here between
// calls, no lock is taken and the server may write the log meanwhile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"

namespace kestrine {

// One answer reads at most this much of the file, and a read that starts over begins at most
// kLogTailWindow before the file's end.
inline constexpr uint64_t kLogReadLimit = 256 * 1024;
inline constexpr uint64_t kLogTailWindow = 64 * 1024;

struct ServerLogRead {
  std::optional<std::string> file;  // the log's file name; none when nothing was read
  uint64_t offset = 0;              // just after the last line returned
  bool reset = true;                // the lines do not continue the previous answer
  std::vector<std::string> lines;
  std::optional<std::string> problem;

  friend bool operator==(const ServerLogRead&, const ServerLogRead&) = default;
};

const json::RecordDesc<ServerLogRead>& json_record(const ServerLogRead&);

// "sotf_log…​.txt", ASCII letters in any case.
bool is_game_log_name(std::string_view name);
// "logoutput.log" or "logoutput.N.log" with N from 1 to 4, ASCII letters in any case.
bool is_loader_log_name(std::string_view name);

// The name of the log file in the folder with the latest last-write time (the greater name on a
// tie); none when the folder or such a file does not exist. Folders, links and names that are not
// Unicode are passed over.
Result<std::optional<std::string>> find_newest_log(const std::filesystem::path& folder,
                                                   bool (*is_log_name)(std::string_view));

// The complete lines of the log from `offset` when continuing, else from near its end.
Result<ServerLogRead> read_log_tail(const std::filesystem::path& folder, const std::string& name, bool continuing,
                                    uint64_t offset);

// The `read_server_console` command. `source` is "output", "game" or "loader"; `file` and `offset` are the
// previous answer's.
Result<ServerLogRead> read_server_console(std::string_view executable, std::string_view installation_id,
                                          std::string_view source, const std::optional<std::string>& file,
                                          const std::optional<uint64_t>& offset);

}  // namespace kestrine
