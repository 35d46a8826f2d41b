// Installing an archive from the download cache into a game or dedicated-server folder: only files
// that this program downloaded (recorded by the download, lying directly in the cache, unchanged
// since) are accepted, and the installation is one update transaction under the folder's native
// update lock.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "game_facts/process_record.h"
#include "platform/process_list.h"

namespace kestrine::app {

inline constexpr std::string_view kArchiveUnavailable = "The downloaded archive is unavailable.";
inline constexpr std::string_view kNotDownloadedArchive = "Only archives the Manager downloaded can be installed this way.";
inline constexpr std::string_view kChangedDownload =
    "The downloaded archive changed after the Manager downloaded it. Download it again.";
inline constexpr std::string_view kNotGameFolder =
    "Archives can only be installed into a Sons of the Forest game or dedicated server folder.";

// The command. `source` must resolve to an ordinary file directly in the download cache folder
// that a download recorded, with the content it was recorded with; `destination` is the game or
// dedicated-server folder as the page gave it. The cached archive is
// never deleted here: the page removes its cached files itself.
Status unzip_handler(std::string_view source, std::string_view destination, const platform::ProcessList& processes,
                     SharedServerProcessRecord& server_record);

// Installs the archive open at `archive_file` (read through it alone) into the destination folder
// through an update transaction, after the folder passed the link and folder-kind checks, holding
// the native update lock and having recovered any retained transaction there. The lock is released
// on every path.
Status install_downloaded_archive(int archive_file, std::string_view destination,
                                  const platform::ProcessList& processes, SharedServerProcessRecord& server_record);

}  // namespace kestrine::app
