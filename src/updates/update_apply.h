// The second half of an update transaction: every planned target is proved to be what planning
// saw and copied into the workspace, the transaction record is written, the caller's pre-apply
// hook records the change, and then, once an intent marker for every target is durable, the game
// folder changes one target at a time, ending with the commit marker. A failure after the first change is
// handed to recovery at once, and the message says whether the old or the new files are in place.
//
// The caller holds the native update lock of the game folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "updates/transaction_record.h"
#include "updates/update_planning.h"

namespace kestrine {

// Called once the record is on disk and before any file of the game folder changes, with the
// targets exactly as recorded and the staging folder. Its failure ends the transaction unchanged.
using PreApplyHook =
    std::function<Status(const std::vector<UpdateTarget>& targets, const std::filesystem::path& staging_folder)>;

// The hook of installs that record nothing themselves.
Status skip_pre_apply(const std::vector<UpdateTarget>& targets, const std::filesystem::path& staging_folder);

// An update workspace that is removed, with everything in it, when this object ends, unless it
// was released: the workspace belongs to the operation until the pre-apply hook has accepted the
// transaction, and to the apply phase and recovery from then on.
class WorkspaceOwner {
 public:
  explicit WorkspaceOwner(std::filesystem::path workspace) : workspace_(std::move(workspace)) {}
  ~WorkspaceOwner();
  WorkspaceOwner(const WorkspaceOwner&) = delete;
  WorkspaceOwner& operator=(const WorkspaceOwner&) = delete;
  // The workspace passes on; the one moved from owns nothing.
  WorkspaceOwner(WorkspaceOwner&& other) noexcept
      : workspace_(std::move(other.workspace_)), released_(std::exchange(other.released_, true)) {}

  const std::filesystem::path& path() const { return workspace_; }
  void release() { released_ = true; }

 private:
  std::filesystem::path workspace_;
  bool released_ = false;
};

// Backs up, records, calls `pre_apply` (and then releases `owner`), applies, commits and finishes.
// An empty plan only calls `pre_apply`. With `left_to_finish`, a committed update's workspace is
// not finished here but named there, for the caller to finish with finish_committed_update before
// anything else changes the game folder.
Status prepare_and_apply_update(const std::filesystem::path& canonical_folder, WorkspaceOwner& owner,
                                const std::filesystem::path& staging_folder, const std::vector<PlannedChange>& plan,
                                const PreApplyHook& pre_apply,
                                std::optional<std::filesystem::path>* left_to_finish = nullptr);

// Removes the workspace of a committed update; a failure says the update was committed and where
// its workspace was retained.
Status finish_committed_update(const std::filesystem::path& workspace);

// Writes an intent marker for every target, changes the game folder target by target, then writes
// "committed".
Status apply_update_targets(const std::filesystem::path& canonical_folder, const std::filesystem::path& workspace,
                            std::string_view digest, const std::vector<PlannedChange>& plan,
                            const UpdateTransaction& transaction);

// "{} changed after it was backed up. Its current contents were not replaced." unless the target
// still has its recorded original digest (or is still missing).
Status verify_unchanged_since_backup(const std::filesystem::path& canonical_folder, const UpdateTarget& target);

}  // namespace kestrine
