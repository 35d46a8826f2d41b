// A dedicated-server installation's launch settings: the data folder the server is started with,
// kept per installation as server-launch/<installationId>.json in the roaming folder. This file
// owns that folder, the settings file's format and strict reader, the rule a data folder text
// must satisfy, and the subsystem's lock files: server-launch/.launch.lock (one for the settings
// of all installations) and .kestrine-server.lock in a server data folder.
//
// Readers take no lock. Writers and the server guards take .launch.lock and compare the settings
// revision (the SHA-256 hex of the file's bytes) with the one the page last read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/result.h"
#include "platform/lock_file.h"

namespace kestrine {

inline constexpr std::string_view kServerLaunchFolderName = "server-launch";
inline constexpr std::string_view kLaunchLockName = ".launch.lock";
inline constexpr std::string_view kServerLockName = ".kestrine-server.lock";
inline constexpr std::string_view kLaunchSettingsStagingPrefix = ".tmp";
inline constexpr size_t kLaunchSettingsByteLimit = 64 * 1024;

inline constexpr std::string_view kDataFolderRule =
    "Select an ordinary absolute path to an existing server data folder.";

// The stored record (JSON "struct Settings"), keys in this order.
struct Settings {
  uint32_t schema_version = 1;
  std::string installation_id;
  std::string executable;      // as the page sent it when the settings were saved
  std::string data_directory;  // the resolved data folder

  friend bool operator==(const Settings&, const Settings&) = default;
};

const json::RecordDesc<Settings>& json_record(const Settings&);

struct StoredLaunchSettings {
  Settings settings;
  std::string revision;
};

// The settings file's name for an installation id.
std::string launch_settings_file_name(std::string_view installation_id);

// The settings file's bytes: two-space indented JSON, no final line break.
std::string encode_launch_settings(const Settings& settings);

// The roaming folder joined with "server-launch"; neither created nor examined.
// "Could not find the server profile folder: {}".
Result<std::filesystem::path> server_launch_folder();

// True when nothing stands at the launch folder's path: no settings were ever saved, and there is
// no lock file to take in it.
bool server_launch_folder_missing(const std::filesystem::path& launch_folder);

// Makes sure the launch folder exists as a plain folder, creating what is missing.
Status ensure_server_launch_folder(const std::filesystem::path& launch_folder);

// The installation's settings and their revision; none when the folder or the file is missing.
// `installation_id` and `executable` are the verified ones: settings saved for another id or
// with the executable spelled otherwise are refused. A refused file is never changed.
Result<std::optional<StoredLaunchSettings>> read_server_launch_settings(const std::filesystem::path& launch_folder,
                                                                        std::string_view installation_id,
                                                                        std::string_view executable);

// The data folder rule, with "absolute" meaning a leading '/': 1 to 32,767 bytes, no control
// character, absolute, no "." or ".." component (splitting at '/' and '\').
// Fails with kDataFolderRule.
Status validate_data_folder_text(std::string_view text);

// The same rule for a Windows path: absolute means a drive letter, ':' and a separator, or a UNC
// share ("\\server\share"), and the verbatim and device prefixes ("\\?\", "\\.\") are refused.
Status validate_windows_data_folder_text(std::string_view text);

// Opens `name` in `folder` exclusively (creating it empty when missing), never through a link, and
// holds it while the returned lock lives. One attempt, no waiting. The file is never written or
// removed. "Could not lock {path}. Another Manager operation may be using it: {}";
// "The server profile lock is not an ordinary file."; the messages of refuse_linked_path.
Result<platform::LockFile> open_server_lock_file(const std::filesystem::path& folder, std::string_view name);

}  // namespace kestrine
