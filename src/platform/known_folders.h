// The per-user known folders: the roaming folder (XDG config home) and the local folder (XDG
// data home), each joined with the application identifier. Read from the environment on every
// call, so tests can point them at a temporary tree.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace kestrine::platform {

inline constexpr std::string_view kApplicationIdentifier = "com.tolvern.corvane.modmanager";

// HOME when it is an absolute path, else the user's entry in the user database. Fails when
// neither gives an absolute path.
Result<std::filesystem::path> home_folder();
// XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
Result<std::filesystem::path> config_home();
// XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
Result<std::filesystem::path> data_home();

// WINEPREFIX when it is an absolute path, else ~/.wine: the prefix plain Wine runs Windows
// programs in. Nothing is created.
Result<std::filesystem::path> wine_prefix();

// The application's folders in them, below the real folder of the home (its links followed: a
// data home linked to another disk is common), so that a walk that refuses links refuses them only
// from the program's own folder down. Nothing is created.
Result<std::filesystem::path> roaming_folder();
Result<std::filesystem::path> local_folder();

// Makes sure a folder of the program's own exists for this user alone: each missing folder on
// the way is created 0700, and the folder itself, when it is already there as a folder of this
// user, loses any access by others (older versions made it readable by everyone). A link in its
// place is left as the user made it. Each folder it makes is flushed into its parent. Fails with
// the system error.
Status create_private_folder(const std::filesystem::path& folder);

}  // namespace kestrine::platform
