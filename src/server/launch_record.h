// The record of the last dedicated server this program launched, kept beside the launch settings
// (server-launch/launched-server.json). It lets a later run of the program recognise that exact
// process as the server it launched, take its locks back and stop it, and it tells the Console tab
// when that launch happened. It is replaced at every launch and never removed: whether its server
// still runs is asked of the system each time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/result.h"
#include "game_facts/process_record.h"

namespace kestrine {

inline constexpr std::string_view kLaunchRecordFileName = "launched-server.json";
inline constexpr std::string_view kLaunchRecordStagingPrefix = ".launched-server-";
inline constexpr size_t kLaunchRecordByteLimit = 64 * 1024;

// JSON keys in this order, camelCase.
struct LaunchRecord {
  uint32_t schema_version = 1;
  // The process: its id, its start time (clock ticks since boot, from /proc/<pid>/stat) and the
  // boot it ran in. Together they name one process: an id is reused only by a later process.
  uint32_t process_id = 0;
  uint64_t start_ticks = 0;
  std::string boot_id;
  // The argv[0] the server shows while it runs: the program's own path, which under Wine is the
  // Windows program's path as handed to wine (its /proc `exe` is Wine's loader).
  std::string process_name;
  std::string installation_id;
  std::string executable;      // the installation's executable as the page sent it
  std::string data_directory;  // the resolved data folder it was started with
  int64_t launched_at_ns = 0;  // the wall-clock time just before the start, in ns since 1970

  friend bool operator==(const LaunchRecord&, const LaunchRecord&) = default;
};

const json::RecordDesc<LaunchRecord>& json_record(const LaunchRecord&);

// The record of `process_id`, just started with argv[0] `process_name`: its start time and the
// boot id read now. Fails with the system error when the process cannot be read.
Result<LaunchRecord> describe_launch(uint32_t process_id, std::string process_name, int64_t launched_at_ns);

// Replaces the record durably (staged, flushed, renamed, folder flushed); staging files an earlier
// write left are removed first. The caller holds .launch.lock. Fails with the system error alone.
Status write_launch_record(const std::filesystem::path& launch_folder, const LaunchRecord& record);

// The record; none when there is none or it cannot be read as one (a record nobody can use is no
// reason to refuse anything: it only ever adds a server to stop).
std::optional<LaunchRecord> read_launch_record(const std::filesystem::path& launch_folder);

// Whether the recorded process runs now: the same boot, the same process id and start time, and
// still the server's argv[0].
bool launched_server_runs(const LaunchRecord& record);

// With the record locked: when it holds no child and has not looked yet, and the last launch's
// server still runs and is the installation's server program (its image is that file, or its
// argv[0] names it, as under Wine), makes that server the record's child again, with its installation's update
// lock and its data folder's lock, so it can be stopped as before. A restart the earlier run had
// asked for is not resumed. When its installation no longer resolves or a lock is held elsewhere,
// it stays another process, and a later look tries again.
void take_back_earlier_launch(ServerProcessRecord& record, const std::filesystem::path& launch_folder);

}  // namespace kestrine
