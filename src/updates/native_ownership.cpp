/*
 * Enforces the ownership record of a native mod on the record itself, on the archive's listing, on
 * the unpacked files and on the removal of old files. The staging half checks the record and hands
 * it to the general update code; the applying half passes on the same record. The layout checks
 * share one method: a capitalization table is filled from the record first and then extended with
 * each new path, so a package that disagrees with the installed spelling fails.
 */
#include "updates/native_ownership.h"

#include <set>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/zip.h"
#include "game_facts/reserved_paths.h"
#include "updates/workspace_files.h"

namespace kestrine {

namespace fs = std::filesystem;

namespace {

// The product or maker folder name as the package folder writes it.
std::string brand_spelling(const NativeModOwnership& ownership) {
  // For "Kestrine/Mods/Foo" this gives "Kestrine", and for an empty path an empty string. The
  // components are views into the record's path, so the result is copied.
  const std::vector<std::string_view> parts = path_components(ownership.packageFolder.native());
  return parts.empty() ? std::string() : std::string(parts.front());
}

// Starts a table with the forms the record uses, so they are the reference for names added later.
// With "Kestrine/Mods/Foo" recorded, an entry under "Kestrine/mods" conflicts at its second
// component.
Result<CapitalizationTable> ownership_capitalization(const NativeModOwnership& ownership) {
  CapitalizationTable table;
  KS_TRY(register_path_capitalization(ownership.packageFolder, table));
  for (const NativeArchiveFile& file : ownership.files) KS_TRY(register_path_capitalization(fs::path(file.path), table));
  return table;
}

}  // namespace

Status require_inside_folder(const fs::path& path, const fs::path& folder) {
  KS_TRY(validate_native_mod_path(path));
  // No value means the path is not under the folder, and an empty rest means it is the folder
  // itself; both are refused. For "Kestrine/Mods/Foo/a.dll" in "Kestrine/Mods/Foo" the rest is
  // "a.dll".
  std::optional<fs::path> rest = strip_folder_prefix(path, folder);
  if (!rest || rest->empty()) {
    return fail(fmt::format("Native mod file {} is outside {}.", display_path(path), display_path(folder)));
  }
  return {};
}

Status register_path_capitalization(const fs::path& path, CapitalizationTable& table) {
  std::string leading;
  for (std::string_view part : path_components(path.native())) {
    if (!leading.empty()) leading += '/';
    leading += part;
    // Each leading part gets its own entry: "Kestrine/Mods/Foo" records "Kestrine",
    // "Kestrine/Mods" and the whole path. Inserting does not replace an existing entry, so the
    // first form seen remains the one later paths are held to.
    auto [it, inserted] = table.emplace(path_match_key(fs::path(leading)), leading);
    if (!inserted && it->second != leading) {
      return fail(fmt::format("Native mod paths have conflicting capitalization: {} and {}.", lossy_utf8(it->second),
                              lossy_utf8(leading)));
    }
  }
  return {};
}

Status check_native_ownership(const NativeModOwnership& ownership) {
  KS_TRY(validate_native_mod_path(ownership.packageFolder));
  const std::vector<std::string_view> parts = path_components(ownership.packageFolder.native());
  // Exactly three components are required. "Mods" may be in any letter case here, but the table
  // below then holds the owned files to the form the package folder uses.
  if (parts.size() != 3 || !is_brand_folder_name(parts[0]) || !equals_ignoring_ascii_case(parts[1], "mods")) {
    return fail("Native mod packages must use Kestrine/Mods/<folder>.");
  }
  if (ownership.files.size() > kMaxOwnedNativeFiles) {
    return fail("The native mod ownership record contains too many files.");
  }
  CapitalizationTable table;
  // Registered before the files, so the package folder's spelling is the reference and a file that
  // differs is the one reported as conflicting.
  KS_TRY(register_path_capitalization(ownership.packageFolder, table));
  std::set<std::string> keys;
  for (const NativeArchiveFile& file : ownership.files) {
    const fs::path path(file.path);
    KS_TRY(require_inside_folder(path, ownership.packageFolder));
    if (!is_sha256_hex(file.sha256) || !keys.insert(path_match_key(path)).second) {
      return fail(fmt::format("Invalid or duplicate native mod ownership record for {}.", display_path(path)));
    }
    KS_TRY(register_path_capitalization(path, table));
  }
  return {};
}

Status apply_native_mod_update(const fs::path& archive_path, const fs::path& game_folder, const fs::path& package_folder,
                               const std::vector<NativeArchiveFile>& files, const PreApplyHook& pre_apply) {
  const NativeModOwnership ownership{package_folder, files};
  KS_TRY_ASSIGN(staged, stage_native_mod_update(archive_path, game_folder, ownership));
  return apply_staged_native_mod_update(staged, ownership, pre_apply);
}

Result<StagedUpdate> stage_native_mod_update(const fs::path& archive_path, const fs::path& game_folder,
                                             const NativeModOwnership& ownership) {
  // The record is checked before the game folder is resolved or the archive is staged, so a bad
  // record fails without starting any work.
  KS_TRY(check_native_ownership(ownership));
  std::error_code ec;
  // Resolves links and relative parts to one absolute path. It fails when the folder does not
  // exist.
  const fs::path canonical_folder = fs::canonical(game_folder, ec);
  if (ec) return fail(os_error(ec.value()));
  return stage_update(archive_path, canonical_folder, &ownership);
}

// Does not check the record again. It relies on stage_native_mod_update having accepted the same
// one.
Status apply_staged_native_mod_update(StagedUpdate& staged, const NativeModOwnership& ownership,
                                      const PreApplyHook& pre_apply, std::optional<fs::path>* left_to_finish) {
  return apply_staged_update(staged, std::nullopt, &ownership, pre_apply, left_to_finish);
}

Status check_native_archive_layout(ZipArchive& archive, const NativeModOwnership& ownership) {
  KS_TRY_ASSIGN(table, ownership_capitalization(ownership));
  const std::string spelling = brand_spelling(ownership);
  for (uint64_t index = 0; index < archive.entry_count(); ++index) {
    KS_TRY_ASSIGN(entry, archive.entry(index));
    std::string name = entry.name;
    // Folder entries end in a separator. It is removed so that a folder's path has the same form
    // as the leading part of a file's path.
    if (entry.is_folder) {
      while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.pop_back();
    }
    // Some archives are written with backslashes, which are ordinary characters in a path on this
    // platform. Without this step such a name would be a single component.
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    // The brand folder takes the record's spelling before the checks, so a package that writes it
    // another way is not refused for that alone. align_staged_brand_folder makes the matching
    // change on disk.
    const fs::path path(canonicalize_brand_folder(name, spelling));
    KS_TRY(validate_native_mod_path(path));
    // The folders that lead to the package folder may be listed too.
    const bool leads_to_package = entry.is_folder && strip_folder_prefix(ownership.packageFolder, path).has_value();
    // For the package folder "Kestrine/Mods/Foo", the folder entries "Kestrine", "Kestrine/Mods"
    // and "Kestrine/Mods/Foo" pass without this check. A file entry with one of those names does
    // not.
    if (!leads_to_package) KS_TRY(require_inside_folder(path, ownership.packageFolder));
    KS_TRY(register_path_capitalization(path, table));
  }
  return {};
}

Status align_staged_brand_folder(const NativeModOwnership& ownership, const fs::path& staging_folder) {
  const std::string spelling = brand_spelling(ownership);
  KS_TRY_ASSIGN(names, list_folder_names(staging_folder));
  for (const std::string& name : names) {
    // A folder already spelled correctly needs no move, and names that are not brand folders are
    // left for check_staged_native_files to judge.
    if (name == spelling || !is_brand_folder_name(name)) continue;
    KS_TRY(move_file_write_through(staging_folder / name, staging_folder / spelling, false));
  }
  return {};
}

// Uses the paths as they are on disk, without respelling the brand folder, so
// align_staged_brand_folder has to run first. The table is built afresh from the record.
Status check_staged_native_files(const NativeModOwnership& ownership, const fs::path& staging_folder,
                                 const std::vector<fs::path>& staged_files) {
  KS_TRY_ASSIGN(table, ownership_capitalization(ownership));
  for (const fs::path& staged : staged_files) {
    const fs::path relative = staged.lexically_relative(staging_folder);
    KS_TRY(require_inside_folder(relative, ownership.packageFolder));
    KS_TRY(register_path_capitalization(relative, table));
  }
  return {};
}

Status plan_obsolete_native_files(const fs::path& canonical_folder, const std::vector<NativeArchiveFile>& files,
                                  const StagedKeys& staged_keys, std::vector<PlannedChange>& plan) {
  for (const NativeArchiveFile& file : files) {
    const fs::path relative(file.path);
    if (staged_keys.contains(path_match_key(relative))) continue;  // the new version provides it
    if (is_user_settings_path(relative)) continue;                 // the user's settings stay
    KS_TRY_ASSIGN(on_disk, resolve_game_path(canonical_folder, relative));
    KS_TRY_ASSIGN(current, sha256_optional_target(canonical_folder, on_disk));
    // The user or another program has already removed the file, which is the result wanted, so it
    // is no conflict.
    if (!current) continue;
    // The recorded digest is from the installed version. A difference means the content is no
    // longer the package's own, so the whole plan fails rather than dropping someone's edits.
    if (*current != file.sha256) {
      return fail(fmt::format(
          "Native mod update conflict at {}: this obsolete package file has changed since installation. It was "
          "preserved.",
          display_path(join_relative_path(canonical_folder, file.path))));
    }
    KS_TRY(refuse_vortex_managed_path(canonical_folder, on_disk));
    // The plan carries the digest just read from disk. Entries appended before a later file fails
    // stay in the plan, so the caller must discard it on error.
    plan.push_back(PlannedChange{on_disk, std::nullopt, std::move(*current), true});
  }
  return {};
}

}  // namespace kestrine
