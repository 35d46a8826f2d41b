/*
 * Turns one manifest path into a package record with a state and the details behind it. With a
 * memo, a record whose manifest and folder listings kept their stamps is taken over; otherwise the
 * bytes are read within the shared budget, parsed into string properties under lowercase keys and
 * copied into the record. Declared assemblies are then looked up in the listings discovery left in
 * the context, and only when none is selected does the breadth-first DLL search run. Both searches
 * share one completeness flag, which feeds into the final state and helps decide whether the
 * result may be remembered.
 */
#include "installations/native_package_inspection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <deque>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "native_formats/native_manifest.h"
#include "native_formats/native_text_rules.h"

namespace kestrine::installations {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 1> kIdKeys{"id"};
constexpr std::array<std::string_view, 1> kVersionKeys{"version"};
constexpr std::array<std::string_view, 5> kAuthorKeys{"author", "creator", "createdBy", "created_by", "owner"};
constexpr std::array<std::string_view, 5> kEntryMethodKeys{"entryMethod", "entry_method", "method", "initializeMethod",
                                                           "initMethod"};
// Where the loader looks for a declared assembly, relative to the package folder, in order.
constexpr std::array<std::string_view, 6> kAssemblySearchFolders{"", "bin", "bin/net11.0", "bin/net10.0", "managed",
                                                                 "Managed"};

// O_NONBLOCK keeps the open from waiting on a pipe put in the file's place after the check, and
// O_NOFOLLOW makes it fail when the last component has become a link.
constexpr int kManifestReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;
constexpr size_t kReadBlock = 64 * 1024;

bool ends_with_ascii_ignoring_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && equals_ignoring_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

// The manifest's bytes, read within its own limit and the context's shared budget. Fails with
// the sentence for the package's details.
// The package folder, reached without links, when the manifest in it is an ordinary file: the
// checks of the careful way below in fewer steps. None when anything is unusual, and the careful
// way then says what.
std::optional<UniqueFd> folder_of_ordinary_manifest(const fs::path& package_folder, const fs::path& file_name) {
  if (!validate_update_path(file_name)) return std::nullopt;
  auto folder = open_folder_no_follow(package_folder);
  struct stat st;
  if (!folder || ::fstatat(folder->get(), file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  // Hands back the descriptor instead of a yes, so that the manifest is opened in the very folder
  // that was checked, even if the path is renamed meanwhile.
  return std::move(*folder);
}

// With `stamp`, also the manifest's stamp when it stood still while it was read.
Result<std::string> read_manifest_bytes(InventoryScanContext& context, const fs::path& package_folder,
                                        const fs::path& file_name, std::optional<FileStamp>* stamp = nullptr) {
  auto could_not_read = [](int code) {
    return fail(fmt::format("Could not read manifest: {}", os_error_text(code)));
  };
  std::optional<UniqueFd> checked = folder_of_ordinary_manifest(package_folder, file_name);
  if (!checked) {
    KS_TRY_ASSIGN(exists, refuse_linked_path(package_folder, file_name));
    if (!exists) return fail("The manifest disappeared during inspection.");
    KS_TRY_ASSIGN(opened, open_folder_no_follow(package_folder));
    // Checked before the open, so that a device swapped in is never opened.
    struct stat st;
    if (::fstatat(opened.get(), file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return could_not_read(errno);
    if (!S_ISREG(st.st_mode)) {
      return fail(fmt::format("Expected an ordinary file at {}", path_display_text(package_folder / file_name)));
    }
    checked = std::move(opened);
  }
  const UniqueFd& folder = *checked;
  struct stat st;
  UniqueFd file(::openat(folder.get(), file_name.c_str(), kManifestReadFlags));
  if (!file) return could_not_read(errno);
  // Checked again on the open file, since the entry could have been replaced between fstatat and
  // openat. This length and stamp are the ones the reading is measured against.
  if (::fstat(file.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) {
    return fail(fmt::format("Expected an ordinary file at {}", path_display_text(package_folder / file_name)));
  }
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  if (length > kManifestByteLimit) return fail("Manifest exceeds the 512 KiB inspection limit.");

  const uint64_t used = context.manifest_bytes;
  const uint64_t remaining = used >= kManifestBudget ? 0 : kManifestBudget - used;
  // The first test is not covered by the second: with the budget used up, an empty manifest has
  // length 0, which is not more than the remaining 0.
  if (used >= kManifestBudget || length > remaining) {
    context.push_unique_notice(kManifestBudgetNotice);
    return fail("The shared manifest byte limit prevents reading this manifest.");
  }

  // One byte past the limit tells a file that grew from one that ends at it.
  const uint64_t most = std::min<uint64_t>(remaining, kManifestByteLimit + 1);
  std::string bytes;
  int read_error = 0;
  // For a length of 300 the first read asks for 301 bytes and gets 300, the second asks for 1 and
  // gets 0, which ends the loop. A file that has grown to 400 fills the first 301, is then read on
  // in blocks and fails the length comparison at the end.
  while (bytes.size() < most) {
    const size_t old_size = bytes.size();
    // Up to the length and a byte more, then a block at a time: a manifest is mostly a few hundred
    // bytes, and the buffer is not cleared far beyond what the file fills.
    const uint64_t block = old_size <= length ? length + 1 - old_size : kReadBlock;
    const size_t want = static_cast<size_t>(std::min<uint64_t>({block, kReadBlock, most - old_size}));
    bytes.resize(old_size + want);
    const ssize_t n = ::read(file.get(), bytes.data() + old_size, want);
    if (n < 0) {
      // Cuts off the zero bytes added for the failed read, so that a retry after EINTR continues
      // at the right place.
      bytes.resize(old_size);
      if (errno == EINTR) continue;
      // Kept, because the fstat and close below can overwrite errno.
      read_error = errno;
      break;
    }
    bytes.resize(old_size + static_cast<size_t>(n));
    if (n == 0) break;
  }
  if (stamp != nullptr) {
    struct stat after;
    // Compares the file before and after the reading; a manifest written to in between gets no
    // stamp and so is not remembered.
    if (::fstat(file.get(), &after) == 0 && FileStamp::of(st).matches(after)) *stamp = FileStamp::of(st);
  }
  file.reset();
  // Charged before the failures below, so bytes of an unsuccessful read count against the budget
  // too.
  context.manifest_bytes += bytes.size();
  if (read_error != 0) return could_not_read(read_error);
  // Reaching the budget ends the loop before a read of 0 bytes could show the end. With 1000 bytes
  // left, a manifest of 1000 passes the length test above and fails here, while one of 999 is
  // accepted.
  if (bytes.size() == remaining) {
    context.push_unique_notice(kManifestBudgetNotice);
    return fail("The shared manifest byte limit prevented confirming the end of this manifest.");
  }
  if (bytes.size() != length) return fail("Manifest exceeded its inspection limit or changed while being read.");
  return bytes;
}

// The components of a path text split at both separators, "." dropped and ".." applied; none
// when a ".." has nothing left to remove.
std::optional<std::vector<std::string>> normalized_components(std::string_view text) {
  // For example "a/./b/../c" becomes a, c, while "a/../.." has nothing left for the second ".."
  // and gives none. An empty text gives an empty list, which is not the same as none.
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = start;
    while (end < text.size() && !is_path_separator(text[end])) ++end;
    std::string_view part = text.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

// The path of a declared assembly below the package folder, "/"-separated; none when it leads
// outside the package. `package` holds the package folder's display text split into components.
std::optional<std::string> declared_relative_path(const std::vector<std::string>& package,
                                                  std::string_view package_text, std::string_view search_folder,
                                                  std::string_view file_name) {
  // A rooted file name replaces what it is joined to, as a path join does.
  std::string joined;
  if (!file_name.empty() && is_path_separator(file_name.front())) {
    joined = file_name;
  } else {
    joined = fmt::format("{}/{}/{}", package_text, search_folder, file_name);
  }
  auto parts = normalized_components(joined);
  // Below /g/Mods/A, the declaration "../B/x.dll" joined with no search folder becomes g, Mods, B,
  // x.dll and fails the comparison with A, but joined with "bin" it becomes g, Mods, A, B, x.dll
  // and stays inside. Too few components mean the package folder itself or something outside it.
  if (!parts || parts->size() <= package.size()) return std::nullopt;
  for (size_t i = 0; i < package.size(); ++i) {
    if (!equals_ignoring_ascii_case((*parts)[i], package[i])) return std::nullopt;
  }
  std::string relative;
  for (size_t i = package.size(); i < parts->size(); ++i) {
    if (!relative.empty()) relative += '/';
    relative += (*parts)[i];
  }
  return relative;
}

// The folders whose listings one package's inspection went by; `only_listings` is false once it
// read anything else that a later scan could not tell unchanged from those listings.
struct ListingsUsed {
  std::vector<fs::path> folders;
  bool only_listings = true;

  void add(const fs::path& folder) {
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  }
};

// The declared path as resolve_game_path finds it, from the listings the scan already made of the
// folders on the way (discovery lists every package folder), so none is read a second time.
// Where a folder on the way has no complete listing yet, resolve_game_path lists for itself.
Result<fs::path> resolve_with_listings(const InventoryScanContext& context, const fs::path& package_folder,
                                       const fs::path& relative, ListingsUsed& used) {
  const std::vector<std::string_view> parts = path_components(relative.native());
  // `folder` follows the spelling on disk, under which the listings are cached, while `given`
  // hands match_game_name the spelling that was asked for.
  fs::path folder = package_folder;
  fs::path given = package_folder;
  fs::path resolved;
  for (size_t i = 0; i < parts.size(); ++i) {
    const FolderListing* listing = cached_inventory_listing(context, folder);
    // A name absent from an incomplete listing may still exist, so nothing can be concluded from
    // it. The lookup then starts over from the package folder, and the result is barred from the
    // memo because it no longer rests on stamped listings alone.
    if (listing == nullptr || !listing->complete || parts[i] == "." || parts[i] == "..") {
      used.only_listings = false;
      return resolve_game_path(package_folder, relative);
    }
    used.add(folder);
    const std::string name(parts[i]);
    given /= name;
    const std::optional<std::string> folded = fold_case_simple(name);
    std::optional<std::string> on_disk;
    KS_TRY(match_game_name(listing->folders, name, folded, given, on_disk));
    // Has to be read between the two calls, since the second may fill on_disk with a file or link.
    const bool is_folder = on_disk.has_value();
    KS_TRY(match_game_name(listing->files, name, folded, given, on_disk));
    // With a folder Bin on disk that holds no net10.0, "bin/net10.0/A.dll" resolves to
    // "Bin/net10.0/A.dll", and the caller's existence check then finds nothing there.
    if (!on_disk) {
      // Missing, and so is everything below it: the rest keeps the given spelling.
      for (size_t j = i; j < parts.size(); ++j) resolved /= std::string(parts[j]);
      return resolved;
    }
    resolved /= *on_disk;
    if (!is_folder) {
      // A file or a link ends the lookup.
      for (size_t j = i + 1; j < parts.size(); ++j) resolved /= std::string(parts[j]);
      return resolved;
    }
    folder /= *on_disk;
  }
  return resolved;
}

// Accepts "A.DLL"; a bare ".dll" has no name before the dot and is refused, as is "A.dll.bak".
bool has_dll_extension(std::string_view file_name) {
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return equals_ignoring_ascii_case(file_name.substr(dot + 1), "dll");
}

void read_properties(const ManifestProperties& properties, NativeInventoryPackage& package) {
  // The caller has already set the folder name as ID, which stays when the manifest has none. The
  // ID is settled before the name, because the name falls back to it.
  if (auto id = first_manifest_property(properties, kIdKeys)) package.id = *id;
  package.name = first_manifest_property(properties, native_packages::kManifestNameKeys).value_or(package.id);
  package.version = first_manifest_property(properties, kVersionKeys);
  package.author = first_manifest_property(properties, kAuthorKeys);
  package.entry_type = first_manifest_property(properties, native_packages::kManifestEntryTypeKeys);
  package.entry_method = first_manifest_property(properties, kEntryMethodKeys);
  if (auto type = first_manifest_property(properties, native_packages::kManifestTypeKeys)) {
    if (native_packages::matches_any_ignoring_ascii_case(*type, native_packages::kLibraryTypeNames)) {
      package.package_type = kPackageTypeLibrary;
      package.details.emplace_back("Library packages are not independently executed as native mods.");
    }
  }
  if (!package.entry_type && package.package_type != kPackageTypeLibrary) {
    package.details.emplace_back(
        "No entrypoint type is declared; the native runtime skips execution of this metadata-only package.");
  }
}

// Looks for the declared assemblies in the loader's search folders. True when one was selected.
bool select_declared_assembly(const InventoryScanContext& context, const ManifestProperties& properties,
                              const fs::path& package_folder, NativeInventoryPackage& package, bool& complete,
                              ListingsUsed& used) {
  const std::vector<std::string> declared = all_manifest_properties(properties, native_packages::kManifestAssemblyKeys);
  if (declared.empty()) return false;
  const std::string package_text = path_display_text(package_folder);
  const std::vector<std::string> package_parts =
      normalized_components(package_text).value_or(std::vector<std::string>{});

  // The first declaration is tried in every search folder before the second is looked at, so a hit
  // in Managed for the first beats one in the package folder for the second.
  for (const std::string& value : declared) {
    const std::string file_name = ends_with_ascii_ignoring_case(value, ".dll") ? value : value + ".dll";
    bool reported_outside = false;
    std::set<std::string> tried;
    for (std::string_view search_folder : kAssemblySearchFolders) {
      auto relative = declared_relative_path(package_parts, package_text, search_folder, file_name);
      if (!relative) {
        if (!reported_outside) {
          package.details.push_back(
              fmt::format("Skipped assembly search paths outside the package for declaration: {}", value));
          reported_outside = true;
        }
        continue;
      }
      // Different search folders can lead to one path: "../A.dll" gives "bin/A.dll" from both
      // bin/net11.0 and bin/net10.0. Without this, one problem would be reported twice.
      if (!tried.insert(*relative).second) continue;
      // The loader runs under the game's platform, which finds the file ignoring letter case.
      auto on_disk = resolve_with_listings(context, package_folder, *relative, used);
      auto exists = on_disk.and_then([&](const fs::path& found) { return refuse_linked_path(package_folder, found); });
      if (!exists) {
        package.details.push_back(
            fmt::format("Could not inspect a declared assembly candidate: {}", exists.error().message));
        // The search goes on and a later hit is still selected, but decide_state will then call
        // the package incomplete unless it is disabled.
        complete = false;
        continue;
      }
      const fs::path candidate = package_folder / *on_disk;
      if (!*exists || is_disabled_or_pending_path(candidate)) continue;
      package.assembly_path = path_display_text(candidate);
      package.assembly_candidates = {*package.assembly_path};
      return true;
    }
  }
  package.details.emplace_back(
      "No enabled declared assembly was found. The native loader falls back to recursively discovered DLLs.");
  return false;
}

// The loader's fallback: every enabled DLL below the package folder, breadth first.
void discover_fallback_assemblies(InventoryScanContext& context, const fs::path& package_folder,
                                  NativeInventoryPackage& package, bool& complete) {
  std::vector<fs::path> candidates;
  // Each folder with its path below the package folder ("" for the package folder itself).
  std::deque<std::tuple<fs::path, fs::path, int>> queue;
  queue.emplace_back(package_folder, fs::path(), 0);
  while (!queue.empty()) {
    auto [folder, relative, depth] = std::move(queue.front());
    queue.pop_front();
    const FolderListing& listing = list_inventory_folder(context, folder);
    if (!listing.complete) complete = false;
    for (const std::string& name : listing.files) {
      if (!has_dll_extension(name)) continue;
      fs::path file = folder / name;
      if (is_disabled_or_pending_path(file)) continue;
      auto exists = refuse_linked_path(package_folder, relative / name);
      if (!exists) {
        package.details.push_back(
            fmt::format("Could not inspect a fallback assembly candidate: {}", exists.error().message));
        complete = false;
      } else if (*exists) {
        candidates.push_back(std::move(file));
      }
    }
    for (const std::string& name : listing.folders) {
      fs::path sub = folder / name;
      if (has_disabled_component(sub)) continue;
      // The package folder has depth 0, so folders at kDllFallbackDepth are still listed and only
      // their subfolders are left out, which also makes the result incomplete.
      if (depth < kDllFallbackDepth) {
        queue.emplace_back(std::move(sub), relative / name, depth + 1);
      } else {
        package.details.emplace_back("DLL fallback discovery stopped at 16 nested folders; deeper DLLs may exist.");
        complete = false;
      }
    }
  }
  std::sort(candidates.begin(), candidates.end(), path_order_less);
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  // The flag may already be false from the declared search, and that too prevents a selection
  // here.
  if (!complete) {
    package.details.emplace_back(
        "DLL fallback inspection is incomplete; no assembly was selected. See inventory notices for skipped folders "
        "or inspection limits.");
  }
  if (candidates.empty()) {
    package.details.emplace_back("No enabled assembly was found within the inspected package paths.");
  } else if (candidates.size() == 1) {
    package.details.emplace_back("One DLL fallback candidate was found.");
  } else {
    package.details.emplace_back(
        "Multiple DLL fallback candidates were found. The native loader selects by filesystem enumeration order; the "
        "manager does not guess which DLL it will select.");
  }
  for (const fs::path& candidate : candidates) package.assembly_candidates.push_back(path_display_text(candidate));
  // A single hit proves nothing while some folder was not inspected, as a second DLL could lie
  // there; it then stays a candidate only.
  if (candidates.size() == 1 && complete) package.assembly_path = package.assembly_candidates.front();
}

// The order of the tests decides. Disabled wins over all else. Two candidates without a selection
// are ambiguous even when the inspection was incomplete, since further finds could not settle the
// choice. A library is judged before the entry type, so one without an entry type is not called
// metadata-only.
void decide_state(const fs::path& package_folder, bool complete, NativeInventoryPackage& package) {
  if (is_disabled_or_pending_path(package_folder)) {
    package.state = kStateDisabled;
    package.details.emplace_back("The package path is disabled or pending.");
  } else if (!package.assembly_path && package.assembly_candidates.size() >= 2) {
    package.state = kStateAmbiguous;
  } else if (!complete) {
    package.state = kStateIncomplete;
  } else if (package.package_type == kPackageTypeLibrary) {
    package.state = package.assembly_path ? kStateLibrary : kStateIncomplete;
  } else if (!package.entry_type) {
    package.state = kStateMetadataOnly;
  } else if (!package.assembly_path) {
    package.state = kStateIncomplete;
  } else {
    package.state = kStateCandidate;
    package.details.emplace_back(
        "Manifest and assembly candidate found. Assembly metadata, entrypoint validity, dependencies, and runtime "
        "loading have not been verified.");
  }
}

}  // namespace

const json::RecordDesc<NativeInventoryPackage>& json_record(const NativeInventoryPackage&) {
  using P = NativeInventoryPackage;
  static const json::RecordDesc<P> desc{"NativeInventoryPackage",
                                        {
                                            json::field("manifestPath", &P::manifest_path),
                                            json::field("packagePath", &P::package_path),
                                            json::field("id", &P::id),
                                            json::field("name", &P::name),
                                            json::field("version", &P::version),
                                            json::field("author", &P::author),
                                            json::field("packageType", &P::package_type),
                                            json::field("entryType", &P::entry_type),
                                            json::field("entryMethod", &P::entry_method),
                                            json::field("assemblyPath", &P::assembly_path),
                                            json::field("assemblyCandidates", &P::assembly_candidates),
                                            json::field("state", &P::state),
                                            json::field("details", &P::details),
                                        }};
  return desc;
}

Result<ManifestProperties> read_manifest_properties(std::string_view bytes) {
  // The first test also catches little-endian UTF-32, whose mark begins with the same two bytes.
  // The big-endian one starts with zero bytes, so its length is given explicitly; a plain literal
  // would end at the first zero and match everything.
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF") ||
      bytes.starts_with(std::string_view("\x00\x00\xFE\xFF", 4))) {
    return fail(
        "This manifest uses UTF-16 or UTF-32 encoding. The loader can read that encoding, but this inventory currently "
        "inspects only UTF-8 manifests.");
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);

  auto invalid = [](const Error& error) { return fail(fmt::format("Invalid manifest JSON: {}", error.message)); };
  json::TextSource source(bytes);
  ManifestProperties properties;
  if (auto entered = source.enter_object(); !entered) return invalid(entered.error());
  for (;;) {
    auto key = source.next_key();
    if (!key) return invalid(key.error());
    if (!*key) break;
    auto kind = source.peek();
    if (!kind) return invalid(kind.error());
    // Skipped without being recorded, so "id": 5 acts like no ID at all, and a repeated key is an
    // error here only when both values are strings.
    if (*kind != json::Kind::String) {
      if (auto skipped = source.skip(); !skipped) return invalid(skipped.error());
      continue;
    }
    auto value = source.take_scalar();
    if (!value) return invalid(value.error());
    // Keys are stored in lowercase, as the lookups below expect. "ID" and "id" with string values
    // therefore collide, and the whole manifest is refused instead of one value silently winning.
    if (!properties.emplace(lower_ascii(**key), std::move(value->text)).second) {
      return invalid(source.error(fmt::format("duplicate string property: {}", **key)));
    }
  }
  if (auto left = source.leave_object(); !left) return invalid(left.error());
  if (auto finished = source.finish(); !finished) return invalid(finished.error());
  return properties;
}

std::optional<std::string> first_manifest_property(const ManifestProperties& properties,
                                                   std::span<const std::string_view> keys) {
  for (std::string_view key : keys) {
    auto found = properties.find(lower_ascii(key));
    // A blank value counts as absent, so an author of spaces gives way to a filled-in creator. The
    // value returned is not trimmed.
    if (found != properties.end() && !trim_unicode_whitespace(found->second).empty()) return found->second;
  }
  return std::nullopt;
}

std::vector<std::string> all_manifest_properties(const ManifestProperties& properties,
                                                 std::span<const std::string_view> keys) {
  std::vector<std::string> values;
  for (std::string_view key : keys) {
    auto found = properties.find(lower_ascii(key));
    if (found != properties.end() && !trim_unicode_whitespace(found->second).empty()) values.push_back(found->second);
  }
  return values;
}

bool has_disabled_component(const fs::path& path) {
  for (std::string_view part : path_components(path.native())) {
    if (equals_ignoring_ascii_case(part, "_disabled")) return true;
  }
  return false;
}

bool is_disabled_or_pending_path(const fs::path& path) {
  // The two suffixes count only at the end of the path. "Mods/A.disabled" qualifies, but
  // "Mods/A.disabled/x.dll" does not, so decide_state has to test the package folder itself.
  const std::string lowered = lower_unicode(display_path(path));
  return lowered.ends_with(".disabled") || lowered.ends_with(".pending") || has_disabled_component(path);
}

std::optional<NativeInventoryPackage> InventoryMemo::take(InventoryScanContext& context, const fs::path& manifest) {
  const auto found = packages_.find(manifest.native());
  if (found == packages_.end()) return std::nullopt;
  Inspected& inspected = found->second;
  // The selected assembly depends on the names in these folders. Each must have been listed or
  // taken in this scan at the remembered stamp, so discovery has to run first; a DLL added to bin
  // gives that folder a new stamp and forces a fresh inspection.
  for (const auto& [folder, stamp] : inspected.folders) {
    const FolderListingMemo::Listed* listed = listings_.seen_in_scan(folder);
    if (listed == nullptr || !(listed->stamp == stamp)) return std::nullopt;
  }
  // The listing of its folder, which this scan holds, shows the manifest as no link; its stamp
  // shows it holds the bytes it held.
  struct stat st;
  if (::fstatat(AT_FDCWD, manifest.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      !inspected.manifest.matches(st)) {
    return std::nullopt;
  }
  // Reading it would have fitted in the shared budget (else the careful read words the notice).
  const uint64_t used = context.manifest_bytes;
  // Equality is refused just as in the reading, which needs a byte to spare: 1000 bytes do not fit
  // in a remaining 1000. The first test keeps the subtraction from wrapping around.
  if (used >= kManifestBudget || inspected.bytes.size() >= kManifestBudget - used) return std::nullopt;
  // Charged as if read, so that the budget runs out at the same manifest with or without a memo.
  context.manifest_bytes += inspected.bytes.size();
  inspected.scan = scan_;
  ++taken_;
  return inspected.package;
}

void InventoryMemo::remember(const fs::path& manifest, const FileStamp& stamp, const timespec& started,
                             const std::vector<fs::path>& folders, std::string bytes,
                             const NativeInventoryPackage& package) {
  Inspected inspected{stamp, {}, std::move(bytes), package, scan_};
  bool standing = stamp.settled_before(started);
  for (const fs::path& folder : folders) {
    // Only a listing this scan made or took from the memo, so complete and at a known stamp.
    const FolderListingMemo::Listed* listed = standing ? listings_.seen_in_scan(folder) : nullptr;
    if (listed == nullptr) {
      standing = false;
      break;
    }
    inspected.folders.emplace_back(folder, listed->stamp);
  }
  if (standing) {
    packages_.insert_or_assign(manifest.native(), std::move(inspected));
  } else {
    // Drops an entry from an earlier inspection too, so that no result is left under this manifest
    // that the current one could not confirm.
    packages_.erase(manifest.native());
  }
}

// Null for an entry this scan has neither taken nor remembered. The pointer reaches into the
// entry, which a later remember for the same manifest replaces or erases.
const std::string* InventoryMemo::scanned_bytes(const fs::path& manifest) const {
  const auto found = packages_.find(manifest.native());
  return found == packages_.end() || found->second.scan != scan_ ? nullptr : &found->second.bytes;
}

NativeInventoryPackage inspect_inventory_package(InventoryScanContext& context, const fs::path& manifest) {
  if (context.memo != nullptr) {
    if (std::optional<NativeInventoryPackage> remembered = context.memo->take(context, manifest)) {
      return std::move(*remembered);
    }
  }
  const fs::path package_folder = manifest.parent_path();
  // Filled in before the reading, so that a package with an unreadable manifest still appears
  // under its folder name.
  NativeInventoryPackage package;
  package.manifest_path = path_display_text(manifest);
  package.package_path = path_display_text(package_folder);
  package.id = display_path(package_folder.filename());
  package.name = package.id;

  timespec started{};
  // Taken before the file is opened, because remember compares the manifest's stamp with this
  // moment. Real time is the clock that file times are given in.
  if (context.memo != nullptr) ::clock_gettime(CLOCK_REALTIME, &started);
  std::optional<FileStamp> stamp;
  auto bytes = read_manifest_bytes(context, package_folder, manifest.filename(),
                                   context.memo != nullptr ? &stamp : nullptr);
  auto properties = bytes.and_then([](const std::string& read) { return read_manifest_properties(read); });
  if (!properties) {
    package.details.push_back(properties.error().message);
    package.details.emplace_back(kUnreliableMetadata);
    return package;
  }
  read_properties(*properties, package);

  bool complete = true;
  ListingsUsed used;
  if (!select_declared_assembly(context, *properties, package_folder, package, complete, used)) {
    discover_fallback_assemblies(context, package_folder, package, complete);
    // The fallback's own listings and file checks are not recorded in `used`, so its result must
    // not be remembered.
    used.only_listings = false;
  }
  decide_state(package_folder, complete, package);
  // A manifest that changed while it was read, an incomplete search or a fallback is not
  // remembered. The bytes can be moved out here because the parsing that needed them is over.
  if (context.memo != nullptr && stamp && complete && used.only_listings) {
    context.memo->remember(manifest, *stamp, started, used.folders, std::move(*bytes), package);
  }
  return package;
}

}  // namespace kestrine::installations
