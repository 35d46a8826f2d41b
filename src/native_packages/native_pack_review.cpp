/*
 * Reviews a native pack against a game folder and holds the plan checks behind that review. The
 * descriptor is parsed, the folder locked, the profile read, the ZIPs inspected and a fresh plan
 * computed, in that order, so each stage works on input the previous one accepted. When the
 * profile already holds this pack's unfinished plan, the fresh plan serves as a comparison and the
 * review shows the pending steps instead. The limit checks run on a working copy of the profile,
 * which is encoded twice: with the plan pending, then with it completed.
 */
#include "native_packages/native_pack_review.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "mod_profile/native_profile_records.h"
#include "mod_profile/plan_steps.h"
#include "mod_profile/profile_lock.h"
#include "mod_profile/rollback/pack_checkpoint.h"
#include "native_formats/native_pack.h"
#include "native_packages/native_install_steps.h"
#include "native_packages/native_pack_archives.h"
#include "native_packages/native_planning.h"
#include "updates/update_recovery.h"

namespace kestrine::native_packages {

namespace fs = std::filesystem;
using mod_profile::InstallPlan;
using mod_profile::InstallStep;
using mod_profile::ModProfile;

namespace {

// Counts a link once per dependent, so a library required by three packages adds three, not one.
size_t dependency_links(const std::vector<InstallStep>& steps) {
  size_t links = 0;
  for (const InstallStep& step : steps) links += step.package.dependencies.size();
  return links;
}

std::vector<NativePackReviewPackage> review_rows(const std::vector<InstallStep>& steps) {
  std::vector<NativePackReviewPackage> rows;
  rows.reserve(steps.size());
  for (const InstallStep& step : steps) {
    rows.push_back({step.package.id, step.package.name, step.package.version, step.action, step.status});
  }
  return rows;
}

}  // namespace

const json::RecordDesc<NativePackReviewPackage>& json_record(const NativePackReviewPackage&) {
  using R = NativePackReviewPackage;
  static const json::RecordDesc<R> desc{
      "NativePackReviewPackage",
      {json::field("id", &R::id), json::field("name", &R::name), json::field("version", &R::version),
       json::field("action", &R::action), json::field("status", &R::status)}};
  return desc;
}

const json::RecordDesc<NativePackReview>& json_record(const NativePackReview&) {
  using R = NativePackReview;
  static const json::RecordDesc<R> desc{
      "NativePackReview",
      {json::field("document", &R::document), json::field("packages", &R::packages),
       json::field("profileRevision", &R::profile_revision), json::field("planId", &R::plan_id),
       json::field("notices", &R::notices)}};
  return desc;
}

// The roots follow the descriptor's package order, whereas the steps keep the install order and
// may include installed dependencies that the descriptor doesn't name.
InstallPlan native_pack_plan(std::string id, const NativePackDocument& descriptor, std::vector<InstallStep> steps) {
  InstallPlan plan;
  plan.id = std::move(id);
  for (const NativePackPackage& package : descriptor.packages) plan.requested_roots.push_back(package.id);
  plan.steps = std::move(steps);
  plan.native_pack = descriptor;
  return plan;
}

// The answer points into the given profile, so that profile must outlive it and its pending plan
// must not be replaced meanwhile. A null pointer is a success meaning nothing is pending; a
// pending plan that belongs to no pack, or to another descriptor, is an error.
Result<const InstallPlan*> find_matching_pack_plan(const ModProfile* profile, const NativePackDocument& descriptor) {
  if (profile == nullptr) return nullptr;
  KS_TRY(mod_profile::ensure_no_pack_recovery(*profile));
  if (!profile->pending_plan) return nullptr;
  const InstallPlan& plan = *profile->pending_plan;
  if (!plan.native_pack || *plan.native_pack != descriptor) return fail(std::string(kDifferentUnfinishedPlan));
  return &plan;
}

void pin_pack_archives(ModProfile& profile, const std::vector<NativeArchive>& archives) {
  for (const NativeArchive& archive : archives) {
    mod_profile::ArchivePin pin{archive.id, archive.version,
                                std::string(mod_profile::kLocalArchiveUrlPrefix) + archive.sha256, archive.sha256};
    // The key is taken before the pin is moved into the profile. Since the URL ends in the digest,
    // the same ID and version with a different digest counts as a new pin here.
    const std::string key = match_key(pin.id);
    const bool pinned = std::any_of(profile.archives.begin(), profile.archives.end(), [&](const auto& existing) {
      return match_key(existing.id) == key && existing.version == pin.version && existing.url == pin.url;
    });
    if (!pinned) profile.archives.push_back(std::move(pin));
  }
}

Status check_pack_profile_limits(const fs::path& folder, const ModProfile& profile) {
  // The caller's profile stays as it is: the copy goes through the pending state first and the
  // completed state afterwards, because either one may be the larger when encoded.
  ModProfile copy = profile;
  copy.rollback.reset();
  if (auto pending = mod_profile::encode_profile_lock(folder, copy); !pending) {
    return fail(fmt::format("The pack plan does not fit this installation's profile limits: {}", pending.error().message));
  }
  if (!copy.pending_plan) return fail(mod_profile::incomplete_profile());
  for (size_t i = 0; i < copy.pending_plan->steps.size(); ++i) {
    mod_profile::ProfilePackage& package = copy.pending_plan->steps[i].package;
    if (!package.native) return fail(mod_profile::incomplete_profile());
    package.archive_sha256 = package.native->sha256;
    mod_profile::mark_plan_step_applied(copy, i);
  }
  // Roots that the profile already requests under the same match key are not added again, so
  // installing a pack twice doesn't lengthen the list.
  for (const std::string& root : copy.pending_plan->requested_roots) {
    if (!contains_match_key(copy.requested_roots, root)) copy.requested_roots.push_back(root);
  }
  copy.pending_plan.reset();
  if (auto completed = mod_profile::encode_profile_lock(folder, copy); !completed) {
    return fail(
        fmt::format("The completed pack would exceed this installation's profile limits: {}", completed.error().message));
  }
  return {};
}

Status check_pack_plan_unchanged(const fs::path& folder, const InstallPlan& pending,
                                 const std::vector<InstallStep>& fresh) {
  // Steps are compared by position below, so the counts must agree before fresh is indexed
  // alongside pending.
  if (pending.steps.size() != fresh.size()) return fail(std::string(kPackPlanChanged));
  // Looked up once for the whole plan: every observation is rebased onto the same home folder.
  const std::string_view home = home_folder_of(folder);
  for (size_t i = 0; i < fresh.size(); ++i) {
    const InstallStep& step = pending.steps[i];
    // Taking the digest from the fresh step makes the comparison ignore that one field while still
    // covering the rest of the package.
    mod_profile::ProfilePackage package = step.package;
    package.archive_sha256 = fresh[i].package.archive_sha256;
    bool same = package == fresh[i].package;
    // An applied step has already altered the folder, so a fresh plan sees the new package as the
    // installed one. Its earlier action and observation can't match any more and are left out.
    if (same && step.status != mod_profile::kStatusApplied) {
      same = step.action == fresh[i].action && mod_profile::observations_equal(home, step.before, fresh[i].before);
    }
    if (!same) {
      return fail(fmt::format("The installed state of {} changed since this pack began. Restore it or use Pack recovery.",
                              step.package.id));
    }
  }
  return {};
}

Result<NativePackReview> inspect_native_pack_install(std::string_view game_root, const std::vector<std::string>& sources,
                                                     std::string_view document, const platform::ProcessList& processes,
                                                     SharedServerProcessRecord& server_record) {
  KS_TRY_ASSIGN(descriptor, read_native_pack_document(document));
  KS_TRY_ASSIGN(locked, lock_game(game_root, processes, server_record));
  const fs::path& game = locked.folder;
  KS_TRY(refuse_retained_updates(game));
  KS_TRY_ASSIGN(read, mod_profile::read_profile_lock(game));
  // This pointer refers to the plan inside read.profile, so read.profile has to stay in place
  // until the review is filled in.
  KS_TRY_ASSIGN(pending, find_matching_pack_plan(read.profile ? &*read.profile : nullptr, descriptor));
  KS_TRY_ASSIGN(checked, inspect_pack_archives(descriptor.name, sources, descriptor, home_folder_of(game)));
  KS_TRY_ASSIGN(plan, plan_native_install(game, read.profile ? &*read.profile : nullptr, checked.archives));
  if (pending != nullptr) KS_TRY(check_pack_plan_unchanged(game, *pending, plan.steps));
  // Exactly 1024 links pass and 1025 are refused.
  if (dependency_links(plan.steps) > kMaxReviewDependencyLinks) return fail(std::string(kTooManyDependencyLinks));

  ModProfile working = read.profile ? *read.profile : mod_profile::new_mod_profile(game);
  // Without a pending plan the limits are checked with the plan the install would start; never stored.
  if (!working.pending_plan) working.pending_plan = native_pack_plan("native-pack-review", descriptor, plan.steps);
  // The new pins are part of what gets encoded, so they are added before the limits are checked.
  pin_pack_archives(working, checked.archives);
  KS_TRY(check_pack_profile_limits(game, working));

  NativePackReview review;
  // A resumed pack lists its pending steps, whose statuses show how far the earlier install got;
  // fresh steps would all read as planned.
  review.packages = review_rows(pending != nullptr ? pending->steps : plan.steps);
  // Moved from last, since the planning and the placeholder plan above still read the descriptor.
  review.document = std::move(descriptor);
  // Takes the revision alone; the profile that pending points into is untouched.
  review.profile_revision = std::move(read.revision);
  if (pending != nullptr) review.plan_id = pending->id;
  review.notices.assign(std::begin(kPackReviewNotices), std::end(kPackReviewNotices));
  return review;
}

}  // namespace kestrine::native_packages
