/*
 * Loads, checks and replaces the saved installation list, using a hash of the file's bytes to
 * detect that it changed between a load and a save. A load goes from the folder through the link,
 * type and size checks to parsing and validation, then adds a fresh inspection of the selected
 * target. A save validates the new list first, then takes the lock and reads the current file
 * through that same path. It compares revisions and targets, and replaces the file through a
 * staging file. Both commands hand the selected inspection to the caller's callback only after
 * success.
 */
#include "installations/installation_profiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "base/durable_write.h"
#include "base/fault_injection.h"
#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/sha256.h"
#include "base/temp_name.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "platform/known_folders.h"

namespace kestrine::installations {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxNameCharacters = 64;

// The template adds its own full stop after the detail, so callers pass text without one.
Error rejected(std::string_view detail) {
  return Error(fmt::format("{} has invalid or unsupported data: {}. The saved file was preserved.", kProfilesFileName,
                           detail));
}

Error folder_inspect_error(int code) {
  return Error(fmt::format("Could not inspect the installation profile folder: {}", os_error_text(code)));
}

// Length counts Unicode scalars, not bytes: 64 two-byte letters take 128 bytes and still pass.
// next_scalar advances `i`, so the loop header only counts. Empty and all-whitespace names fail
// because `visible` stays false.
bool is_valid_name(std::string_view name) {
  if (!is_valid_utf8(name)) return false;
  size_t count = 0;
  bool visible = false;
  for (size_t i = 0; i < name.size(); ++count) {
    const char32_t c = next_scalar(name, i);
    if (is_control_character(c)) return false;
    if (!is_unicode_whitespace(c)) visible = true;
  }
  return visible && count <= kMaxNameCharacters;
}

// With no revision, the first save must also expect none.
StoredRegistry empty_list() { return StoredRegistry{Registry{}, std::nullopt}; }

}  // namespace

// The argument only picks the overload. The description is built once and lives for the whole
// program, so the returned reference stays valid. The key strings are the stored format: renaming
// one makes existing files fail to parse.
const json::RecordDesc<Registry>& json_record(const Registry&) {
  static const json::RecordDesc<Registry> desc{
      "Registry",
      {json::field("schemaVersion", &Registry::schema_version), json::field("selectedId", &Registry::selected_id),
       json::field("targets", &Registry::targets)}};
  return desc;
}

const json::RecordDesc<InstallationProfilesRead>& json_record(const InstallationProfilesRead&) {
  static const json::RecordDesc<InstallationProfilesRead> desc{
      "InstallationProfilesRead",
      {json::field("registry", &InstallationProfilesRead::registry),
       json::field("revision", &InstallationProfilesRead::revision),
       json::field("selected", &InstallationProfilesRead::selected)}};
  return desc;
}

Result<fs::path> installation_profile_folder() {
  auto folder = platform::roaming_folder();
  if (!folder) return fail(fmt::format("Could not find the installation profile folder: {}", folder.error().message));
  return *folder;
}

Status validate_registry(const Registry& registry) {
  if (registry.schema_version != 1 || registry.targets.size() > kMaxInstallations) {
    return fail(rejected("expected schema version 1 and at most 32 installations"));
  }
  std::set<std::string> ids;
  std::set<std::string> folder_keys;
  for (const Target& target : registry.targets) {
    if (!is_valid_name(target.name)) {
      return fail(rejected("installation names must contain 1 to 64 characters without control characters"));
    }
    auto checked = check_executable_path(target.executable);
    if (!checked) {
      // Drops the detail's full stop, since rejected() adds one.
      std::string_view detail = checked.error().message;
      if (detail.ends_with('.')) detail.remove_suffix(1);
      return fail(rejected(detail));
    }
    // The ID is recomputed from the executable's parent folder and never taken on trust, so an
    // edited ID or a path moved to another folder is rejected here.
    if (installation_identity(checked->parent) != target.id || checked->kind != target.kind) {
      return fail(rejected("an installation ID or kind does not match its executable path"));
    }
    // Two executables in one folder give the same ID and stop at the first insert. The second set
    // catches folders that share a path key even if their IDs differ.
    if (!ids.insert(target.id).second || !folder_keys.insert(installation_path_key(checked->parent)).second) {
      return fail(rejected("each installation folder may appear only once"));
    }
  }
  // Runs after the loop because `ids` must be complete. No selection is valid, even when there are
  // targets.
  if (registry.selected_id && !ids.contains(*registry.selected_id)) {
    return fail(rejected("the selected installation does not exist in the registry"));
  }
  return {};
}

std::string encode_registry(const Registry& registry) { return json::to_text(registry, json::kPretty); }

Result<StoredRegistry> read_registry_file(const fs::path& folder) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) {
    // Only a missing folder counts as an empty list. Were another error treated so, a writer
    // expecting no revision could replace a list it never saw.
    if (errno == ENOENT) return empty_list();
    return fail(folder_inspect_error(errno));
  }
  KS_TRY(refuse_linked_folder(folder));
  KS_TRY_ASSIGN(exists, refuse_linked_path(folder, std::string(kProfilesFileName)));
  if (!exists) return empty_list();

  const fs::path file = folder / kProfilesFileName;
  auto read_error = [](int code) {
    return fail(fmt::format("Could not read {}: {}", kProfilesFileName, os_error_text(code)),
                kind_of_errno(code));
  };
  // O_NONBLOCK: should a FIFO have been put there, the open does not wait for a writer.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // O_NOFOLLOW makes the open fail if a link took the file's place after the check above. A file
  // that vanished in between is an error here, not an empty list.
  if (!fd) return read_error(errno);
  if (::fstat(fd.get(), &st) != 0) return read_error(errno);
  // Checks the opened object itself, not its path, so a later swap of the name does not matter.
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("Expected an ordinary file at {}", display_path(file)));
  // Reading one byte past the limit tells a full file from an oversized one: 65536 bytes pass,
  // while a longer file yields 65537 and is rejected without being read whole.
  auto bytes = read_up_to(fd.get(), kProfilesByteLimit + 1);
  if (!bytes) {
    return fail(fmt::format("Could not read {}: {}", kProfilesFileName, bytes.error().message), bytes.error().kind);
  }
  if (bytes->size() > kProfilesByteLimit) return fail(rejected("the file exceeds 64 KiB"));

  auto registry = json::from_text<Registry>(*bytes);
  if (!registry) return fail(rejected(registry.error().message));
  KS_TRY(validate_registry(*registry));
  // The hash covers the bytes as read, so even a change of whitespace gives a new revision.
  return StoredRegistry{std::move(*registry), sha256_hex(*bytes)};
}

Result<platform::LockFile> lock_installation_profiles(const fs::path& folder) {
  KS_TRY(refuse_linked_path(folder, std::string(kProfilesLockName)));
  const fs::path path = folder / kProfilesLockName;
  struct stat st;
  // A failed lstat, as when no lock file exists yet, falls through to acquire.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return fail("The installation profile lock is not an ordinary file.");
  }
  auto lock = platform::LockFile::acquire(path);
  if (!lock) {
    return fail(fmt::format("Could not lock installation profiles. Another save may be running: {}",
                            lock.error().message),
                lock.error().kind);
  }
  return std::move(*lock);
}

// The target is inspected before `registry` is moved into the answer. `selected` stays empty when
// nothing is selected; an unavailable target still gives an inspection.
InstallationProfilesRead build_profiles_read(Registry registry, std::optional<std::string> revision) {
  std::optional<TargetInspection> selected;
  if (registry.selected_id) {
    for (const Target& target : registry.targets) {
      if (target.id == *registry.selected_id) {
        selected = inspect_saved_target(target);
        break;
      }
    }
  }
  return InstallationProfilesRead{std::move(registry), std::move(revision), std::move(selected)};
}

Result<InstallationProfilesRead> write_registry_file(const fs::path& folder,
                                                     const std::optional<std::string>& expected_revision,
                                                     const Registry& registry) {
  // Checking and encoding come before any disk work, so an invalid or oversized list does not even
  // create the folder.
  KS_TRY(validate_registry(registry));
  const std::string bytes = encode_registry(registry);
  if (bytes.size() > kProfilesByteLimit) return fail("Installation profiles exceed the 64 KiB limit. No changes were saved.");

  KS_TRY(create_folder_with_parents(folder, "the installation profile folder"));
  // The lock file lives in the folder, so the folder must exist first. `lock` is held until
  // return, which makes the read, the comparison and the replacement one step for other writers.
  KS_TRY_ASSIGN(lock, lock_installation_profiles(folder));
  // A rejected current file blocks every write: its sentence is the answer.
  KS_TRY_ASSIGN(current, read_registry_file(folder));
  // Two absent revisions match, which is the first save. A file that appeared or was deleted since
  // the load fails here.
  if (current.revision != expected_revision) {
    return fail("Installation profiles changed since they were loaded. Reload them before saving again.");
  }

  // Targets are matched by ID, which comes from the folder. Another executable in the same folder
  // therefore matches the saved entry and is refused; swapping it takes two saves, one to remove
  // and one to add.
  for (const Target& target : registry.targets) {
    const Target* kept = nullptr;
    for (const Target& saved : current.registry.targets) {
      if (saved.id == target.id) {
        kept = &saved;
        break;
      }
    }
    if (kept != nullptr) {
      // Only the name of a kept installation may change; it is not inspected again.
      if (kept->executable != target.executable || kept->kind != target.kind) {
        return fail(
            "A saved installation's executable and kind cannot be changed. Remove it and add the new executable "
            "instead.");
      }
      continue;
    }
    TargetInspection added = inspect_saved_target(target);
    if (!added.available) return fail(fmt::format("Could not add {}: {}", target.name, added.problem.value_or("")));
  }

  // Built before anything is written, so an unavailable new selection can still be refused. The
  // revision is the hash of the very bytes written below.
  InstallationProfilesRead answer = build_profiles_read(registry, sha256_hex(bytes));
  // Keeping an unavailable selection, or clearing it, is allowed; choosing one is not.
  if (registry.selected_id && registry.selected_id != current.registry.selected_id && answer.selected &&
      !answer.selected->available) {
    return fail(fmt::format("Could not select {}: {}", answer.selected->target.name,
                            answer.selected->problem.value_or("")));
  }

  auto staging = StagingFile::create(folder, kProfilesStagingPrefix);
  if (!staging) {
    return fail(fmt::format("Could not prepare installation profiles: {}", staging.error().message),
                staging.error().kind);
  }
  if (auto written = write_and_flush(*staging, bytes); !written) {
    return fail(fmt::format("Could not write installation profiles: {}", written.error().message),
                written.error().kind);
  }
  staging->close();
  // Checked again because the name may have become a link since the read.
  KS_TRY(refuse_linked_path(folder, std::string(kProfilesFileName)));
  if (auto replaced = replace_with_staging_file(*staging, std::string(kProfilesFileName)); !replaced) {
    // Failure has two outcomes. If the staging file was kept under the final name, the new list is
    // already in place, and a retry with the old revision is refused as changed unless the bytes
    // were the same.
    if (staging->kept()) {
      // Renamed, but its folder could not be flushed: the new list is what every reader sees now.
      return fail(fmt::format("{} was replaced, but the change could not be flushed to disk: {}", kProfilesFileName,
                              replaced.error().message),
                  replaced.error().kind);
    }
    return fail(fmt::format("Could not replace {}. The previous file was preserved: {}", kProfilesFileName,
                            replaced.error().message),
                replaced.error().kind);
  }
  // Still under the list's lock, so no other writer's staging file is among them.
  remove_leftover_staging_files(staging->folder_fd(), kProfilesStagingPrefix);
  return answer;
}

Result<InstallationProfilesRead> load_installation_profiles(const GrantInstallationScope& grant) {
  KS_TRY_ASSIGN(folder, installation_profile_folder());
  KS_TRY_ASSIGN(stored, read_registry_file(folder));
  InstallationProfilesRead answer = build_profiles_read(std::move(stored.registry), std::move(stored.revision));
  // Also called when nothing is selected, with an empty value; an empty callback is skipped.
  if (grant) grant(answer.selected);
  return answer;
}

Result<InstallationProfilesRead> write_installation_profiles(const std::optional<std::string>& expected_revision,
                                                             const Registry& registry,
                                                             const GrantInstallationScope& grant) {
  KS_TRY_ASSIGN(folder, installation_profile_folder());
  // The list's lock is released when this call returns, so the callback runs without it.
  KS_TRY_ASSIGN(answer, write_registry_file(folder, expected_revision, registry));
  if (grant) grant(answer.selected);
  return answer;
}

}  // namespace kestrine::installations
