#include "game_facts/process_record.h"

// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/os_error.h"
#include "platform/process_facts.h"

namespace kestrine {
namespace {

// The 32-bit exit code the record keeps. A server ended by a signal has none of its own: SIGINT,
// the stand-in of Ctrl+C, gives the Windows status of a console program ended by Ctrl+C; the kill
// of a forced stop gives 1; any other signal the shell's 128 + signal number. None is 0, so none
// counts as success.
int32_t exit_code_of(const siginfo_t& info, bool terminated) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  if (info.si_status == SIGINT) return kCtrlCExitCode;
  if (terminated && info.si_code == CLD_KILLED && info.si_status == SIGKILL) return 1;
  return 128 + info.si_status;
}

// A server of an earlier run, not our child: whether its process descriptor says it has ended.
Result<bool> adopted_server_ended(const LaunchedServer& child) {
  pollfd ended{child.process.get(), POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&ended, 1, 0);
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) {
      return fail(fmt::format("Could not read the launched server's process status: {}", os_error_text(errno)));
    }
  }
}

// The whole of a small /proc file, "" when it cannot be read (the process may have ended).
std::string proc_file(pid_t pid, const char* name) {
  UniqueFd folder(::open(fmt::format("/proc/{}", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return {};
  std::string text;
  const bool read = platform::read_process_file(folder.get(), name, [&text](std::string_view block) {
    text.append(block);
    return true;
  });
  return read ? text : std::string();
}

bool carries_mark(pid_t pid, std::string_view mark) {
  return platform::environment_value(static_cast<uint32_t>(pid), kServerRunVariable) == mark;
}

// Wine's own processes, which serve the whole prefix and end by themselves once no program of
// it is left: wineserver, and the programs Wine runs from the prefix's C:\windows folder.
bool belongs_to_wine(pid_t pid) {
  std::error_code unreadable;
  const auto image = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), unreadable);
  if (!unreadable && image.filename().string().starts_with("wineserver")) return true;
  const std::string command = proc_file(pid, "cmdline");
  const std::string_view argv0(command.c_str());
  if (std::filesystem::path(std::string(argv0)).filename().string().starts_with("wineserver")) return true;
  constexpr std::string_view kWindowsFolder = "c:\\windows\\";
  if (argv0.size() < kWindowsFolder.size()) return false;
  for (size_t i = 0; i < kWindowsFolder.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(argv0[i])) != kWindowsFolder[i]) return false;
  }
  return true;
}

Status wait_until_ended(const UniqueFd& process) {
  pollfd ended{process.get(), POLLIN, 0};
  while (::poll(&ended, 1, -1) < 0) {
    if (errno == EINTR) continue;
    return fail(fmt::format("Could not end a program the server started: {}", os_error_text(errno)));
  }
  return {};
}

}  // namespace

std::string server_run_mark_of(pid_t pid) {
  return platform::environment_value(static_cast<uint32_t>(pid), kServerRunVariable).value_or("");
}

std::vector<UniqueFd> programs_started_by(const LaunchedServer& child) {
  std::vector<UniqueFd> found;
  if (child.run_mark.empty()) return found;
  DIR* listing = ::opendir("/proc");
  if (listing == nullptr) return found;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(name)));
    if (pid == child.process_id || !carries_mark(pid, child.run_mark)) continue;
    UniqueFd process(::pidfd_open(pid, 0));
    // Looked at again once the descriptor is open, so the mark was of the process it names.
    if (!process || !carries_mark(pid, child.run_mark) || belongs_to_wine(pid)) continue;
    found.push_back(std::move(process));
  }
  ::closedir(listing);
  return found;
}

void signal_programs_started_by(const LaunchedServer& child, int signal) {
  for (const UniqueFd& process : programs_started_by(child)) {
    ::pidfd_send_signal(process.get(), signal, nullptr, 0);
  }
}

Status end_programs_started_by(const LaunchedServer& child) {
  // A program may start another before it is killed: look again until none is left.
  for (auto left = programs_started_by(child); !left.empty(); left = programs_started_by(child)) {
    for (const UniqueFd& process : left) ::pidfd_send_signal(process.get(), SIGKILL, nullptr, 0);
    for (const UniqueFd& process : left) KS_TRY(wait_until_ended(process));
  }
  return {};
}

SharedServerProcessRecord& server_process_record() {
  static SharedServerProcessRecord record;
  return record;
}

Status reap_server_process(ServerProcessRecord& record) {
  if (!record.child) return {};
  LaunchedServer& child = *record.child;
  if (!child.exit_code) {
    if (child.adopted) {
      KS_TRY_ASSIGN(ended, adopted_server_ended(child));
      if (!ended) return {};
      child.exit_code = 0;
    } else {
      siginfo_t info{};
      while (::waitid(P_PIDFD, static_cast<id_t>(child.process.get()), &info, WEXITED | WNOHANG) != 0) {
        if (errno == EINTR) continue;
        return fail(fmt::format("Could not read the launched server's process status: {}", os_error_text(errno)));
      }
      // WNOHANG with nothing to collect leaves si_pid at 0.
      if (info.si_pid == 0) return {};
      child.exit_code = exit_code_of(info, child.terminated);
    }
  }
  // The run lasts while a program the server started lives: it may still write to the data
  // folder and the output. Once the server is gone, a stop asked of the run ends what it left.
  if (record.stopping) KS_TRY(end_programs_started_by(child));
  if (!programs_started_by(child).empty()) return {};
  if (child.adopted) {
    // How it ended is not known here; a restart asked by the earlier run is not carried over.
    record.child.reset();
    return {};
  }

  const int32_t code = *child.exit_code;
  record.last_exit = ServerExit{child.installation_id, code, code == 0};
  if (record.restart_requested) record.restart_due = child.installation_id;
  // Closes the process descriptor and releases both locks. Stopping and restart requested stay
  // until the next launch resets them.
  record.child.reset();
  return {};
}

Status refresh_server_process_record(SharedServerProcessRecord& shared) {
  auto held = shared.lock();
  if (held.broken()) {
    return fail("The server process record is unavailable. Restart Manager before changing this installation.");
  }
  return reap_server_process(*held);
}

}  // namespace kestrine
