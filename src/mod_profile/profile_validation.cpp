/*
 * Decides whether a parsed mod profile may be used, by checking its texts, digests, limits and the
 * links between packages, archive pins, pending plan and checkpoint. validate_mod_profile runs
 * numbered parts in order and stops at the first failure: first schema, game folder, packages and
 * pins, then the plan, then the checkpoint. Packages from all of these places pass through
 * check_profile_package, which skips the rules for a record equal to one that passed earlier. That
 * memory is the only state kept between calls and has its own lock. The checks written here share
 * the incomplete-profile sentence, except those for schema and game folder.
 */
#include "mod_profile/profile_validation.h"

#include <algorithm>
#include <map>
#include <set>
#include <shared_mutex>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/outside_hosts.h"
#include "base/safe_fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "game_facts/reserved_paths.h"
#include "mod_profile/native_profile_records.h"
#include "mod_profile/profile_messages.h"
#include "mod_profile/retained_package_rules.h"

namespace kestrine::mod_profile {

namespace fs = std::filesystem;

namespace {

// Compares exactly, so "Native" fails where "native" is allowed.
bool is_one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// An absent text fails here, unlike an absent digest in is_hash_or_absent.
bool is_valid_optional_text(const std::optional<std::string>& text) { return text && is_valid_profile_text(*text); }

bool is_hash_or_absent(const std::optional<std::string>& digest) { return !digest || is_sha256_hex(*digest); }

// Every entry valid text, no two equal once lower-cased (backslashes kept).
bool are_unique_ids(const std::vector<const std::string*>& ids) {
  std::unordered_set<std::string> seen;
  seen.reserve(ids.size());
  for (const std::string* id : ids) {
    // For "ModA" and "moda" the second insert finds "moda" already there, so the list fails. An
    // empty list passes.
    if (!is_valid_profile_text(*id) || !seen.insert(lower_unicode(*id)).second) return false;
  }
  return true;
}

bool are_unique_ids(const std::vector<std::string>& ids) {
  std::vector<const std::string*> views;
  views.reserve(ids.size());
  for (const std::string& id : ids) views.push_back(&id);
  return are_unique_ids(views);
}

// Collects pointers so that whole packages are not copied; they are used only during this call.
bool are_unique_package_ids(const std::vector<ProfilePackage>& packages) {
  std::vector<const std::string*> ids;
  ids.reserve(packages.size());
  for (const ProfilePackage& package : packages) ids.push_back(&package.id);
  return are_unique_ids(ids);
}

}  // namespace

// Only the recorded folder is brought to canonical form; `game_folder` is compared as given, so
// callers must pass it canonical already. If canonical_path fails, the profile counts as
// incomplete, not as belonging to another folder.
Status check_profile_game_root(const fs::path& game_folder, const ModProfile& profile) {
  auto recorded = canonical_path(fs::path(profile.game_root));
  if (!recorded) return incomplete_profile_failure();
  if (*recorded != game_folder) {
    return fail(fmt::format("{} belongs to a different game folder. It was preserved.", kProfileLockFileName));
  }
  return {};
}

namespace {

// Keeps two rules. An id, version and url may be pinned once, and all pins of one id and version
// must agree on the digest whatever their url. With 1.0 pinned from url X with digest D, a pin
// from url Y passes with D and fails with E, and a second pin from X fails even with D.
Status check_archive_pins(const std::vector<ArchivePin>& archives) {
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  std::map<std::pair<std::string, std::string>, std::string> digest_of_version;
  for (const ArchivePin& pin : archives) {
    if (!is_valid_profile_text(pin.id) || !is_valid_profile_text(pin.version) || !is_valid_profile_text(pin.url) ||
        !is_sha256_hex(pin.sha256)) {
      return incomplete_profile_failure();
    }
    std::string key = match_key(pin.id);
    if (!seen.emplace(key, pin.version, pin.url).second) return incomplete_profile_failure();
    // `seen` took a copy of the key, so this last use may move it. For a known version try_emplace
    // keeps the first digest, which is then compared with this pin's.
    auto [known, added] = digest_of_version.try_emplace({std::move(key), pin.version}, pin.sha256);
    if (!added && known->second != pin.sha256) return incomplete_profile_failure();
  }
  return {};
}

// Needs `step.before` to be set; check_pending_plan calls it only then. An install step never gets
// here, because it may not have an observation.
Status check_step_observation(const InstallStep& step, bool native_plan) {
  const InstallObservation& before = *step.before;
  const ProfilePackage& package = step.package;
  if (!is_valid_profile_text(before.id) || !is_valid_profile_text(before.version) ||
      match_key(before.id) != match_key(package.id) ||
      !is_one_of(before.ownership, {kOwnershipNative, kOwnershipVortex, kOwnershipManual})) {
    return incomplete_profile_failure();
  }
  // A native plan accepts only the native loader type, and a catalog plan only the other three.
  const bool loader_allowed =
      native_plan ? before.loader_type == kLoaderNativeMod
                  : is_one_of(before.loader_type, {kLoaderRedLoaderLibrary, kLoaderBepInExPlugin, kLoaderRedLoaderMod});
  if (!loader_allowed) return incomplete_profile_failure();
  // An update may replace only a package seen with native ownership, and it may not switch the
  // package on or off.
  if (step.action == kActionUpdate && (before.ownership != kOwnershipNative || before.enabled != package.enabled)) {
    return incomplete_profile_failure();
  }
  // A preserved package must have been seen enabled, with the owner and version the plan records,
  // since the step changes nothing.
  if (step.action == kActionPreserve &&
      (before.ownership != package.ownership || before.version != package.version || !before.enabled)) {
    return incomplete_profile_failure();
  }
  return {};
}

// Targets belong to a step being applied or already applied. A planned or downloaded step fails
// even with an empty list, because the status is tested whatever the list holds.
Status check_step_targets(const std::vector<TargetReceipt>& targets, const std::string& status) {
  if (targets.size() > kMaxStepTargets) return incomplete_profile_failure();
  if (status != kStatusApplying && status != kStatusApplied) return incomplete_profile_failure();
  std::unordered_set<std::string> keys;
  keys.reserve(targets.size());
  for (const TargetReceipt& target : targets) {
    KS_TRY(check_reserved_update_path(fs::path(target.relative_path)));
    // Paths equal under match_key count as one file, which may not have two receipts in a step.
    if (!keys.insert(match_key(target.relative_path)).second) return incomplete_profile_failure();
    if (!is_hash_or_absent(target.original_sha256) || !is_hash_or_absent(target.replacement_sha256)) {
      return incomplete_profile_failure();
    }
  }
  return {};
}

// Needs `pending_plan` to be set. Counts and ids are checked first, then each step in order, since
// a step may depend only on steps before it.
Status check_pending_plan(const ModProfile& profile) {
  const InstallPlan& plan = *profile.pending_plan;
  if (!is_valid_profile_text(plan.id) || plan.steps.empty() || plan.steps.size() > kMaxPlanSteps) {
    return incomplete_profile_failure();
  }
  const size_t roots = plan.requested_roots.size();
  // A plan with a native pack may have from one root up to the limit; any other plan has exactly
  // one.
  if (plan.native_pack ? (roots < 1 || roots > kMaxNativePlanRoots) : roots != 1) return incomplete_profile_failure();
  if (!are_unique_ids(plan.requested_roots)) return incomplete_profile_failure();
  std::vector<const std::string*> step_ids;
  step_ids.reserve(plan.steps.size());
  for (const InstallStep& step : plan.steps) step_ids.push_back(&step.package.id);
  if (!are_unique_ids(step_ids)) return incomplete_profile_failure();

  // The first step settles the kind of the whole plan. It exists, as a plan without steps was
  // refused above.
  const bool native_plan = plan.steps.front().package.dependency_basis == kNativeBasis;
  const std::string_view expected_provider = native_plan ? kProviderNativeLocal : kProviderCatalog;
  // Holds the ids as written, not lower-cased or as match keys. If B depends on A, the order A, B
  // passes, while B, A fails because the set is still empty at B. A dependency spelled "moda" does
  // not find a step "ModA".
  std::unordered_set<std::string> earlier_ids;
  size_t dependency_total = 0;
  bool applying_seen = false;
  for (const InstallStep& step : plan.steps) {
    const ProfilePackage& package = step.package;
    KS_TRY(check_profile_package(package));
    // Native and catalog packages cannot be mixed in one plan.
    if ((package.dependency_basis == kNativeBasis) != native_plan) return incomplete_profile_failure();
    dependency_total += package.dependencies.size();
    if (dependency_total > kMaxPlanDependencies) return incomplete_profile_failure();
    for (const std::string& dependency : package.dependencies) {
      if (!earlier_ids.contains(dependency)) return incomplete_profile_failure();
    }
    if (!is_one_of(step.action, {kActionInstall, kActionPreserve, kActionUpdate})) return incomplete_profile_failure();
    if (!is_one_of(step.status, {kStatusPlanned, kStatusDownloaded, kStatusApplying, kStatusApplied})) {
      return incomplete_profile_failure();
    }
    // Both sides are yes or no: an observation must exist exactly when the action is not install.
    // An install with an observation gives true against false and fails, as does an update without
    // one.
    if (step.before.has_value() != (step.action != kActionInstall)) return incomplete_profile_failure();
    // Preserved packages may have another owner or provider, as the plan leaves them alone.
    if (step.action != kActionPreserve &&
        (package.ownership != kOwnershipNative || package.source.provider != expected_provider)) {
      return incomplete_profile_failure();
    }
    if (step.action == kActionPreserve && !package.enabled) return incomplete_profile_failure();
    if (step.before) KS_TRY(check_step_observation(step, native_plan));
    // A planned step may still lack its digest. From downloaded on, the digest must be present and
    // pinned for the same id, version and url.
    if (step.action != kActionPreserve && step.status != kStatusPlanned &&
        (!package.archive_sha256 || !has_matching_archive_pin(profile.archives, package))) {
      return incomplete_profile_failure();
    }
    // At most one step can be in the middle of its changes, and it must name the files it touches.
    if (step.status == kStatusApplying) {
      if (applying_seen || !step.targets || step.targets->empty()) return incomplete_profile_failure();
      applying_seen = true;
    }
    if (step.targets) KS_TRY(check_step_targets(*step.targets, step.status));
    // Added last, so a step that names itself as a dependency fails.
    earlier_ids.insert(package.id);
  }
  // By now the set holds the ids of all steps, so each requested root must be one of them, spelled
  // the same way.
  for (const std::string& root : plan.requested_roots) {
    if (!earlier_ids.contains(root)) return incomplete_profile_failure();
  }
  return validate_native_pack_plan(plan);
}

// Compares by position, so the same files in another order do not match. An absent digest equals
// only another absent one.
bool same_retained_and_step_targets(const std::vector<RetainedTarget>& retained,
                                    const std::vector<TargetReceipt>& targets) {
  if (retained.size() != targets.size()) return false;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (!same_relative_path(retained[i].relative_path, targets[i].relative_path) ||
        retained[i].original_sha256 != targets[i].original_sha256 ||
        retained[i].replacement_sha256 != targets[i].replacement_sha256) {
      return false;
    }
  }
  return true;
}

// Keeps only whether the name passed; its own error is dropped in favour of the caller's sentence.
bool is_pack_workspace_name(std::string_view name) { return check_pack_workspace_name(name).has_value(); }

// Package records that passed their rules, kept whole. Every profile write checks every package it
// holds, and a pack install writes the same packages hundreds of times; the rules read nothing but
// the record, so one equal field by field to a remembered record passes again without running
// them. Anything else, including any record that changed, is checked in full. A pack encodes two
// profiles at once, so lookups share the lock; only a record added takes it alone.
class CheckedPackages {
 public:
  bool contains(const ProfilePackage& package) const {
    const std::shared_lock reading(mutex_);
    // Several records can share a key, such as one package both enabled and disabled, so each
    // candidate is compared in full.
    auto [first, last] = records_.equal_range(lookup_key(package));
    return std::any_of(first, last, [&](const auto& entry) { return entry.second == package; });
  }

  void add(const ProfilePackage& package) {
    const std::unique_lock writing(mutex_);
    const size_t files = package.native ? package.native->files.size() : 0;
    // Bounded by the file records kept: a profile's worth at the most, then started afresh.
    if (files > kMaxRememberedFiles) return;
    // Clears everything instead of choosing what to drop. With 65,000 file records kept, a package
    // with 600 more would make 65,600, above 65,536, so the memory restarts with that package
    // alone and `files_` at 600.
    if (files_ + files > kMaxRememberedFiles || records_.size() >= kMaxRememberedPackages) {
      records_.clear();
      files_ = 0;
    }
    // Two threads that both missed the same record may each add it; the copy takes room but
    // changes no answer.
    records_.emplace(lookup_key(package), package);
    files_ += files;
  }

 private:
  static constexpr size_t kMaxRememberedFiles = 65536;
  static constexpr size_t kMaxRememberedPackages = 4096;

  // Equal records have equal keys; the records themselves are compared in full.
  static std::string lookup_key(const ProfilePackage& package) {
    // The zero bytes keep id "a" with version "bc" apart from id "ab" with version "c". A shared
    // key would only mean more comparisons, not a false match.
    std::string key = package.id;
    key += '\0';
    key += package.version;
    key += '\0';
    if (package.native) key += package.native->sha256;
    return key;
  }

  // Mutable so that the const lookup can take it.
  mutable std::shared_mutex mutex_;
  std::unordered_multimap<std::string, ProfilePackage> records_;
  // The sum of native file records over `records_`; it must change together with the map, under
  // the exclusive lock.
  size_t files_ = 0;
};

CheckedPackages& checked_packages() {
  static CheckedPackages packages;
  return packages;
}

// Must keep depending on the record alone. A rule that looked at the profile or the disk could
// pass once and then be skipped for an equal record when its answer had changed.
Status check_profile_package_rules(const ProfilePackage& package) {
  if (!is_valid_profile_text(package.id) || !is_valid_profile_text(package.name) ||
      !is_valid_profile_text(package.version) ||
      !is_one_of(package.ownership, {kOwnershipNative, kOwnershipVortex, kOwnershipManual}) ||
      package.dependencies.size() > kMaxPackageDependencies ||
      !is_one_of(package.dependency_basis, {kNativeBasis, kCatalogBasis}) ||
      !std::all_of(package.dependencies.begin(), package.dependencies.end(),
                   [](const std::string& dependency) { return is_valid_profile_text(dependency); }) ||
      !is_hash_or_absent(package.archive_sha256)) {
    return incomplete_profile_failure();
  }
  KS_TRY(validate_native_profile_package(package));
  const PackageSource& source = package.source;
  if (source.provider == kProviderNativeLocal) return {};
  if (source.provider == kProviderInstalled) {
    // An installed package has no known origin, so any author, slug or url is refused.
    if (source.author || source.slug || source.url) return incomplete_profile_failure();
    return {};
  }
  if (source.provider == kProviderCatalog) {
    // Author, slug and url are tested before they are dereferenced. The url must equal the address
    // rebuilt from author, slug and version, so changing the version without the url fails.
    if (!is_valid_optional_text(source.author) || !is_valid_optional_text(source.slug) || !source.url ||
        *source.url != catalog_download_address(*source.author, *source.slug, package.version)) {
      return incomplete_profile_failure();
    }
    return {};
  }
  return incomplete_profile_failure();
}

}  // namespace

// The limit counts bytes, not characters. Empty or blank text fails, and the UTF-8 check has to
// come before the loop, which decodes the text.
bool is_valid_profile_text(std::string_view text) {
  if (text.size() > kMaxProfileTextBytes || !is_valid_utf8(text) || trim_unicode_whitespace(text).empty()) {
    return false;
  }
  for (size_t i = 0; i < text.size();) {
    // next_scalar moves `i` past the character it reads; the loop has no step of its own.
    if (is_control_character(next_scalar(text, i))) return false;
  }
  return true;
}

// Works byte by byte with upper-case hex: a space becomes %20 and "é" becomes %C3%A9. A slash
// becomes %2F, so a name cannot add a path segment.
std::string percent_encode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::string_view("!'()*-._~").find(c) != std::string_view::npos;
    if (plain) {
      out.push_back(c);
    } else {
      // The cast keeps bytes above 0x7F from being formatted as negative numbers.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Stored urls are compared with this text exactly, so a change to the host, path or encoding would
// make catalog packages already recorded fail. A version "1.0+2" appears as "1.0%2B2".
std::string catalog_download_address(std::string_view author, std::string_view slug, std::string_view version) {
  return fmt::format("https://{}/mods/{}/{}/download/{}", outside_hosts::catalog_web, percent_encode_component(author),
                     percent_encode_component(slug), percent_encode_component(version));
}

Status validate_mod_profile(const fs::path& game_folder, const ModProfile& profile) {
  for (size_t part = 0; part < kProfileValidationParts; ++part) {
    KS_TRY(validate_mod_profile_part(game_folder, profile, part));
  }
  return {};
}

// One part passing says nothing about the others; a caller that runs parts singly must run them
// all.
Status validate_mod_profile_part(const fs::path& game_folder, const ModProfile& profile, size_t part) {
  switch (part) {
    case 0: {
      // Checked first, so that a profile with an unknown schema gets this sentence and not the
      // incomplete one.
      if (profile.schema_version != 1 && profile.schema_version != 2) {
        return fail(fmt::format("{} uses unsupported schema {}. Update Manager to read it; the file was preserved.",
                                kProfileLockFileName, profile.schema_version));
      }
      KS_TRY(check_profile_game_root(game_folder, profile));
      // The size limits come before the uniqueness checks, so oversized lists are refused without
      // being walked.
      if (profile.packages.size() > kMaxProfilePackages || profile.requested_roots.size() > kMaxProfileRequestedRoots ||
          profile.archives.size() > kMaxArchivePins || !are_unique_package_ids(profile.packages) ||
          !are_unique_ids(profile.requested_roots)) {
        return incomplete_profile_failure();
      }
      for (const ProfilePackage& package : profile.packages) KS_TRY(check_profile_package(package));
      return check_archive_pins(profile.archives);
    }
    case 1:
      return profile.pending_plan ? check_pending_plan(profile) : Status();
    default:
      return check_pack_checkpoint(profile);
  }
}

// Only passing records are remembered; a failing one is checked again each time.
Status check_profile_package(const ProfilePackage& package) {
  if (checked_packages().contains(package)) return {};
  KS_TRY(check_profile_package_rules(package));
  checked_packages().add(package);
  return {};
}

Status check_pack_checkpoint(const ModProfile& profile) {
  if (!profile.rollback) return {};
  const PackCheckpoint& checkpoint = *profile.rollback;
  // A checkpoint needs schema 2, so a schema 1 profile that carries one is refused.
  if (profile.schema_version != 2 || !is_valid_profile_text(checkpoint.plan_id) ||
      !is_valid_profile_text(checkpoint.root_name) ||
      !is_one_of(checkpoint.phase, {kPhaseAvailable, kPhaseRestoring, kPhaseDiscarding}) ||
      !is_pack_workspace_name(checkpoint.workspace) || checkpoint.before_packages.size() > kMaxCheckpointPackages ||
      checkpoint.before_requested_roots.size() > kMaxCheckpointRequestedRoots ||
      checkpoint.receipts.size() > kMaxCheckpointReceipts || !are_unique_package_ids(checkpoint.before_packages) ||
      !are_unique_ids(checkpoint.before_requested_roots)) {
    return incomplete_profile_failure();
  }
  for (const ProfilePackage& package : checkpoint.before_packages) KS_TRY(check_profile_package(package));

  const InstallPlan* plan = profile.pending_plan ? &*profile.pending_plan : nullptr;
  std::unordered_set<std::string> receipt_keys;
  for (size_t i = 0; i < checkpoint.receipts.size(); ++i) {
    const PackReceipt& receipt = checkpoint.receipts[i];
    // Step indexes must rise strictly: 0, 2, 5 passes, while 2, 2 or 2, 1 fails. A receipt may be
    // marked restored only once the phase has left available.
    if (receipt.step_index > kMaxRetainedSlot ||
        (i > 0 && receipt.step_index <= checkpoint.receipts[i - 1].step_index) ||
        !is_valid_profile_text(receipt.package_id) || !receipt_keys.insert(match_key(receipt.package_id)).second ||
        (checkpoint.phase == kPhaseAvailable && receipt.restored)) {
      return incomplete_profile_failure();
    }
    KS_TRY(validate_retained_package(checkpoint.workspace, receipt.step_index, receipt.files.targets));
    // A checkpoint may stand without a pending plan, and then its receipts have no steps to be
    // compared with.
    if (plan != nullptr) {
      // Has to come before the lookup in `steps`, since the index comes from the stored file.
      if (receipt.step_index >= plan->steps.size()) return incomplete_profile_failure();
      const InstallStep& step = plan->steps[receipt.step_index];
      // A preserved step cannot have a receipt, as it changes no files. Targets are compared only
      // if the step has recorded some.
      if (match_key(step.package.id) != match_key(receipt.package_id) || step.action == kActionPreserve ||
          (step.targets && !same_retained_and_step_targets(receipt.files.targets, *step.targets))) {
        return incomplete_profile_failure();
      }
    }
  }
  // A pending plan must be the one the checkpoint was made for, and a checkpoint being discarded
  // may not have a plan beside it.
  if (plan != nullptr && (plan->id != checkpoint.plan_id || checkpoint.phase == kPhaseDiscarding)) {
    return incomplete_profile_failure();
  }
  return {};
}

// Without a url or a digest the answer is false, not an error. Version, url and digest must be
// equal exactly; only the id is compared by match_key.
bool has_matching_archive_pin(const std::vector<ArchivePin>& archives, const ProfilePackage& package) {
  if (!package.source.url || !package.archive_sha256) return false;
  const std::string key = match_key(package.id);
  return std::any_of(archives.begin(), archives.end(), [&](const ArchivePin& pin) {
    return pin.version == package.version && pin.url == *package.source.url && pin.sha256 == *package.archive_sha256 &&
           match_key(pin.id) == key;
  });
}

// An empty list gives false; applied followed by planned gives true.
bool any_step_not_applied(const std::vector<InstallStep>& steps) {
  return std::any_of(steps.begin(), steps.end(), [](const InstallStep& step) { return step.status != kStatusApplied; });
}

}  // namespace kestrine::mod_profile
