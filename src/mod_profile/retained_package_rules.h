// The rules a retained package meets wherever it is trusted: when the store writes or reads one,
// and when the profile validation checks the receipts of a pack checkpoint. Nothing here touches
// the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "mod_profile/retained_records.h"

namespace kestrine::mod_profile {

inline constexpr std::string_view kPackWorkspacePrefix = ".kestrine-pack-";
inline constexpr size_t kPackWorkspaceRandomLength = 12;
inline constexpr uint64_t kMaxRetainedSlot = 127;
inline constexpr size_t kMaxRetainedTargets = 8192;
inline constexpr size_t kMaxRetainedPackages = 128;

// ".kestrine-pack-" and exactly 12 ASCII letters or digits; else "Invalid retained pack folder name."
Status check_pack_workspace_name(std::string_view name);

// "backup\<slot>\<index>": the exact text a target's backupPath holds, relative to the workspace.
std::string retained_backup_path(uint64_t slot, size_t index);

// "removed-<slot>-<index>": a file moved aside by a rollback, in the workspace.
std::string removed_file_name(uint64_t slot, size_t index);

// Whether two relative paths name the same place: equal components (either separator splits,
// letters compared exactly).
bool same_relative_path(std::string_view a, std::string_view b);

// Equal lengths, and pair by pair the same path, the same digests and the same backup path.
bool retained_targets_equal(const std::vector<RetainedTarget>& a, const std::vector<RetainedTarget>& b);

// The workspace name, the slot (0 to 127) and the target count (at most 8192), the compact size of
// {"targets": [...]} (at most 4 MiB), then each target in order: its path passes
// check_reserved_update_path (its message), its match key has no empty, "." or ".." segment and
// no earlier target's key, its digests are lower-case SHA-256 text and at least one is present,
// and its backupPath is present exactly with its original and then is retained_backup_path(slot,
// index) ("Invalid retained pack target: {}" with the path).
Status validate_retained_package(std::string_view workspace_name, uint64_t slot,
                                 const std::vector<RetainedTarget>& targets);

// One package of a pack as the profile sees it: its slot and its retained targets.
struct RetainedSlot {
  uint64_t slot = 0;
  RetainedPackage package;

  friend bool operator==(const RetainedSlot&, const RetainedSlot&) = default;
};

// Written as the two-element array [slot, {"targets": [...]}]: the shape a whole pack is measured in.
void write_field(json::Writer& writer, const RetainedSlot& entry);

// The workspace name, at most 128 packages, no slot twice ("The retained pack contains a repeated
// package slot."), each package valid, and the whole list's compact size at most 4 MiB.
Status validate_retained_pack(std::string_view workspace_name, const std::vector<RetainedSlot>& pack);

}  // namespace kestrine::mod_profile
