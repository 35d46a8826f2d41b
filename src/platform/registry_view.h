// A read-only view of the registry keys the program looks at. Here there is no registry:
// the system view answers each key from the files that hold the same facts on this platform,
// and tests use a view filled from a file of their own.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestrine::platform {

struct RegistryValue {
  std::string name;
  std::string data;
};

// The .NET shared-runtime versions key under HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kDotnetSharedRuntimeKey =
    "SOFTWARE\\WOW6432Node\\dotnet\\Setup\\InstalledVersions\\x64\\sharedfx\\Microsoft.NETCore.App";

// Steam's keys: its install folder ("InstallPath") under HKEY_LOCAL_MACHINE, and its executable
// ("SteamExe") and folder ("SteamPath") under HKEY_CURRENT_USER.
inline constexpr std::string_view kSteamMachineWowKey = "SOFTWARE\\WOW6432Node\\Valve\\Steam";
inline constexpr std::string_view kSteamMachineKey = "SOFTWARE\\Valve\\Steam";
inline constexpr std::string_view kSteamUserKey = "Software\\Valve\\Steam";

class RegistryView {
 public:
  virtual ~RegistryView() = default;
  // The values of a key of HKEY_LOCAL_MACHINE, in the view's order. A key that cannot be opened
  // fails with the system text, "No such file or directory (os error 2)" for a missing key.
  virtual Result<std::vector<RegistryValue>> machine_values(std::string_view key) const = 0;
  // The same for a key of HKEY_CURRENT_USER.
  virtual Result<std::vector<RegistryValue>> user_values(std::string_view key) const = 0;
};

// Where the Linux Steam client keeps the facts the registry holds about Steam on Windows.
struct SteamClientPlaces {
  // The client's per-user registry file; its "Registry"/"HKCU" block holds the user's keys.
  std::filesystem::path registry_file;
  // Candidates for Steam's folder: the first that leads to a folder (links followed) is Steam's,
  // answered as its real path.
  std::vector<std::filesystem::path> folders;
  // Candidates for the client's launcher: the first existing ordinary file (links followed).
  std::vector<std::filesystem::path> launchers;
};

// The .NET install folders whose runtimes the .NET key lists, asked anew for every read: one for
// each Windows machine there is. They are given this view, so they can be found from Steam's keys.
using DotnetFolders = std::function<std::vector<std::filesystem::path>(const RegistryView& view)>;

// The .NET key lists the version folders of shared/Microsoft.NETCore.App in the .NET install
// folders given: the game's, which are those of its Windows prefixes, not the Linux ones. Where no
// folder has that list the key is missing, as on a Windows machine without .NET; where no folder
// is given at all, there is no Windows machine to hold one, and the key lists nothing. Steam's
// machine keys open when Steam's folder is found and hold it as "InstallPath". Its user key opens
// when the client's registry file has it; "SteamPath" (Steam's folder) and "SteamExe" (the
// launcher) are added when the file lacks them, as the Linux client does not record them there.
class SystemRegistryView final : public RegistryView {
 public:
  explicit SystemRegistryView(DotnetFolders dotnet_folders, SteamClientPlaces steam = {});
  static SystemRegistryView for_this_machine(DotnetFolders dotnet_folders);
  Result<std::vector<RegistryValue>> machine_values(std::string_view key) const override;
  Result<std::vector<RegistryValue>> user_values(std::string_view key) const override;

 private:
  DotnetFolders dotnet_folders_;
  SteamClientPlaces steam_;
};

// Keys and values from a JSON file: {"KEY\\PATH": [["name", "data"], ...], ...}. A key is of
// HKEY_LOCAL_MACHINE unless it begins with "HKEY_CURRENT_USER\\" (a leading
// "HKEY_LOCAL_MACHINE\\" is allowed too). Key names are matched exactly.
class FileRegistryView final : public RegistryView {
 public:
  static Result<FileRegistryView> load(const std::filesystem::path& file);
  Result<std::vector<RegistryValue>> machine_values(std::string_view key) const override;
  Result<std::vector<RegistryValue>> user_values(std::string_view key) const override;

 private:
  using Keys = std::map<std::string, std::vector<RegistryValue>, std::less<>>;
  Keys machine_keys_;
  Keys user_keys_;
};

}  // namespace kestrine::platform
