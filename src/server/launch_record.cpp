#include "server/launch_record.h"

// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/durable_write.h"
#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/temp_name.h"
#include "game_facts/game_executables.h"
#include "platform/process_facts.h"
#include "server/launch_settings.h"
#include "server/server_target.h"
#include "updates/update_lock.h"

namespace kestrine {

namespace fs = std::filesystem;

const json::RecordDesc<LaunchRecord>& json_record(const LaunchRecord&) {
  using R = LaunchRecord;
  static const json::RecordDesc<R> desc{
      "LaunchRecord",
      {json::field("schemaVersion", &R::schema_version), json::field("processId", &R::process_id),
       json::field("startTicks", &R::start_ticks), json::field("bootId", &R::boot_id),
       json::field("processName", &R::process_name), json::field("installationId", &R::installation_id),
       json::field("executable", &R::executable), json::field("dataDirectory", &R::data_directory),
       json::field("launchedAtNs", &R::launched_at_ns)}};
  return desc;
}

Result<LaunchRecord> describe_launch(uint32_t process_id, std::string process_name, int64_t launched_at_ns) {
  // The start time stays across the execs of a starting program (Wine's among them), argv[0] does
  // not: the record keeps the argv[0] the launch gave. A server that already failed is still a
  // child not yet reaped, whose start time can be read.
  const auto ticks = platform::start_ticks_of(process_id);
  if (!ticks) return fail(os_error(ESRCH));
  const auto boot = platform::boot_id();
  if (!boot) return fail(os_error(ENOENT));
  LaunchRecord record;
  record.process_id = process_id;
  record.start_ticks = *ticks;
  record.boot_id = *boot;
  record.process_name = std::move(process_name);
  record.launched_at_ns = launched_at_ns;
  return record;
}

Status write_launch_record(const fs::path& launch_folder, const LaunchRecord& record) {
  KS_TRY_ASSIGN(bytes, json::to_checked_text(record, json::kPretty));
  KS_TRY_ASSIGN(folder, open_folder_no_follow(launch_folder));
  remove_leftover_staging_files(folder.get(), kLaunchRecordStagingPrefix);
  KS_TRY_ASSIGN(staging, stage_file(launch_folder, kLaunchRecordStagingPrefix, bytes));
  return replace_with_staging_file(staging, std::string(kLaunchRecordFileName));
}

std::optional<LaunchRecord> read_launch_record(const fs::path& launch_folder) {
  auto bytes = read_small_ordinary_file(launch_folder, std::string(kLaunchRecordFileName), kLaunchRecordByteLimit);
  if (!bytes) return std::nullopt;
  auto record = json::from_text<LaunchRecord>(*bytes);
  if (!record || record->schema_version != 1) return std::nullopt;
  return std::move(*record);
}

bool launched_server_runs(const LaunchRecord& record) {
  const auto boot = platform::boot_id();
  if (!boot || *boot != record.boot_id) return false;
  const auto started = platform::process_start(record.process_id);
  return started && started->start_ticks == record.start_ticks && started->argv0 == record.process_name;
}

namespace {

enum class ProgramMatch { Server, Other, Unknown };

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the recorded process runs the installation's server program: its own image is that
// file, or its argv[0] (which launched_server_runs found equal to the record's) names it, as under
// Wine, whose loader is the image. The record's process name alone would let any process that
// shows that name be stopped as the server.
ProgramMatch runs_server_program(const LaunchRecord& launch, const fs::path& installation_folder) {
  auto spelled = find_game_executable(installation_folder, kServerExecutableName);
  if (!spelled || !*spelled) return ProgramMatch::Unknown;
  struct stat server;
  if (::stat((installation_folder / **spelled).c_str(), &server) != 0) return ProgramMatch::Unknown;

  const fs::path process = fs::path("/proc") / std::to_string(launch.process_id);
  struct stat seen;
  if (::stat((process / "exe").c_str(), &seen) == 0 && same_file(seen, server)) return ProgramMatch::Server;
  if (launch.process_name.empty()) return ProgramMatch::Other;
  // A relative argv[0] names a file from the process's own working folder.
  const fs::path argv0(launch.process_name);
  const fs::path named = argv0.is_absolute() ? argv0 : process / "cwd" / argv0;
  if (::stat(named.c_str(), &seen) == 0 && same_file(seen, server)) return ProgramMatch::Server;
  return ProgramMatch::Other;
}

}  // namespace

void take_back_earlier_launch(ServerProcessRecord& record, const fs::path& launch_folder) {
  if (record.child || record.looked_for_earlier_launch) return;
  record.looked_for_earlier_launch = true;
  const auto launch = read_launch_record(launch_folder);
  if (!launch || !launched_server_runs(*launch)) return;
  UniqueFd process(::pidfd_open(static_cast<pid_t>(launch->process_id), 0));
  if (!process) return;

  record.looked_for_earlier_launch = false;
  auto installation = resolve_server_installation(launch->executable, launch->installation_id);
  if (!installation) return;
  switch (runs_server_program(*launch, installation->root)) {
    case ProgramMatch::Server:
      break;
    case ProgramMatch::Other:
      record.looked_for_earlier_launch = true;
      return;
    case ProgramMatch::Unknown:
      return;
  }
  // Checked again once the descriptor is open and the program seen, so all of it was of the
  // process the descriptor names.
  if (!launched_server_runs(*launch)) {
    record.looked_for_earlier_launch = true;
    return;
  }
  auto update_lock = acquire_native_update_lock(installation->root);
  if (!update_lock) return;
  auto server_lock = open_server_lock_file(launch->data_directory, kServerLockName);
  if (!server_lock) return;
  record.looked_for_earlier_launch = true;
  record.child = LaunchedServer{static_cast<pid_t>(launch->process_id), std::move(process), launch->installation_id,
                                std::move(update_lock->file), std::move(*server_lock), false, true,
                                server_run_mark_of(static_cast<pid_t>(launch->process_id)), std::nullopt};
  record.stopping = false;
  record.restart_requested = false;
}

}  // namespace kestrine
