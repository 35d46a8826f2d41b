// The guard against a world restore that has not been finished or undone. While a restore's
// journal, pending.json in the data folder's backup store, exists, the server must not be
// launched and its data folder, launch settings and dedicatedserver.cfg must not change.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace kestrine {

inline constexpr std::string_view kBackupStoreName = ".kestrine-world-backups";
inline constexpr std::string_view kPendingRestoreName = "pending.json";

// Fails while anything stands at <data folder>/.kestrine-world-backups/pending.json. The journal
// is neither read nor checked: a broken or foreign one blocks like a valid one. A data folder or
// store that does not exist has nothing pending. Inspects without following links; changes nothing.
Status ensure_no_pending_world_restore(const std::filesystem::path& data_folder);

}  // namespace kestrine
