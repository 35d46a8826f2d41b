// The native update lock of a game folder, and the check for update transactions that still wait
// for recovery there. Every command that changes a game folder takes the lock first; two commands
// on the same folder, in this process or in another copy of the program, never run together.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "game_facts/process_record.h"
#include "platform/lock_file.h"
#include "platform/process_list.h"

namespace kestrine {

// Lives directly in the game folder. Created empty when first needed, never written or removed:
// only an open descriptor on it is the lock, so a leftover file blocks nothing.
inline constexpr std::string_view kNativeUpdateLockFileName = ".corvane-native-update.lock";

// Held while the caller works on the folder; released when destroyed. Moves, never copies.
struct NativeUpdateLock {
  platform::LockFile file;
};

// Locks the game folder at once or fails; it never waits. In a dedicated-server folder (one that
// holds SonsOfTheForestDS.exe) it first reaps the server this program started and refuses while
// any SonsOfTheForestDS.exe runs or the process list cannot be read.
// "Stop the Sons of the Forest dedicated server before making changes.";
// "Could not lock native mod updates in {folder}. Another update may be running: {system error}";
// the messages of refuse_linked_path, refresh_server_process_record and is_process_running.
Result<NativeUpdateLock> lock_native_updates(const std::filesystem::path& game_folder,
                                             const platform::ProcessList& processes,
                                             SharedServerProcessRecord& server_record);

// The lock file alone, without the server checks: for a server this program started in an earlier
// run and recognises as its own, whose lock it takes back. The messages of lock_native_updates but
// the server's.
Result<NativeUpdateLock> acquire_native_update_lock(const std::filesystem::path& game_folder);

// Fails while the game folder holds an interrupted update transaction: a folder named
// ".corvane-update-…" (any case) with transaction.json or finished-transaction.json. Changes
// nothing. "A retained Manager update transaction needs recovery. …", "Refusing to update
// through a linked path: {}", or the system error alone when the folder cannot be listed.
Status refuse_retained_updates(const std::filesystem::path& game_folder);

}  // namespace kestrine
