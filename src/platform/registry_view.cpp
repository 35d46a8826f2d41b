/*
 * Answers registry-style key lookups from files on Linux. The system view picks its source by key:
 * Steam's machine keys come from the first candidate folder that exists, the .NET key from
 * directory listings under the roots its callback gives, and user keys from the client's parsed
 * registry file, with two Steam values filled in when absent. The file view reads its JSON once
 * into two maps and then answers from those. In both views a missing key fails as ENOENT, while a
 * key that opens may still hold no values.
 */
#include "platform/registry_view.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/json.h"
#include "base/json_record.h"
#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "platform/known_folders.h"
#include "platform/vdf.h"

namespace kestrine::platform {

namespace fs = std::filesystem;

namespace {

// The client's registry file also lists every app it knows; a few MiB is already generous.
constexpr size_t kSteamRegistryFileLimit = 16 * 1024 * 1024;

// Empty parts are kept: "Software\Valve\Steam" gives three names, and "A\" gives "A" and an empty
// name. The loop runs while start <= size so that a trailing backslash still yields its last,
// empty name; an empty key yields one empty name.
std::vector<std::string> key_names(std::string_view key) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= key.size()) {
    size_t end = key.find('\\', start);
    if (end == std::string_view::npos) end = key.size();
    names.emplace_back(key.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// Only the name counts: a value that is present with empty data still keeps the fallback from
// being added.
bool has_value(const std::vector<RegistryValue>& values, std::string_view name) {
  for (const RegistryValue& value : values) {
    if (equals_ignoring_ascii_case(value.name, name)) return true;
  }
  return false;
}

// An ordinary file's bytes, links followed, at most `limit` of them.
Result<std::string> read_small_file(const fs::path& file, size_t limit) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO. The type is then
  // checked on the descriptor, so the file checked is the file read.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail(os_error(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(os_error(EINVAL));
  // One byte past the limit is asked for so that a file of exactly the limit passes and a longer
  // one shows itself without being read whole.
  KS_TRY_ASSIGN(bytes, read_up_to(fd.get(), limit + 1));
  if (bytes.size() > limit) return fail(os_error(EFBIG));
  return bytes;
}

// The first candidate that leads to a folder, as its real path.
std::optional<fs::path> first_folder(const std::vector<fs::path>& candidates) {
  for (const fs::path& candidate : candidates) {
    // With a null buffer realpath allocates the result, which must be freed here. It fails for a
    // missing path or a dangling link, and the next candidate is tried.
    char* real = ::realpath(candidate.c_str(), nullptr);
    if (real == nullptr) continue;
    fs::path resolved(real);
    std::free(real);
    struct stat st;
    if (::stat(resolved.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return resolved;
  }
  return std::nullopt;
}

// Unlike first_folder, this returns the candidate as written, with links unresolved.
std::optional<fs::path> first_ordinary_file(const std::vector<fs::path>& candidates) {
  for (const fs::path& candidate : candidates) {
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return std::nullopt;
}

// The text values of a key of the client's registry file: "Registry", the hive, then the key's
// names, each matched ignoring ASCII case as the client does.
Result<std::vector<RegistryValue>> registry_file_values(const fs::path& file, std::string_view hive,
                                                        std::string_view key) {
  // An empty path means no registry file is known, as when no home folder was found; it reads as a
  // missing key.
  if (file.empty()) return fail(os_error(ENOENT));
  KS_TRY_ASSIGN(text, read_small_file(file, kSteamRegistryFileLimit));
  auto document = parse_vdf(text);
  if (!document) return fail(os_error(EINVAL));
  const VdfBlock* block = document->find_block("Registry");
  if (block != nullptr) block = block->find_block(hive);
  // Each name steps one block deeper. A name that is absent, or whose first match is text, makes
  // the block null and the key counts as missing.
  for (const std::string& name : key_names(key)) {
    if (block == nullptr) break;
    block = block->find_block(name);
  }
  if (block == nullptr) return fail(os_error(ENOENT));
  std::vector<RegistryValue> values;
  for (const VdfEntry& entry : block->entries) {
    // Nested blocks are subkeys, not values, so they are passed over. A key holding nothing but
    // subkeys opens with an empty list.
    if (const std::string* data = std::get_if<std::string>(&entry.value)) values.push_back({entry.key, *data});
  }
  return values;
}

}  // namespace

SystemRegistryView::SystemRegistryView(DotnetFolders dotnet_folders, SteamClientPlaces steam)
    : dotnet_folders_(std::move(dotnet_folders)), steam_(std::move(steam)) {}

SystemRegistryView SystemRegistryView::for_this_machine(DotnetFolders dotnet_folders) {
  SteamClientPlaces steam;
  // Order is preference here and in the folder list below, since the first candidate that fits
  // wins.
  steam.launchers = {"/usr/bin/steam", "/usr/games/steam", "/usr/local/bin/steam", "/usr/local/games/steam"};
  // Without a home folder the registry file path stays empty, and user keys then fail with ENOENT.
  if (auto home = home_folder()) {
    steam.registry_file = *home / ".steam" / "registry.vdf";
    // The client keeps links to its folder in ~/.steam; the folder itself is usually in the data home.
    steam.folders = {*home / ".steam" / "steam", *home / ".steam" / "root"};
  }
  if (auto data = data_home()) steam.folders.push_back(*data / "Steam");
  return SystemRegistryView(std::move(dotnet_folders), std::move(steam));
}

Result<std::vector<RegistryValue>> SystemRegistryView::machine_values(std::string_view key) const {
  // Both spellings of the machine key get the same answer, looked up on disk at each call. Keys
  // are compared exactly here, whereas user keys ignore ASCII case.
  if (key == kSteamMachineWowKey || key == kSteamMachineKey) {
    std::optional<fs::path> folder = first_folder(steam_.folders);
    if (!folder) return fail(os_error(ENOENT));
    return std::vector<RegistryValue>{{"InstallPath", folder->string()}};
  }
  if (key != kDotnetSharedRuntimeKey) return fail(os_error(ENOENT));
  bool found = false;
  int last_error = ENOENT;
  std::vector<RegistryValue> values;
  // The callback receives this same view and may ask it for Steam's keys. It must not ask for the
  // .NET key, which would call the callback again.
  const std::vector<fs::path> roots = dotnet_folders_ ? dotnet_folders_(*this) : std::vector<fs::path>{};
  // No Windows machine at all: none holds a runtime, so the key lists none.
  if (roots.empty()) return values;
  for (const fs::path& root : roots) {
    fs::path folder = root / "shared" / "Microsoft.NETCore.App";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
      // A root without this folder is ordinary and leaves the error at ENOENT. Another cause, such
      // as EACCES, is remembered but reported only if no root opens: roots failing with EACCES and
      // then ENOENT give EACCES.
      if (errno != ENOENT && errno != ENOTDIR) last_error = errno;
      continue;
    }
    found = true;
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // The entry name is the version and the data is the folder holding it, so the same version
      // under two roots stays as two values.
      values.push_back({std::string(name), folder.string()});
    }
    ::closedir(dir);
  }
  if (!found) return fail(os_error(last_error));
  return values;
}

Result<std::vector<RegistryValue>> SystemRegistryView::user_values(std::string_view key) const {
  // The file must already hold the key: if this lookup fails, the fallbacks below are not reached.
  KS_TRY_ASSIGN(values, registry_file_values(steam_.registry_file, "HKCU", key));
  if (equals_ignoring_ascii_case(key, kSteamUserKey)) {
    if (!has_value(values, "SteamPath")) {
      if (auto folder = first_folder(steam_.folders)) values.push_back({"SteamPath", folder->string()});
    }
    if (!has_value(values, "SteamExe")) {
      if (auto launcher = first_ordinary_file(steam_.launchers)) values.push_back({"SteamExe", launcher->string()});
    }
  }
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
  constexpr std::string_view kUserPrefix = "HKEY_CURRENT_USER\\";
  constexpr std::string_view kMachinePrefix = "HKEY_LOCAL_MACHINE\\";
  for (const auto& [name, list] : *keys) {
    KS_TRY_ASSIGN(pairs, json::from_value<std::vector<std::vector<std::string>>>(list));
    // The view points into the parsed document, so prefixes are cut without copying; the map gets
    // its own string below.
    std::string_view key = name;
    Keys* hive = &view.machine_keys_;
    if (key.starts_with(kUserPrefix)) {
      key.remove_prefix(kUserPrefix.size());
      hive = &view.user_keys_;
    } else if (key.starts_with(kMachinePrefix)) {
      key.remove_prefix(kMachinePrefix.size());
    }
    // The entry is made before its pairs are read, so a key with an empty list exists and opens
    // with no values. "HKEY_LOCAL_MACHINE\A" and plain "A" share one entry, and their values are
    // joined.
    auto& values = (*hive)[std::string(key)];
    for (const auto& pair : pairs) {
      if (pair.size() != 2) return fail("registry file: each value is [name, data]");
      values.push_back({pair[0], pair[1]});
    }
  }
  return view;
}

Result<std::vector<RegistryValue>> FileRegistryView::machine_values(std::string_view key) const {
  auto it = machine_keys_.find(key);
  if (it == machine_keys_.end()) return fail(os_error(ENOENT));
  return it->second;
}

Result<std::vector<RegistryValue>> FileRegistryView::user_values(std::string_view key) const {
  auto it = user_keys_.find(key);
  if (it == user_keys_.end()) return fail(os_error(ENOENT));
  return it->second;
}

}  // namespace kestrine::platform
