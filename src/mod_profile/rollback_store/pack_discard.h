// Removing a pack workspace once its checkpoint is released. Only what the store can prove is its
// own goes: every copy, moved-aside file and receipt is hashed against what a receipt or the
// profile records before it is deleted, every folder must be empty when it is removed, and
// anything unexpected stops the discard and stays where it is. Repeatable after an interruption.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mod_profile/retained_package_rules.h"

namespace kestrine::mod_profile {

// `pack` holds every receipt of the checkpoint, restored or not. A workspace that no longer exists
// is already discarded. The staging files an interrupted retain or restore left in it go first
// (remove_retained_staging_leftovers).
Status discard_pack_workspace(const std::filesystem::path& game_folder, std::string_view workspace_name,
                              const std::vector<RetainedSlot>& pack);

// Removes the staging files that retaining originals left when it was interrupted: "pending-"
// files (a receipt or an original part-copied) at the top of the workspace and in its slot
// folders. The caller holds the game folder's native update lock, so no retain is at work; the
// originals they copied are still in the game folder or retained whole beside them. Without this
// a pack stopped while it retained could never be rolled back or released. Nothing else is
// touched; a workspace that cannot be reached is left to the discard's own checks.
void remove_retained_staging_leftovers(const std::filesystem::path& game_folder, std::string_view workspace_name);

// Removes the pack workspaces of the game folder that are empty and are not `named`: a command
// stopped between making a checkpoint's workspace and saving the profile that names it leaves
// one. Under the lock nothing else makes them. A workspace with anything in it stays; what cannot
// be removed now stays for the next call.
void remove_empty_pack_workspaces(const std::filesystem::path& game_folder, std::optional<std::string_view> named);

}  // namespace kestrine::mod_profile
