// Keeping the originals of one plan step before its files change: the step's slot receipt goes
// into the pack workspace first, then an exact copy of every file the step replaces or removes.
// The receipt is on disk before the first copy, so the workspace never holds a copy no receipt
// describes. Run again for the same step and changes, it checks and reuses what an earlier run
// left and completes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mod_profile/retained_records.h"
#include "updates/transaction_record.h"

namespace kestrine::mod_profile {

class SlotReceiptMemo;

// The step's retained targets as retain_pack_originals answers them, made from the changes alone;
// refused where it refuses them before reading anything.
Result<std::vector<RetainedTarget>> planned_retained_targets(std::string_view workspace_name, uint64_t slot,
                                                             const std::vector<UpdateTarget>& changes);

// The step's retained targets, one per change and in the changes' order: those
// planned_retained_targets answers. Nothing in the game
// folder changes; on failure only this operation's own staging files are removed. With `receipts`,
// the other slots' receipts are read through it.
Result<std::vector<RetainedTarget>> retain_pack_originals(const std::filesystem::path& game_folder,
                                                          std::string_view workspace_name, uint64_t slot,
                                                          const std::vector<UpdateTarget>& changes,
                                                          SlotReceiptMemo* receipts = nullptr);

}  // namespace kestrine::mod_profile
