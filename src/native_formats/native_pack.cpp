/*
 * Checks native pack documents and brings them into one fixed form, with packages in install order
 * and each dependency list sorted by ID. Text enters through read_native_pack_document and a ready
 * document through validate_native_pack_document; both end in the same checks. These go from the
 * single package to the pack as a whole, and install_order comes last because it relies on IDs
 * being unique and dependencies being present. A package made from an archive record passes the
 * same package check, but whether its dependencies are in the pack is settled with the document.
 */
#include "native_formats/native_pack.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "game_facts/reserved_paths.h"
#include "native_formats/native_archive_rules.h"
#include "native_formats/native_text_rules.h"

namespace kestrine::native_packages {

namespace {

constexpr std::string_view kTooLarge = "The native pack descriptor exceeds 256 KiB.";

// IDs and folders of one pack are told apart ignoring ASCII case.
using KeyMap = std::map<std::string, size_t, std::less<>>;

// The packages in install order, or the cycle message. `packages` passed the entry checks and
// every dependency names a package of the pack.
Result<std::vector<NativePackPackage>> install_order(std::vector<NativePackPackage>& packages, const KeyMap& ids) {
  // dependents[d] lists the packages that require package d, and waiting[i] counts the
  // requirements of package i that are not placed yet.
  std::vector<std::vector<size_t>> dependents(packages.size());
  std::vector<size_t> waiting(packages.size());
  // Being sorted by ID key, the map makes the order independent of how the document lists its
  // packages. With b requiring c, and a and c requiring nothing, a and c are ready at once;
  // placing c frees b, and the result is a, c, b.
  KeyMap ready;
  for (size_t i = 0; i < packages.size(); ++i) {
    for (const NativePackDependency& dependency : packages[i].required) {
      // The iterator is used without a test for end(), so a dependency that is missing from the
      // pack must have been refused before this call.
      dependents[ids.find(lower_ascii(dependency.id))->second].push_back(i);
    }
    waiting[i] = packages[i].required.size();
    if (waiting[i] == 0) ready.emplace(lower_ascii(packages[i].id), i);
  }

  std::vector<NativePackPackage> ordered;
  ordered.reserve(packages.size());
  std::vector<bool> placed(packages.size(), false);
  while (!ready.empty()) {
    const size_t next = ready.begin()->second;
    ready.erase(ready.begin());
    placed[next] = true;
    for (size_t dependent : dependents[next]) {
      // Each requirement was counted once on both sides, so the count reaches 0 when the last one
      // is placed. The dependent's ID can still be read, because a package is moved out only after
      // it has been ready.
      if (--waiting[dependent] == 0) ready.emplace(lower_ascii(packages[dependent].id), dependent);
    }
    ordered.push_back(std::move(packages[next]));
  }
  // In a cycle each package waits for another, so none becomes ready and fewer packages are placed
  // than were given.
  if (ordered.size() == packages.size()) return ordered;

  // The packages of the cycle and every package that waits on them, by ID key.
  std::string unplaced;
  for (const auto& [key, index] : ids) {
    // Placed packages have been moved from, so their IDs must not be read any more.
    if (placed[index]) continue;
    if (!unplaced.empty()) unplaced += ", ";
    unplaced += packages[index].id;
  }
  return fail(fmt::format("A native dependency cycle prevents ordering these packages: {}.", unplaced));
}

}  // namespace

Status check_native_pack_name(std::string_view name) {
  bool valid = !name.empty() && is_valid_utf8(name) && trim_unicode_whitespace(name) == name &&
               count_scalar_values(name) <= kNativePackNameMaxCharacters;
  // next_scalar moves `i` on, which is why the loop has no step of its own. It runs only when the
  // tests above held, so it reads valid UTF-8, and it stops at the first control character.
  for (size_t i = 0; valid && i < name.size();) valid = !is_control_character(next_scalar(name, i));
  if (!valid) {
    return fail(
        "The pack name must contain 1–120 Unicode characters without surrounding whitespace or control characters.");
  }
  return {};
}

// Also rewrites package.required in sorted order. Entries are moved out while they are checked, so
// after a failure the package may hold emptied dependencies and should be dropped.
Status check_native_pack_package(NativePackPackage& package) {
  KS_TRY(check_native_id(package.id));
  KS_TRY(check_native_package_name(package.name));
  KS_TRY(check_native_version(package.version));
  KS_TRY(check_archive_sha256(package.sha256));
  KS_TRY(check_native_package_folder(package.folder));
  // Device names, trailing dots and switched-off folders pass the character rule but not this one.
  KS_TRY(check_native_package_path(fmt::format("{}/Mods/{}", kProductFolderName, package.folder)));
  if (package.size < 1 || package.size > kArchiveMaxBytes) {
    return fail(fmt::format("Package {} must describe an archive of 1 byte to 256 MiB.", package.id));
  }
  if (package.required.size() > kNativeDependencyLimit) {
    return fail(fmt::format("Package {} declares more than {} required dependencies.", package.id,
                            kNativeDependencyLimit));
  }
  std::vector<std::pair<std::string, NativePackDependency>> keyed;
  keyed.reserve(package.required.size());
  for (NativePackDependency& dependency : package.required) {
    KS_TRY(check_native_id(dependency.id));
    KS_TRY(check_native_version(dependency.version));
    if (equals_ignoring_ascii_case(dependency.id, package.id)) {
      return fail(fmt::format("Package {} cannot require itself.", package.id));
    }
    std::string key = lower_ascii(dependency.id);
    // A linear search is enough, as the limit above keeps the list short. The message needs
    // dependency.id, so the entry is moved after this loop.
    for (const auto& [earlier, unused] : keyed) {
      if (earlier == key) return fail(fmt::format("Package {} repeats required dependency {}.", package.id, dependency.id));
    }
    keyed.emplace_back(std::move(key), std::move(dependency));
  }
  // Sorting by lower-case ID gives the same list for the same dependencies in whatever order they
  // came: "Zed", "alpha" becomes "alpha", "Zed".
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  package.required.clear();
  for (auto& [key, dependency] : keyed) package.required.push_back(std::move(dependency));
  return {};
}

Result<NativePackDocument> validate_native_pack_document(NativePackDocument document) {
  if (document.format != kNativePackFormat || document.schema_version != kNativePackSchemaVersion) {
    return fail("Expected a kestrine.native-pack document with schemaVersion 1.");
  }
  KS_TRY(check_native_pack_name(document.name));
  std::vector<NativePackPackage>& packages = document.packages;
  if (packages.empty() || packages.size() > kNativePackMaxPackages) {
    return fail("A native pack must contain 1–128 packages.");
  }

  KeyMap ids;
  KeyMap folders;
  uint64_t total_size = 0;
  // This pass completes `ids` before any dependency is looked up, since a package may require one
  // that stands later in the document.
  for (size_t i = 0; i < packages.size(); ++i) {
    NativePackPackage& package = packages[i];
    KS_TRY(check_native_pack_package(package));
    if (!ids.emplace(lower_ascii(package.id), i).second) {
      return fail(fmt::format("Native pack ID conflict: package {} is selected more than once.", package.id));
    }
    // On a conflict `folder` points at the entry already there, which lets the message name the
    // package that took the folder first.
    const auto [folder, inserted] = folders.emplace(lower_ascii(package.folder), i);
    if (!inserted) {
      return fail(fmt::format("Native pack folder conflict: {} and {} both use {}.", packages[folder->second].id,
                              package.id, package.folder));
    }
    // total_size never exceeds the limit, so the subtraction cannot wrap, and a large size is
    // refused before it is added.
    if (package.size > kNativePackMaxArchiveBytes - total_size) {
      return fail("The native pack exceeds 2 GiB of archive bytes.");
    }
    total_size += package.size;
  }

  for (const NativePackPackage& package : packages) {
    for (const NativePackDependency& dependency : package.required) {
      const auto found = ids.find(lower_ascii(dependency.id));
      if (found == ids.end()) {
        return fail(fmt::format("Package {} requires {} version {}, which is missing from the selected pack.",
                                package.id, dependency.id, dependency.version));
      }
      const NativePackPackage& target = packages[found->second];
      // The versions must be the same text; there are no ranges and no "at least".
      if (target.version != dependency.version) {
        return fail(fmt::format("Dependency version conflict: {} requires {} version {}, but the pack selects version {}.",
                                package.id, dependency.id, dependency.version, target.version));
      }
    }
  }

  KS_TRY_ASSIGN(ordered, install_order(packages, ids));
  // The indices in `ids` and `folders` refer to the old order and must not be used from here on.
  packages = std::move(ordered);
  json::Writer writer(json::kPretty);
  write_native_pack_document_json(document, writer);
  // Measures the document in its indented form, which can be longer than the text it was read
  // from: a compact input within the limit may still fail here. Ordering comes first, so the
  // measured text is that of the document answered.
  if (writer.finish().size() > kNativePackMaxBytes) return fail(std::string(kTooLarge));
  return document;
}

Result<NativePackDocument> read_native_pack_document(std::string_view text) {
  // Tested before parsing, so oversized text costs no parsing work.
  if (text.size() > kNativePackMaxBytes) return fail(std::string(kTooLarge));
  auto document = deserialize_native_pack_document_text(text);
  if (!document) return fail(fmt::format("Invalid native pack JSON: {}", document.error().message));
  return validate_native_pack_document(std::move(*document));
}

Result<NativePackPackage> native_pack_package_from_archive(const NativeArchive& archive) {
  NativePackPackage package;
  package.id = archive.id;
  package.name = archive.name;
  package.version = archive.version;
  // Keeps the last segment of the path: Kestrine/Mods/Foo gives the folder Foo.
  const size_t slash = archive.package_path.rfind('/');
  package.folder = slash == std::string::npos ? archive.package_path : archive.package_path.substr(slash + 1);
  for (const NativeDependency& dependency : archive.required) package.required.push_back({dependency.id, dependency.version});
  package.sha256 = archive.sha256;
  package.size = archive.size;
  // Applies the pack's own rules and sorts the copied dependencies, so the result has the form a
  // validated document holds.
  KS_TRY(check_native_pack_package(package));
  return package;
}

}  // namespace kestrine::native_packages
