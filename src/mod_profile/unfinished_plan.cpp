/*
 * Turns the stored profile's state into a go or a refusal: it reads the lock record, tests the
 * plan and then the rollback, and leaves the last word to refuse_retained_updates.
 */
#include "mod_profile/unfinished_plan.h"

#include <string>
#include <string_view>

#include "updates/update_lock.h"

namespace kestrine {

namespace {

constexpr std::string_view kUnfinishedPlan =
    "This installation has an unfinished Manager package plan. Finish or roll back that plan before starting; launch "
    "does not install or recover packages.";
constexpr std::string_view kUnfinishedRecovery =
    "This installation has unfinished pack recovery. Finish recovery before starting.";

}  // namespace

Status ensure_no_unfinished_package_plan(const std::filesystem::path& installation_folder) {
  KS_TRY_ASSIGN(stored, mod_profile::read_profile_lock(installation_folder));
  // With no stored profile both tests are skipped, but the check for retained updates still runs.
  if (stored.profile) {
    const mod_profile::ModProfile& profile = *stored.profile;
    if (profile.pending_plan) return fail(std::string(kUnfinishedPlan));
    if (profile.rollback && profile.rollback->phase != mod_profile::kPhaseAvailable) {
      return fail(std::string(kUnfinishedRecovery));
    }
  }
  return refuse_retained_updates(installation_folder);
}

}  // namespace kestrine
