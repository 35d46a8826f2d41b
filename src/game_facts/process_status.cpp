/*
 * Answers whether named programs run by comparing a process list with the wanted names, and turns
 * that answer into a refusal for callers that need the dedicated server stopped. Separately, it
 * delivers the interrupt that asks a launched server to quit. No state is kept, so an answer holds
 * only for the moment the list was read.
 */
#include "game_facts/process_status.h"

#include <signal.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/text.h"

namespace kestrine {

Result<bool> is_process_running(const platform::ProcessList& processes, std::span<const std::string_view> names,
                                std::string_view what, std::string_view hint) {
  using Stage = platform::ProcessListFailure::Stage;
  auto running = processes.executable_names();
  if (!running) {
    if (running.error().stage == Stage::Open) {
      return fail(fmt::format("Could not determine whether {} is running: {}", what,
                              os_error_text(running.error().code)));
    }
    return fail(fmt::format("Could not enumerate running processes (Windows error {}). {}", running.error().code, hint));
  }
  for (const std::string& name : *running) {
    for (std::string_view wanted : names) {
      if (equals_ignoring_ascii_case(name, wanted)) return true;
    }
  }
  return false;
}

Status ensure_dedicated_server_stopped(const platform::ProcessList& processes) {
  // A failure to read the list returns from here, so an unknown status blocks the change just as a
  // running server does.
  KS_TRY_ASSIGN(running, is_process_running(processes, kServerExecutableOnly, kServerSubject, kServerStatusHint));
  if (running) return fail(std::string(kStopServerFirst));
  return {};
}

Status send_ctrl_c_to_console(uint32_t process_id) {
  // kill() with a negative id signals the group; 0 and 1 would turn into this program's own group
  // and every process it may signal, so they are no server's group.
  if (process_id <= 1 || process_id > static_cast<uint32_t>(INT_MAX)) {
    return fail(fmt::format("Could not send Ctrl+C to the server console: {}", os_error_text(ESRCH)));
  }
  // The range check above keeps the cast and the negation within range: id 4242 becomes
  // kill(-4242).
  if (::kill(-static_cast<pid_t>(process_id), SIGINT) != 0) {
    return fail(fmt::format("Could not send Ctrl+C to the server console: {}", os_error_text(errno)));
  }
  return {};
}

}  // namespace kestrine
