#include "server/server_launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/text.h"
#include "game_facts/game_executables.h"
#include "game_facts/pending_world_restore.h"
#include "game_facts/process_status.h"
#include "mod_profile/unfinished_plan.h"
#include "platform/process_launcher.h"
#include "server/launch_record.h"
#include "server/launch_settings.h"
#include "server/native_config.h"
#include "server/server_output.h"

namespace kestrine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSettingsChanged = "Server launch settings changed. Read them again before starting.";
// A server started elsewhere is stopped as its own console would: Ctrl+C, here SIGINT to its group.
constexpr std::string_view kNotStartedHere =
    "Manager did not start the running server, so it cannot stop it. Use kill -INT on the server's process group.";

std::atomic<size_t> live_watchers{0};

Error server_start_error(const Error& cause) {
  return Error(fmt::format("Could not start the dedicated server: {}", cause.message), cause.kind);
}

// A Windows program: "MZ", and "PE\0\0" where the DOS header's last field points.
Result<bool> is_windows_program(const fs::path& program) {
  UniqueFd file(::open(program.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) return fail(server_start_error(os_error(errno)));
  unsigned char header[64];
  const ssize_t read = ::pread(file.get(), header, sizeof header, 0);
  if (read < 0) return fail(server_start_error(os_error(errno)));
  if (read < static_cast<ssize_t>(sizeof header) || header[0] != 'M' || header[1] != 'Z') return false;
  const uint32_t pe_offset = static_cast<uint32_t>(header[0x3C]) | static_cast<uint32_t>(header[0x3D]) << 8 |
                             static_cast<uint32_t>(header[0x3E]) << 16 | static_cast<uint32_t>(header[0x3F]) << 24;
  char signature[4];
  const ssize_t got = ::pread(file.get(), signature, sizeof signature, static_cast<off_t>(pe_offset));
  if (got < 0) return fail(server_start_error(os_error(errno)));
  return got == 4 && std::string_view(signature, 4) == std::string_view("PE\0\0", 4);
}

// KESTRINE_WINE when set, else the first executable "wine" on PATH.
Result<fs::path> find_wine() {
  if (const char* named = std::getenv(std::string(kWineVariable).c_str()); named != nullptr && *named != '\0') {
    return fs::path(named);
  }
  const char* search = std::getenv("PATH");
  std::string_view folders = search != nullptr ? search : "";
  while (!folders.empty()) {
    const size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    if (folder.empty()) continue;
    const fs::path candidate = fs::path(folder) / "wine";
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return fail(server_start_error(
      Error("Wine was not found on PATH. Install Wine, or name its wine program in KESTRINE_WINE.")));
}

// The path as the Windows program sees it through wine's Z: drive, the root of this file system.
std::string wine_z_path(std::string_view folder) {
  std::string text = "Z:";
  for (char c : folder) text += c == '/' ? '\\' : c;
  return text;
}

// Asks without waiting; a descriptor that cannot say counts as still running.
bool has_ended(const LaunchedServer& child) {
  if (child.exit_code) return true;
  if (child.adopted) {
    pollfd ended{child.process.get(), POLLIN, 0};
    return ::poll(&ended, 1, 0) > 0;
  }
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(child.process.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return false;
  }
  return info.si_pid != 0;
}

// Ends the server's whole process group (under wine, the program and its helpers), then waits
// without a time limit for the server itself to end. The reaping after it collects the exit.
Status end_server(LaunchedServer& child) {
  child.terminated = true;
  // Reaped already: only what it started is left.
  if (child.exit_code) return end_programs_started_by(child);
  if (::kill(-child.process_id, SIGKILL) != 0 && errno != ESRCH) {
    const int code = errno;
    // The server itself may already have ended, its group emptied: that counts as ended.
    if (!has_ended(child)) return fail(fmt::format("Could not end the server process: {}", os_error_text(code)));
  }
  // The group may be gone while the leader lingers as a zombie; the descriptor reaches it anyway.
  ::syscall(SYS_pidfd_send_signal, child.process.get(), SIGKILL, nullptr, 0);
  // Programs it started in a session of their own are out of the group's reach.
  KS_TRY(end_programs_started_by(child));
  if (child.adopted) {
    // Not our child: its descriptor turns readable once it has ended.
    pollfd ended{child.process.get(), POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("Could not confirm that the server process ended: {}", os_error_text(errno)));
    }
    return {};
  }
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(child.process.get()), &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    return fail(fmt::format("Could not confirm that the server process ended: {}", os_error_text(errno)));
  }
  return {};
}

// Now, from the clock file times are stamped from: a file the server writes once started is never
// dated before its launch.
int64_t launch_time_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Starts the server with standard input from /dev/null and its output going to a new output file
// (still under its staging name). Fails with "Could not start the dedicated server: {}".
Result<platform::SpawnedProcess> spawn_server(const ServerCommandLine& command_line, ServerOutput& output,
                                              const std::string& run_mark) {
  UniqueFd nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!nothing) return fail(server_start_error(os_error(errno)));
  platform::ChildSetup setup;
  setup.input = nothing.get();
  setup.output = output.writer.get();
  setup.error = output.writer.get();
  // A dedicated server needs no window. Given a desktop, Wine answers a crash with a dialog that
  // keeps the crashed process alive until someone closes it; without one, its crash handler
  // writes the report into the console output and the process ends.
  setup.dropped_variables = {"DISPLAY", "WAYLAND_DISPLAY", std::string(kServerRunVariable)};
  // Marks every process of this launch, whatever session it ends up in.
  setup.added_variables = {fmt::format("{}={}", kServerRunVariable, run_mark)};
  auto spawned =
      platform::spawn_in_new_session(command_line.program, command_line.argv, command_line.working_folder, setup);
  if (!spawned) return fail(server_start_error(spawned.error()));
  // The relay sees the end of the output once the server and what it started are gone.
  output.writer.reset();
  return std::move(*spawned);
}

// Writes the launch record of a server just started.
Status record_launch(const fs::path& launch_folder, const LaunchedServer& child, const ServerCommandLine& command_line,
                     const ServerInstallation& installation, const std::string& data_folder,
                     int64_t launched_at_ns) {
  KS_TRY_ASSIGN(launch, describe_launch(static_cast<uint32_t>(child.process_id), command_line.process_name,
                                        launched_at_ns));
  launch.installation_id = child.installation_id;
  launch.executable = installation.executable;
  launch.data_directory = data_folder;
  return write_launch_record(launch_folder, launch);
}

// What a stop with restart hands to its watcher.
struct RestartPlan {
  fs::path launch_folder;
  std::string executable;
  std::string installation_id;
  std::string revision;
  std::string config_revision;
};

void watch_server_restart(ServerGuardServices services, RestartPlan plan, std::chrono::milliseconds interval) {
  for (;;) {
    std::this_thread::sleep_for(interval);
    {
      auto held = services.record.lock();
      if (held.broken()) return;
      ServerProcessRecord& record = *held;
      if (!reap_server_process(record)) return;
      if (record.restart_due == plan.installation_id) {
        record.restart_due.reset();
      } else {
        if (!record.child || record.child->installation_id != plan.installation_id || !record.restart_requested) {
          return;
        }
        continue;
      }
    }
    auto started = start_server_process(services, plan.launch_folder, plan.executable, plan.installation_id,
                                        plan.revision, plan.config_revision);
    if (!started) {
      auto held = services.record.lock();
      if (!held.broken()) held->restart_problem = ServerRestartProblem{plan.installation_id, started.error().message};
    }
    return;
  }
}

void start_restart_watcher(const ServerGuardServices& services, RestartPlan plan, std::chrono::milliseconds interval) {
  live_watchers.fetch_add(1);
  std::thread([services, plan = std::move(plan), interval]() mutable {
    // Everything the watcher holds is gone before it counts itself out.
    { watch_server_restart(services, std::move(plan), interval); }
    live_watchers.fetch_sub(1);
  }).detach();
}

}  // namespace

Result<ServerCommandLine> server_command_line(const fs::path& installation_folder, std::string_view executable,
                                              std::string_view data_folder) {
  // The file as spelled on disk, which wine would find ignoring letter case.
  KS_TRY_ASSIGN(spelled, find_game_executable(installation_folder, kServerExecutableName));
  if (!spelled) return fail(server_start_error(os_error(ENOENT)));
  const fs::path program = installation_folder / *spelled;
  KS_TRY_ASSIGN(windows_program, is_windows_program(program));
  if (!windows_program) {
    return ServerCommandLine{program,
                             {std::string(executable), "-userdatapath", std::string(data_folder)},
                             installation_folder,
                             std::string(executable)};
  }
  KS_TRY_ASSIGN(wine, find_wine());
  // Wine runs the program in its own process and shows it with the arguments after wine's own.
  return ServerCommandLine{wine,
                           {wine.string(), program.string(), "-userdatapath", wine_z_path(data_folder)},
                           installation_folder,
                           program.string()};
}

Result<ServerLaunchState> start_server_process(const ServerGuardServices& services, const fs::path& launch_folder,
                                               std::string_view executable, std::string_view installation_id,
                                               std::string_view expected_revision,
                                               std::string_view expected_config_revision) {
  KS_TRY_ASSIGN(installation, resolve_server_installation(executable, installation_id));
  const std::string& root = installation.root;
  KS_TRY_ASSIGN(update_lock, lock_native_updates(root, services.processes, services.record));
  // Without the folder no settings were ever saved, and there is no lock file to take in it.
  if (server_launch_folder_missing(launch_folder)) return fail(std::string(kSettingsChanged));
  KS_TRY_ASSIGN(launch_lock, open_server_lock_file(launch_folder, kLaunchLockName));
  {
    auto held = services.record.lock();
    if (held.broken()) return fail(std::string(kServerRecordUnavailable));
    ServerProcessRecord& record = *held;
    KS_TRY(reap_server_process(record));
    if (record.child) return fail("A server launched by this Manager is still running.");
    KS_TRY(ensure_dedicated_server_stopped(services.processes));

    KS_TRY_ASSIGN(stored, read_server_launch_settings(launch_folder, installation_id, installation.executable));
    if (!stored || stored->revision != expected_revision) return fail(std::string(kSettingsChanged));
    KS_TRY_ASSIGN(data_folder, resolve_data_folder(stored->settings.data_directory));
    if (data_folder != stored->settings.data_directory) {
      return fail("The server data folder changed. Choose it again before starting.");
    }
    KS_TRY_ASSIGN(server_lock, open_server_lock_file(data_folder, kServerLockName));
    KS_TRY(ensure_no_unfinished_package_plan(root));
    KS_TRY(ensure_no_pending_world_restore(data_folder));
    KS_TRY_ASSIGN(config, read_server_config(data_folder));
    if (config.revision != expected_config_revision) {
      return fail("dedicatedserver.cfg changed. Read its current save settings before starting.");
    }
    if (config.save_mode != kSaveModeContinue) {
      return fail("SaveMode must be Continue to launch through Manager. New would overwrite the selected save slot.");
    }
    KS_TRY_ASSIGN(again, resolve_server_installation(installation.executable, installation_id));
    if (again.root != root) return fail("The dedicated-server installation changed before launch.");
    KS_TRY(ensure_dedicated_server_stopped(services.processes));
    KS_TRY(ensure_no_pending_world_restore(data_folder));

    KS_TRY_ASSIGN(command_line, server_command_line(root, installation.executable, data_folder));
    auto output = start_server_output(data_folder);
    if (!output) return fail(server_start_error(output.error()));
    const int64_t launched_at_ns = launch_time_ns();
    // This program's id and the launch time: no other launch, of this run or another, shares both.
    const std::string run_mark = fmt::format("{}-{}", ::getpid(), launched_at_ns);
    KS_TRY_ASSIGN(spawned, spawn_server(command_line, *output, run_mark));
    LaunchedServer child{spawned.pid, std::move(spawned.process), std::string(installation_id),
                         std::move(update_lock.file), std::move(server_lock), false, false, run_mark, std::nullopt};
    // A launch whose output cannot be kept, or that a later run could not recognise (a server
    // nobody could stop then), does not count as started: the server, just begun, ends again.
    auto kept = keep_server_output(*output);
    auto recorded = kept ? record_launch(launch_folder, child, command_line, installation, data_folder, launched_at_ns)
                         : kept;
    if (!recorded) {
      if (end_server(child)) {
        siginfo_t info{};
        while (::waitid(P_PIDFD, static_cast<id_t>(child.process.get()), &info, WEXITED) != 0 && errno == EINTR) {
        }
      }
      return fail(server_start_error(recorded.error()));
    }

    record.last_exit.reset();
    record.restart_problem.reset();
    // A restart that fell due before this launch is done by it: left set, the watcher would start
    // a second server against the locks this one holds and report a failure beside a healthy server.
    record.restart_due.reset();
    record.child = std::move(child);
    record.looked_for_earlier_launch = true;
    record.stopping = false;
    record.restart_requested = false;
  }
  return build_launch_state(services, launch_folder, installation_id, root, installation.executable);
}

Result<ServerLaunchState> stop_server_process(const ServerGuardServices& services, const fs::path& launch_folder,
                                              std::string_view executable, std::string_view installation_id,
                                              bool force, bool restart, std::chrono::milliseconds watch_interval) {
  KS_TRY_ASSIGN(installation, resolve_server_installation(executable, installation_id));
  std::optional<RestartPlan> plan;
  if (restart && !force) {
    KS_TRY_ASSIGN(stored, read_server_launch_settings(launch_folder, installation_id, installation.executable));
    if (!stored) return fail("Choose the server data folder before restarting.");
    KS_TRY_ASSIGN(config, read_server_config(stored->settings.data_directory));
    plan = RestartPlan{launch_folder, installation.executable, std::string(installation_id), stored->revision,
                       config.revision};
  }
  {
    auto held = services.record.lock();
    if (held.broken()) return fail(std::string(kServerRecordUnavailable));
    ServerProcessRecord& record = *held;
    take_back_earlier_launch(record, launch_folder);
    KS_TRY(reap_server_process(record));
    record.restart_problem.reset();
    if (!record.child || record.child->installation_id != installation_id) return fail(std::string(kNotStartedHere));
    if (force) {
      record.restart_requested = false;
      KS_TRY(end_server(*record.child));
    } else {
      if (record.stopping) {
        return fail("A stop is already in progress. Wait for the server to exit, or force it to stop.");
      }
      // Programs the server started in sessions of their own get their Ctrl+C too (first, as
      // looking for them takes a moment); those still running once the server has ended are
      // ended with it.
      signal_programs_started_by(*record.child, SIGINT);
      if (!record.child->exit_code) {
        KS_TRY(send_ctrl_c_to_console(static_cast<uint32_t>(record.child->process_id)));
      }
      record.stopping = true;
      record.stop_sent_at = std::chrono::steady_clock::now();
      record.restart_requested = plan.has_value();
    }
    KS_TRY(reap_server_process(record));
  }
  if (plan) start_restart_watcher(services, std::move(*plan), watch_interval);
  return build_launch_state(services, launch_folder, installation_id, installation.root, installation.executable);
}

Result<ServerLaunchState> launch_dedicated_server(const ServerGuardServices& services, std::string_view executable,
                                                  std::string_view installation_id, std::string_view expected_revision,
                                                  std::string_view expected_config_revision) {
  KS_TRY_ASSIGN(launch_folder, server_launch_folder());
  return start_server_process(services, launch_folder, executable, installation_id, expected_revision,
                              expected_config_revision);
}

Result<ServerLaunchState> stop_dedicated_server(const ServerGuardServices& services, std::string_view executable,
                                                std::string_view installation_id, bool force, bool restart) {
  KS_TRY_ASSIGN(launch_folder, server_launch_folder());
  return stop_server_process(services, launch_folder, executable, installation_id, force, restart);
}

size_t running_restart_watchers() { return live_watchers.load(); }

}  // namespace kestrine
