// Whether a mod profile may be used for a game folder: run on every profile read from the lock
// file, encoded for writing, sent by the page, or built by the native installer. The rules run in
// one fixed order (schema, game folder, lists, packages, archive pins, pending plan, checkpoint)
// and the first broken one is the answer; nothing is changed or repaired.
//
// Most rules answer with the profile's incomplete-data message; the schema, the game folder, the
// reserved target paths, the native records and the retained receipts have sentences of their own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mod_profile/profile_records.h"

namespace kestrine::mod_profile {

inline constexpr size_t kMaxProfileTextBytes = 2048;
inline constexpr size_t kMaxProfilePackages = 1024;
inline constexpr size_t kMaxProfileRequestedRoots = 1024;
inline constexpr size_t kMaxArchivePins = 4096;
inline constexpr size_t kMaxPackageDependencies = 64;
inline constexpr size_t kMaxPlanSteps = 128;
inline constexpr size_t kMaxNativePlanRoots = 128;
inline constexpr size_t kMaxPlanDependencies = 1024;
inline constexpr size_t kMaxStepTargets = 8192;
inline constexpr size_t kMaxCheckpointPackages = 1024;
inline constexpr size_t kMaxCheckpointRequestedRoots = 1024;
inline constexpr size_t kMaxCheckpointReceipts = 128;

// Not blank once Unicode white space is trimmed, at most 2048 bytes of UTF-8, and no character
// from U+0000 to U+001F or U+007F to U+009F.
bool is_valid_profile_text(std::string_view text);

// Each byte of the text's UTF-8 kept when it is an ASCII letter or digit or one of ! ' ( ) * - . _ ~,
// any other written as "%" and two upper-case hexadecimal digits.
std::string percent_encode_component(std::string_view text);

// The outside catalog's download address of one version of a mod: "https://", the catalog's web
// host (the build-time outside host setting, shared with the page), "/mods/", then author, slug and version, each percent-encoded, joined by "/" and
// "/download/".
std::string catalog_download_address(std::string_view author, std::string_view slug, std::string_view version);

// The first broken rule, in order: schemaVersion 1 or 2; gameRoot names `game_folder` (canonical);
// the profile's lists; each package; the archive pins; the pending plan; the checkpoint.
Status validate_mod_profile(const std::filesystem::path& game_folder, const ModProfile& profile);

// validate_mod_profile in parts, each of which only reads the profile, so that they can run side by
// side: the lists, packages and archive pins; the pending plan; the checkpoint. The first broken
// rule is the one of the first part, in that order, that fails.
inline constexpr size_t kProfileValidationParts = 3;
Status validate_mod_profile_part(const std::filesystem::path& game_folder, const ModProfile& profile, size_t part);

// The rule of validate_mod_profile that reads the disk: gameRoot resolves to `game_folder`.
Status check_profile_game_root(const std::filesystem::path& game_folder, const ModProfile& profile);

// The rules of one package record, wherever it stands.
Status check_profile_package(const ProfilePackage& package);

// The rules of the profile's pack checkpoint; a profile without one passes.
Status check_pack_checkpoint(const ModProfile& profile);

// Whether a pin records the package's archive: the match key of its id, exactly its version, exactly
// its source's url (which must be present) and its archiveSha256 as the digest.
bool has_matching_archive_pin(const std::vector<ArchivePin>& archives, const ProfilePackage& package);

// Whether some step's status is not exactly "applied".
bool any_step_not_applied(const std::vector<InstallStep>& steps);

}  // namespace kestrine::mod_profile
