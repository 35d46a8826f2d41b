/*
 * Reviews one native package ZIP against a game folder's mod profile, and installs it. The review
 * plans the archive where it lies and reports its digest, profile revision and pending plan id;
 * the install takes those three back as expected values and refuses when one differs. The install
 * then works from a staged copy and carries one profile value, `working`, through the recorded
 * plan, the archive pin, the applied step and the cleared plan. Both paths judge an unfinished
 * plan by the archive recorded in its changing step. A new plan is validated, checkpointed and
 * stored, in that order, before package files are installed.
 */
#include "native_packages/native_install.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/durable_write.h"
#include "base/fault_injection.h"
#include "base/safe_fs.h"
#include "base/temp_name.h"
#include "base/text.h"
#include "game_facts/native_guards.h"
#include "installations/native_inventory.h"
#include "mod_profile/native_profile_records.h"
#include "mod_profile/plan_steps.h"
#include "mod_profile/profile_commands.h"
#include "mod_profile/profile_validation.h"
#include "mod_profile/rollback/pack_checkpoint.h"
#include "native_formats/native_archive_rules.h"
#include "native_packages/native_archive.h"
#include "native_packages/native_install_steps.h"
#include "updates/native_ownership.h"
#include "updates/update_lock.h"
#include "updates/update_recovery.h"

namespace kestrine::native_packages {

namespace fs = std::filesystem;
using mod_profile::InstallStep;
using mod_profile::ModProfile;
using mod_profile::ModProfileRead;

namespace {

std::vector<std::string> review_notices() { return {std::begin(kReviewNotices), std::end(kReviewNotices)}; }

// The archive the pending plan of a single native ZIP records, or why the plan is no such plan.
Result<NativeArchive> resumable_native_archive(const ModProfile& profile) {
  if (!profile.pending_plan) return fail(mod_profile::incomplete_profile());
  const mod_profile::InstallPlan& plan = *profile.pending_plan;
  if (plan.native_pack) return fail(std::string(kResumePackPlan));
  const InstallStep* only = nullptr;
  size_t changing = 0;
  bool native_basis = true;
  for (const InstallStep& step : plan.steps) {
    // Tested before the skip below, so a preserved step with another dependency basis also
    // disqualifies the plan.
    native_basis = native_basis && step.package.dependency_basis == mod_profile::kNativeBasis;
    if (step.action == mod_profile::kActionPreserve) continue;
    ++changing;
    only = &step;
  }
  // The count comes first so that `only` is non-null when its provider is read. Steps preserve,
  // install, preserve give a count of 1 and pass; a plan with no changing step, or with two, is
  // refused here.
  if (changing != 1 || !native_basis || only->package.source.provider != mod_profile::kProviderNativeLocal) {
    return fail(std::string(kFinishCatalogPlan));
  }
  if (!only->package.native) return fail(mod_profile::incomplete_profile());
  return *only->package.native;
}

// Whether two archive records are the same in every field.
bool native_archives_equal(const NativeArchive& recorded, const NativeArchive& inspected) {
  // Compared in serialized form, so a field takes part once native_archive_to_value writes it.
  return native_archive_to_value(recorded) == native_archive_to_value(inspected);
}

// Whether a pin with exactly this id, version and url exists.
bool has_archive_pin(const std::vector<mod_profile::ArchivePin>& pins, std::string_view id, std::string_view version,
                     std::string_view url) {
  // All three must match within one pin. The same id with another version or url does not count,
  // and the install then adds a further pin beside it.
  return std::any_of(pins.begin(), pins.end(), [&](const mod_profile::ArchivePin& pin) {
    return pin.id == id && pin.version == version && pin.url == url;
  });
}

// The first step that is not "preserve".
std::optional<size_t> first_non_preserve_step(const std::vector<InstallStep>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].action != mod_profile::kActionPreserve) return i;
  }
  return std::nullopt;
}

// A private copy of the source ZIP in the game folder, flushed; deleted when the object ends. The
// install reads only the copy, so the source changing afterwards cannot reach the installation.
struct StagedArchive {
  StagingFile copy;
  UniqueFd source;  // held open until the command ends
};

// Takes over the opened source: its descriptor moves into the result on success and is closed on
// failure.
Result<StagedArchive> stage_archive_copy(const fs::path& game, OpenedNativeArchive source) {
  KS_TRY_ASSIGN(copy, StagingFile::create(game, mod_profile::kProfileStagingPrefix));
  KS_TRY(fault_point("write"));
  KS_TRY_ASSIGN(copied, copy_at_most(source.fd.get(), copy, kArchiveMaxBytes));
  // copy_at_most reads up to one byte past the limit, so a source that grew after it was opened
  // shows up as kArchiveMaxBytes + 1 copied bytes instead of being silently cut short.
  if (copied > kArchiveMaxBytes) return fail(std::string(kArchiveTooLarge));
  // Flushed while the descriptor is still open; later steps reach the copy through its path.
  KS_TRY(copy.sync());
  copy.close();
  return StagedArchive{std::move(copy), std::move(source.fd)};
}

// The pending plan and the fresh plan must describe the same packages, installed as they were.
Status check_resumed_plan(const fs::path& game, const std::vector<InstallStep>& pending,
                          const std::vector<InstallStep>& fresh) {
  const Error changed{std::string(kDependenciesChanged)};
  // Steps are compared by position, so the same packages in a different order are refused too.
  if (pending.size() != fresh.size()) return fail(changed);
  for (size_t i = 0; i < pending.size(); ++i) {
    const InstallStep& old_step = pending[i];
    const InstallStep& new_step = fresh[i];
    if (match_key(old_step.package.id) != match_key(new_step.package.id) ||
        old_step.package.version != new_step.package.version ||
        old_step.package.dependencies != new_step.package.dependencies) {
      return fail(changed);
    }
    // A changing step that was applied has already altered its files, so its earlier observation
    // cannot be held against the fresh one. A preserved step marked applied changed nothing and is
    // still compared.
    const bool applied_change =
        old_step.status == mod_profile::kStatusApplied && old_step.action != mod_profile::kActionPreserve;
    if (!applied_change && !mod_profile::observations_equal(game, old_step.before, new_step.before)) return fail(changed);
  }
  return {};
}

// A digest beginning 0123456789abcdef at 1700000000000000000 ns gives
// "native-1700000000000000000-0123456789ab". The clock part tells apart plans made at different
// times for the same ZIP.
std::string new_plan_id(const NativeArchive& archive) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return fmt::format("native-{}-{}", nanoseconds, archive.sha256.substr(0, 12));
}

Status check_expected_plan(const ModProfileRead& read, const std::optional<std::string>& expected_plan_id) {
  std::optional<std::string> pending_id;
  if (read.profile && read.profile->pending_plan) pending_id = read.profile->pending_plan->id;
  // Both sides are optional: no plan matches only no expected id, so a plan that appeared or
  // vanished since the review is refused like one with another id.
  if (pending_id != expected_plan_id) return fail(std::string(kPendingInstallChanged));
  if (read.profile) KS_TRY(mod_profile::ensure_no_pack_recovery(*read.profile));
  return {};
}

}  // namespace

const json::RecordDesc<NativePackageReview>& json_record(const NativePackageReview&) {
  using R = NativePackageReview;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The unnamed parameter only selects the overload.
  static const json::RecordDesc<R> desc{"NativePackageReview",
                                        {json::field("archive", &R::archive), json::field("action", &R::action),
                                         json::field("profileRevision", &R::profile_revision),
                                         json::field("planId", &R::plan_id), json::field("notices", &R::notices)}};
  return desc;
}

Result<NativePackageReview> inspect_native_package(std::string_view game_root, std::string_view source,
                                                   const platform::ProcessList& processes,
                                                   SharedServerProcessRecord& server_record) {
  KS_TRY_ASSIGN(locked, lock_game(game_root, processes, server_record));
  // Refers into `locked`, which holds the update lock until the function returns.
  const fs::path& game = locked.folder;
  // The review only refuses retained updates, while the install recovers them.
  KS_TRY(refuse_retained_updates(game));
  KS_TRY_ASSIGN(read, mod_profile::read_profile_lock(game));
  KS_TRY_ASSIGN(archive, inspect_native_archive(source, home_folder_of(game)));

  NativePackageReview review;
  if (read.profile && read.profile->pending_plan) {
    review.plan_id = read.profile->pending_plan->id;
    KS_TRY(mod_profile::ensure_no_pack_recovery(*read.profile));
    KS_TRY_ASSIGN(recorded, resumable_native_archive(*read.profile));
    if (!native_archives_equal(recorded, archive)) return fail(std::string(kNotTheRecordedZip));
    // The plan itself is discarded; it is made so that a planning refusal already appears in the
    // review of a resumed install.
    KS_TRY(plan_native_install(game, &*read.profile, {archive}));
    review.action = "resume";
  } else {
    KS_TRY_ASSIGN(plan, plan_native_install(game, read.profile ? &*read.profile : nullptr, {archive}));
    review.action = std::move(plan.action);
  }
  // Moved only now, because the comparison and the planning above still read it.
  review.archive = std::move(archive);
  review.profile_revision = std::move(read.revision);
  review.notices = review_notices();
  return review;
}

Result<ModProfileRead> install_native_package(std::string_view game_root, std::string_view source,
                                              const std::optional<std::string>& expected_revision,
                                              std::string_view expected_sha256,
                                              const std::optional<std::string>& expected_plan_id,
                                              const platform::ProcessList& processes,
                                              SharedServerProcessRecord& server_record) {
  // Opened before the game's lock is taken, as every archive reader opens it: a FIFO or a link in
  // place of the reviewed ZIP is refused at once instead of holding the lock.
  KS_TRY_ASSIGN(source_file, open_native_archive(source));
  KS_TRY_ASSIGN(locked, lock_game(game_root, processes, server_record));
  const fs::path& game = locked.folder;
  KS_TRY_ASSIGN(first_read, mod_profile::read_profile_lock(game));
  // A stale revision is refused before leftovers are removed or updates recovered.
  KS_TRY(mod_profile::check_profile_revision(first_read, expected_revision));
  mod_profile::remove_unrecorded_profile_leftovers(game, first_read);
  KS_TRY(check_expected_plan(first_read, expected_plan_id));
  KS_TRY(recover_retained_updates(game));
  // Consumes `first_read`; everything below uses the settled `read`. The caller's expectations
  // were checked above against the profile as it was found.
  KS_TRY_ASSIGN(read, mod_profile::settle_interrupted_step(game, std::move(first_read), processes));

  KS_TRY_ASSIGN(staged, stage_archive_copy(game, std::move(source_file)));
  KS_TRY_ASSIGN(archive, inspect_native_archive(staged.copy.path().string(), home_folder_of(game)));
  // The digest is that of the staged copy, so the bytes compared with the review are the ones
  // installed.
  if (archive.sha256 != expected_sha256) return fail(std::string(kReviewedZipChanged));
  KS_TRY_ASSIGN(plan, plan_native_install(game, read.profile ? &*read.profile : nullptr, {archive}));

  // A separate copy, so `read` still holds the earlier profile when the checkpoint is begun from
  // both.
  ModProfile working = read.profile ? *read.profile : mod_profile::new_mod_profile(game);
  if (working.pending_plan) {
    KS_TRY_ASSIGN(recorded, resumable_native_archive(working));
    if (!native_archives_equal(recorded, archive)) return fail(std::string(kZipNotThePlans));
    // On resume the recorded steps are kept; the fresh plan serves for this check and for its
    // observed files.
    KS_TRY(check_resumed_plan(game, working.pending_plan->steps, plan.steps));
  } else {
    working.pending_plan = mod_profile::InstallPlan{new_plan_id(archive), {archive.id}, plan.steps, std::nullopt};
    // Validated with the rollback cleared, so an invalid plan is refused before a checkpoint is
    // begun or the profile stored.
    ModProfile without_checkpoint = working;
    without_checkpoint.rollback.reset();
    KS_TRY(mod_profile::validate_mod_profile(game, without_checkpoint));
    KS_TRY(mod_profile::begin_pack_checkpoint(game, read, working));
    KS_TRY(mod_profile::store_profile_lock(game, working));
  }

  // The url is derived from the digest, so resuming with the same ZIP finds its earlier pin and
  // adds no duplicate.
  const std::string url = std::string(mod_profile::kLocalArchiveUrlPrefix) + archive.sha256;
  if (!has_archive_pin(working.archives, archive.id, archive.version, url)) {
    working.archives.push_back({archive.id, archive.version, url, archive.sha256});
  }
  const std::optional<size_t> step_index = first_non_preserve_step(working.pending_plan->steps);
  if (!step_index) return fail(mod_profile::incomplete_profile());
  // For preserve, preserve, install the index is 2, and steps 0 and 1 are marked applied without
  // touching files.
  for (size_t i = 0; i < *step_index; ++i) mod_profile::mark_plan_step_applied(working, i);

  // A resumed plan may already have this step applied; then only the closing profile changes
  // remain.
  if (working.pending_plan->steps[*step_index].status != mod_profile::kStatusApplied) {
    const PlanStepInstall install{game, processes, staged.copy.path(), archive, plan.observed_files,
                                  kStagedFilesDiffer};
    KS_TRY(install_plan_step(install, working, *step_index));
  }

  if (!contains_match_key(working.requested_roots, archive.id)) working.requested_roots.push_back(archive.id);
  // Cleared in memory only. Until the write below succeeds, the stored profile keeps the plan, and
  // installing the same ZIP again takes the resume branch.
  working.pending_plan.reset();
  return mod_profile::write_profile_lock(game, working);
}

}  // namespace kestrine::native_packages
