/*
 * Judges a loader package by the names of its zip entries and fills in a LoaderZipInspection. Each
 * name is first tested for leaving the top folder, then turned into a key and compared with the
 * constants. The flags are gathered over the whole loop and missing parts reported after it, since
 * a required file may come last. An archive that can't be opened, or an entry that can't be read,
 * fails the whole call instead of adding to the error list.
 */
#include "updates/loader_inspection.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "base/text.h"
#include "base/zip.h"

namespace kestrine {

namespace {

// These constants must be written in the form entry_key produces: lower case, forward slashes and
// no leading "./". Otherwise they would match nothing.
constexpr std::string_view kManifestKey = "bepinex/plugins/corvaneloader/corvane-loader.manifest.json";
constexpr std::array<std::string_view, 2> kBridgeKeys = {
    "bepinex/plugins/corvaneloader/kestrine.loader.dll",
    "bepinex/plugins/corvaneloader/corvane.endnight.loader.core.dll",
};
constexpr std::string_view kBepInExCoreKey = "bepinex/core/bepinex.core.dll";
constexpr std::array<std::string_view, 2> kDoorstopKeys = {"winhttp.dll", "doorstop_config.ini"};
// Searched for anywhere in the key, folder names included, so "docs/anti-cheat/readme.txt" counts
// as a match.
constexpr std::array<std::string_view, 3> kPrivateMarkers = {"corvaneadmintool", "anti-cheat", "anticheat"};

// Whether an archive name stays inside the archive's top folder when read by Windows path rules:
// no NUL, no root, drive or network prefix, and no ".." that climbs above the top.
bool is_safe_entry_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return false;  // root, "\\server", "\\?\"
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (name.size() >= 2 && is_letter(name[0]) && name[1] == ':') return false;  // "C:" and "C:\"
  size_t depth = 0;
  size_t start = 0;
  // `<=` allows one last pass when the name is empty or ends in a separator; its component is
  // empty and ignored. "a/../b" takes the depth through 1, 0, 1 and passes, while "a/../../b"
  // meets the second ".." at depth 0 and fails.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view component = name.substr(start, end - start);
    if (component == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!component.empty() && component != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

// Backslashes as slashes, every leading "./" dropped, ASCII lower case.
std::string entry_key(std::string_view name) {
  std::string key(name);
  // Must run before the prefix is dropped: ".\WinHTTP.dll" becomes "./WinHTTP.dll" and then
  // "winhttp.dll". A "./" further inside the name stays and keeps it from matching.
  for (char& c : key) {
    if (c == '\\') c = '/';
  }
  std::string_view rest = key;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  return lower_ascii(rest);
}

// Compares the full key, so "tools/winhttp.dll" does not count as a Doorstop file; it has to lie
// at the top of the archive.
template <size_t N>
bool is_one_of(std::string_view key, const std::array<std::string_view, N>& names) {
  for (auto name : names) {
    if (key == name) return true;
  }
  return false;
}

}  // namespace

const json::RecordDesc<LoaderZipInspection>& json_record(const LoaderZipInspection&) {
  using R = LoaderZipInspection;
  static const json::RecordDesc<R> desc{"LoaderZipInspection",
                                        {
                                            json::field("is_valid", &R::is_valid),
                                            json::field("has_manifest", &R::has_manifest),
                                            json::field("has_bridge", &R::has_bridge),
                                            json::field("has_bepinex_core", &R::has_bepinex_core),
                                            json::field("has_doorstop", &R::has_doorstop),
                                            json::field("has_private_admin_tool", &R::has_private_admin_tool),
                                            json::field("entries", &R::entries),
                                            json::field("errors", &R::errors),
                                        }};
  return desc;
}

Result<LoaderZipInspection> inspect_loader_zip(const std::filesystem::path& path) {
  KS_TRY_ASSIGN(archive, ZipArchive::open(path));
  LoaderZipInspection inspection;
  inspection.entries = archive.entry_count();
  for (uint64_t index = 0; index < inspection.entries; ++index) {
    KS_TRY_ASSIGN(entry, archive.entry(index));
    if (!is_safe_entry_name(entry.name)) {
      inspection.errors.push_back(fmt::format("Unsafe path in zip entry: {}", entry.name));
      // A refused entry is still part of the entry count but can't set a flag, so an unsafe path
      // never stands in for a required file.
      continue;
    }
    std::string key = entry_key(entry.name);
    inspection.has_manifest = inspection.has_manifest || key == kManifestKey;
    // One of the two bridge names is enough, and likewise one of the two Doorstop names below.
    // Each flag keeps its earlier value, so later entries can't clear it.
    inspection.has_bridge = inspection.has_bridge || is_one_of(key, kBridgeKeys);
    inspection.has_bepinex_core = inspection.has_bepinex_core || key == kBepInExCoreKey;
    inspection.has_doorstop = inspection.has_doorstop || is_one_of(key, kDoorstopKeys);
    for (auto marker : kPrivateMarkers) {
      if (key.find(marker) != std::string::npos) inspection.has_private_admin_tool = true;
    }
  }
  if (!inspection.has_manifest) {
    inspection.errors.emplace_back("Missing BepInEx/plugins/CorvaneLoader/corvane-loader.manifest.json");
  }
  if (!inspection.has_bridge) {
    inspection.errors.emplace_back(
        "Missing Kestrine Loader core assembly at BepInEx/plugins/CorvaneLoader/Kestrine.Loader.dll");
  }
  if (!inspection.has_bepinex_core) inspection.errors.emplace_back("Missing BepInEx/core/BepInEx.Core.dll");
  if (!inspection.has_doorstop) {
    inspection.errors.emplace_back("Missing Doorstop bootstrap files (winhttp.dll or doorstop_config.ini).");
  }
  if (inspection.has_private_admin_tool) {
    inspection.errors.emplace_back(
        "Package appears to contain private Kestrine Admin/anti-cheat files; public loader installs must not include "
        "them.");
  }
  // Has to come after the last check that can add an error. Unsafe names and private files make
  // the package invalid just as missing parts do, yet the call itself still succeeds.
  inspection.is_valid = inspection.errors.empty();
  return inspection;
}

}  // namespace kestrine
