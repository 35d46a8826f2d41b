/*
 * Checks native package records and native pack plans against the archive data they carry, and
 * rewrites brand folders in recorded paths so that records made under either folder name can be
 * compared. Archive paths are handed to canonicalize_brand_folder, while observed paths are
 * searched for a brand folder standing before "Mods". Observations and package records are
 * compared as JSON values rather than field by field. The checks stop at the first failure and
 * return it as a Status, and no state is kept between calls.
 */
#include "mod_profile/native_profile_records.h"

#include <algorithm>

#include "base/text.h"
#include "game_facts/reserved_paths.h"
#include "installations/native_inventory.h"
#include "mod_profile/profile_messages.h"
#include "native_formats/native_archive_rules.h"
#include "native_formats/native_pack.h"

namespace kestrine::mod_profile {

namespace fs = std::filesystem;

namespace {

// The paths move together; changing only some would leave one archive naming two different home
// folders.
void rebase_archive_paths(NativeArchive& archive, std::string_view home) {
  archive.package_path = canonicalize_brand_folder(archive.package_path, home);
  archive.manifest_path = canonicalize_brand_folder(archive.manifest_path, home);
  archive.assembly_path = canonicalize_brand_folder(archive.assembly_path, home);
  for (NativeArchiveFile& file : archive.files) file.path = canonicalize_brand_folder(file.path, home);
}

void rebase_packages(std::vector<ProfilePackage>& packages, std::string_view home) {
  for (ProfilePackage& package : packages) {
    if (package.native) rebase_archive_paths(*package.native, home);
  }
}

// With home "Kestrine", "/games/Corvane/Mods/Foo" splits into "", "games", "Corvane", "Mods" and
// "Foo" and is joined again as "/games/Kestrine/Mods/Foo" where the separator is a slash. The
// empty first component is what keeps the leading slash.
std::string rebase_observed_path(const std::string& path, std::string_view home) {
  std::vector<std::string_view> components;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find_first_of("/\\", start);
    components.push_back(std::string_view(path).substr(start, end == std::string::npos ? path.npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // The test runs before the decrement, so `i` goes from the last index down to 1 and `i - 1`
  // stays in range. Searching from the end leaves a game folder that itself lies under an earlier
  // Kestrine/Mods untouched.
  for (size_t i = components.size(); i-- > 1;) {
    if (equals_ignoring_ascii_case(components[i], "Mods") && is_brand_folder_name(components[i - 1])) {
      components[i - 1] = home;
      std::string joined;
      for (size_t j = 0; j < components.size(); ++j) {
        // The join happens even when the folder already is `home`, so two observations that differ
        // only in slash direction become equal.
        if (j > 0) joined += fs::path::preferred_separator;
        joined += components[j];
      }
      return joined;
    }
  }
  return path;
}

bool has_native_basis(const ProfilePackage& package) { return package.dependency_basis == kNativeBasis; }

// The status of a step does not matter: a plan whose native steps are all applied still counts
// until it is removed from the profile.
bool plan_has_native_step(const std::optional<ModProfile>& profile) {
  if (!profile || !profile->pending_plan) return false;
  return std::any_of(profile->pending_plan->steps.begin(), profile->pending_plan->steps.end(),
                     [](const InstallStep& step) { return has_native_basis(step.package); });
}

// The array keeps the order of the packages, so the same records in another order compare as
// different.
json::Value packages_value(const std::vector<ProfilePackage>& packages) {
  json::Array values;
  for (const ProfilePackage& package : packages) values.push_back(profile_package_to_value(package));
  return json::Value(std::move(values));
}

// Adds without passing the largest value, so hostile sizes cannot wrap around the limit.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

void rebase_profile_native_paths(const fs::path& game_folder, ModProfile& profile) {
  const std::string_view home = installations::native_home_folder_name(game_folder, installations::kNativeModsSubPath);
  rebase_packages(profile.packages, home);
  if (profile.pending_plan) {
    // Only the archive inside each step is rebased. Observations are left as recorded, because
    // observations_equal rebases its own copies when it compares them.
    for (InstallStep& step : profile.pending_plan->steps) {
      if (step.package.native) rebase_archive_paths(*step.package.native, home);
    }
  }
  if (profile.rollback) rebase_packages(profile.rollback->before_packages, home);
}

InstallObservation rebase_observation_paths(InstallObservation observation, std::string_view home) {
  for (std::optional<std::string>* path :
       {&observation.manifest_path, &observation.package_path, &observation.assembly_path}) {
    // An absent path stays absent; only the caller's copy is changed, since the observation is
    // taken by value.
    if (*path) **path = rebase_observed_path(**path, home);
  }
  return observation;
}

bool observations_equal(const fs::path& game_folder, const std::optional<InstallObservation>& first,
                        const std::optional<InstallObservation>& second) {
  return observations_equal(installations::native_home_folder_name(game_folder, installations::kNativeModsSubPath), first,
                            second);
}

bool observations_equal(std::string_view home, const std::optional<InstallObservation>& first,
                        const std::optional<InstallObservation>& second) {
  // Both sides are rebased because either may have been recorded under the other brand folder.
  auto rebased = [&](const std::optional<InstallObservation>& observation) -> std::optional<InstallObservation> {
    if (!observation) return std::nullopt;
    return rebase_observation_paths(*observation, home);
  };
  return install_observation_to_value(rebased(first)) == install_observation_to_value(rebased(second));
}

Status validate_native_profile_package(const ProfilePackage& package) {
  const PackageSource& source = package.source;
  if (!has_native_basis(package)) {
    if (package.native || source.provider == kProviderNativeLocal) return fail(incomplete_profile());
    return {};
  }
  // This exit must come before the next check, which would refuse the dependency for having no
  // archive. An installed package that does carry one goes on and is refused.
  if (source.provider == kProviderInstalled && !package.native) return {};
  if (!package.native) return fail(incomplete_profile());
  const NativeArchive& archive = *package.native;
  // Running the archive rules first lets their specific message win over the general one below.
  KS_TRY(native_packages::validate_native_archive(archive));

  std::vector<std::string> required_ids;
  for (const NativeDependency& dependency : archive.required) required_ids.push_back(dependency.id);
  const std::set<std::string> required_keys = dependency_key_set(required_ids);
  // The count is compared as well as the set, so repeated dependencies are refused: "a" listed
  // twice against one required "a" gives equal sets but sizes 2 and 1.
  const bool agrees =
      source.provider == kProviderNativeLocal && !source.author && !source.slug &&
      source.url == std::string(kLocalArchiveUrlPrefix) + archive.sha256 && package.id == archive.id &&
      package.name == archive.name && package.version == archive.version && package.ownership == kOwnershipNative &&
      package.enabled && (!package.archive_sha256 || *package.archive_sha256 == archive.sha256) &&
      package.dependencies.size() == required_keys.size() && dependency_key_set(package.dependencies) == required_keys;
  if (!agrees) return fail(incomplete_profile());
  return {};
}

Status validate_native_pack_plan(const InstallPlan& plan) {
  if (!plan.native_pack) return {};
  const NativePackDocument& stored = *plan.native_pack;
  KS_TRY_ASSIGN(checked, native_packages::validate_native_pack_document(stored));
  // The validator returns a document of its own; a stored descriptor that differs from it in any
  // compared field is refused, not silently replaced.
  if (!(checked == stored)) return fail(incomplete_profile());
  if (plan.steps.size() != stored.packages.size() || plan.requested_roots.size() != stored.packages.size()) {
    return fail(incomplete_profile());
  }
  // Only the requested roots must follow the pack's order. Steps are looked up by ID below, so
  // they may be in another order.
  for (size_t i = 0; i < stored.packages.size(); ++i) {
    if (plan.requested_roots[i] != stored.packages[i].id) return fail(incomplete_profile());
  }

  uint64_t file_count = 0;
  uint64_t file_bytes = 0;
  // Turns false at the first step that is not applied, after which only planned steps pass:
  // applied, planned, applied fails at the third.
  bool all_earlier_applied = true;
  for (const InstallStep& step : plan.steps) {
    const ProfilePackage& package = step.package;
    if (step.action == kActionPreserve || package.source.provider != kProviderNativeLocal || !has_native_basis(package) ||
        !package.native) {
      return fail(incomplete_profile());
    }
    const NativeArchive& archive = *package.native;
    auto entry = std::find_if(stored.packages.begin(), stored.packages.end(),
                              [&](const NativePackPackage& candidate) { return candidate.id == archive.id; });
    if (entry == stored.packages.end()) return fail(incomplete_profile());
    // The descriptor entry is rebuilt from the step's archive and compared whole, so an archive
    // that shares only the ID does not pass.
    KS_TRY_ASSIGN(from_archive, native_packages::native_pack_package_from_archive(archive));
    if (!(from_archive == *entry)) return fail(incomplete_profile());

    file_count = saturating_add(file_count, archive.files.size());
    for (const NativeArchiveFile& file : archive.files) file_bytes = saturating_add(file_bytes, file.size);
    // The totals run across all steps and are tested after each archive. Exactly 32,768 files
    // still pass; one more fails.
    if (file_count > kNativePackPlanMaxFiles || file_bytes > kNativePackPlanMaxFileBytes) {
      return fail(incomplete_profile());
    }

    // Some applied steps, then at most one step under way, then planned ones.
    if (step.status != kStatusPlanned) {
      if (!all_earlier_applied) return fail(incomplete_profile());
      if (step.status != kStatusApplied) all_earlier_applied = false;
    } else {
      all_earlier_applied = false;
    }
  }
  return {};
}

Status check_native_records_unchanged(const std::optional<ModProfile>& stored, const ModProfile& proposed) {
  // Tested first, so an unfinished native install is reported as such and not as a conflict
  // between records.
  if (plan_has_native_step(proposed) || plan_has_native_step(stored)) return fail(std::string(kResumeNativeInstall));
  // With nothing stored the list is empty, so a proposed profile that introduces a native record
  // fails the comparison below.
  const std::vector<ProfilePackage> stored_records =
      stored ? native_profile_records(stored->packages) : std::vector<ProfilePackage>();
  if (packages_value(stored_records) != packages_value(native_profile_records(proposed.packages))) {
    return fail(std::string(kCatalogConflictsWithNative));
  }
  if (proposed.pending_plan) {
    // The stored and proposed records are known to be equal here, so the stored keys cover both
    // profiles.
    std::set<std::string> native_keys;
    for (const ProfilePackage& record : stored_records) native_keys.insert(match_key(record.id));
    for (const InstallStep& step : proposed.pending_plan->steps) {
      if (native_keys.contains(match_key(step.package.id))) return fail(std::string(kCatalogConflictsWithNative));
    }
  }
  return {};
}

// The index is also the number of applied steps before it: applied, applied, planned gives 2.
// Applied steps after the first unapplied one are not counted, and callers cannot tell an empty
// list from a finished one.
std::optional<size_t> count_applied_steps(const std::vector<InstallStep>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].status != kStatusApplied) return i;
  }
  return std::nullopt;
}

std::vector<ProfilePackage> native_profile_records(const std::vector<ProfilePackage>& packages) {
  std::vector<ProfilePackage> records;
  for (const ProfilePackage& package : packages) {
    // Only the basis is tested, so installed dependencies without an archive are kept too.
    if (has_native_basis(package)) records.push_back(package);
  }
  return records;
}

std::set<std::string> dependency_key_set(const std::vector<std::string>& ids) {
  std::set<std::string> keys;
  // IDs with the same match key collapse into one, so the set can be smaller than the list;
  // validate_native_profile_package relies on this to find repeats.
  for (const std::string& id : ids) keys.insert(match_key(id));
  return keys;
}

}  // namespace kestrine::mod_profile
