// How a step of a pending install plan moves on the native side: recorded as applied, settled
// after an interruption left it "applying", and given its pack receipt before its files change.
// Callers hold the game folder's native update lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "base/result.h"
#include "mod_profile/profile_lock.h"
#include "mod_profile/profile_records.h"
#include "mod_profile/retained_package_rules.h"
#include "platform/process_list.h"
#include "updates/transaction_record.h"

namespace kestrine::mod_profile {

class SlotReceiptMemo;

// One target receipt per prepared change, in the same order.
std::vector<TargetReceipt> build_target_receipts(const std::vector<UpdateTarget>& changes);

// In memory: the step becomes "applied" (its targets kept) and its package replaces the recorded
// package of the same match key in place, or is appended. The profile has a pending plan with
// that step.
void mark_plan_step_applied(ModProfile& profile, size_t step_index);

// The first "applying" step of the read profile, settled by what its files hold now: all
// replacements make it "applied", all originals make it "downloaded" again, anything else is a
// conflict left to the user. Recovers interrupted update transactions of the folder first. Answers
// the read unchanged when there is nothing to settle (or a rollback is under way), else the write.
Result<ModProfileRead> settle_interrupted_step(const std::filesystem::path& game_folder, ModProfileRead read,
                                               const platform::ProcessList& processes);

// In memory: retains the step's originals in the checkpoint's workspace and records the receipt,
// sorted by step index. A plan without a checkpoint retains nothing. On failure the profile is
// unchanged. `receipts` is what retain_pack_originals reads the workspace's receipts through.
Status record_pack_receipt(const std::filesystem::path& game_folder, ModProfile& profile, size_t step_index,
                           const std::vector<UpdateTarget>& changes, SlotReceiptMemo* receipts = nullptr);

// The step hook's last work before any file of the game folder changes: the pack receipt
// (record_pack_receipt), the step "applying" with one target receipt per change, and the profile
// written. Refused, with nothing written, when the profile with the step applied would not encode:
// a step that could be recorded "applying" but never "applied" would leave the plan stuck after its
// files changed. Answers that profile and its bytes, which the write after the step can store as
// they are. `receipts` as for record_pack_receipt.
Result<EncodedProfile> record_step_applying(const std::filesystem::path& game_folder, ModProfile& profile, size_t step_index,
                                            const std::vector<UpdateTarget>& changes,
                                            SlotReceiptMemo* receipts = nullptr);

// The checkpoint's receipts as the store takes them: (step index, files), in receipt order; with
// `unrestored_only`, only those a rollback has still to put back.
std::vector<RetainedSlot> pack_list(const PackCheckpoint& checkpoint, bool unrestored_only = false);

}  // namespace kestrine::mod_profile
