// Whether a world restore is pending in a server data folder: where its journal stands, and the
// check every guard of the server's launch and settings makes for it, with the plain-folder check
// it uses (the world code and the configuration backups use it too). The world code writes,
// finishes and undoes the journal (worlds/pending_restore.h); the guards only look whether anything
// stands there.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace kestrine {

inline constexpr std::string_view kBackupStoreName = ".kestrine-world-backups";
inline constexpr std::string_view kPendingRestoreName = "pending.json";

// True when a plain folder exists at `path`, false when nothing does; inspected without following
// links. A missing folder's parent and its ancestors, or an existing folder and its ancestors,
// must be plain folders. "Missing folder parent."; "Could not inspect a save or backup folder: {}";
// the messages of refuse_linked_folder.
Result<bool> check_optional_folder(const std::filesystem::path& path);

// Fails while anything stands at <data folder>/.kestrine-world-backups/pending.json. The journal
// is neither read nor checked: a broken or foreign one blocks like a valid one. A data folder or
// store that does not exist has nothing pending. Inspects without following links; changes nothing.
Status ensure_no_pending_world_restore(const std::filesystem::path& data_folder);

}  // namespace kestrine
