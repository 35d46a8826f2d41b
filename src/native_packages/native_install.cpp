#include "native_packages/native_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/durable_write.h"
#include "base/fault_injection.h"
#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/temp_name.h"
#include "base/text.h"
#include "installations/native_inventory.h"
#include "mod_profile/native_profile_records.h"
#include "mod_profile/plan_steps.h"
#include "mod_profile/profile_commands.h"
#include "mod_profile/profile_validation.h"
#include "mod_profile/rollback/pack_checkpoint.h"
#include "native_packages/native_archive.h"
#include "native_packages/native_archive_rules.h"
#include "native_packages/native_guards.h"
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

std::string_view home_folder_of(const fs::path& game) {
  return installations::native_home_folder_name(game, installations::kNativeModsSubPath);
}

// Each record's file must still have its digest.
Status verify_prepared_files(const fs::path& game_folder, const std::vector<ObservedNativeFile>& files) {
  for (const ObservedNativeFile& file : files) {
    KS_TRY_ASSIGN(current, sha256_optional_target(game_folder, fs::path(file.relative_path)));
    if (current != file.sha256) {
      return fail(fmt::format("{} changed during native package preparation. Refresh before retrying.", file.relative_path));
    }
  }
  return {};
}

// The archive the pending plan of a single native ZIP records, or why the plan is no such plan.
Result<NativeArchive> resumable_native_archive(const ModProfile& profile) {
  if (!profile.pending_plan) return fail(mod_profile::incomplete_profile());
  const mod_profile::InstallPlan& plan = *profile.pending_plan;
  if (plan.native_pack) return fail(std::string(kResumePackPlan));
  const InstallStep* only = nullptr;
  size_t changing = 0;
  bool native_basis = true;
  for (const InstallStep& step : plan.steps) {
    native_basis = native_basis && step.package.dependency_basis == mod_profile::kNativeBasis;
    if (step.action == mod_profile::kActionPreserve) continue;
    ++changing;
    only = &step;
  }
  if (changing != 1 || !native_basis || only->package.source.provider != mod_profile::kProviderNativeLocal) {
    return fail(std::string(kFinishCatalogPlan));
  }
  if (!only->package.native) return fail(mod_profile::incomplete_profile());
  return *only->package.native;
}

// Whether two archive records are the same in every field.
bool native_archives_equal(const NativeArchive& recorded, const NativeArchive& inspected) {
  return native_archive_to_value(recorded) == native_archive_to_value(inspected);
}

// Whether the list holds a text with the match key of `text`.
bool contains_match_key(const std::vector<std::string>& list, std::string_view text) {
  const std::string key = match_key(text);
  return std::any_of(list.begin(), list.end(), [&](const std::string& item) { return match_key(item) == key; });
}

// Whether a pin with exactly this id, version and url exists.
bool has_archive_pin(const std::vector<mod_profile::ArchivePin>& pins, std::string_view id, std::string_view version,
                     std::string_view url) {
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

// Match key of each path -> its record (the later of two equal keys wins), and -> its digest.
std::map<std::string, NativeArchiveFile> index_archive_files(const std::vector<NativeArchiveFile>& files) {
  std::map<std::string, NativeArchiveFile> index;
  for (const NativeArchiveFile& file : files) index[match_key(file.path)] = file;
  return index;
}

std::map<std::string, std::string> index_file_hashes(const std::vector<NativeArchiveFile>& files) {
  std::map<std::string, std::string> index;
  for (const NativeArchiveFile& file : files) index[match_key(file.path)] = file.sha256;
  return index;
}

// The game folder, checked and locked as both commands begin.
struct LockedGame {
  fs::path folder;
  NativeUpdateLock lock;
};

Result<LockedGame> lock_game(std::string_view game_root, const platform::ProcessList& processes,
                             SharedServerProcessRecord& server_record) {
  KS_TRY_ASSIGN(game, mod_profile::resolve_profile_game_root(game_root, mod_profile::ServerFolders::Allowed));
  KS_TRY(ensure_game_stopped_for_native_packages(processes));
  KS_TRY_ASSIGN(lock, lock_native_updates(game, processes, server_record));
  return LockedGame{std::move(game), std::move(lock)};
}

// A private copy of the source ZIP in the game folder, flushed; deleted when the object ends. The
// install reads only the copy, so the source changing afterwards cannot reach the installation.
struct StagedArchive {
  StagingFile copy;
  UniqueFd source;  // held open until the command ends
};

Result<StagedArchive> stage_archive_copy(const fs::path& game, std::string_view source_path) {
  KS_TRY_ASSIGN(copy, StagingFile::create(game, mod_profile::kProfileStagingPrefix));
  UniqueFd source(::open(std::string(source_path).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!source) return fail(os_error(errno));
  struct stat st;
  if (::fstat(source.get(), &st) != 0) return fail(os_error(errno));
  if (static_cast<uint64_t>(st.st_size) > kArchiveMaxBytes) return fail(std::string(kArchiveTooLarge));

  KS_TRY(fault_point("write"));
  auto block = std::make_unique_for_overwrite<char[]>(kHashBlockBytes);
  uint64_t copied = 0;
  while (copied <= kArchiveMaxBytes) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kHashBlockBytes, kArchiveMaxBytes + 1 - copied));
    const ssize_t n = ::read(source.get(), block.get(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t written = ::write(copy.fd(), block.get() + done, static_cast<size_t>(n - done));
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return fail(os_error(errno));
      done += written;
    }
    copied += static_cast<uint64_t>(n);
  }
  if (copied > kArchiveMaxBytes) return fail(std::string(kArchiveTooLarge));
  KS_TRY(copy.sync());
  copy.close();
  return StagedArchive{std::move(copy), std::move(source)};
}

// The pending plan and the fresh plan must describe the same packages, installed as they were.
Status check_resumed_plan(const fs::path& game, const std::vector<InstallStep>& pending,
                          const std::vector<InstallStep>& fresh) {
  const Error changed{std::string(kDependenciesChanged)};
  if (pending.size() != fresh.size()) return fail(changed);
  for (size_t i = 0; i < pending.size(); ++i) {
    const InstallStep& old_step = pending[i];
    const InstallStep& new_step = fresh[i];
    if (match_key(old_step.package.id) != match_key(new_step.package.id) ||
        old_step.package.version != new_step.package.version ||
        old_step.package.dependencies != new_step.package.dependencies) {
      return fail(changed);
    }
    const bool applied_change =
        old_step.status == mod_profile::kStatusApplied && old_step.action != mod_profile::kActionPreserve;
    if (!applied_change && !mod_profile::observations_equal(game, old_step.before, new_step.before)) return fail(changed);
  }
  return {};
}

std::string new_plan_id(const NativeArchive& archive) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return fmt::format("native-{}-{}", nanoseconds, archive.sha256.substr(0, 12));
}

// What the step hook checks the prepared transaction against.
struct HookContext {
  const fs::path& game;
  const platform::ProcessList& processes;
  const std::vector<ObservedNativeFile>& observed_files;
  const std::vector<NativeArchiveFile>& archive_files;
  std::map<std::string, NativeArchiveFile> archive_index;
  std::map<std::string, std::string> owned_hashes;
  ModProfile& working;
  size_t step_index;
};

// Runs once the update is staged, immediately before any installed file is replaced: the "applying"
// state with its targets is on disk before the first file changes.
Status apply_staged_native_package(HookContext& context, const std::vector<UpdateTarget>& targets,
                                   const fs::path& staging_folder) {
  KS_TRY(ensure_game_stopped_for_native_packages(context.processes));
  KS_TRY(verify_prepared_files(context.game, context.observed_files));
  for (const NativeArchiveFile& file : context.archive_files) {
    KS_TRY_ASSIGN(staged, sha256_optional_target(staging_folder, fs::path(file.path)));
    if (staged != file.sha256) return fail(std::string(kStagedFilesDiffer));
  }
  for (const UpdateTarget& target : targets) {
    const std::string key = match_key(target.relative_path);
    const auto archive_file = context.archive_index.find(key);
    const bool in_archive = archive_file != context.archive_index.end();
    bool owned = in_archive ? target.replacement_sha256 == archive_file->second.sha256 : !target.replacement_sha256;
    if (target.original_sha256) {
      const auto recorded = context.owned_hashes.find(key);
      owned = owned && recorded != context.owned_hashes.end() && recorded->second == *target.original_sha256;
    }
    if (!owned) {
      return fail(fmt::format("Native package ownership or bytes changed at {}. Existing files were preserved.",
                              target.relative_path));
    }
  }
  if (targets.empty()) return fail(std::string(kNoInstallableFiles));

  return mod_profile::record_step_applying(context.game, context.working, context.step_index, targets);
}

Status check_expected_plan(const ModProfileRead& read, const std::optional<std::string>& expected_plan_id) {
  std::optional<std::string> pending_id;
  if (read.profile && read.profile->pending_plan) pending_id = read.profile->pending_plan->id;
  if (pending_id != expected_plan_id) return fail(std::string(kPendingInstallChanged));
  if (read.profile) KS_TRY(mod_profile::ensure_no_pack_recovery(*read.profile));
  return {};
}

}  // namespace

const json::RecordDesc<NativePackageReview>& json_record(const NativePackageReview&) {
  using R = NativePackageReview;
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
  const fs::path& game = locked.folder;
  KS_TRY(refuse_retained_updates(game));
  KS_TRY_ASSIGN(read, mod_profile::read_profile_lock(game));
  KS_TRY_ASSIGN(archive, inspect_native_archive(source, home_folder_of(game)));

  NativePackageReview review;
  if (read.profile && read.profile->pending_plan) {
    review.plan_id = read.profile->pending_plan->id;
    KS_TRY(mod_profile::ensure_no_pack_recovery(*read.profile));
    KS_TRY_ASSIGN(recorded, resumable_native_archive(*read.profile));
    if (!native_archives_equal(recorded, archive)) return fail(std::string(kNotTheRecordedZip));
    KS_TRY(plan_native_install(game, read.profile, {archive}));
    review.action = "resume";
  } else {
    KS_TRY_ASSIGN(plan, plan_native_install(game, read.profile, {archive}));
    review.action = std::move(plan.action);
  }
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
  KS_TRY_ASSIGN(locked, lock_game(game_root, processes, server_record));
  const fs::path& game = locked.folder;
  {
    // Under the lock no other writer stages a profile or an archive copy here: whatever is left
    // under that name was left by an install or profile write that never finished.
    KS_TRY_ASSIGN(folder, open_folder_no_follow(game));
    remove_leftover_staging_files(folder.get(), mod_profile::kProfileStagingPrefix);
  }
  KS_TRY_ASSIGN(first_read, mod_profile::read_profile_lock(game));
  KS_TRY(mod_profile::check_profile_revision(first_read, expected_revision));
  KS_TRY(check_expected_plan(first_read, expected_plan_id));
  KS_TRY(recover_retained_updates(game));
  KS_TRY_ASSIGN(read, mod_profile::settle_interrupted_step(game, std::move(first_read), processes));

  KS_TRY_ASSIGN(staged, stage_archive_copy(game, source));
  KS_TRY_ASSIGN(archive, inspect_native_archive(staged.copy.path().string(), home_folder_of(game)));
  if (archive.sha256 != expected_sha256) return fail(std::string(kReviewedZipChanged));
  KS_TRY_ASSIGN(plan, plan_native_install(game, read.profile, {archive}));

  ModProfile working = read.profile ? *read.profile : mod_profile::new_mod_profile(game);
  if (working.pending_plan) {
    KS_TRY_ASSIGN(recorded, resumable_native_archive(working));
    if (!native_archives_equal(recorded, archive)) return fail(std::string(kZipNotThePlans));
    KS_TRY(check_resumed_plan(game, working.pending_plan->steps, plan.steps));
  } else {
    working.pending_plan = mod_profile::InstallPlan{new_plan_id(archive), {archive.id}, plan.steps, std::nullopt};
    ModProfile without_checkpoint = working;
    without_checkpoint.rollback.reset();
    KS_TRY(mod_profile::validate_mod_profile(game, without_checkpoint));
    KS_TRY(mod_profile::begin_pack_checkpoint(game, read, working));
    KS_TRY(mod_profile::write_profile_lock(game, working));
  }

  const std::string url = std::string(mod_profile::kLocalArchiveUrlPrefix) + archive.sha256;
  if (!has_archive_pin(working.archives, archive.id, archive.version, url)) {
    working.archives.push_back({archive.id, archive.version, url, archive.sha256});
  }
  const std::optional<size_t> step_index = first_non_preserve_step(working.pending_plan->steps);
  if (!step_index) return fail(mod_profile::incomplete_profile());
  for (size_t i = 0; i < *step_index; ++i) mod_profile::mark_plan_step_applied(working, i);

  InstallStep& step = working.pending_plan->steps[*step_index];
  if (step.status != mod_profile::kStatusApplied) {
    step.package.archive_sha256 = archive.sha256;
    step.status = mod_profile::kStatusDownloaded;
    step.targets.reset();
    KS_TRY(mod_profile::write_profile_lock(game, working));

    const mod_profile::ProfilePackage* recorded = find_profile_package(read.profile, archive.id);
    const std::vector<NativeArchiveFile> owned =
        recorded != nullptr && recorded->native ? recorded->native->files : std::vector<NativeArchiveFile>{};
    HookContext context{game,  processes, plan.observed_files, archive.files, index_archive_files(archive.files),
                        index_file_hashes(owned), working, *step_index};
    KS_TRY(apply_native_mod_update(staged.copy.path(), game, fs::path(archive.package_path), owned,
                                   [&context](const std::vector<UpdateTarget>& targets, const fs::path& staging) {
                                     return apply_staged_native_package(context, targets, staging);
                                   }));
    mod_profile::mark_plan_step_applied(working, *step_index);
    KS_TRY(mod_profile::write_profile_lock(game, working));
  }

  if (!contains_match_key(working.requested_roots, archive.id)) working.requested_roots.push_back(archive.id);
  working.pending_plan.reset();
  return mod_profile::write_profile_lock(game, working);
}

}  // namespace kestrine::native_packages
