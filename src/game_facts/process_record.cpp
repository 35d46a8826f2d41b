#include "game_facts/process_record.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/os_error.h"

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

}  // namespace

SharedServerProcessRecord& server_process_record() {
  static SharedServerProcessRecord record;
  return record;
}

Status reap_server_process(ServerProcessRecord& record) {
  if (!record.child) return {};
  LaunchedServer& child = *record.child;
  if (child.adopted) {
    KS_TRY_ASSIGN(ended, adopted_server_ended(child));
    // How it ended is not known here; a restart asked by the earlier run is not carried over.
    if (ended) record.child.reset();
    return {};
  }

  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(child.process.get()), &info, WEXITED | WNOHANG) != 0) {
    if (errno == EINTR) continue;
    return fail(fmt::format("Could not read the launched server's process status: {}", os_error_text(errno)));
  }
  // WNOHANG with nothing to collect leaves si_pid at 0.
  if (info.si_pid == 0) return {};

  const int32_t code = exit_code_of(info, child.terminated);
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
