/*
 * Installs one package archive as a single update transaction and keeps the profile file in step
 * with it. The command checks the request against the pending plan, copies the archive into the
 * game folder, hashes that copy and hands the same copy to run_update_transaction. The transaction
 * calls back with its staged files and list of changes, and the callback either refuses them or
 * records the step "applying". Both sides work on one ModProfile through the context, so the
 * command's last write builds on what the callback recorded.
 */
#include "mod_profile/package_application.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/fault_injection.h"
#include "base/nul_byte.h"
#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/temp_name.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "mod_profile/native_profile_records.h"
#include "mod_profile/plan_steps.h"
#include "mod_profile/profile_commands.h"
#include "mod_profile/profile_messages.h"
#include "mod_profile/rollback/pack_checkpoint.h"
#include "mod_profile/staged_package_check.h"
#include "updates/update_lock.h"
#include "updates/update_recovery.h"
#include "updates/update_transaction.h"

namespace kestrine::mod_profile {

namespace fs = std::filesystem;

namespace {

// The downloaded archive copied to a new ".kestrine-profile-XXXXXX" file of the game folder and
// flushed, so the file hashed is the file unpacked and lies on the game folder's file system. The
// copy is deleted when the answer is dropped. Failures are the error's own text.
Result<StagingFile> copy_into_game_folder(const fs::path& game_folder, std::string_view source) {
  KS_TRY_ASSIGN(copy, create_profile_staging_file(game_folder));
  const fs::path source_path(source);
  // c_str() ends at the first NUL, so a path holding one would open a different file from the one
  // named.
  if (has_nul_byte(source_path)) return fail(os_error(EINVAL));
  // O_NONBLOCK: a FIFO at the path must not hang the open.
  UniqueFd input(::open(source_path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!input) return fail(os_error(errno));
  struct stat st;
  // Asked of the open descriptor, not the path, so the type check and the copy concern the same
  // file.
  if (::fstat(input.get(), &st) != 0) return fail(os_error(errno));
  // A device would never end.
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("Expected an ordinary file at {}", display_path(source_path)));
  KS_TRY(fault_point("copy"));
  KS_TRY(copy_file_contents(input.get(), copy.fd()));
  KS_TRY(copy.sync());
  copy.close();
  return copy;
}

// A change that leaves its file as it was cannot harm another mod.
bool alters_file(const UpdateTarget& change) {
  // A file the change creates has no original digest, so it differs from its replacement and
  // counts as altered.
  return change.original_sha256 != change.replacement_sha256;
}

bool is_protected(const std::string& key, const std::vector<ProtectedKey>& protected_keys) {
  for (const ProtectedKey& entry : protected_keys) {
    if (key == entry.key) return true;
    // The '/' test keeps siblings apart: directory "mods/foo" covers "mods/foo/a.dll", where
    // key[8] is '/', but not "mods/foobar", where key[8] is 'b'.
    if (entry.directory && key.size() > entry.key.size() && key.starts_with(entry.key) && key[entry.key.size()] == '/') {
      return true;
    }
  }
  return false;
}

}  // namespace

Status apply_staged_profile_package(StagedPackageContext& context, const std::vector<UpdateTarget>& changes,
                                    const fs::path& staging_folder) {
  // The command made this check before copying; repeating it catches files that changed while the
  // archive was copied and staged.
  KS_TRY(check_expected_files(context.game_folder, context.expected_files));
  InstallStep& step = context.profile.pending_plan->steps.at(context.step_index);
  KS_TRY_ASSIGN(manifest, check_staged_package_archive(staging_folder, step));

  fs::path location = manifest.relative_path;
  // A step that replaces a package must hit the manifest already installed, wherever that lies;
  // only without a previous package does the archive's own manifest path decide.
  if (step.before) {
    if (!step.before->manifest_path) return fail(incomplete_profile());
    KS_TRY_ASSIGN(installed, relative_install_path(context.game_folder, *step.before->manifest_path));
    location = std::move(installed);
  }
  const std::string location_key = path_match_key(location);
  auto replaced = std::find_if(changes.begin(), changes.end(), [&](const UpdateTarget& change) {
    return path_match_key(fs::path(change.relative_path)) == location_key;
  });
  if (replaced == changes.end()) return fail(std::string(kManifestNotReplaced));
  // The change at that place must write the staged manifest itself, not some other file. An
  // install must also find the place empty: an original digest there means a file already exists.
  if (replaced->replacement_sha256 != manifest.sha256 ||
      (step.action == kActionInstall && replaced->original_sha256.has_value())) {
    return fail(std::string(kInstallLocationConflict));
  }

  if (!context.protected_keys.empty()) {
    for (const UpdateTarget& change : changes) {
      if (!alters_file(change)) continue;
      if (is_protected(path_match_key(fs::path(change.relative_path)), context.protected_keys)) {
        return fail(fmt::format(
            "The archive would change another installed package at {}. Its files were preserved; resolve the "
            "overlapping package contents before retrying.",
            display_path(fs::path(change.relative_path))));
      }
    }
  }

  // Comes last because it writes the profile: a refusal above leaves the step "downloaded" on
  // disk.
  KS_TRY(record_step_applying(context.game_folder, context.profile, context.step_index, changes));
  return {};
}

Result<ModProfileRead> apply_mod_profile_package(std::string_view game_root,
                                                 const std::optional<std::string>& expected_revision,
                                                 std::string_view package_id, std::string_view source,
                                                 const std::vector<ExpectedFile>& expected_files,
                                                 const std::vector<ProtectedPath>& protected_paths,
                                                 const platform::ProcessList& processes,
                                                 SharedServerProcessRecord& server_record) {
  KS_TRY_ASSIGN(game, resolve_profile_game_root(game_root, ServerFolders::Refused));
  KS_TRY_ASSIGN(lock, lock_native_updates(game, processes, server_record));
  KS_TRY_ASSIGN(stored, read_profile_lock(game));
  KS_TRY_ASSIGN(settled, settle_interrupted_step(game, std::move(stored), processes));
  // Compared after settling, so the page's revision must match the profile as settling left it,
  // not as it was first read.
  KS_TRY(check_profile_revision(settled, expected_revision));
  remove_unrecorded_profile_leftovers(game, settled);
  if (!settled.profile) return fail(incomplete_profile());
  ModProfile& profile = *settled.profile;
  KS_TRY(ensure_no_pack_recovery(profile));
  if (!profile.pending_plan) return fail(incomplete_profile());
  // The count of applied steps serves as the index of the next one: with two applied, steps[2] is
  // next.
  const std::optional<size_t> index = count_applied_steps(profile.pending_plan->steps);
  if (!index) return fail(incomplete_profile());
  const InstallStep& step = profile.pending_plan->steps[*index];
  if (step.package.source.provider != kProviderCatalog) return fail(std::string(kResumeNativeFromNativePackages));
  if (match_key(step.package.id) != match_key(package_id) || step.status != kStatusDownloaded ||
      step.action == kActionPreserve) {
    return fail(std::string(kNotNextDownloadedStep));
  }

  // Runs before the observed files are checked, because recovering an interrupted transaction can
  // change those files.
  KS_TRY(recover_retained_updates(game));
  KS_TRY(check_expected_files(game, expected_files));
  if (protected_paths.size() > kMaxProtectedPaths) return fail("Too many installed package paths for this plan.");
  KS_TRY_ASSIGN(protected_keys, protected_path_keys(game, protected_paths));
  std::optional<ModStatePreservation> layout;
  // Only an update passes the installed package's layout to the transaction; other actions leave
  // it empty.
  if (step.action == kActionUpdate) {
    if (!step.before) return fail(incomplete_profile());
    KS_TRY_ASSIGN(installed, inspect_installed_package(game, *step.before));
    layout = std::move(installed);
  }

  // Declared after the lock, so it is deleted before the lock is released.
  KS_TRY_ASSIGN(copy, copy_into_game_folder(game, source));
  KS_TRY_ASSIGN(digest, sha256_ordinary_file(copy.path()));
  // A step without a recorded digest is refused like one whose digest differs.
  if (!step.package.archive_sha256 || digest != *step.package.archive_sha256) {
    return fail(std::string(kArchiveDigestChanged));
  }

  // Holds references to the profile and the keys, so both must outlive the transaction below.
  StagedPackageContext context{game, expected_files, profile, *index, protected_keys};
  // If this fails after the callback's write, the file still says "applying". The next settling
  // finds, say, all originals in place and sets the step back to "downloaded".
  KS_TRY(run_update_transaction(copy.path(), game, layout, nullptr,
                                [&context](const std::vector<UpdateTarget>& changes, const fs::path& staging) {
                                  return apply_staged_profile_package(context, changes, staging);
                                }));
  // Also puts the step's package into the profile's package list, so the write below stores both
  // together.
  mark_plan_step_applied(profile, *index);
  return write_profile_lock(game, profile);
}

}  // namespace kestrine::mod_profile
