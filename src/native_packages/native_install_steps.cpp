#include "native_packages/native_install_steps.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/fault_injection.h"
#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/text.h"
#include "game_facts/native_guards.h"
#include "installations/native_inventory.h"
#include "mod_profile/plan_steps.h"
#include "mod_profile/profile_lock.h"
#include "native_packages/native_archive.h"
#include "updates/native_ownership.h"
#include "updates/update_apply.h"

namespace kestrine::native_packages {

namespace fs = std::filesystem;
using mod_profile::InstallStep;
using mod_profile::ModProfile;

namespace {

// What one call of the kernel's copy moves at most.
constexpr uint64_t kKernelCopyBytes = 8 * 1024 * 1024;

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

// One observed file must still have the digest planning saw.
Status verify_prepared_file(const fs::path& game_folder, const ObservedNativeFile& file, FileDigestMemo* digests) {
  KS_TRY_ASSIGN(current, sha256_optional_target(game_folder, fs::path(file.relative_path), digests));
  if (current != file.sha256) {
    return fail(fmt::format("{} changed during native package preparation. Refresh before retrying.", file.relative_path));
  }
  return {};
}

// What the step hook checks the prepared transaction against.
struct HookContext {
  const PlanStepInstall& install;
  std::map<std::string, NativeArchiveFile> archive_index;
  std::map<std::string, std::string> owned_hashes;
  ModProfile& working;
  size_t step_index;
  std::optional<mod_profile::EncodedProfile> applied;  // the profile with the step applied, encoded
};

// Runs once the update is staged, immediately before any installed file is replaced: the "applying"
// state with its targets is on disk before the first file changes.
Status apply_staged_package(HookContext& context, const std::vector<UpdateTarget>& targets,
                            const fs::path& staging_folder) {
  const PlanStepInstall& install = context.install;
  const std::vector<ObservedNativeFile>& observed = install.observed;
  const std::vector<NativeArchiveFile>& files = install.archive.files;
  // The game's processes, each installed file the plan observed and each staged file are checked
  // side by side; the answer is the first refusal in that order.
  KS_TRY(run_beside_unless_ordered(1 + observed.size() + files.size(), [&](uint64_t i) -> Status {
    if (i == 0) return ensure_game_stopped_for_native_packages(install.processes);
    if (i <= observed.size()) return verify_prepared_file(install.game, observed[i - 1], install.digests);
    const NativeArchiveFile& file = files[i - 1 - observed.size()];
    KS_TRY_ASSIGN(staged, sha256_optional_target(staging_folder, fs::path(file.path)));
    if (staged != file.sha256) return fail(std::string(install.staged_files_differ));
    return {};
  }));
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

  KS_TRY_ASSIGN(applied, mod_profile::record_step_applying(install.game, context.working, context.step_index, targets,
                                                           install.receipts));
  context.applied = std::move(applied);
  return {};
}

// Records the step "downloaded" from the archive, as the step first stores it.
void mark_step_downloaded(ModProfile& working, size_t step_index, const NativeArchive& archive) {
  InstallStep& step = working.pending_plan->steps[step_index];
  step.package.archive_sha256 = archive.sha256;
  step.status = mod_profile::kStatusDownloaded;
  step.targets.reset();
}

}  // namespace

Result<LockedGame> lock_game(std::string_view game_root, const platform::ProcessList& processes,
                             SharedServerProcessRecord& server_record) {
  KS_TRY_ASSIGN(game, mod_profile::resolve_profile_game_root(game_root, mod_profile::ServerFolders::Allowed));
  KS_TRY(ensure_game_stopped_for_native_packages(processes));
  KS_TRY_ASSIGN(lock, lock_native_updates(game, processes, server_record));
  return LockedGame{std::move(game), std::move(lock)};
}

std::string_view home_folder_of(const fs::path& game) {
  return installations::native_home_folder_name(game, installations::kNativeModsSubPath);
}

Status verify_prepared_files(const fs::path& game_folder, const std::vector<ObservedNativeFile>& files,
                             FileDigestMemo* digests) {
  // Every installed package's files are checked before each package of a pack: side by side.
  return run_beside_unless_ordered(
      files.size(), [&](uint64_t i) -> Status { return verify_prepared_file(game_folder, files[i], digests); });
}

bool contains_match_key(const std::vector<std::string>& list, std::string_view text) {
  const std::string key = match_key(text);
  return std::any_of(list.begin(), list.end(), [&](const std::string& item) { return match_key(item) == key; });
}

Result<uint64_t> copy_at_most(int source, StagingFile& copy, uint64_t limit) {
  uint64_t copied = 0;
  // The kernel copies the bytes itself (or shares them, where the file system can), without their
  // passing through here; a file system it cannot do that for refuses the first call, and the
  // bytes then pass through a buffer.
  while (copied <= limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kKernelCopyBytes, limit + 1 - copied));
    const ssize_t n = ::copy_file_range(source, nullptr, copy.fd(), nullptr, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && copied == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) break;
    if (n < 0) return fail(os_error(errno));
    if (n == 0) return copied;
    copied += static_cast<uint64_t>(n);
  }
  if (copied > limit) return copied;
  auto block = std::make_unique_for_overwrite<char[]>(kHashBlockBytes);
  while (copied <= limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kHashBlockBytes, limit + 1 - copied));
    const ssize_t n = ::read(source, block.get(), want);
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
  return copied;
}

NativeModOwnership step_ownership(const ModProfile& working, const NativeArchive& archive) {
  const mod_profile::ProfilePackage* recorded = find_profile_package(working, archive.id);
  return NativeModOwnership{fs::path(archive.package_path), recorded != nullptr && recorded->native
                                                                 ? recorded->native->files
                                                                 : std::vector<NativeArchiveFile>{}};
}

void StagingAhead::start(fs::path archive_copy, fs::path game, NativeModOwnership ownership) {
  if (fault_plan_keeps_order()) return;
  Staging& staging = started_.emplace_back();
  staging.archive_copy = std::move(archive_copy);
  staging.ownership = std::move(ownership);
  try {
    staging.thread = std::thread([&staging, game = std::move(game)] {
      try {
        staging.staged.emplace(stage_native_mod_update(staging.archive_copy, game, staging.ownership));
      } catch (...) {
        staging.thrown = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    // No thread to spare: the package is staged in its turn instead.
    started_.pop_back();
  }
}

std::optional<Result<StagedUpdate>> StagingAhead::take(const fs::path& archive_copy,
                                                       const NativeModOwnership& ownership) {
  const auto found = std::find_if(started_.begin(), started_.end(),
                                  [&](const Staging& staging) { return staging.archive_copy == archive_copy; });
  if (found == started_.end()) return std::nullopt;
  join(*found);
  std::optional<Result<StagedUpdate>> staged;
  std::exception_ptr thrown;
  if (found->ownership == ownership) {
    if (found->staged) staged.emplace(std::move(*found->staged));
    thrown = found->thrown;
  }
  started_.erase(found);
  if (thrown) std::rethrow_exception(thrown);
  return staged;
}

void StagingAhead::join(Staging& staging) {
  if (staging.thread.joinable()) staging.thread.join();
}

StagingAhead::~StagingAhead() {
  for (Staging& staging : started_) join(staging);
  // The workspaces staged and never applied are removed with them.
  started_.clear();
}

void ProfileWriteBehind::start(const fs::path& game, const ModProfile& profile,
                               std::optional<mod_profile::EncodedProfile> encoded, std::optional<fs::path> committed) {
  written_ = finish();
  if (!written_) return;
  encoded_ = std::move(encoded);
  auto write = [this, &profile, game, committed = std::move(committed)]() -> Status {
    if (committed) KS_TRY(finish_committed_update(*committed));
    return mod_profile::store_profile_lock(game, profile, encoded_ ? &*encoded_ : nullptr);
  };
  if (!fault_plan_keeps_order()) {
    try {
      thread_ = std::thread([this, write] {
        try {
          written_ = write();
          // The profile copy is let go here rather than on the thread that waits for the write.
          release_encoded();
        } catch (...) {
          thrown_ = std::current_exception();
        }
      });
      return;
    } catch (const std::system_error&) {
      // No thread to spare: written in turn instead.
    }
  }
  written_ = write();
}

void ProfileWriteBehind::release_encoded() {
  if (encoded_) mod_profile::recycle_profile_text(std::move(encoded_->bytes));
  encoded_.reset();
}

Status ProfileWriteBehind::finish() {
  if (thread_.joinable()) thread_.join();
  release_encoded();
  if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
  return std::exchange(written_, Status{});
}

ProfileWriteBehind::~ProfileWriteBehind() {
  if (thread_.joinable()) thread_.join();
}

void DownloadedEncodeAhead::start(const fs::path& game, const ModProfile& working, size_t step_index,
                                  const NativeArchive& archive) {
  if (std::optional<mod_profile::EncodedProfile> untaken = take()) {
    mod_profile::recycle_profile_text(std::move(untaken->bytes));
  }
  if (fault_plan_keeps_order() || !working.pending_plan || step_index >= working.pending_plan->steps.size()) return;
  try {
    encoded_ = std::async(std::launch::async, [game, &working, step_index, &archive,
                                                    used = std::exchange(used_, std::nullopt)]() mutable {
      std::optional<mod_profile::EncodedProfile> encoded;
      try {
        mod_profile::EncodedProfile downloaded{working, {}};
        mark_step_downloaded(downloaded.profile, step_index, archive);
        // A failure is left to the write in turn, which answers it in its place.
        if (auto bytes = mod_profile::encode_profile_lock(game, downloaded.profile)) {
          downloaded.bytes = std::move(*bytes);
          encoded.emplace(std::move(downloaded));
        }
      } catch (...) {
        // As a failure: encoded in turn.
      }
      used.reset();
      return encoded;
    });
  } catch (const std::system_error&) {
    // No thread to spare: encoded in turn instead.
  }
}

std::optional<mod_profile::EncodedProfile> DownloadedEncodeAhead::take() {
  if (!encoded_.valid()) return std::nullopt;
  return encoded_.get();
}

void DownloadedEncodeAhead::let_go(mod_profile::EncodedProfile used) {
  mod_profile::recycle_profile_text(std::move(used.bytes));
  used_ = std::move(used.profile);
}

Status install_plan_step(const PlanStepInstall& install, ModProfile& working, size_t step_index) {
  if (!working.pending_plan || step_index >= working.pending_plan->steps.size()) {
    return fail(mod_profile::incomplete_profile());
  }
  // The package's files as this program last installed them, before the step changes the record.
  const NativeModOwnership ownership = step_ownership(working, install.archive);
  const std::vector<NativeArchiveFile>& owned = ownership.files;

  mark_step_downloaded(working, step_index, install.archive);
  KS_TRY(mod_profile::store_profile_lock(install.game, working, install.downloaded));

  HookContext context{install,    index_archive_files(install.archive.files), index_file_hashes(owned), working,
                      step_index, std::nullopt};
  const PreApplyHook hook = [&context](const std::vector<UpdateTarget>& targets, const fs::path& staging) {
    return apply_staged_package(context, targets, staging);
  };
  std::optional<Result<StagedUpdate>> staged =
      install.ahead != nullptr ? install.ahead->take(install.archive_copy, ownership) : std::nullopt;
  // A pack finishes the workspace behind, with the profile.
  std::optional<fs::path> committed;
  if (staged) {
    if (!*staged) return fail(std::move(staged->error()));
    KS_TRY(apply_staged_native_mod_update(**staged, ownership, hook, install.behind != nullptr ? &committed : nullptr));
  } else {
    KS_TRY(apply_native_mod_update(install.archive_copy, install.game, ownership.packageFolder, owned, hook));
  }
  mod_profile::mark_plan_step_applied(working, step_index);
  if (install.behind != nullptr) {
    install.behind->start(install.game, working, std::move(context.applied), std::move(committed));
    return {};
  }
  KS_TRY(mod_profile::store_profile_lock(install.game, working, context.applied ? &*context.applied : nullptr));
  return {};
}

}  // namespace kestrine::native_packages
