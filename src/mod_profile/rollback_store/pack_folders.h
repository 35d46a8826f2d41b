// The folders a step's new files needed and the game folder did not have. They are listed in the
// pack workspace as "folders-<slot>.json" (a JSON array of relative folder paths, outermost
// first) before the step's transaction creates them, so that undoing the step can take them away
// again: an undone pack leaves the folder tree as it found it, and installing the same package
// again does not meet a leftover folder it does not own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mod_profile/retained_records.h"

namespace kestrine::mod_profile {

// "folders-<slot>.json".
std::string created_folders_name(uint64_t slot);

// Writes the slot's list unless it exists: a retried step keeps what its first attempt found
// missing, since that attempt may have created the folders before it was undone. Nothing is
// written when no folder is missing.
Status record_created_folders(const std::filesystem::path& resolved_root, const std::filesystem::path& workspace,
                              uint64_t slot, const std::vector<RetainedTarget>& targets);

// Removes the listed folders that are empty, deepest first. A folder holding anything (a file the
// user put there), a link, or something that is no folder stays as it is. Repeatable.
Status remove_created_folders(const std::filesystem::path& resolved_root, const std::filesystem::path& workspace,
                              uint64_t slot);

// Deletes the slot's list when present.
Status discard_created_folders(const std::filesystem::path& workspace, uint64_t slot);

}  // namespace kestrine::mod_profile
