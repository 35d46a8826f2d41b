// Recovery of update transactions that were interrupted by a crash, a power cut or a failure while
// they applied or finished: each retained workspace is finished (committed) or rolled back target
// by target, then removed. Recovery never asks anything; when it cannot proceed safely it stops,
// keeps the workspace, and says so, and the next writing command in the folder tries again.
//
// The caller holds the native update lock of the game folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "updates/transaction_record.h"

namespace kestrine {

// The staging copy of an original being put back is made under this prefix, followed by 6 random
// letters or digits, in the workspace that holds the originals.
inline constexpr std::string_view kRestoreStagingPrefix = "restore-";

enum class RecoveryOutcome {
  Restored,   // the game folder holds its previous files again
  Committed,  // the transaction had completed; the new files stay
  Finished,   // the transaction had already been settled; only clean-up remained
};

// "{message}\nRecovery workspace retained at {workspace}. Keep this folder, …", keeping the kind.
Error retained_workspace_error(const Error& cause, const std::filesystem::path& workspace);

// Settles every ".corvane-update-*" workspace of the game folder, in ascending name order, and
// stops at the first that fails. `game_folder` is the canonical form the transaction recorded.
Status recover_retained_updates(const std::filesystem::path& game_folder);

// Settles one workspace that holds a manifest. Every failure is in the retained-workspace form.
Result<RecoveryOutcome> recover_update_workspace(const std::filesystem::path& game_folder,
                                                 const std::filesystem::path& workspace);

// Puts one target back into its state before the transaction, unless it already is; a file that
// did not exist before is moved to `aside_name` in the workspace. Anything that is neither the
// previous nor the post-transaction state is a conflict and is left untouched.
Status restore_update_target(const std::filesystem::path& game_folder, const std::filesystem::path& workspace,
                             std::string_view aside_name, const UpdateTarget& target);

// Succeeds when `current` (a digest, or none for a missing file) is what the transaction left.
Status ensure_post_update_state(const UpdateTarget& target, const std::optional<std::string>& current);

}  // namespace kestrine
