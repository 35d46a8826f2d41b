#include "mod_profile/plan_steps.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/fault_injection.h"
#include "base/safe_fs.h"
#include "base/text.h"
#include "game_facts/native_guards.h"
#include "mod_profile/rollback_store/pack_retain.h"
#include "updates/update_recovery.h"

namespace kestrine::mod_profile {

namespace fs = std::filesystem;

std::vector<TargetReceipt> build_target_receipts(const std::vector<UpdateTarget>& changes) {
  std::vector<TargetReceipt> receipts;
  receipts.reserve(changes.size());
  for (const UpdateTarget& change : changes) {
    receipts.push_back({change.relative_path, change.original_sha256, change.replacement_sha256});
  }
  return receipts;
}

void mark_plan_step_applied(ModProfile& profile, size_t step_index) {
  InstallStep& step = profile.pending_plan->steps.at(step_index);
  step.status = kStatusApplied;
  const std::string key = match_key(step.package.id);
  auto recorded = std::find_if(profile.packages.begin(), profile.packages.end(),
                               [&](const ProfilePackage& package) { return match_key(package.id) == key; });
  if (recorded != profile.packages.end()) {
    *recorded = step.package;
  } else {
    profile.packages.push_back(step.package);
  }
}

Result<ModProfileRead> settle_interrupted_step(const fs::path& game_folder, ModProfileRead read,
                                               const platform::ProcessList& processes) {
  if (!read.profile) return read;
  ModProfile& profile = *read.profile;
  if (profile.rollback && profile.rollback->phase != kPhaseAvailable) return read;
  if (!profile.pending_plan) return read;
  std::vector<InstallStep>& steps = profile.pending_plan->steps;
  auto applying = std::find_if(steps.begin(), steps.end(), [](const InstallStep& step) { return step.status == kStatusApplying; });
  if (applying == steps.end()) return read;
  const size_t index = static_cast<size_t>(applying - steps.begin());

  if (applying->package.dependency_basis == kNativeBasis) {
    KS_TRY(native_packages::ensure_game_stopped_for_native_packages(processes));
  }
  KS_TRY(recover_retained_updates(game_folder));
  if (!applying->targets) return fail(incomplete_profile());

  bool all_replaced = true;
  bool all_original = true;
  for (const TargetReceipt& target : *applying->targets) {
    KS_TRY_ASSIGN(current, sha256_optional_target(game_folder, fs::path(target.relative_path)));
    all_replaced = all_replaced && current == target.replacement_sha256;
    all_original = all_original && current == target.original_sha256;
  }
  if (all_replaced) {
    mark_plan_step_applied(profile, index);
  } else if (all_original) {
    applying->status = kStatusDownloaded;
    applying->targets.reset();
  } else {
    return fail(fmt::format(
        "Interrupted package {} conflicts with current files in {}. Its profile and recovery backups were preserved. "
        "Restore or reconcile this package's listed original/replacement hashes before retrying; other completed "
        "packages are still recorded.",
        applying->package.id, display_path(game_folder / kProfileLockFileName)));
  }
  return write_profile_lock(game_folder, profile);
}

namespace {

// Whether the step may have a pack receipt recorded in the profile's checkpoint.
Status check_pack_receipt_step(const ModProfile& profile, size_t step_index) {
  const PackCheckpoint& checkpoint = *profile.rollback;
  if (checkpoint.phase != kPhaseAvailable) return fail("Pack recovery is already in progress.");
  if (!profile.pending_plan || step_index >= profile.pending_plan->steps.size() ||
      checkpoint.plan_id != profile.pending_plan->id) {
    return fail(incomplete_profile());
  }
  return {};
}

// The receipt the checkpoint gains for the step's retained targets: none where it holds it already.
Result<std::optional<PackReceipt>> new_pack_receipt(const ModProfile& profile, size_t step_index,
                                                    std::vector<RetainedTarget> targets) {
  const std::string& package_id = profile.pending_plan->steps[step_index].package.id;
  for (const PackReceipt& receipt : profile.rollback->receipts) {
    if (receipt.step_index != step_index) continue;
    if (retained_targets_equal(receipt.files.targets, targets) && receipt.package_id == package_id && !receipt.restored) {
      return std::optional<PackReceipt>();
    }
    return fail("The package's retained originals differ from this retry. Its existing recovery data was preserved.");
  }
  return std::optional<PackReceipt>(PackReceipt{step_index, package_id, RetainedPackage{std::move(targets)}, false});
}

void add_pack_receipt(PackCheckpoint& checkpoint, PackReceipt receipt) {
  checkpoint.receipts.push_back(std::move(receipt));
  std::stable_sort(checkpoint.receipts.begin(), checkpoint.receipts.end(),
                   [](const PackReceipt& a, const PackReceipt& b) { return a.step_index < b.step_index; });
}

// The step "applying" with one target receipt per change.
void mark_step_applying(ModProfile& profile, size_t step_index, const std::vector<UpdateTarget>& changes) {
  InstallStep& step = profile.pending_plan->steps.at(step_index);
  step.status = kStatusApplying;
  step.targets = build_target_receipts(changes);
}

// record_pack_receipt, then the step marked "applying", `marked` run, the profile encoded into
// `applying`, and `meanwhile` run, also when the encoding throws: what `marked` starts may read the
// profile until `meanwhile` is done. Fails only where record_pack_receipt fails. With a pack's recovery point a new
// receipt follows from the changes alone, so the originals are retained on a thread of their own
// while the profile with that receipt is encoded and `meanwhile` runs. Nothing may be written in
// place before both are done; where the originals cannot be retained, the profile is put back as
// it was and that failure is answered, as if the two ran one after the other. A receipt recorded
// already (or one that differs) is settled in turn, as is every step while a fault plan keeps the
// order of operations.
Status retain_and_mark_applying(const fs::path& game_folder, ModProfile& profile, size_t step_index,
                                const std::vector<UpdateTarget>& changes, SlotReceiptMemo* receipts,
                                Result<std::string>& applying, const std::function<void()>& marked,
                                const std::function<void()>& meanwhile) {
  const auto mark_and_encode = [&] {
    mark_step_applying(profile, step_index, changes);
    marked();
    try {
      applying = encode_profile_lock(game_folder, profile);
    } catch (...) {
      // What `marked` started may read the profile until `meanwhile` is done, and the profile may
      // be put back once this throws.
      meanwhile();
      throw;
    }
    meanwhile();
  };
  std::optional<PackReceipt> receipt;
  if (profile.rollback && !fault_plan_keeps_order()) {
    KS_TRY(check_pack_receipt_step(profile, step_index));
    KS_TRY_ASSIGN(targets, planned_retained_targets(profile.rollback->workspace, step_index, changes));
    if (auto added = new_pack_receipt(profile, step_index, std::move(targets)); added) receipt = std::move(*added);
  }
  const std::string workspace = receipt ? profile.rollback->workspace : std::string();
  std::future<Status> retained;
  if (receipt) {
    try {
      retained = std::async(std::launch::async, [&] {
        return retain_pack_originals(game_folder, workspace, step_index, changes, receipts).map([](auto&&) {});
      });
    } catch (const std::system_error&) {
      // No thread to spare: retained in turn.
    }
  }
  if (!retained.valid()) {
    KS_TRY(record_pack_receipt(game_folder, profile, step_index, changes, receipts));
    mark_and_encode();
    return {};
  }
  const InstallStep before = profile.pending_plan->steps.at(step_index);
  const auto put_back = [&] {
    std::erase_if(profile.rollback->receipts, [&](const PackReceipt& added) { return added.step_index == step_index; });
    profile.pending_plan->steps.at(step_index) = before;
  };
  add_pack_receipt(*profile.rollback, std::move(*receipt));
  Status done;
  try {
    mark_and_encode();
    done = retained.get();
  } catch (...) {
    put_back();
    throw;
  }
  if (!done) put_back();
  return done;
}

}  // namespace

Status record_pack_receipt(const fs::path& game_folder, ModProfile& profile, size_t step_index,
                           const std::vector<UpdateTarget>& changes, SlotReceiptMemo* receipts) {
  if (!profile.rollback) return {};
  KS_TRY(check_pack_receipt_step(profile, step_index));
  KS_TRY_ASSIGN(targets,
                retain_pack_originals(game_folder, profile.rollback->workspace, step_index, changes, receipts));
  KS_TRY_ASSIGN(receipt, new_pack_receipt(profile, step_index, std::move(targets)));
  if (receipt) add_pack_receipt(*profile.rollback, std::move(*receipt));
  return {};
}

Result<EncodedProfile> record_step_applying(const fs::path& game_folder, ModProfile& profile, size_t step_index,
                                            const std::vector<UpdateTarget>& changes, SlotReceiptMemo* receipts) {
  // The "applying" bytes go to a staging file, and the "applied" ones are made, while the
  // originals are retained: the profile is replaced only once all of it is done, and a failure
  // answers as if they were made one after the other: the retaining first, then "applied", then
  // "applying" with its writing. A staging file is no profile: one left by a stop is removed by
  // the next command, as after any interrupted write.
  Result<std::string> applying = fail(incomplete_profile());
  std::optional<Result<StagedProfileLock>> staged;
  std::exception_ptr thrown;
  std::thread writer;
  std::optional<EncodedProfile> applied;
  Result<std::string> applied_bytes = fail(incomplete_profile());
  std::exception_ptr applied_thrown;
  std::thread applied_maker;
  // Once written (or not), the "applying" bytes' room serves a later text.
  const struct Joined {
    std::thread& writer;
    std::thread& applied_maker;
    Result<std::string>& bytes;
    ~Joined() {
      if (writer.joinable()) writer.join();
      if (applied_maker.joinable()) applied_maker.join();
      if (bytes) recycle_profile_text(std::move(*bytes));
    }
  } joined{writer, applied_maker, applying};
  const auto copy_applied = [&] {
    applied.emplace(EncodedProfile{profile, {}});
    mark_plan_step_applied(applied->profile, step_index);
  };
  const auto encode_applied = [&] { applied_bytes = encode_profile_lock(game_folder, applied->profile); };
  // "applied" is copied from the marked profile and encoded while "applying" is encoded: both only
  // read the profile until stage_and_make_applied has waited for the copy.
  const auto start_applied = [&] {
    if (fault_plan_keeps_order()) return;
    try {
      applied_maker = std::thread([&] {
        try {
          copy_applied();
          encode_applied();
        } catch (...) {
          applied_thrown = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // No thread to spare: made once "applying" is encoded.
    }
  };
  const auto stage_and_make_applied = [&] {
    if (applying && !fault_plan_keeps_order()) {
      try {
        writer = std::thread([&] {
          try {
            staged.emplace(stage_profile_lock(game_folder, *applying));
          } catch (...) {
            thrown = std::current_exception();
          }
        });
      } catch (const std::system_error&) {
        // No thread to spare: written once "applied" is made.
      }
    }
    if (applied_maker.joinable()) {
      applied_maker.join();
      if (applied_thrown) std::rethrow_exception(applied_thrown);
      return;
    }
    if (!applied) copy_applied();
    encode_applied();
  };
  KS_TRY(retain_and_mark_applying(game_folder, profile, step_index, changes, receipts, applying, start_applied,
                                  stage_and_make_applied));
  if (writer.joinable()) writer.join();
  KS_TRY_ASSIGN(bytes, std::move(applied_bytes));
  applied->bytes = std::move(bytes);
  if (!applying) return fail(std::move(applying.error()));
  if (thrown) std::rethrow_exception(thrown);
  if (!staged) staged.emplace(stage_profile_lock(game_folder, *applying));
  KS_TRY_ASSIGN(written, std::move(*staged));
  KS_TRY(place_profile_lock(game_folder, written));
  return std::move(*applied);
}

std::vector<RetainedSlot> pack_list(const PackCheckpoint& checkpoint, bool unrestored_only) {
  std::vector<RetainedSlot> pack;
  for (const PackReceipt& receipt : checkpoint.receipts) {
    if (unrestored_only && receipt.restored) continue;
    pack.push_back({receipt.step_index, receipt.files});
  }
  return pack;
}

}  // namespace kestrine::mod_profile
