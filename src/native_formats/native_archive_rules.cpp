/*
 * Decides whether a native archive record is consistent in itself, working on the record's text
 * and numbers without opening an archive. validate_native_archive checks the single fields first,
 * because its pass over the files builds on them: the package path becomes the prefix each file
 * must carry, and the manifest and assembly paths are looked for among the files. A second pass
 * then compares the collected paths with one another, and the counts gathered on the way settle
 * the final answer.
 */
#include "native_formats/native_archive_rules.h"

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "game_facts/reserved_paths.h"
#include "native_formats/native_manifest.h"
#include "native_formats/native_text_rules.h"

namespace kestrine::native_packages {

namespace {

// Empty segments are kept, so n slashes give n + 1 segments: "a//b" becomes "a", "" and "b". The
// segments are views into `path`, whose text must outlive them.
std::vector<std::string_view> split_at_slashes(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return segments;
    start = slash + 1;
  }
}

std::string_view last_segment(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Status check_package_path(const NativeArchive& archive) {
  KS_TRY_ASSIGN(normalized, check_native_package_path(archive.package_path));
  const std::vector<std::string_view> segments = split_at_slashes(normalized);
  // A path that the check would normalize to something else is refused rather than repaired, so
  // later code can compare the recorded text directly.
  if (normalized != archive.package_path || segments.size() != 3 || !is_brand_folder_name(segments[0]) ||
      !equals_ignoring_ascii_case(segments[1], "Mods")) {
    return fail("The native archive record must name one Kestrine/Mods package folder.");
  }
  return check_native_package_folder(segments[2]);
}

Status check_manifest_and_assembly_paths(const NativeArchive& archive) {
  KS_TRY_ASSIGN(manifest, check_native_package_path(archive.manifest_path));
  KS_TRY_ASSIGN(assembly, check_native_package_path(archive.assembly_path));
  // Nothing here ties the two paths to the package folder. That follows in
  // validate_native_archive, where both must turn up among the files, which are held to the
  // folder's prefix.
  if (manifest != archive.manifest_path || assembly != archive.assembly_path ||
      !lower_ascii(assembly).ends_with(".dll")) {
    return fail("The native archive record has an invalid manifest or assembly path.");
  }
  return {};
}

Status check_required(const NativeArchive& archive) {
  if (archive.required.size() > kNativeDependencyLimit) {
    return fail(fmt::format("At most {} required native dependencies may be recorded.", kNativeDependencyLimit));
  }
  std::set<std::string, std::less<>> seen_ids;  // ASCII lower-case
  for (const NativeDependency& dependency : archive.required) {
    KS_TRY(check_native_id(dependency.id));
    KS_TRY(check_native_version(dependency.version));
    // The insert doubles as the duplicate test: after "Foo", a dependency "foo" yields the same
    // key and is refused, whatever its version.
    if (equals_ignoring_ascii_case(dependency.id, archive.id) || !seen_ids.insert(lower_ascii(dependency.id)).second) {
      return fail("The native archive record contains duplicate or self dependencies.");
    }
  }
  return {};
}

bool is_program_file(std::string_view path) {
  const std::string lowered = lower_ascii(path);
  return lowered.ends_with(".dll") || lowered.ends_with(".exe");
}

}  // namespace

Status validate_native_archive(const NativeArchive& archive) {
  KS_TRY(check_native_id(archive.id));
  KS_TRY(check_native_version(archive.version));
  KS_TRY(check_native_package_name(archive.name));
  KS_TRY(check_archive_sha256(archive.sha256));
  if (archive.size < 1 || archive.size > kArchiveMaxBytes) {
    return fail("The native archive record has an invalid compressed size.");
  }
  KS_TRY(check_package_path(archive));
  KS_TRY(check_manifest_and_assembly_paths(archive));
  KS_TRY(check_required(archive));
  if (archive.files.empty() || archive.files.size() > kArchiveMaxFiles) {
    return fail("The native archive record has an invalid file count.");
  }

  // The closing slash keeps a sibling folder out: for Kestrine/Mods/Foo, a file under
  // Kestrine/Mods/FooBar does not start with the prefix.
  const std::string folder_prefix = upper_unicode(archive.package_path) + '/';
  std::vector<std::string> upper_paths;  // in record order, for the folder check below
  std::unordered_set<std::string> seen;
  upper_paths.reserve(archive.files.size());
  uint64_t decoded_total = 0;
  size_t manifests = 0;
  bool has_assembly = false;
  for (const NativeArchiveFile& file : archive.files) {
    KS_TRY_ASSIGN(path, check_native_package_path(file.path));
    const std::string_view file_name = last_segment(path);
    const bool is_manifest = is_manifest_file_name(file_name);
    // The user's own settings folders are never overwritten, so nothing that runs may live there.
    if (is_user_settings_path(std::filesystem::path(path)) && (is_manifest || is_program_file(path))) {
      return fail("Native manifests and executable files must not be placed in preserved configuration paths.");
    }
    std::string upper = upper_unicode(path);
    // Both the prefix and the duplicate test use the upper-case form, so paths that differ in case
    // alone collide. The insert copies `upper`, which leaves it intact for the move below.
    if (path != file.path || !upper.starts_with(folder_prefix) || !seen.insert(upper).second) {
      return fail(fmt::format("Duplicate or out-of-package native file record: {}", file.path));
    }
    upper_paths.push_back(std::move(upper));
    KS_TRY(check_archive_sha256(file.sha256));
    // Compares with the room left instead of adding first, so a huge size cannot overflow the sum.
    // The subtraction cannot wrap, since decoded_total never passes the limit: with 536870900
    // bytes counted, 12 are left and a file of 13 is refused.
    if (file.size > kArchiveMaxDecodedBytes - decoded_total) {
      return fail("The native archive record exceeds 512 MiB of decoded files.");
    }
    if (is_manifest) {
      // Four segments mean a file directly in the package folder, as in
      // Kestrine/Mods/Foo/manifest.json.
      const bool in_package_folder = split_at_slashes(path).size() == 4;
      // A file with a manifest name anywhere but at the declared path fails the record. As paths
      // are unique, `manifests` can therefore not pass 1, and the test at the end catches a
      // missing manifest.
      if (!in_package_folder || path != archive.manifest_path || file.size < 1 || file.size > kManifestMaxBytes) {
        return fail("The native archive record has an invalid manifest file.");
      }
      ++manifests;
    }
    if (path == archive.assembly_path) has_assembly = true;
    decoded_total += file.size;
  }

  // A separate pass, because a file may be recorded after the paths that use it as a folder. For
  // A/B/C/D it looks up A/B/C, then A/B, then A among the recorded files.
  for (const std::string& upper : upper_paths) {
    std::string_view parent = upper;
    for (size_t slash = parent.rfind('/'); slash != std::string_view::npos; slash = parent.rfind('/')) {
      parent = parent.substr(0, slash);
      if (seen.contains(std::string(parent))) {
        return fail(fmt::format("The native archive record uses a file as a folder: {}", parent));
      }
    }
  }

  if (manifests != 1 || !has_assembly) {
    return fail("The native archive record must contain its one manifest and declared DLL.");
  }
  return {};
}

}  // namespace kestrine::native_packages
