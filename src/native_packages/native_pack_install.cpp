#include "native_packages/native_pack_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/fault_injection.h"
#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/text.h"
#include "game_facts/native_guards.h"
#include "installations/native_package_inspection.h"
#include "mod_profile/native_profile_records.h"
#include "mod_profile/plan_steps.h"
#include "mod_profile/profile_commands.h"
#include "mod_profile/rollback/pack_checkpoint.h"
#include "mod_profile/rollback_store/pack_store.h"
#include "native_formats/native_archive_rules.h"
#include "native_formats/native_pack.h"
#include "native_packages/native_install_steps.h"
#include "native_packages/native_pack_archives.h"
#include "native_packages/native_pack_review.h"
#include "native_packages/native_planning.h"
#include "updates/update_recovery.h"

namespace kestrine::native_packages {

namespace fs = std::filesystem;
using mod_profile::ModProfile;
using mod_profile::ModProfileRead;

namespace {

Result<std::string> new_pack_plan_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (nanoseconds < 0) return fail("The system clock is set before 1970. Correct it before installing a pack.");
  return fmt::format("native-pack-{}", nanoseconds);
}

// One source copied into a new snapshot file, at most `limit` bytes; `size` is set to the count.
// Its bytes are flushed with the others' (see snapshot_pack_archives).
Result<StagingFile> snapshot_one(const fs::path& folder, const std::string& source, uint64_t limit, uint64_t& size) {
  // A link at the name, a folder or anything but an ordinary file is no ZIP the user selected;
  // opening without blocking keeps a FIFO from holding the command.
  UniqueFd input(::open(source.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!input) {
    if (errno == ELOOP) return fail(std::string(kPackArchivesBeyondLimits));
    return fail(fmt::format("Could not open a selected ZIP: {}", os_error_text(errno)));
  }
  struct stat st;
  if (::fstat(input.get(), &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit) {
    return fail(std::string(kPackArchivesBeyondLimits));
  }
  KS_TRY_ASSIGN(copy, StagingFile::create(folder, mod_profile::kProfileStagingPrefix));
  KS_TRY(fault_point("write"));
  KS_TRY_ASSIGN(copied, copy_at_most(input.get(), copy, limit));
  if (copied > limit) return fail(std::string(kPackArchiveGrew));
  size = copied;
  copy.close();
  return copy;
}

// The first archive whose id has the match key of `package_id`.
std::optional<size_t> find_package_archive(const std::vector<NativeArchive>& archives, std::string_view package_id) {
  const std::string key = match_key(package_id);
  for (size_t i = 0; i < archives.size(); ++i) {
    if (match_key(archives[i].id) == key) return i;
  }
  return std::nullopt;
}

// The next step of a plan, checked against a fresh plan.
struct CheckedStep {
  size_t step;
  size_t archive;                             // its package's archive
  std::vector<ObservedNativeFile> observed;  // the fresh plan's observed files
};

// The match keys of the packages of the steps already applied.
std::set<std::string> applied_package_keys(const std::vector<mod_profile::InstallStep>& steps) {
  std::set<std::string> keys;
  for (const mod_profile::InstallStep& step : steps) {
    if (step.status == mod_profile::kStatusApplied) keys.insert(match_key(step.package.id));
  }
  return keys;
}

}  // namespace

Result<std::vector<StagingFile>> snapshot_pack_archives(const fs::path& folder, const std::vector<std::string>& sources,
                                                        size_t package_count, const SnapshotReader& meanwhile) {
  if (sources.size() != package_count || sources.empty() || sources.size() > kNativePackMaxPackages ||
      !std::all_of(sources.begin(), sources.end(), is_usable_pack_source)) {
    return fail(std::string(kSelectEveryPackZip));
  }
  std::vector<StagingFile> snapshots;  // deleted with the vector on any failure
  // Every copy is on disk before the pack goes on; their flushes are issued together, so that
  // their waits for the disk overlap instead of adding up.
  FlushBatch flushes;
  uint64_t total = 0;
  for (const std::string& source : sources) {
    const uint64_t limit = std::min<uint64_t>(kNativePackMaxArchiveBytes - total, kArchiveMaxBytes);
    uint64_t size = 0;
    KS_TRY_ASSIGN(copy, snapshot_one(folder, source, limit, size));
    total += size;
    flushes.add_file(copy.path());
    snapshots.push_back(std::move(copy));
  }
  // Reading the copies changes nothing on disk, so it goes on while they are written back.
  std::future<Status> flushed;
  if (meanwhile && !fault_plan_keeps_order()) {
    try {
      flushed = std::async(std::launch::async, [&] { return flushes.flush(); });
    } catch (const std::system_error&) {
      // No thread to spare: flushed first.
    }
  }
  // Nothing of the game folder has changed yet.
  auto saved = [](Status status) -> Status {
    if (status || status.error().kind == ErrorKind::Interrupted) return status;
    return fail(Error(fmt::format("Could not save the copies of the pack's archives to disk: {}. No package was "
                                  "changed.",
                                  status.error().message),
                      status.error().kind));
  };
  if (!flushed.valid()) KS_TRY(saved(flushes.flush()));
  if (meanwhile) meanwhile(snapshots);
  if (flushed.valid()) KS_TRY(saved(flushed.get()));
  return snapshots;
}

Result<ModProfileRead> install_native_pack(std::string_view game_root, const std::vector<std::string>& sources,
                                           std::string_view document, const std::optional<std::string>& expected_revision,
                                           const std::optional<std::string>& expected_plan_id,
                                           const platform::ProcessList& processes,
                                           SharedServerProcessRecord& server_record) {
  KS_TRY_ASSIGN(descriptor, read_native_pack_document(document));
  KS_TRY_ASSIGN(locked, lock_game(game_root, processes, server_record));
  const fs::path& game = locked.folder;
  KS_TRY_ASSIGN(first_read, mod_profile::read_profile_lock(game));
  KS_TRY(mod_profile::check_profile_revision(first_read, expected_revision));
  mod_profile::remove_unrecorded_profile_leftovers(game, first_read);
  {
    KS_TRY_ASSIGN(pending, find_matching_pack_plan(first_read.profile ? &*first_read.profile : nullptr, descriptor));
    const std::optional<std::string> pending_id = pending != nullptr ? std::optional(pending->id) : std::nullopt;
    if (pending_id != expected_plan_id) return fail(std::string(kPendingPackChanged));
  }
  KS_TRY(recover_retained_updates(game));
  KS_TRY_ASSIGN(read, mod_profile::settle_interrupted_step(game, std::move(first_read), processes));

  std::optional<Result<PackArchives>> inspected;
  KS_TRY_ASSIGN(snapshots, snapshot_pack_archives(game, sources, descriptor.packages.size(),
                                                  [&](const std::vector<StagingFile>& copies) {
                                                    std::vector<std::string> paths;
                                                    for (const StagingFile& copy : copies) {
                                                      paths.push_back(copy.path().string());
                                                    }
                                                    inspected = inspect_pack_archives(descriptor.name, paths, descriptor,
                                                                                      home_folder_of(game));
                                                  }));
  KS_TRY_ASSIGN(checked, std::move(*inspected));
  const std::vector<NativeArchive>& archives = checked.archives;
  KS_TRY_ASSIGN(plan, plan_native_install(game, read.profile ? &*read.profile : nullptr, archives));

  ModProfile working = read.profile ? *read.profile : mod_profile::new_mod_profile(game);
  pin_pack_archives(working, archives);
  KS_TRY_ASSIGN(resumed, find_matching_pack_plan(&working, descriptor));
  if (resumed != nullptr) {
    KS_TRY(check_pack_plan_unchanged(game, *resumed, plan.steps));
    KS_TRY(check_pack_profile_limits(game, working));
  } else {
    KS_TRY_ASSIGN(plan_id, new_pack_plan_id());
    working.pending_plan = native_pack_plan(std::move(plan_id), descriptor, std::move(plan.steps));
    KS_TRY(check_pack_profile_limits(game, working));
    KS_TRY(mod_profile::begin_pack_checkpoint(game, read, working));
  }
  // Each package is unpacked while the one before it is applied, the first while the plan is
  // written.
  StagingAhead ahead;
  auto stage_ahead = [&](size_t index) {
    if (!working.pending_plan || index >= working.pending_plan->steps.size()) return;
    const std::optional<size_t> archive = find_package_archive(archives, working.pending_plan->steps[index].package.id);
    if (archive) ahead.start(snapshots[*archive].path(), game, step_ownership(working, archives[*archive]));
  };
  if (working.pending_plan) {
    if (const std::optional<size_t> first = mod_profile::count_applied_steps(working.pending_plan->steps)) {
      stage_ahead(*first);
    }
  }
  // The plan, and for a new plan its recovery point, are on disk before any package is touched.
  KS_TRY(mod_profile::store_profile_lock(game, working));

  // The plans made before each package read what the one before read, and mostly find it unchanged.
  FileDigestMemo digests;
  installations::InventoryMemo inventory;
  ParsedManifestMemo manifests;
  mod_profile::SlotReceiptMemo receipts;
  PackReplan replan{{}, &digests, &inventory, &manifests};
  ProfileWriteBehind written;
  DownloadedEncodeAhead downloaded;
  for (;;) {
    // The profile the next package first stores is encoded while the checks run.
    if (working.pending_plan) {
      if (const std::optional<size_t> step = mod_profile::count_applied_steps(working.pending_plan->steps)) {
        const std::optional<size_t> archive =
            find_package_archive(archives, working.pending_plan->steps[*step].package.id);
        if (archive) downloaded.start(game, working, *step, archives[*archive]);
      }
    }
    // The checks before each package, and after the last, run while the profile the package before
    // left is written.
    auto checked = [&]() -> Result<std::optional<CheckedStep>> {
      if (!working.pending_plan) return fail(mod_profile::incomplete_profile());
      const std::optional<size_t> step = mod_profile::count_applied_steps(working.pending_plan->steps);
      if (!step) {
        // The last plan reads every file again, whatever the earlier ones read.
        KS_TRY_ASSIGN(fresh, plan_native_install(game, &working, archives));
        KS_TRY(check_pack_plan_unchanged(game, *working.pending_plan, fresh.steps));
        KS_TRY(verify_prepared_files(game, fresh.observed_files));
        KS_TRY(ensure_game_stopped_for_native_packages(processes));
        return std::optional<CheckedStep>();
      }
      KS_TRY(ensure_game_stopped_for_native_packages(processes));
      replan.applied = applied_package_keys(working.pending_plan->steps);
      KS_TRY_ASSIGN(fresh, plan_native_install(game, &working, archives, &replan));
      KS_TRY(check_pack_plan_unchanged(game, *working.pending_plan, fresh.steps));
      const std::optional<size_t> archive = find_package_archive(archives, working.pending_plan->steps[*step].package.id);
      if (!archive) return fail(mod_profile::incomplete_profile());
      return std::optional<CheckedStep>(CheckedStep{*step, *archive, std::move(fresh.observed_files)});
    }();
    std::optional<mod_profile::EncodedProfile> encoded = downloaded.take();
    KS_TRY(written.finish());
    KS_TRY_ASSIGN(next, std::move(checked));
    if (!next) break;
    const PlanStepInstall install{game,          processes, snapshots[next->archive].path(), archives[next->archive],
                                  next->observed, kPackStagedFilesDiffer, &digests, &ahead, &written,
                                  encoded ? &*encoded : nullptr, &receipts};
    stage_ahead(next->step + 1);
    KS_TRY(install_plan_step(install, working, next->step));
    if (encoded) downloaded.let_go(std::move(*encoded));
  }

  for (const NativePackPackage& package : descriptor.packages) {
    if (!contains_match_key(working.requested_roots, package.id)) working.requested_roots.push_back(package.id);
  }
  working.pending_plan.reset();
  auto written_last = mod_profile::write_profile_lock(game, working);
  // Each removal waits for the disk to release the copy's blocks: they overlap, unless a fault plan
  // keeps the order, when the copies go one after another as they are dropped.
  if (!fault_plan_keeps_order()) {
    (void)run_waiting_on_disk(snapshots.size(), [&](uint64_t index) {
      const StagingFile removed = std::move(snapshots[index]);
      return Status();
    });
  }
  return written_last;
}

}  // namespace kestrine::native_packages
