// The guard every change of native packages passes first: the game and its dedicated server must
// both be known to be stopped, since either may hold the package files open or load them half
// written.
#pragma once

#include "base/result.h"
#include "platform/process_list.h"

namespace kestrine::native_packages {

inline constexpr std::string_view kCloseGameAndServer =
    "Close Sons of the Forest and its dedicated server before changing native packages.";

// Fails while SonsOfTheForest.exe or SonsOfTheForestDS.exe runs, and when the process list cannot
// be read (the messages of is_process_running, subject "Sons of the Forest").
Status ensure_game_stopped_for_native_packages(const platform::ProcessList& processes);

}  // namespace kestrine::native_packages
