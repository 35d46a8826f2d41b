// One ZIP archive applied to one game or dedicated-server folder as a single recoverable
// transaction: the archive is checked, unpacked into a private workspace inside the game folder,
// planned, backed up, recorded, handed to the caller's hook, and only then moved into place.
// Every change to an installation's native mods and loader files goes through here.
//
// The caller holds the native update lock of the game folder (lock_native_updates) for the whole
// call and has run recover_retained_updates on it first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/zip.h"
#include "updates/update_apply.h"
#include "updates/update_planning.h"

namespace kestrine {

// Entries of the central directory; exactly this many are accepted.
inline constexpr uint64_t kMaxUpdateArchiveEntries = 8192;
// The declared uncompressed sizes of all entries together; exactly this much is accepted.
inline constexpr uint64_t kMaxUpdateArchiveBytes = uint64_t{1} << 31;

// An archive checked and unpacked into a new workspace of the game folder, nothing of the game
// folder changed yet. Dropping it removes the workspace.
struct StagedUpdate {
  std::filesystem::path canonical_folder;
  WorkspaceOwner owner;
  std::filesystem::path staging_folder;
  std::vector<std::filesystem::path> staged_files;  // sorted; they number the targets
  bool is_loader_package = false;
};

// The first half of run_update_transaction: a workspace created in the canonical game folder, the
// archive checked and unpacked into it and the unpacked files checked. It reads nothing of the
// game folder's files, so it may run while another transaction of the same folder is applied.
Result<StagedUpdate> stage_update(const std::filesystem::path& archive_path,
                                  const std::filesystem::path& canonical_folder, const NativeModOwnership* ownership);

// The second half: the targets planned against the game folder as it is now, backed up, recorded
// and applied. `relative_preservation` has paths relative to the game folder; `left_to_finish` as
// for prepare_and_apply_update.
Status apply_staged_update(StagedUpdate& staged, const std::optional<ModStatePreservation>& relative_preservation,
                           const NativeModOwnership* ownership, const PreApplyHook& pre_apply,
                           std::optional<std::filesystem::path>* left_to_finish = nullptr);

// `preservation` has absolute paths as the caller gave them; `ownership` is given for native mod
// packages only. On failure the message says whether the game folder is unchanged, restored, or
// holds the new content.
Status run_update_transaction(const std::filesystem::path& archive_path, const std::filesystem::path& game_folder,
                              const std::optional<ModStatePreservation>& preservation,
                              const NativeModOwnership* ownership, const PreApplyHook& pre_apply);
// The same for an archive the caller holds open (the descriptor stays the caller's): it is read
// through that descriptor alone, never opened again by name, so what the caller checked in it is
// what is unpacked.
Status run_update_transaction(int archive_file, const std::filesystem::path& game_folder,
                              const std::optional<ModStatePreservation>& preservation,
                              const NativeModOwnership* ownership, const PreApplyHook& pre_apply);

// Opens the archive once for the whole transaction, so the file checked is the file unpacked. An
// entry count above the limit is refused from the end record, before the directory is read.
Result<ZipArchive> open_update_archive(const std::filesystem::path& archive_path);
Result<ZipArchive> open_update_archive(int archive_file);

// The checks made on the central directory and entry headers before anything is unpacked: entry
// count, declared size, safe and unreserved names, no links or special files, no two entries for
// one path, no file used as a folder.
Status check_update_archive(ZipArchive& archive);
// The same on the archive at the path.
Status check_update_archive(const std::filesystem::path& archive_path);

// Unpacks every entry below the staging folder, each file created new and cut off one byte past
// its declared size. Entries are unpacked on several threads at once; the failure reported is the
// first failing entry's in directory order. The archive has passed check_update_archive, so no
// two entries make the same path or use a file as a folder.
Status extract_archive_to_staging(ZipArchive& archive, const std::filesystem::path& staging_folder);

// Whether an entry name stays inside the archive read as a relative path with '/' and '\' as
// separators: no NUL, no root or drive prefix, no ".." that climbs above the top.
bool is_safe_zip_entry_name(std::string_view name);

}  // namespace kestrine
