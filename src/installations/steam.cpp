#include "installations/steam.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/safe_fs.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "game_facts/game_executables.h"
#include "installations/installation_identity.h"

namespace kestrine::installations {

namespace fs = std::filesystem;

namespace {

// Steam's library list and manifests are a few KiB; anything past this is not read.
constexpr size_t kSteamTextFileLimit = 16 * 1024 * 1024;

// The data of the named value (names ignore ASCII case, as the registry's do).
std::optional<std::string> value_named(const std::vector<platform::RegistryValue>& values, std::string_view name) {
  for (const auto& value : values) {
    if (equals_ignoring_ascii_case(value.name, name)) return value.data;
  }
  return std::nullopt;
}

std::optional<std::string> machine_value(const platform::RegistryView& registry, std::string_view key,
                                         std::string_view name) {
  auto values = registry.machine_values(key);
  if (!values) return std::nullopt;
  return value_named(*values, name);
}

// The lines of a text file, as far as they can be read: a line ends at '\n' and loses a '\r'
// before it. A read error, the size limit or a line that is not UTF-8 ends the list there. None
// when the file cannot be opened for reading.
std::optional<std::vector<std::string>> readable_lines(const fs::path& file) {
  // A NUL byte (possible in a line of Steam's files) would cut the path short and name another file.
  if (file.native().find('\0') != std::string::npos) return std::nullopt;
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st;
  // A folder opens here, but is no file to read.
  if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;

  std::string bytes;
  bool complete = false;
  char buffer[65536];
  while (bytes.size() <= kSteamTextFileLimit) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      complete = true;
      break;
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  if (!complete) {
    // The line the reading stopped in could not be read whole.
    size_t end = bytes.rfind('\n');
    bytes.resize(end == std::string::npos ? 0 : end + 1);
  }

  std::vector<std::string> lines;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    std::string_view line(bytes.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!is_valid_utf8(line)) break;
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

const RE2& library_line() {
  static const RE2 pattern(R"re(\s"(?:\d|path)"\s+"(.+)")re");
  return pattern;
}

const RE2& installdir_line() {
  static const RE2 pattern(R"re(\s"installdir"\s+"(.+)")re");
  return pattern;
}

// Doubled backslashes in the library list stand for one.
std::string undouble_backslashes(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') ++i;
  }
  return out;
}

// The steamapps folders of Steam's libraries, resolved through links: Steam's own first, then those
// of its library list, in the list's order; a library that does not resolve is left out. Not
// de-duplicated: the main library is usually listed twice. Empty when Steam or its library list
// cannot be found; without the list not even Steam's own library counts.
std::vector<fs::path> steam_libraries(const platform::RegistryView& registry) {
  std::optional<std::string> steam_folder = machine_value(registry, platform::kSteamMachineWowKey, "InstallPath");
  if (!steam_folder) steam_folder = machine_value(registry, platform::kSteamMachineKey, "InstallPath");
  if (!steam_folder) return {};

  const fs::path library_list = fs::path(*steam_folder) / "steamapps" / "libraryfolders.vdf";
  struct stat st;
  if (::stat(library_list.c_str(), &st) != 0) return {};
  std::optional<std::vector<std::string>> list_lines = readable_lines(library_list);
  if (!list_lines) return {};

  std::vector<fs::path> listed = {fs::path(*steam_folder) / "steamapps"};
  for (const std::string& line : *list_lines) {
    std::string path;
    if (RE2::PartialMatch(line, library_line(), &path)) listed.push_back(fs::path(undouble_backslashes(path)) / "steamapps");
  }
  // Links on the way to a library are followed (a library on another disk is commonly linked into
  // the home folder); from the library down, the game folder's own rules refuse a link. A NUL byte
  // from the library list would cut the path short and name another folder.
  std::vector<fs::path> libraries;
  for (const fs::path& library : listed) {
    if (library.native().find('\0') != std::string::npos) continue;
    if (auto resolved = canonical_path(library)) libraries.push_back(std::move(*resolved));
  }
  return libraries;
}

std::string manifest_name() { return fmt::format("appmanifest_{}.acf", kSteamAppId); }

}  // namespace

std::optional<std::string> locate_steam_game(const platform::RegistryView& registry) {
  for (const fs::path& library : steam_libraries(registry)) {
    std::optional<std::vector<std::string>> manifest = readable_lines(library / manifest_name());
    if (!manifest) continue;
    for (const std::string& line : *manifest) {
      std::string install_folder;
      if (!RE2::PartialMatch(line, installdir_line(), &install_folder)) continue;
      const fs::path folder = library / "common" / install_folder;
      if (folder.native().find('\0') != std::string::npos) continue;
      // Spelled as on disk: the game's platform finds the executable ignoring letter case.
      auto name = find_game_executable(folder, kGameExecutableName);
      if (!name || !*name) continue;
      const std::string text = (folder / **name).native();
      if (is_valid_utf8(text)) return text;
    }
  }
  return std::nullopt;
}

std::vector<fs::path> steam_game_prefixes(const platform::RegistryView& registry) {
  std::vector<fs::path> prefixes;
  for (const fs::path& library : steam_libraries(registry)) {
    struct stat st;
    if (::stat((library / manifest_name()).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    fs::path prefix = library / "compatdata" / kSteamAppId / "pfx";
    if (std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end()) prefixes.push_back(std::move(prefix));
  }
  return prefixes;
}

Result<fs::path> find_steam_executable(const platform::RegistryView& registry) {
  std::optional<fs::path> candidate;
  if (auto user = registry.user_values(platform::kSteamUserKey)) {
    if (auto exe = value_named(*user, "SteamExe")) {
      candidate = fs::path(*exe);
    } else if (auto folder = value_named(*user, "SteamPath")) {
      candidate = fs::path(*folder) / kSteamExecutableName;
    }
  }
  if (!candidate) {
    for (std::string_view key : {platform::kSteamMachineWowKey, platform::kSteamMachineKey}) {
      if (auto folder = machine_value(registry, key, "InstallPath")) {
        candidate = fs::path(*folder) / kSteamExecutableName;
        break;
      }
    }
  }
  if (!candidate) return fail("Steam could not be located. Open Steam and try again.");

  // Only the first candidate is tried: a stale entry is reported, not passed over.
  struct stat st;
  const std::string& text = candidate->native();
  const bool usable = !text.empty() && text.front() == '/' && text.find('\0') == std::string::npos &&
                      ::stat(text.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                      equals_ignoring_ascii_case(candidate->filename().native(), kSteamExecutableName);
  if (!usable) return fail("The registered Steam executable is unavailable.");
  return *candidate;
}

Result<std::optional<std::string>> get_steam_path(const platform::RegistryView& registry) {
  return locate_steam_game(registry);
}

Status launch_game_through_steam(const platform::RegistryView& registry, platform::ProcessLauncher& launcher) {
  KS_TRY_ASSIGN(steam, find_steam_executable(registry));
  if (!launcher.start_detached(steam, {"-applaunch", std::string(kSteamAppId)})) {
    return fail("Steam could not be started. Open Steam and try again.");
  }
  return {};
}

}  // namespace kestrine::installations
