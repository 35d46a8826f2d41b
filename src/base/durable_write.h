// Durable replacement of a file in its folder: the new bytes go to a staging file beside it
// (StagingFile), are flushed to disk, and the staging file is renamed over the file; then the
// folder is flushed so the new name survives a power loss. A crash at any point leaves the old
// file or the new one, never a mix. The steps are separate so each caller can name its failures.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "base/temp_name.h"

namespace kestrine {

// Writes all bytes to the staging file and flushes them to disk. Fails with the system error alone.
Status write_and_flush(StagingFile& staging, std::string_view bytes);

// A new staging file `<prefix>XXXXXX` in `folder` (reached without links) holding `bytes`, flushed
// and closed. Staging files are private to the owner; `mode` gives the permission bits of a file
// that will sit among the user's or a game's files. Fails with the system error alone, or with the
// sentence of the folder walk.
Result<StagingFile> stage_file(const std::filesystem::path& folder, std::string_view prefix, std::string_view bytes,
                               std::optional<mode_t> mode = std::nullopt);

// Renames the written, flushed staging file over `name` (a single name) in the folder the staging
// file was made in, replacing a file there, then flushes that folder. Fails with the system error
// alone; once the rename has happened, the staging file is no longer the caller's to delete
// (kept() tells), and a failed flush fails with the kind moved_but_not_flushed (base/safe_fs.h)
// gives.
Status replace_with_staging_file(StagingFile& staging, const std::filesystem::path& name);

}  // namespace kestrine
