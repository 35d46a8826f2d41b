/*
 * Compares the recorded view of a game folder with what is on disk and stops at the first
 * difference. Recorded paths are first made relative to the game folder, then resolved to their
 * spelling on disk before a file is looked at. For an update, the manifest's identity is confirmed
 * first, then the enabled state is worked out from folder and file name, and the result is a
 * ModStatePreservation with paths joined to the game folder. Nothing is remembered between calls,
 * so an answer describes the disk only as it was during the call.
 */
#include "mod_profile/installed_package_checks.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/safe_fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "mod_profile/profile_lock.h"
#include "mod_profile/profile_messages.h"

namespace kestrine::mod_profile {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManifestChanged = "The installed manifest changed. Refresh before updating.";

// The installed manifest is the user's file; a read of it stays bounded all the same. Far above any
// manifest the inventory reports.
constexpr uint64_t kInstalledManifestByteLimit = 16ull * 1024 * 1024;

// The whole installed manifest; a failure to reach or read it is the system error's text alone.
Result<std::string> read_installed_manifest(const fs::path& game_folder, const fs::path& relative) {
  using Stage = SmallFileFailure::Stage;
  auto bytes = read_small_ordinary_file(game_folder / relative.parent_path(), relative.filename(),
                                        kInstalledManifestByteLimit);
  if (bytes) return std::move(*bytes);
  switch (bytes.error().stage) {
    case Stage::NotOrdinary:
      return fail(fmt::format("Expected an ordinary file at {}", display_path(game_folder / relative)));
    // A file over the limit cannot be the manifest the inventory observed, so it is reported as
    // changed rather than as a read error.
    case Stage::TooLarge:
      return fail(std::string(kManifestChanged));
    default:
      return fail(bytes.error().cause);
  }
}

// IDs are compared by match key but versions byte for byte, so "1.0" and "1.0.0" differ. A
// document that is not an object, or has a missing or non-string value, simply does not match.
bool same_identity(const json::Value& manifest, const InstallObservation& before) {
  const json::Value* id = manifest.is_object() ? manifest.find("id") : nullptr;
  const json::Value* version = manifest.is_object() ? manifest.find("version") : nullptr;
  if (id == nullptr || version == nullptr || !id->is_string() || !version->is_string()) return false;
  return match_key(*id->as_string()) == match_key(before.id) && *version->as_string() == before.version;
}

// `path` with its extension (as the path parser sees it) replaced, or the extension added.
fs::path with_extension(fs::path path, std::string_view extension) {
  // Only the last extension is replaced: "Foo.Bar.dll" with ".disabled" becomes
  // "Foo.Bar.disabled".
  path.replace_extension(extension);
  return path;
}

// The path relative to the game folder, spelled as on disk, and whether a file stands there.
Result<std::pair<fs::path, bool>> locate(const fs::path& game_folder, const fs::path& relative) {
  KS_TRY_ASSIGN(on_disk, resolve_game_path(game_folder, relative));
  // An absent file is no failure here; the flag lets each caller decide what absence means.
  KS_TRY_ASSIGN(exists, refuse_linked_path(game_folder, on_disk));
  return std::pair{std::move(on_disk), exists};
}

}  // namespace

const json::RecordDesc<ExpectedFile>& json_record(const ExpectedFile&) {
  static const json::RecordDesc<ExpectedFile> desc{
      "ExpectedFile", {json::field("path", &ExpectedFile::path), json::field("sha256", &ExpectedFile::sha256).optional()}};
  return desc;
}

Status check_expected_files(const fs::path& game_folder, const std::vector<ExpectedFile>& files) {
  if (files.size() > kMaxExpectedFiles) return fail("Too many inventory observations for this plan.");
  for (const ExpectedFile& file : files) {
    // Digests are checked as the loop reaches them, so a malformed third entry is reported only
    // when the first two files still match.
    if (file.sha256 && !is_sha256_hex(*file.sha256)) return fail(incomplete_profile());
    KS_TRY_ASSIGN(relative, relative_install_path(game_folder, file.path));
    KS_TRY_ASSIGN(on_disk, resolve_game_path(game_folder, relative));
    KS_TRY_ASSIGN(current, sha256_optional_target(game_folder, on_disk));
    // Comparing optionals covers absence too: a file that appeared or vanished fails just like one
    // with another digest.
    if (current != file.sha256) {
      return fail(fmt::format("{} changed before package commit. The pending plan was preserved; refresh before retrying.",
                              display_path(relative)));
    }
  }
  return {};
}

Result<ModStatePreservation> inspect_installed_package(const fs::path& game_folder, const InstallObservation& before) {
  if (!before.manifest_path) return fail("The installed mod has no manifest path. Refresh before updating.");
  KS_TRY_ASSIGN(manifest_relative, relative_install_path(game_folder, *before.manifest_path));
  KS_TRY_ASSIGN(manifest, locate(game_folder, manifest_relative));
  KS_TRY_ASSIGN(bytes, read_installed_manifest(game_folder, manifest.first));
  auto document = json::parse(bytes);
  if (!document) return fail(std::string(kManifestChanged));
  if (!same_identity(*document, before)) {
    return fail("The installed identity or version changed before commit. Refresh before updating.");
  }

  ModStatePreservation layout;
  layout.enabled = before.enabled;
  std::optional<fs::path> package_folder;
  fs::path enabled_package_folder;
  bool folder_enabled = true;
  if (before.package_path) {
    KS_TRY_ASSIGN(relative, relative_install_path(game_folder, *before.package_path));
    enabled_package_folder = strip_disabled_folder(relative);
    // Mods/_disabled/Foo strips to Mods/Foo, which differs, so the folder is disabled. Mods/Foo
    // strips to itself, and both layout folders are then the same. The comparison must come before
    // `relative` is moved from.
    folder_enabled = enabled_package_folder == relative;
    package_folder = std::move(relative);
    layout.disabledFolder = game_folder / *package_folder;
    layout.enabledFolder = game_folder / enabled_package_folder;
  }

  if (!before.assembly_path) {
    if (!before.enabled) {
      return fail("Cannot preserve the disabled state without its assembly path. Refresh before updating.");
    }
    // With no assembly to locate, the layout carries the enabled flag and, when a package path was
    // observed, the two folders; the assembly paths stay unset.
    return layout;
  }

  KS_TRY_ASSIGN(assembly_relative, relative_install_path(game_folder, *before.assembly_path));
  KS_TRY_ASSIGN(assembly, locate(game_folder, assembly_relative));
  if (!assembly.second) return fail("The installed assembly moved before commit. Refresh before updating.");
  const std::string extension = assembly_relative.extension().string();
  // The extension includes its dot, which substr(1) drops; the empty check comes first because
  // substr(1) on an empty view throws.
  const bool disabled_by_name = !extension.empty() && is_disabled_extension(std::string_view(extension).substr(1));
  // Either sign alone disables a mod: Mods/_disabled/Foo/Foo.dll counts as disabled despite its
  // extension.
  if ((folder_enabled && !disabled_by_name) != before.enabled) {
    return fail("The installed enabled/disabled state changed. Refresh before updating.");
  }

  fs::path enabled_assembly = with_extension(assembly_relative, ".dll");
  if (package_folder && !folder_enabled) {
    // Mods/_disabled/Foo/Foo.disabled has become Mods/_disabled/Foo/Foo.dll above; its rest,
    // Foo.dll, joined to Mods/Foo gives Mods/Foo/Foo.dll. An assembly outside the package folder
    // keeps its folder.
    std::optional<fs::path> rest = strip_folder_prefix(enabled_assembly, *package_folder);
    if (rest && !rest->empty()) enabled_assembly = enabled_package_folder / *rest;
  }
  // This is where the assembly would stand in the opposite state, so a file there means both forms
  // exist.
  const fs::path counterpart = before.enabled ? with_extension(assembly_relative, ".disabled") : enabled_assembly;
  KS_TRY_ASSIGN(other, locate(game_folder, counterpart));
  if (other.second) {
    return fail("Both enabled and disabled assembly paths exist. Resolve this ambiguity before updating.");
  }

  layout.assemblyPath = game_folder / assembly_relative;
  layout.enabledAssemblyPath = game_folder / enabled_assembly;
  return layout;
}

fs::path strip_disabled_folder(const fs::path& relative) {
  // The views borrow from `relative`, which outlives them. Mods/_disabled/Group/Foo has four
  // components and comes back unchanged.
  const std::vector<std::string_view> parts = path_components(relative.native());
  if (parts.size() != 3 || !equals_ignoring_ascii_case(parts[1], "_disabled")) return relative;
  return fs::path(parts[0]) / parts[2];
}

bool is_disabled_extension(std::string_view extension) { return equals_ignoring_ascii_case(extension, "disabled"); }

}  // namespace kestrine::mod_profile
