/*
 * Works out where each staged file lands in the game folder and what is removed afterwards, as one
 * ordered list. A staged path is made relative to the staging folder, redirected if the mod is
 * disabled, respelled as found on disk, and only then checked and added. Preservation paths must
 * already have gone through relative_preservation, because planning compares them with relative
 * paths. The first failure ends planning without a partial list.
 */
#include "updates/update_planning.h"

#include <string_view>

#include <fmt/format.h>

#include "base/safe_fs.h"
#include "base/text.h"
#include "game_facts/admin_plugin_files.h"
#include "game_facts/reserved_paths.h"
#include "updates/loader_manifests.h"
#include "updates/native_ownership.h"

namespace kestrine {

namespace fs = std::filesystem;

namespace {

// A path's components as the platform's path parser sees them: a leading separator is the root,
// then the names between separators; "." only counts first.
std::vector<std::string_view> components_with_root(std::string_view text) {
  std::vector<std::string_view> parts;
  if (!text.empty() && is_path_separator(text[0])) {
    parts.push_back(text.substr(0, 1));
    while (!text.empty() && is_path_separator(text[0])) text.remove_prefix(1);
    for (std::string_view part : path_components(text)) {
      // A "." straight after the root is not first in the whole path, so "/./Mods" gives "/" and
      // "Mods".
      if (part != ".") parts.push_back(part);
    }
    return parts;
  }
  return path_components(text);
}

}  // namespace

std::optional<fs::path> strip_folder_prefix(const fs::path& path, const fs::path& folder) {
  const std::vector<std::string_view> path_parts = components_with_root(path.native());
  const std::vector<std::string_view> folder_parts = components_with_root(folder.native());
  // Also keeps the index below in range. Whole components are compared: "/games/Sons/Mods/A.dll"
  // below "/Games/sons" leaves "Mods/A.dll", while "/games/Sons2" is not below "/games/Sons".
  if (folder_parts.size() > path_parts.size()) return std::nullopt;
  for (size_t i = 0; i < folder_parts.size(); ++i) {
    if (!equals_ignoring_ascii_case(path_parts[i], folder_parts[i])) return std::nullopt;
  }
  fs::path rest;
  for (size_t i = folder_parts.size(); i < path_parts.size(); ++i) rest /= path_parts[i];
  return rest;
}

Result<fs::path> relative_installed_path(const fs::path& game_folder, const fs::path& path) {
  std::optional<fs::path> rest = strip_folder_prefix(path, game_folder);
  if (!rest) return fail(fmt::format("Installed path is outside the selected game folder: {}", display_path(path)));
  // The prefix is compared as text only, so "/game/../other" below "/game" leaves "../other"; the
  // remainder therefore has to pass validation too.
  KS_TRY(validate_update_path(*rest));
  return std::move(*rest);
}

Result<ModStatePreservation> relative_preservation(const fs::path& game_folder,
                                                   const ModStatePreservation& preservation) {
  ModStatePreservation relative;
  relative.enabled = preservation.enabled;
  auto convert = [&](const std::optional<fs::path>& from, std::optional<fs::path>& to) -> Status {
    if (!from) return {};
    KS_TRY_ASSIGN(rest, relative_installed_path(game_folder, *from));
    to = std::move(rest);
    return {};
  };
  KS_TRY(convert(preservation.assemblyPath, relative.assemblyPath));
  KS_TRY(convert(preservation.enabledAssemblyPath, relative.enabledAssemblyPath));
  KS_TRY(convert(preservation.disabledFolder, relative.disabledFolder));
  KS_TRY(convert(preservation.enabledFolder, relative.enabledFolder));
  // Without this path the assembly redirect in plan_update_targets is skipped, and so is its final
  // check that the assembly was replaced.
  if (!relative.enabled && !relative.assemblyPath) {
    return fail(
        "Cannot preserve this mod's disabled state without its assembly path. Refresh the installed mods before "
        "updating it.");
  }
  return relative;
}

StagedKeys collect_staged_relative_paths(const fs::path& staging_folder, const std::vector<fs::path>& staged_files) {
  StagedKeys keys;
  for (const fs::path& file : staged_files) keys.insert(path_match_key(file.lexically_relative(staging_folder)));
  return keys;
}

Result<std::vector<PlannedChange>> plan_update_targets(const fs::path& canonical_folder,
                                                       const fs::path& staging_folder,
                                                       const std::vector<fs::path>& staged_files,
                                                       const ModStatePreservation* preservation,
                                                       const NativeModOwnership* ownership, bool is_loader_package) {
  // Keys of the package's own layout, taken before any redirect; the removal steps at the end need
  // these, not the final targets.
  const StagedKeys staged_keys = collect_staged_relative_paths(staging_folder, staged_files);
  KS_TRY_ASSIGN(vortex_keys, read_vortex_deployment_keys(canonical_folder));
  const bool keep_disabled = preservation != nullptr && !preservation->enabled;

  // Each target as the game finds it, and folders the plan creates spelled alike.
  GameFolderPaths game_paths(canonical_folder);
  // Keys of the final targets. Configuration files kept further down are still entered here; user
  // settings kept before the insert are not.
  std::set<std::string> claimed;
  std::vector<PlannedChange> plan;
  for (const fs::path& staged : staged_files) {
    const fs::path rel = staged.lexically_relative(staging_folder);
    fs::path target = rel;
    if (keep_disabled) {
      const ModStatePreservation& p = *preservation;
      if (p.disabledFolder && p.enabledFolder) {
        if (std::optional<fs::path> rest = strip_folder_prefix(rel, *p.enabledFolder)) {
          // Appending an empty path would add a trailing separator, so an exact match takes the
          // disabled folder as it is. Otherwise, with "Mods/A" kept in "Off/A", "Mods/A/x.json"
          // becomes "Off/A/x.json".
          target = rest->empty() ? *p.disabledFolder : *p.disabledFolder / *rest;
        }
      }
      if (p.assemblyPath && p.enabledAssemblyPath) {
        const std::string enabled_key = path_match_key(*p.enabledAssemblyPath);
        // Runs after the folder redirect and overrides it, since the disabled assembly may have a
        // different file name as well as a different folder.
        if (path_match_key(rel) == enabled_key || path_match_key(target) == enabled_key) target = *p.assemblyPath;
      }
    }
    KS_TRY_ASSIGN(on_disk, game_paths.resolve(target));
    target = std::move(on_disk);
    if (ownership != nullptr && is_user_settings_path(target)) {
      KS_TRY_ASSIGN(settings_exist, refuse_linked_path(canonical_folder, target));
      if (settings_exist) continue;  // the user's settings stay
    }
    const std::string key = path_match_key(target);
    // Different staged files can meet here: an archive may hold both the enabled assembly name,
    // which is redirected, and the disabled name itself.
    if (!claimed.insert(key).second) {
      return fail(fmt::format("The archive maps multiple files to {}.", display_path(target)));
    }
    // check_update_archive tested the names as archived; the redirect may have produced a
    // different one.
    KS_TRY(check_reserved_update_path(target));
    if (is_admin_permissions_file(key)) {
      return fail(fmt::format(
          "The archive contains {}, which belongs to Kestrine Admin's staff permissions. Edit staff permissions in "
          "Manager or F7 instead.",
          display_path(target)));
    }
    KS_TRY_ASSIGN(existed, refuse_linked_path(canonical_folder, target));
    // Both names are tested, so a redirect cannot hide a configuration file. One that does not
    // exist yet is installed normally.
    if (existed && (is_bepinex_config_path(rel) || is_bepinex_config_path(target) ||
                    (is_loader_package && has_settings_component(target)))) {
      continue;  // the installed configuration stays
    }
    if (vortex_keys.contains(brand_match_key(target))) {
      return fail(
          fmt::format("{} is managed by Vortex. Update it through Vortex before retrying this mod.", display_path(target)));
    }
    plan.push_back(PlannedChange{target, staged, std::nullopt, existed});
  }

  // Applies to enabled mods too: otherwise a package that renamed its assembly would leave the
  // installed one beside the new files.
  if (preservation != nullptr && preservation->assemblyPath &&
      !claimed.contains(path_match_key(*preservation->assemblyPath))) {
    return fail(fmt::format(
        "The replacement archive does not contain {}. The installed mod was not changed; review the package layout "
        "before updating it.",
        display_path(*preservation->assemblyPath)));
  }

  if (ownership != nullptr) {
    KS_TRY(plan_obsolete_native_files(canonical_folder, ownership->files, staged_keys, plan));
  } else if (is_loader_package) {
    KS_TRY(plan_loader_file_removals(canonical_folder, staged_keys, plan));
  }
  return plan;
}

}  // namespace kestrine
