#include "platform/registry_view.h"

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/json_record.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace kestrine::platform {

namespace fs = std::filesystem;

SystemRegistryView::SystemRegistryView(std::vector<fs::path> dotnet_roots) : dotnet_roots_(std::move(dotnet_roots)) {}

SystemRegistryView SystemRegistryView::for_this_machine() {
  std::vector<fs::path> roots = {"/usr/share/dotnet", "/usr/lib/dotnet", "/usr/lib64/dotnet", "/opt/dotnet"};
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    roots.push_back(fs::path(home) / ".dotnet");
  }
  return SystemRegistryView(std::move(roots));
}

Result<std::vector<RegistryValue>> SystemRegistryView::machine_values(std::string_view key) const {
  if (key != kDotnetSharedRuntimeKey) return fail(os_error(ENOENT));
  bool found = false;
  int last_error = ENOENT;
  std::vector<RegistryValue> values;
  for (const fs::path& root : dotnet_roots_) {
    fs::path folder = root / "shared" / "Microsoft.NETCore.App";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
      if (errno != ENOENT && errno != ENOTDIR) last_error = errno;
      continue;
    }
    found = true;
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      values.push_back({std::string(name), folder.string()});
    }
    ::closedir(dir);
  }
  if (!found) return fail(os_error(last_error));
  return values;
}

Result<FileRegistryView> FileRegistryView::load(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(os_error(ENOENT));
  std::stringstream text;
  text << in.rdbuf();
  KS_TRY_ASSIGN(parsed, json::parse(text.str()));
  FileRegistryView view;
  const json::Object* keys = parsed.as_object();
  if (keys == nullptr) return fail("registry file: expected an object");
  for (const auto& [name, list] : *keys) {
    KS_TRY_ASSIGN(pairs, json::from_value<std::vector<std::vector<std::string>>>(list));
    auto& values = view.keys_[name];
    for (const auto& pair : pairs) {
      if (pair.size() != 2) return fail("registry file: each value is [name, data]");
      values.push_back({pair[0], pair[1]});
    }
  }
  return view;
}

Result<std::vector<RegistryValue>> FileRegistryView::machine_values(std::string_view key) const {
  auto it = keys_.find(key);
  if (it == keys_.end()) return fail(os_error(ENOENT));
  return it->second;
}

}  // namespace kestrine::platform
