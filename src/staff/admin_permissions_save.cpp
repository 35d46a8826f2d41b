#include "staff/admin_permissions_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/durable_write.h"
#include "base/fault_injection.h"
#include "base/safe_fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "platform/known_folders.h"
#include "staff/admin_permissions_check.h"
#include "staff/policy_validation.h"

namespace kestrine::staff {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPermissionsStagingPrefix = ".permissions-";
constexpr std::string_view kBackupStagingPrefix = ".backup-";
constexpr auto kRetryDelay = std::chrono::milliseconds(100);
constexpr int kLockRetries = 20;
constexpr int kReplaceRetries = 10;

// What another program holding the file may cause for a moment: a held lock, or a refusal of
// access (Windows reports sharing and lock violations as such; here flock and EACCES/EPERM).
bool is_retryable(const Error& error) {
  return error.kind == ErrorKind::SharingViolation || error.kind == ErrorKind::AccessDenied;
}

bool is_backup_name(std::string_view name) {
  return name.size() == 64 + kBackupNameSuffix.size() && name.ends_with(kBackupNameSuffix) &&
         is_sha256_hex(name.substr(0, 64));
}

// Whether an existing backup already holds exactly `bytes`. Anything unreadable or different
// counts as not, and is then replaced.
bool backup_holds(const fs::path& folder, const std::string& name, std::string_view bytes) {
  auto stored = read_optional_target(folder, name, kAdminFileByteLimit);
  return stored && *stored && **stored == bytes;
}

// Keeps the newest backups by last-write time (ties by name); never removes `keep`, links,
// folders or files that are not named by a revision. Removal failures are passed over.
Status prune_backups(const fs::path& folder, const std::string& keep) {
  auto folder_fd = open_folder_no_follow(folder);
  if (!folder_fd)
    return fail(fmt::format("Could not inspect the permissions backup folder: {}", folder_fd.error().message));
  auto names = list_folder_names_at(folder_fd->get(), ".");
  if (!names) return fail(fmt::format("Could not inspect the permissions backup folder: {}", names.error().message));
  struct Backup {
    timespec modified;
    std::string name;
  };
  std::vector<Backup> backups;
  for (std::string& name : *names) {
    if (!is_backup_name(name)) continue;
    struct stat st;
    if (::fstatat(folder_fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    backups.push_back({st.st_mtim, std::move(name)});
  }
  if (backups.size() <= kPermissionsBackupRetention) return {};
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return std::tie(a.modified.tv_sec, a.modified.tv_nsec, a.name) <
           std::tie(b.modified.tv_sec, b.modified.tv_nsec, b.name);
  });
  const size_t excess = backups.size() - kPermissionsBackupRetention;
  for (size_t i = 0; i < excess; ++i) {
    if (backups[i].name == keep) continue;
    if (!fault_point("remove")) continue;
    (void)::unlinkat(folder_fd->get(), backups[i].name.c_str(), 0);
  }
  return {};
}

// Moves the staging file onto permissions.json while the file keeps its revision, retrying while
// another program briefly holds it. Answers what the user must know when the new file is in place
// but could not be flushed to disk.
Result<std::optional<std::string>> replace_permissions(StagingFile& staging, const fs::path& plugin_folder,
                                                       std::string_view expected_revision) {
  for (int retries = 0;; ++retries) {
    KS_TRY(check_permissions_unchanged(plugin_folder, expected_revision));
    auto replaced = replace_with_staging_file(staging, std::string(kPermissionsFileName));
    if (replaced) return std::optional<std::string>();
    // Once renamed the new file is in place; only the folder flush after it failed.
    if (staging.kept()) {
      return std::optional<std::string>(fmt::format(
          "permissions.json was replaced, but the change could not be flushed to disk: {}. After a power cut, read "
          "it again: the previous file may be back.",
          replaced.error().message));
    }
    if (!is_retryable(replaced.error()) || retries >= kReplaceRetries) {
      return fail(
          fmt::format("Could not replace permissions.json; it was left as it was: {}", replaced.error().message));
    }
    std::this_thread::sleep_for(kRetryDelay);
  }
}

}  // namespace

const json::RecordDesc<PermissionsWrite>& json_record(const PermissionsWrite&) {
  static const json::RecordDesc<PermissionsWrite> desc{
      "PermissionsWrite",
      {json::field("changed", &PermissionsWrite::changed), json::field("revision", &PermissionsWrite::revision),
       json::field("backupPath", &PermissionsWrite::backup_path), json::field("state", &PermissionsWrite::state),
       json::field("warning", &PermissionsWrite::warning)}};
  return desc;
}

Result<std::string> check_permissions_unchanged(const fs::path& plugin_folder, std::string_view expected_revision) {
  KS_TRY_ASSIGN(bytes, read_optional_target(plugin_folder, std::string(kPermissionsFileName), kAdminFileByteLimit));
  if (!bytes) return fail("permissions.json was removed after it was read. Read it again before saving.");
  if (sha256_hex(*bytes) != expected_revision) {
    return fail(
        "permissions.json changed after it was read, in F7, by Admin or in another editor. Read it again before "
        "saving; nothing was written.");
  }
  return std::move(*bytes);
}

Result<fs::path> back_up_permissions(const fs::path& backup_folder, std::string_view revision, std::string_view bytes) {
  // Folders this user alone can enter: the backups hold the policy's Steam ids and notes.
  KS_TRY(create_folder_with_parents(backup_folder, "the permissions backup folder"));
  const std::string name = fmt::format("{}{}", revision, kBackupNameSuffix);
  const fs::path backup = backup_folder / name;
  KS_TRY_ASSIGN(exists, refuse_linked_path(backup_folder, name));
  if (exists && backup_holds(backup_folder, name, bytes)) {
    // The same content again: its backup counts as the newest. A failure here only affects pruning.
    if (fault_point("set file time")) (void)::utimensat(AT_FDCWD, backup.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  } else {
    // A backup whose bytes do not match its name was damaged or planted: it is replaced, never
    // trusted.
    auto staging = stage_file(backup_folder, kBackupStagingPrefix, bytes);
    if (!staging) return fail(fmt::format("Could not write the permissions backup: {}", staging.error().message));
    KS_TRY(move_path(staging->path(), backup, exists));
    staging->keep();
  }
  KS_TRY(prune_backups(backup_folder, name));
  return backup;
}

Result<platform::LockFile> lock_permissions_file(const fs::path& plugin_folder) {
  KS_TRY(refuse_linked_path(plugin_folder, std::string(kPermissionsLockFileName)));
  const fs::path path = plugin_folder / kPermissionsLockFileName;
  for (int retries = 0;; ++retries) {
    auto lock = platform::LockFile::acquire(path);
    if (lock) return lock;
    // The lock opens no link and nothing but an ordinary file (a FIFO would block, a device act).
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return fail("permissions.lock is not an ordinary file.");
    if (!is_retryable(lock.error()) || retries >= kLockRetries) {
      return fail(fmt::format("Could not lock permissions.json. Admin may be saving it right now; try again: {}",
                              lock.error().message));
    }
    std::this_thread::sleep_for(kRetryDelay);
  }
}

Result<PermissionsWrite> save_admin_permissions(const fs::path& backup_root, std::string_view executable,
                                                std::string_view installation_id, std::string_view expected_revision,
                                                const Policy& policy) {
  KS_TRY_ASSIGN(installation_folder, resolve_admin_installation(executable, installation_id));
  KS_TRY_ASSIGN(plugin_folder, admin_plugin_folder(installation_folder));
  KS_TRY(refuse_linked_folder(plugin_folder));

  const NodeCatalogRead catalog = read_permission_nodes(plugin_folder);
  const PolicyCheck check = validate_policy(policy, catalog.nodes ? &*catalog.nodes : nullptr);
  if (!check.problems.empty()) {
    return fail(fmt::format("The permissions have problems to fix first: {}", fmt::join(check.problems, " ")));
  }
  const std::string encoded = encode_permissions_json(policy);
  if (encoded.size() > kPermissionsFileByteLimit) return fail(std::string(kPermissionsTooLarge));

  KS_TRY_ASSIGN(current, check_permissions_unchanged(plugin_folder, expected_revision));
  if (encoded == current) {
    return PermissionsWrite{false, std::string(expected_revision), std::nullopt,
                            read_admin_state(installation_folder, installation_id), std::nullopt};
  }
  KS_TRY_ASSIGN(backup, back_up_permissions(backup_root / installation_id, expected_revision, current));
  std::optional<std::string> warning;
  {
    // The new file is exactly as readable as the one it replaces.
    auto mode = ordinary_file_mode(plugin_folder, std::string(kPermissionsFileName));
    if (!mode) return fail(fmt::format("Could not write permissions.json: {}", mode.error().message));
    auto staging = stage_file(plugin_folder, kPermissionsStagingPrefix, encoded, *mode);
    if (!staging) return fail(fmt::format("Could not write permissions.json: {}", staging.error().message));
    KS_TRY_ASSIGN(lock, lock_permissions_file(plugin_folder));
    KS_TRY_ASSIGN(replaced, replace_permissions(*staging, plugin_folder, expected_revision));
    warning = std::move(replaced);
  }
  return PermissionsWrite{true, sha256_hex(encoded), display_path(backup),
                          read_admin_state(installation_folder, installation_id), std::move(warning)};
}

Result<PermissionsWrite> write_admin_permissions(std::string_view executable, std::string_view installation_id,
                                                 std::string_view expected_revision, const Policy& policy) {
  auto roaming = platform::roaming_folder();
  if (!roaming) return fail(fmt::format("Could not find Manager's settings folder: {}", roaming.error().message));
  const fs::path backup_root = *roaming / kAdminBackupFolderName;
  return catch_work_failure("Could not save staff permissions: ", [&] {
    return save_admin_permissions(backup_root, executable, installation_id, expected_revision, policy);
  });
}

}  // namespace kestrine::staff
