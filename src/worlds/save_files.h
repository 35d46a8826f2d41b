// How the world-save code touches the files and folders of a save folder and of its backup store:
// never through a link, never opening anything but an ordinary file, and never replacing what is
// already there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/temp_name.h"
#include "base/unique_fd.h"

namespace kestrine {

inline constexpr std::string_view kSaveFileMissingMessage =
    "A required save or recovery file is missing. Current files were preserved.";
inline constexpr std::string_view kNotOrdinarySaveFileMessage =
    "Save and recovery files must be ordinary files, without links or reparse points.";
inline constexpr std::string_view kSaveFileTooLargeMessage =
    "A save file exceeds its recorded size, the 1 GiB file limit, or the 4 GiB folder limit.";
inline constexpr std::string_view kSaveFileGrewMessage =
    "A save file grew beyond its recorded size or supported limits. Current files were preserved.";
inline constexpr std::string_view kRestoreDestinationExistsMessage =
    "A restore destination already exists. Its contents were preserved.";

// Opens folder/relative ("/"-separated) for reading, reached without links. A FIFO, device or
// socket is refused without being opened for a blocking read. "A required save or recovery file
// is missing. Current files were preserved.", "Could not read a save or recovery file: {}",
// "Save and recovery files must be ordinary files, without links or reparse points.", and the
// messages of refuse_linked_path ("Refusing to replace a folder: {}" for a folder).
Result<UniqueFd> read_ordinary_file(const std::filesystem::path& folder, const std::filesystem::path& relative);

struct CopiedSaveFile {
  uint64_t bytes = 0;
  std::string sha256;
  uint64_t opened_bytes = 0;  // the file's size when it was opened
};

// Reads root/relative in 64 KiB blocks while hashing it, failing once it holds more than `limit`
// bytes, and with a destination writes a copy there: a ".tmp" staging file in the destination's
// folder, given the source's permission bits and times, flushed, and moved into place without
// replacing.
// On any failure the staging file is gone; the source is never changed.
Result<CopiedSaveFile> copy_save_file(const std::filesystem::path& root, const std::filesystem::path& relative,
                                      const std::optional<std::filesystem::path>& destination, uint64_t limit);

// The steps of the two above for a walk that already holds the folder, reached without links: the
// file `name` in the folder open as `folder_fd` (`shown` is its path for messages), and the copy of
// an opened file.
Result<UniqueFd> open_save_file_at(int folder_fd, const std::string& name, const std::filesystem::path& shown);
Result<CopiedSaveFile> copy_open_save_file(UniqueFd source, const std::optional<std::filesystem::path>& destination,
                                           uint64_t limit);

// A copy made by stage_save_file: its staging file and what was read.
struct StagedSaveFile {
  StagingFile staging;
  CopiedSaveFile copied;
};

// copy_open_save_file to a destination without the flush and the move, for a caller that copies
// many files and flushes them together: the ".tmp" staging file holds the copy with the source's
// permission bits and times, closed but not flushed. It is deleted with the object unless moved
// into place.
Result<StagedSaveFile> stage_save_file(UniqueFd source, const std::filesystem::path& destination, uint64_t limit);

// Moves the plain folder `source` to `destination`, which must not exist: "A restore destination
// already exists. Its contents were preserved." The move itself never replaces either, so a
// destination that appears meanwhile fails it ("Could not move {} to {}: {}").
Status ensure_restore_destination_absent(const std::filesystem::path& source,
                                         const std::filesystem::path& destination);

// The system error of a failed move_path from `source` to `destination`, without the sentence
// around it: for a message that says the move was made, when only its flush failed.
std::string move_failure_cause(const Error& error, const std::filesystem::path& source,
                               const std::filesystem::path& destination);

}  // namespace kestrine
