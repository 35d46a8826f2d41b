// The one process-wide record of the dedicated server this program started, and how it notices
// that the server has ended. Launching and stopping write it; everything that looks at it reaps
// first, so nothing else needs to watch the process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "platform/lock_file.h"

namespace kestrine {

// A server started here that has not yet been seen to end. Its process group is its own, with
// the same id as the process.
struct LaunchedServer {
  pid_t process_id = 0;
  // Waits on exactly this child: a process id can be reused once reaped, a descriptor cannot.
  UniqueFd process;
  std::string installation_id;
  // Held for as long as the server runs: `.corvane-native-update.lock` of the installation folder
  // and `.kestrine-server.lock` of its data folder.
  platform::LockFile update_lock;
  platform::LockFile server_lock;
  // A forced stop ended it: its end counts as exit code 1, as a forced end of a server does.
  bool terminated = false;
  // Launched by an earlier run of this program and recognised as that launch: not our child, so
  // its end is seen on the process descriptor and how it ended cannot be known.
  bool adopted = false;
  // The value of kServerRunVariable the launch gave the server, which every program it starts
  // inherits; empty when unknown.
  std::string run_mark = {};
  // The server itself has ended (and, unless adopted, was reaped) with this code, while programs
  // it started still run: the run, and with it both locks, lasts until the last of them is gone.
  std::optional<int32_t> exit_code = {};
};

// The environment variable that marks every process of one launch. Under Wine a program the
// server starts may get a session of its own, out of reach of its process group and not its
// descendant either (Wine forks twice), but it keeps the environment it was started with.
inline constexpr std::string_view kServerRunVariable = "KESTRINE_SERVER_RUN";

// The value of kServerRunVariable in the environment of process `pid`, "" when it has none or
// cannot be read.
std::string server_run_mark_of(pid_t pid);

// The live processes other than the server itself that carry the launch's mark, as process
// descriptors, leaving out Wine's own of the prefix (wineserver, and the programs of the prefix's
// C:\windows folder, which start and end with the prefix). Empty when the launch has no mark.
std::vector<UniqueFd> programs_started_by(const LaunchedServer& child);

// Sends `signal` to every program programs_started_by finds.
void signal_programs_started_by(const LaunchedServer& child, int signal);

// Kills every program programs_started_by finds and waits until each has ended, again until none
// is left. "Could not end a program the server started: {}" when one cannot be confirmed ended.
Status end_programs_started_by(const LaunchedServer& child);

// The exit code the record keeps for a server ended by SIGINT, the stand-in of Ctrl+C: the
// Windows exit status of a console program ended by Ctrl+C (0xC000013A), read as a signed number.
inline constexpr int32_t kCtrlCExitCode = -1073741510;

struct ServerExit {
  std::string installation_id;
  int32_t code = 0;
  bool success = false;
};

struct ServerRestartProblem {
  std::string installation_id;
  std::string message;
};

struct ServerProcessRecord {
  std::optional<LaunchedServer> child;
  bool stopping = false;           // a Ctrl+C was sent to the child
  std::chrono::steady_clock::time_point stop_sent_at{};  // when, while stopping
  bool restart_requested = false;  // the graceful stop asked for a restart
  std::optional<ServerExit> last_exit;
  std::optional<std::string> restart_due;  // installation whose child ended while a restart was asked
  std::optional<ServerRestartProblem> restart_problem;
  // Whether the record of an earlier run's launch was looked at (launch_record.h): once is enough
  // unless its server ran but could not be taken back yet.
  bool looked_for_earlier_launch = false;
};

using SharedServerProcessRecord = Guarded<ServerProcessRecord>;

// What launching, stopping and the launch state say when an earlier holder of the record failed.
inline constexpr std::string_view kServerRecordUnavailable =
    "The server process record is unavailable. Restart Manager before trying again.";

// The record of this process, empty at start.
SharedServerProcessRecord& server_process_record();

// With the record already locked: when its child has ended, keeps how it ended, notes a restart
// that is due, and lets the child and its locks go. Asks without waiting.
// "Could not read the launched server's process status: {}" leaves the record unchanged.
Status reap_server_process(ServerProcessRecord& record);

// Locks the record, reaps it and unlocks it.
// "The server process record is unavailable. Restart Manager before changing this installation."
// when an earlier holder failed while holding it.
Status refresh_server_process_record(SharedServerProcessRecord& shared);

}  // namespace kestrine
