// Whether the game or a dedicated server runs, and the graceful stop of a server this program
// started. Every guard that keeps the program from changing what a running game or server uses
// asks here, and treats a failure as a refusal.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"
#include "game_facts/game_executables.h"
#include "platform/process_list.h"

namespace kestrine {

// The two lists the guards look for.
inline constexpr std::array<std::string_view, 2> kGameAndServerExecutables = {kGameExecutableName,
                                                                             kServerExecutableName};
inline constexpr std::array<std::string_view, 1> kServerExecutableOnly = {kServerExecutableName};

// What is looked for and what is blocked, for the guards that look for the server alone.
inline constexpr std::string_view kServerSubject = "the dedicated server";
inline constexpr std::string_view kServerStatusHint = "Dedicated server changes require a known process status.";

inline constexpr std::string_view kStopServerFirst =
    "Stop the Sons of the Forest dedicated server before making changes.";

// True when a running process has one of `names`, compared as bytes with ASCII letters folded;
// false when none has. Fails closed: a list that cannot be read whole is a message, never an
// answer, even when a listed name was already seen.
// "Could not determine whether {what} is running: {system error}" when it cannot be opened;
// "Could not enumerate running processes (Windows error {code}). {hint}" when reading it fails.
Result<bool> is_process_running(const platform::ProcessList& processes, std::span<const std::string_view> names,
                                std::string_view what, std::string_view hint);

// Success while no SonsOfTheForestDS.exe runs.
Status ensure_dedicated_server_stopped(const platform::ProcessList& processes);

// Asks a server this program started to save and quit: SIGINT to its process group, which the
// launch made its own, so this program does not receive it.
// "Could not send Ctrl+C to the server console: {system error}".
Status send_ctrl_c_to_console(uint32_t process_id);

}  // namespace kestrine
