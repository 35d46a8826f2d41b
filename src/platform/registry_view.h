// A read-only view of the registry keys the program looks at. Here there is no registry:
// the system view answers each key from the files that hold the same facts on this platform,
// and tests use a view filled from a file of their own.
#pragma once

#include <filesystem>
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

class RegistryView {
 public:
  virtual ~RegistryView() = default;
  // The values of a key of HKEY_LOCAL_MACHINE, in the view's order. A key that cannot be opened
  // fails with the system text, "No such file or directory (os error 2)" for a missing key.
  virtual Result<std::vector<RegistryValue>> machine_values(std::string_view key) const = 0;
};

// The .NET key lists the version folders of shared/Microsoft.NETCore.App in the usual .NET
// install folders (the system ones and ~/.dotnet).
class SystemRegistryView final : public RegistryView {
 public:
  explicit SystemRegistryView(std::vector<std::filesystem::path> dotnet_roots);
  static SystemRegistryView for_this_machine();
  Result<std::vector<RegistryValue>> machine_values(std::string_view key) const override;

 private:
  std::vector<std::filesystem::path> dotnet_roots_;
};

// Keys and values from a JSON file: {"KEY\\PATH": [["name", "data"], ...], ...}.
class FileRegistryView final : public RegistryView {
 public:
  static Result<FileRegistryView> load(const std::filesystem::path& file);
  Result<std::vector<RegistryValue>> machine_values(std::string_view key) const override;

 private:
  std::map<std::string, std::vector<RegistryValue>, std::less<>> keys_;
};

}  // namespace kestrine::platform
