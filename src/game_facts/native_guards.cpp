/*
 * Refuses native package changes while the game or its server runs.
 */
#include "game_facts/native_guards.h"

#include "game_facts/process_status.h"

namespace kestrine::native_packages {

Status ensure_game_stopped_for_native_packages(const platform::ProcessList& processes) {
  // An unreadable process list returns from here as a failure, so unknown status blocks just as a
  // running game does.
  KS_TRY_ASSIGN(running, is_process_running(processes, kGameAndServerExecutables, "Sons of the Forest",
                                            "Native packages cannot be changed until process status is known."));
  if (running) return fail(std::string(kCloseGameAndServer));
  return {};
}

}  // namespace kestrine::native_packages
