// The records of the mod profile (kestrine-profile.lock.json) and the rules they are read and
// written by.
//
// Reading: a record comes from a parsed JSON value (the stored file is parsed whole first; the
// page's argument arrives parsed), in the object form or the array form. Keys are matched exactly;
// an unknown key fails; a key given twice in the text has already been settled by the parse (the
// later value counts). An optional field may be absent or null, both meaning no value. An object's
// keys are examined in the byte order of the parsed value, each for being known and for its type,
// and only then are missing required fields reported, so one object with several faults always
// names the same one. The array form holds the fields in declaration order; only trailing fields
// marked so may be left out. Readers check shape and types only: which values are allowed is the
// business of profile_validation.h.
//
// Writing: objects with the keys in declaration order, indented (two spaces, no final line feed)
// in the stored file and compact in command answers. Optional fields are left out or written as
// null as each record says. A recorded path whose text is not UTF-8 cannot be written: the write
// fails with "path contains invalid UTF-8 characters".
//
// Records are compared through their JSON values; every record here is a plain value whose == is
// exactly that comparison, and a copy is a deep copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "mod_profile/retained_records.h"
#include "native_formats/native_records.h"

namespace kestrine::mod_profile {

// ---- Values the records use ----

inline constexpr std::string_view kNativeBasis = "kestrine-native-required-versions";
inline constexpr std::string_view kCatalogBasis = "catalog-current-identities";

inline constexpr std::string_view kProviderCatalog = "sotf-mods";
inline constexpr std::string_view kProviderNativeLocal = "kestrine-native-local";
inline constexpr std::string_view kProviderInstalled = "installed";

inline constexpr std::string_view kOwnershipNative = "native";
inline constexpr std::string_view kOwnershipVortex = "vortex";
inline constexpr std::string_view kOwnershipManual = "manual";

inline constexpr std::string_view kLoaderNativeMod = "kestrine-native-mod";
inline constexpr std::string_view kLoaderRedLoaderMod = "redloader-mod";
inline constexpr std::string_view kLoaderRedLoaderLibrary = "redloader-library";
inline constexpr std::string_view kLoaderBepInExPlugin = "bepinex-plugin";

inline constexpr std::string_view kActionInstall = "install";
inline constexpr std::string_view kActionUpdate = "update";
inline constexpr std::string_view kActionPreserve = "preserve";

inline constexpr std::string_view kStatusPlanned = "planned";
inline constexpr std::string_view kStatusDownloaded = "downloaded";
inline constexpr std::string_view kStatusApplying = "applying";
inline constexpr std::string_view kStatusApplied = "applied";

inline constexpr std::string_view kPhaseAvailable = "available";
inline constexpr std::string_view kPhaseRestoring = "restoring";
inline constexpr std::string_view kPhaseDiscarding = "discarding";

// "urn:sha256:" and an archive's digest: the url of a package from a local native archive.
inline constexpr std::string_view kLocalArchiveUrlPrefix = "urn:sha256:";

// ---- Records ----

// The SHA-256 of an archive obtained for one version of a package (an element of `archives`).
struct ArchivePin {
  std::string id;
  std::string version;
  std::string url;
  std::string sha256;

  friend bool operator==(const ArchivePin&, const ArchivePin&) = default;
};

// The installed state of a plan step's package as it was seen when the plan was made.
struct InstallObservation {
  std::string id;
  std::string version;
  bool enabled = false;
  std::string ownership;    // native, vortex or manual
  std::string loader_type;  // kestrine-native-mod, redloader-mod, redloader-library, bepinex-plugin
  std::optional<std::string> manifest_path;  // absolute paths, as the inventory reported them
  std::optional<std::string> package_path;
  std::optional<std::string> assembly_path;

  friend bool operator==(const InstallObservation&, const InstallObservation&) = default;
};

// One file a plan step changes, with its digest before and after the step.
struct TargetReceipt {
  std::string relative_path;  // relative to the game folder, as its text
  std::optional<std::string> original_sha256;     // none: no file before
  std::optional<std::string> replacement_sha256;  // none: no file after

  friend bool operator==(const TargetReceipt&, const TargetReceipt&) = default;
};

// Where a package comes from.
struct PackageSource {
  std::string provider;  // sotf-mods, kestrine-native-local or installed
  std::optional<std::string> author;
  std::optional<std::string> slug;
  std::optional<std::string> url;

  friend bool operator==(const PackageSource&, const PackageSource&) = default;
};

// One package of the profile, of a plan step, or of a checkpoint's earlier records.
struct ProfilePackage {
  std::string id;
  std::string name;
  std::string version;
  std::vector<std::string> dependencies;
  std::string dependency_basis;
  PackageSource source;
  std::string ownership;
  bool enabled = false;
  std::optional<std::string> archive_sha256;
  std::optional<NativeArchive> native;

  friend bool operator==(const ProfilePackage&, const ProfilePackage&) = default;
};

struct InstallStep {
  ProfilePackage package;
  std::string action;  // install, update or preserve
  std::optional<InstallObservation> before;
  std::string status;  // planned, downloaded, applying or applied
  std::optional<std::vector<TargetReceipt>> targets;

  friend bool operator==(const InstallStep&, const InstallStep&) = default;
};

struct InstallPlan {
  std::string id;
  std::vector<std::string> requested_roots;
  std::vector<InstallStep> steps;
  std::optional<NativePackDocument> native_pack;

  friend bool operator==(const InstallPlan&, const InstallPlan&) = default;
};

// The recovery point of a plan: what a rollback puts back, and where the originals are kept.
struct PackCheckpoint {
  std::string plan_id;
  std::string root_name;
  std::string workspace;  // ".kestrine-pack-" and 12 letters or digits, directly in the game folder
  std::string phase;      // available, restoring or discarding
  std::vector<ProfilePackage> before_packages;
  std::vector<std::string> before_requested_roots;
  std::vector<PackReceipt> receipts;  // by ascending step index

  friend bool operator==(const PackCheckpoint&, const PackCheckpoint&) = default;
};

struct ModProfile {
  uint32_t schema_version = 1;
  std::string game_root;
  std::vector<std::string> requested_roots;
  std::vector<ProfilePackage> packages;
  std::vector<ArchivePin> archives;
  std::optional<InstallPlan> pending_plan;
  std::optional<PackCheckpoint> rollback;

  friend bool operator==(const ModProfile&, const ModProfile&) = default;
};

const json::RecordDesc<ArchivePin>& json_record(const ArchivePin&);
const json::RecordDesc<InstallObservation>& json_record(const InstallObservation&);
const json::RecordDesc<TargetReceipt>& json_record(const TargetReceipt&);
const json::RecordDesc<PackageSource>& json_record(const PackageSource&);
const json::RecordDesc<ProfilePackage>& json_record(const ProfilePackage&);
const json::RecordDesc<InstallStep>& json_record(const InstallStep&);
const json::RecordDesc<InstallPlan>& json_record(const InstallPlan&);
const json::RecordDesc<PackCheckpoint>& json_record(const PackCheckpoint&);
const json::RecordDesc<ModProfile>& json_record(const ModProfile&);

// ---- Reading and writing ----

// Any profile record from a parsed value, which is left unchanged. The message names the fault as
// the shell's argument errors show it ("missing field `url`", "invalid length 5, expected struct
// InstallObservation with 8 elements"); the stored file replaces it with its own sentence.
template <class T>
Result<T> deserialize_profile_record(const json::Value& value) {
  return json::from_value<T>(value);
}

inline Result<ModProfile> deserialize_mod_profile(const json::Value& value) {
  return deserialize_profile_record<ModProfile>(value);
}

// While one lives on a thread, that thread's writing of the profile's packages, plan steps and
// pack receipts takes the text made earlier of an equal record at the same place instead of
// making it again: a pack writes its whole profile three times for each package, and all of it
// but one step is as it was the time before. The text is the same either way. The texts kept are
// those of the records written while the last one lived; one thread uses them at a time, and a
// thread that finds them in use makes its text afresh.
class RememberRecordTexts {
 public:
  RememberRecordTexts();
  ~RememberRecordTexts();
  RememberRecordTexts(const RememberRecordTexts&) = delete;
  RememberRecordTexts& operator=(const RememberRecordTexts&) = delete;

 private:
  bool remembering_ = false;
};

// The record's text: Pretty is the stored file's layout, Compact that of command answers.
// `expected_length` only sizes the first block of the text; `block` is room to write it into.
template <class T>
Result<std::string> serialize_profile_record(const T& record, json::Layout layout, size_t expected_length = 0,
                                             std::string block = {}) {
  return json::to_checked_text(record, json::WriteStyle{layout, json::Escaping::Minimal, false}, expected_length,
                               std::move(block));
}

inline Result<std::string> serialize_mod_profile(const ModProfile& profile, json::Layout layout) {
  return serialize_profile_record(profile, layout);
}

// The record's JSON value, with the keys, values and omissions of its written form: the form in
// which records are compared. Fails only on a path that is not UTF-8.
template <class T>
Result<json::Value> profile_record_to_value(const T& record) {
  return json::to_checked_value(record);
}

// The value forms the profile code compares; absent optional records are null. Packages and
// observations hold no path and cannot fail.
json::Value profile_package_to_value(const ProfilePackage& package);
json::Value install_observation_to_value(const std::optional<InstallObservation>& observation);
Result<json::Value> pack_checkpoint_to_value(const std::optional<PackCheckpoint>& checkpoint);

}  // namespace kestrine::mod_profile
