/*
 * Decides a profile write by comparing two records, from the broadest rule to the narrowest:
 * recovery state, archive pins, then the pending plan. The plan part splits on which side holds a
 * plan, and only when both do are the steps walked in pairs. The first refusal ends the check, and
 * neither record is altered.
 */
#include "mod_profile/profile_write_rules.h"

#include <algorithm>
#include <string>

#include "mod_profile/profile_validation.h"

namespace kestrine::mod_profile {

namespace {

tl::unexpected<Error> refuse(std::string_view message) { return fail(std::string(message)); }

// The search ignores order, so a pin may move and new pins may join. A stored pin that no longer
// compares equal to some proposed pin counts as removed.
bool keeps_every_pin(const std::vector<ArchivePin>& stored, const std::vector<ArchivePin>& proposed) {
  return std::all_of(stored.begin(), stored.end(), [&](const ArchivePin& pin) {
    return std::find(proposed.begin(), proposed.end(), pin) != proposed.end();
  });
}

// The stored package is taken by value so that its digest can be overwritten with the proposed
// one; the comparison then covers the rest of the record without listing its fields.
bool same_except_archive_digest(ProfilePackage stored, const ProfilePackage& proposed) {
  stored.archive_sha256 = proposed.archive_sha256;
  return stored == proposed;
}

// The page downloads archives and applies preserved steps; every other status change is ours.
bool is_allowed_status_change(const InstallStep& stored, const InstallStep& proposed) {
  if (stored.status == proposed.status) return true;
  // Only a planned step may move, so a downloaded step can neither go back to planned nor on to
  // applied here.
  if (stored.status != kStatusPlanned) return false;
  return proposed.status == (stored.action == kActionPreserve ? kStatusApplied : kStatusDownloaded);
}

}  // namespace

Status check_profile_write(const std::optional<ModProfile>& stored, const ModProfile& proposed) {
  if (!stored) {
    if (proposed.rollback || !proposed.packages.empty() || !proposed.requested_roots.empty() ||
        !proposed.archives.empty()) {
      return refuse(kNewProfileMustBeEmpty);
    }
    return {};
  }
  // Stands before the comparison below, so unfinished recovery is refused even when the proposal
  // equals the stored profile.
  if (stored->rollback && stored->rollback->phase != kPhaseAvailable) return refuse(kUnfinishedPackRecovery);
  if (proposed.rollback != stored->rollback || proposed.schema_version != stored->schema_version) {
    return refuse(kRecoveryRecordsKept);
  }
  if (!keeps_every_pin(stored->archives, proposed.archives)) return refuse(kArchivePinsKept);

  const std::optional<InstallPlan>& before = stored->pending_plan;
  const std::optional<InstallPlan>& after = proposed.pending_plan;
  if (!before && !after) return {};
  if (!before) {
    // Stricter than the pin rule above: the write that starts a plan may not add or reorder pins
    // either.
    if (proposed.packages != stored->packages || proposed.requested_roots != stored->requested_roots ||
        proposed.archives != stored->archives) {
      return refuse(kPlanMustStartFromProfile);
    }
    return {};
  }
  if (!after) {
    if (any_step_not_applied(before->steps)) return refuse(kPlanUnfinished);
    return {};
  }
  // Equal step counts are needed before the loop below, which reads both lists with one index.
  if (after->id != before->id || after->requested_roots != before->requested_roots ||
      after->steps.size() != before->steps.size() || after->native_pack != before->native_pack) {
    return refuse(kPlanChanged);
  }
  for (size_t i = 0; i < before->steps.size(); ++i) {
    const InstallStep& was = before->steps[i];
    const InstallStep& now = after->steps[i];
    if (now.action != was.action || now.before != was.before || !same_except_archive_digest(was.package, now.package) ||
        now.targets != was.targets || !is_allowed_status_change(was, now)) {
      return refuse(kPlanRewritten);
    }
  }
  return {};
}

}  // namespace kestrine::mod_profile
