// The record an update transaction writes into its workspace before it changes any file of the game
// folder, the markers that say how far it got, and the step that takes a settled workspace apart.
//
// Workspace layout (".corvane-update-XXXXXX" directly in the canonical game folder):
//   staging/                   the unpacked archive
//   backup/<i>                 a copy of target i when it existed before
//   transaction.json           the manifest; finished-transaction.json once settled (same bytes)
//   replacement-<i>            target i's staged replacement, moved here before the intent markers
//                              are written; it leaves only by moving onto its target
//   intent-<i>                 written, for every target, before the first target changes
//   committed                  written after the last target changed
//   restored                   written by recovery after rolling back every touched target
//   deleted-<i>, removed-<i>   files moved out of the game folder by a removal or a rollback
// Every marker holds exactly the manifest digest: the SHA-256 hex of the manifest's bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"

namespace kestrine {

inline constexpr std::string_view kUpdateWorkspacePrefix = ".corvane-update-";
inline constexpr std::string_view kUpdateTransactionKind = "corvane-native-mod-update";
inline constexpr uint32_t kUpdateTransactionVersion = 2;
inline constexpr std::string_view kTransactionManifestName = "transaction.json";
inline constexpr std::string_view kFinishedManifestName = "finished-transaction.json";
inline constexpr std::string_view kCommittedMarkerName = "committed";
inline constexpr std::string_view kRestoredMarkerName = "restored";
inline constexpr std::string_view kStagingFolderName = "staging";
inline constexpr std::string_view kBackupFolderName = "backup";

// Manifests live in the game folder, which the user can write; reading one must not exhaust memory.
inline constexpr uint64_t kTransactionManifestByteLimit = 64ull * 1024 * 1024;

// One planned change. Paths are kept as their bytes; they must be UTF-8 to be encoded.
struct UpdateTarget {
  std::string relative_path;  // as the plan computed it: separators and capitalization kept
  bool originally_existed = false;
  std::optional<std::string> backup_path;  // "backup/<i>", relative to the workspace
  std::optional<std::string> original_sha256;
  std::optional<std::string> replacement_sha256;  // none for a removal (version 2 only)

  friend bool operator==(const UpdateTarget&, const UpdateTarget&) = default;
};

struct UpdateTransaction {
  std::string kind;
  uint32_t version = 0;
  std::string root_sha256;  // path_key_sha256 of the canonical game folder
  std::vector<UpdateTarget> targets;

  friend bool operator==(const UpdateTransaction&, const UpdateTransaction&) = default;
};

const json::RecordDesc<UpdateTarget>& json_record(const UpdateTarget&);
const json::RecordDesc<UpdateTransaction>& json_record(const UpdateTransaction&);

// "replacement-<i>", "intent-<i>", "removed-<i>", "deleted-<i>".
std::string replacement_name(size_t index);
std::string intent_marker_name(size_t index);
std::string removed_aside_name(size_t index);
std::string deleted_aside_name(size_t index);
// "backup/<i>", relative to the workspace.
std::string backup_relative_path(size_t index);

// Compact JSON, every member written, nulls included. A path that is not UTF-8 fails with
// "path contains invalid UTF-8 characters".
Result<std::string> encode_update_transaction(const UpdateTransaction& transaction);

// Strict: unknown, repeated and missing members fail; the three optional members may be missing
// from the object form; the array form must hold every member.
Result<UpdateTransaction> decode_update_transaction(std::string_view bytes);

// The checks a record read back from disk must pass before recovery trusts it.
Status validate_retained_transaction(const std::filesystem::path& game_folder, const UpdateTransaction& transaction);

// True when the marker holds exactly `digest`, false when it does not exist; anything else in it
// is a damaged marker.
Result<bool> check_transaction_marker(const std::filesystem::path& workspace, std::string_view marker_name,
                                      std::string_view digest);

// Removes everything but the manifest and the completion markers, renames the manifest to
// finished-transaction.json (unless `already_finished`), then removes the markers, the manifest
// and the workspace. An interruption leaves a workspace that a later call can finish.
Status finish_update_workspace(const std::filesystem::path& workspace, bool already_finished);

}  // namespace kestrine
