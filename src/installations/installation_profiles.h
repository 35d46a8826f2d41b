// The saved installation list: up to 32 named installations and the selected one, kept in
// installation-profiles.json in the roaming folder. This file alone reads, checks and writes it.
//
// Reading is strict (unknown, repeated or missing keys, other kinds, trailing text) and a file
// that fails is never changed: it stays on disk and every read and write fails with its sentence
// until the user repairs or removes it. Writers exclude each other through
// .installation-profiles.lock and must name the revision (the SHA-256 hex of the file's bytes,
// none while there is no file) they last read. Readers take no lock: a write replaces the file in
// one rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "installations/installation_identity.h"
#include "platform/lock_file.h"

namespace kestrine::installations {

inline constexpr std::string_view kProfilesFileName = "installation-profiles.json";
inline constexpr std::string_view kProfilesLockName = ".installation-profiles.lock";
inline constexpr std::string_view kProfilesStagingPrefix = ".tmp";
inline constexpr size_t kProfilesByteLimit = 64 * 1024;
inline constexpr size_t kMaxInstallations = 32;

// The list as stored (JSON "struct Registry").
struct Registry {
  uint32_t schema_version = 1;
  std::optional<std::string> selected_id;  // the key must be present; null or a target's id
  std::vector<Target> targets;

  friend bool operator==(const Registry&, const Registry&) = default;
};

// Every answer about the list: the list, its revision and the inspection of the selected one.
struct InstallationProfilesRead {
  Registry registry;
  std::optional<std::string> revision;
  std::optional<TargetInspection> selected;

  friend bool operator==(const InstallationProfilesRead&, const InstallationProfilesRead&) = default;
};

const json::RecordDesc<Registry>& json_record(const Registry&);
const json::RecordDesc<InstallationProfilesRead>& json_record(const InstallationProfilesRead&);

struct StoredRegistry {
  Registry registry;
  std::optional<std::string> revision;  // none when there is no file
};

// Called with the `selected` inspection after every successful read or write of the list, before
// the command answers; it opens the selected installation's folder to the page. It cannot fail.
using GrantInstallationScope = std::function<void(const std::optional<TargetInspection>& selected)>;

// The roaming folder: "Could not find the installation profile folder: {}" when it is unknown.
Result<std::filesystem::path> installation_profile_folder();

// The rules of a stored list, on its text alone; the file system is not touched. Fails with
// "installation-profiles.json has invalid or unsupported data: {detail}. The saved file was preserved."
Status validate_registry(const Registry& registry);

// The list in its written form: two-space indented JSON, no final line break.
std::string encode_registry(const Registry& registry);

// The stored list and its revision; the empty list and none when the folder or file is missing.
Result<StoredRegistry> read_registry_file(const std::filesystem::path& folder);

// The writers' lock, held while the returned object lives. Never waits.
Result<platform::LockFile> lock_installation_profiles(const std::filesystem::path& folder);

// The answer record: `selected` is the inspection of the target named by `selectedId`.
InstallationProfilesRead build_profiles_read(Registry registry, std::optional<std::string> revision);

// Checks and stores a new list under the lock when the stored revision is still the expected one
// (none: no file may exist yet). Kept installations must keep their executable and kind; new ones
// and a newly selected one must be available. Nothing is written before every check passed.
Result<InstallationProfilesRead> write_registry_file(const std::filesystem::path& folder,
                                                     const std::optional<std::string>& expected_revision,
                                                     const Registry& registry);

// The `read_installation_profiles` command (also the join command's way to the list).
Result<InstallationProfilesRead> load_installation_profiles(const GrantInstallationScope& grant);

// The `write_installation_profiles` command.
Result<InstallationProfilesRead> write_installation_profiles(const std::optional<std::string>& expected_revision,
                                                             const Registry& registry,
                                                             const GrantInstallationScope& grant);

}  // namespace kestrine::installations
