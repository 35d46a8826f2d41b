/*
 * Builds the inventory by settling the game folder first and reading packages second. The scan
 * resolves the real path, picks the home brand folder, has discovery list the mods tree, and then
 * inspects the manifests one after another against the listings in the same context. Conflicts
 * between packages can only be judged once the home packages have their states, so that marking
 * runs after the inspection. Packages in the other brand folder are inspected with a context of
 * their own and end up as sentences rather than records.
 */
#include "installations/native_inventory.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/text.h"
#include "game_facts/reserved_paths.h"
#include "installations/installation_identity.h"
#include "installations/inventory_listing.h"

namespace kestrine::installations {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoExecutable =
    "Select a Sons of the Forest game or dedicated server folder containing its executable.";
constexpr std::string_view kIdConflict =
    "More than one enabled executable native manifest declares this mod ID (case-insensitive), including manifests "
    "whose assembly is missing.";
constexpr std::string_view kAssemblyConflict =
    "More than one enabled executable native manifest selects this assembly path (case-insensitive).";

bool is_folder_following_links(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A link whose target is gone counts as missing, because stat fails on it.
bool exists_following_links(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The path inside the game folder as the game finds it, ignoring letter case; as given when it
// cannot be looked up, for the checks that count such a path as missing.
fs::path found_in_game_folder(const fs::path& game_folder, const fs::path& relative) {
  // A failed lookup is not reported here; the callers then test the spelling they gave, for
  // example Kestrine/Mods itself.
  auto on_disk = resolve_game_path(game_folder, relative);
  return game_folder / (on_disk ? *on_disk : relative);
}

// Reads the state, so it is only meaningful after inspection has decided it. A disabled package
// neither conflicts nor makes another one conflict.
bool is_executable_package(const NativeInventoryPackage& package) {
  return package.package_type == kPackageTypeMod && package.entry_type && package.state != kStateDisabled;
}

// Two executable packages that the loader would both run under one mod ID, or that load the same
// assembly, make each other ambiguous.
void mark_conflicting_executables(std::vector<NativeInventoryPackage>& packages) {
  // Counted in a first pass, because the first of two duplicates has to be marked as well as the
  // second. IDs "Foo" and "foo" both count under "foo", giving 2, and both packages become
  // ambiguous.
  std::unordered_map<std::string, size_t> ids;
  std::unordered_map<std::string, size_t> assemblies;
  for (const NativeInventoryPackage& package : packages) {
    if (!is_executable_package(package)) continue;
    ++ids[lower_unicode(package.id)];
    if (package.assembly_path) ++assemblies[lower_unicode(*package.assembly_path)];
  }
  // Changing a state in this loop does not disturb the test below: ambiguous is not disabled, so a
  // marked package still counts as executable.
  for (NativeInventoryPackage& package : packages) {
    if (!is_executable_package(package)) continue;
    const bool id_conflict = ids[lower_unicode(package.id)] > 1;
    const bool assembly_conflict = package.assembly_path && assemblies[lower_unicode(*package.assembly_path)] > 1;
    if (!id_conflict && !assembly_conflict) continue;
    package.state = kStateAmbiguous;
    if (id_conflict) package.details.emplace_back(kIdConflict);
    if (assembly_conflict) package.details.emplace_back(kAssemblyConflict);
  }
}

std::vector<NativeInventoryPackage> inspect_packages(InventoryScanContext& context, const fs::path& mods_folder) {
  std::vector<NativeInventoryPackage> packages;
  // Discovery returns its full list before the first inspection, so the folders it listed are
  // already cached when declared assemblies are looked up in them.
  for (const fs::path& manifest : discover_native_manifests(context, mods_folder)) {
    packages.push_back(inspect_inventory_package(context, manifest));
  }
  return packages;
}

// One sentence for each package still in the other brand folder, then that folder's notices.
std::vector<std::string> report_legacy_native_packages(const fs::path& game_folder, std::string_view home,
                                                       const std::vector<NativeInventoryPackage>& home_packages) {
  std::unordered_set<std::string> home_ids;
  for (const NativeInventoryPackage& package : home_packages) home_ids.insert(lower_ascii(package.id));

  std::vector<std::string> sentences;
  for (std::string_view name : {kProductFolderName, kMakerFolderName}) {
    if (name == home) continue;
    const fs::path legacy_mods = found_in_game_folder(game_folder, fs::path(name) / kNativeModsSubPath);
    if (!is_folder_following_links(legacy_mods)) continue;
    // A fresh context without a memo: this folder gets its own limits and notices and uses up none
    // of the home folder's budget.
    InventoryScanContext context;
    for (const NativeInventoryPackage& package : inspect_packages(context, legacy_mods)) {
      const std::string folder_name = display_path(fs::path(package.package_path).filename());
      const fs::path target = found_in_game_folder(game_folder, fs::path(home) / kNativeModsSubPath / folder_name);
      // Tested before the ID, so a package that clashes in both ways gets only the sentence about
      // the folder name.
      if (exists_following_links(target)) {
        sentences.push_back(fmt::format(
            "{} is not loaded: {}/Mods already has a folder named {}, so the Loader leaves it where it is.",
            package.package_path, home, folder_name));
      } else if (home_ids.contains(lower_ascii(package.id))) {
        sentences.push_back(fmt::format(
            "{} has the same mod ID as a package in {}/Mods ({}). The Loader moves it there on its next start, and "
            "then both copies are duplicates.",
            package.package_path, home, package.id));
      } else {
        sentences.push_back(fmt::format("{} is not loaded yet. The Loader moves it to {}/Mods on its next start.",
                                        package.package_path, home));
      }
    }
    for (const std::string& notice : context.notices()) sentences.push_back(notice);
  }
  return sentences;
}

// The mods folder when it exists; none when it is missing. Fails for a path that cannot be
// inspected or that passes through a link.
Result<bool> mods_folder_exists(const fs::path& mods_folder) {
  fs::path examined = mods_folder;
  for (;;) {
    struct stat st;
    // Climbs until something exists. With Kestrine present but Kestrine/Mods missing, the first
    // lstat gives ENOENT, the second finds Kestrine, the link check runs on that, and the result
    // is false because the examined path is no longer the mods folder.
    if (::lstat(examined.c_str(), &st) == 0) {
      KS_TRY(refuse_linked_folder(examined));
      return examined == mods_folder;
    }
    const int code = errno;
    // ENOTDIR: a file where a folder was expected on the way, so the entry cannot exist.
    if (code != ENOENT && code != ENOTDIR) {
      return fail(fmt::format("Could not inspect {}: {}", path_display_text(examined), os_error_text(code)));
    }
    fs::path parent = examined.parent_path();
    // The parent of the root is the root itself and a relative path ends at an empty parent, so
    // this ends the climb.
    if (parent.empty() || parent == examined) return fail("Invalid native mod folder");
    examined = std::move(parent);
  }
}

}  // namespace

// The argument only selects the overload and is not read; the descriptor is built on the first
// call and shared afterwards.
const json::RecordDesc<NativeInventory>& json_record(const NativeInventory&) {
  using I = NativeInventory;
  static const json::RecordDesc<I> desc{"NativeInventory",
                                        {
                                            json::field("root", &I::root),
                                            json::field("modsFolder", &I::mods_folder),
                                            json::field("packages", &I::packages),
                                            json::field("notices", &I::notices),
                                            json::field("legacyNotices", &I::legacy_notices),
                                        }};
  return desc;
}

std::string_view native_home_folder_name(const fs::path& game_folder, std::string_view sub_path) {
  // The order decides when both folders exist: even an empty Kestrine/Mods wins over a filled
  // Corvane/Mods.
  for (std::string_view name : {kProductFolderName, kMakerFolderName}) {
    if (is_folder_following_links(found_in_game_folder(game_folder, fs::path(name) / sub_path))) return name;
  }
  return kProductFolderName;
}

Result<NativeInventory> scan_native_inventory(const fs::path& game_folder, InventoryMemo* memo) {
  if (memo != nullptr) memo->begin_scan();
  // Has to come before realpath, which would resolve a link and leave nothing to refuse.
  KS_TRY(refuse_linked_folder(game_folder));
  std::unique_ptr<char, decltype(&::free)> real(::realpath(game_folder.c_str(), nullptr), &::free);
  if (!real) return fail(fmt::format("Could not resolve the game folder: {}", os_error_text(errno)));
  const fs::path resolved(real.get());
  KS_TRY(refuse_linked_folder(resolved));
  KS_TRY_ASSIGN(kind, game_folder_kind(resolved));
  if (!kind) return fail(std::string(kNoExecutable));

  InventoryScanContext context;
  context.memo = memo;
  context.listing_memo = memo != nullptr ? &memo->listings() : nullptr;
  const std::string_view home = native_home_folder_name(resolved, kNativeModsSubPath);
  NativeInventory inventory;
  inventory.root = path_display_text(resolved);
  inventory.mods_folder = fmt::format("{}/{}", home, kNativeModsSubPath);
  KS_TRY_ASSIGN(mods_on_disk, resolve_game_path(resolved, fs::path(home) / kNativeModsSubPath));
  const fs::path mods_folder = resolved / mods_on_disk;
  KS_TRY_ASSIGN(exists, mods_folder_exists(mods_folder));
  // A missing folder is a successful, empty inventory with one notice, not a failure.
  if (!exists) {
    inventory.notices.emplace_back(kNoModsFolder);
    return inventory;
  }

  inventory.packages = inspect_packages(context, mods_folder);
  mark_conflicting_executables(inventory.packages);
  // std::string compares as unsigned bytes, so a shorter prefix sorts first.
  std::stable_sort(inventory.packages.begin(), inventory.packages.end(),
                   [](const NativeInventoryPackage& a, const NativeInventoryPackage& b) {
                     return a.manifest_path < b.manifest_path;
                   });
  inventory.legacy_notices = report_legacy_native_packages(resolved, home, inventory.packages);
  // Copied last, since inspections add notices too, for example when the manifest budget runs out.
  inventory.notices = context.notices();
  return inventory;
}

// Passes no memo, so a call takes nothing over from earlier scans.
Result<NativeInventory> read_native_mod_inventory(std::string_view game_root) {
  return catch_work_failure("Native package inspection could not finish: ",
                            [&] { return scan_native_inventory(fs::path(game_root)); });
}

}  // namespace kestrine::installations
