// How the world-save code touches the folders of a save folder and of its backup store: never
// through a link.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace kestrine {

// True when a plain folder exists at `path`, false when nothing does; inspected without following
// links. A missing folder's parent and its ancestors, or an existing folder and its ancestors,
// must be plain folders. "Missing folder parent."; "Could not inspect a save or backup folder: {}";
// the messages of refuse_linked_folder.
Result<bool> check_optional_folder(const std::filesystem::path& path);

}  // namespace kestrine
