/*
 * Reads a loader package's JSON documents and turns them into two decisions for an update: whether
 * a staged package matches its own manifest, and which installed files must go. Both documents are
 * parsed through read_loader_record, and each file manifest that is parsed also passes the checks
 * in read_file_manifest_at before its paths are used. Paths are compared by match key, not by
 * spelling. The outcome is a return value, entries appended to the caller's plan, or an error with
 * text for the user.
 */
#include "updates/loader_manifests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "game_facts/reserved_paths.h"
#include "updates/workspace_files.h"

namespace kestrine {

namespace fs = std::filesystem;

// The argument only selects the overload and is not read. The description is a function-local
// static, built on the first call, so the returned reference stays valid for the rest of the
// program.
const json::RecordDesc<LoaderDescriptor>& json_record(const LoaderDescriptor&) {
  static const json::RecordDesc<LoaderDescriptor> desc{
      "LoaderDescriptor",
      {json::field("schema", &LoaderDescriptor::schema), json::field("id", &LoaderDescriptor::id),
       json::field("version", &LoaderDescriptor::version)},
      json::UnknownKeys::Ignore};
  return desc;
}

const json::RecordDesc<LoaderFile>& json_record(const LoaderFile&) {
  static const json::RecordDesc<LoaderFile> desc{
      "LoaderFile",
      {json::field("path", &LoaderFile::path), json::field("sha256", &LoaderFile::sha256),
       json::field("size", &LoaderFile::size)},
      json::UnknownKeys::Ignore};
  return desc;
}

const json::RecordDesc<LoaderFileManifest>& json_record(const LoaderFileManifest&) {
  static const json::RecordDesc<LoaderFileManifest> desc{
      "LoaderFileManifest",
      {json::field("schema", &LoaderFileManifest::schema), json::field("version", &LoaderFileManifest::version),
       json::field("files", &LoaderFileManifest::files)},
      json::UnknownKeys::Ignore};
  return desc;
}

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Folders an older loader occupied. plan_loader_file_removals looks through both and refuses the
// update if a file in them is neither replaced nor planned for removal.
constexpr std::array<std::string_view, 2> kLegacyLoaderFolders = {"_RedLoader",
                                                                  "BepInEx/plugins/RedLoaderBepInExCompat"};

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// A SHA-256 is 32 bytes, hence exactly 64 hex digits. Upper case is accepted, so digests from a
// manifest must be compared with equals_ignoring_ascii_case, not with ==.
bool is_hex_digest_any_case(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The whole document, at most the limit. The caller has checked the way to it for links; the file
// itself is opened without following one and must be an ordinary file.
Result<std::string> read_loader_document(const fs::path& path) {
  // Takes the error code as a parameter so that errno is read at the failing call, before any
  // formatting can change it.
  auto read_error = [&](int code) { return fail(read_error_for_path(path, os_error(code))); };
  // The stat and the open below both go through this descriptor, so they look in the same folder
  // even if the path to it is renamed in between.
  KS_TRY_ASSIGN(folder, open_folder_no_follow(path.parent_path()));
  struct stat st;
  // AT_SYMLINK_NOFOLLOW describes a link itself rather than its target, which lets a link get its
  // own message instead of a bare system error from the open.
  if (::fstatat(folder.get(), path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return read_error(errno);
  if (S_ISLNK(st.st_mode)) return fail(fmt::format("Refusing to update through a linked path: {}", display_path(path)));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("Expected an ordinary file at {}", display_path(path)));
  // The entry may change between the stat and this open. O_NOFOLLOW makes the open fail on a link,
  // and O_NONBLOCK keeps it from waiting for a writer if a FIFO has taken the file's place.
  UniqueFd file(
      ::openat(folder.get(), path.filename().c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return read_error(errno);

  std::string bytes;
  char block[64 * 1024];
  // Reads up to one byte past the limit, because that byte is what tells a document of exactly the
  // limit from a longer one. With 524288 bytes already read, the loop asks for 1 more: end of file
  // accepts the document, a byte brings it to 524289 and it is refused below. The condition keeps
  // the requested size at 1 or more, so a read of 0 can only mean end of file.
  while (bytes.size() <= kLoaderDocumentByteLimit) {
    const size_t want = std::min(sizeof block, static_cast<size_t>(kLoaderDocumentByteLimit + 1 - bytes.size()));
    const ssize_t n = ::read(file.get(), block, want);
    if (n < 0) {
      // A signal interrupted the call before anything was read, so the same read is tried again.
      if (errno == EINTR) continue;
      return read_error(errno);
    }
    if (n == 0) break;
    bytes.append(block, static_cast<size_t>(n));
  }
  if (bytes.size() > kLoaderDocumentByteLimit) {
    return fail(fmt::format("{} is too large to be a Loader manifest.", display_path(path)));
  }
  return bytes;
}

// Reads and parses one document as T. Parse errors gain the path here because the parser sees only
// text. Schema numbers and other values are left for the caller to check.
template <class T>
Result<T> read_loader_record(const fs::path& path) {
  KS_TRY_ASSIGN(bytes, read_loader_document(path));
  std::string_view text = bytes;
  // Some editors write this mark at the start of UTF-8 files. It is not part of the JSON, so one
  // is dropped before parsing.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  auto record = json::from_text<T>(text);
  if (!record) {
    return fail(fmt::format("Invalid Loader manifest at {}: {}", display_path(path), record.error().message));
  }
  return std::move(*record);
}

// The empty second member means the target gets no new content. The digest must be that of the
// file as it is on disk now, not the one a manifest claims.
void append_removal(std::vector<PlannedChange>& plan, const fs::path& target, std::string digest) {
  plan.push_back(PlannedChange{target, std::nullopt, std::move(digest), true});
}

}  // namespace

namespace {

// The file manifest at `path`, validated.
Result<LoaderFileManifest> read_file_manifest_at(const fs::path& path) {
  KS_TRY_ASSIGN(manifest, read_loader_record<LoaderFileManifest>(path));
  // An empty file list is refused here, since it would make the per-file checks of a package pass
  // without looking at anything.
  if (manifest.schema != 1 || is_blank(manifest.version) || manifest.files.empty()) {
    return fail(fmt::format("Unsupported or empty Loader file manifest at {}.", display_path(path)));
  }
  std::set<std::string> keys;
  for (const LoaderFile& file : manifest.files) {
    // Every listed path passes this check before a caller joins it to a folder. The digest is
    // tested first, then the insertion detects repeats: "A/x.dll" and "a/X.dll" share one match
    // key, so the second is a duplicate.
    KS_TRY(check_reserved_update_path(fs::path(file.path)));
    if (!is_hex_digest_any_case(file.sha256) || !keys.insert(path_match_key(fs::path(file.path))).second) {
      return fail(fmt::format("Invalid or duplicate file record for {} in {}.", display_path(fs::path(file.path)),
                              display_path(path)));
    }
  }
  return manifest;
}

}  // namespace

// The first location that has a file decides. If that file is damaged or unsupported the call
// fails; it does not go on to the next location, so a broken manifest is not mistaken for an
// absent one.
Result<std::optional<LoaderFileManifest>> read_loader_file_manifest(const fs::path& folder) {
  for (std::string_view location : kLoaderFileManifestLocations) {
    KS_TRY_ASSIGN(on_disk, find_game_file(folder, fs::path(location)));
    if (!on_disk) continue;
    KS_TRY_ASSIGN(manifest, read_file_manifest_at(folder / *on_disk));
    return std::optional<LoaderFileManifest>(std::move(manifest));
  }
  return std::optional<LoaderFileManifest>();
}

// Works from the documents to the files: descriptors, file manifest, agreement between them, each
// listed file, then files nobody listed. Only the absence of both documents gives false; having
// just one of them is an error, so a damaged loader package is not treated as an ordinary archive.
Result<bool> verify_loader_package(const fs::path& staging_folder, const std::vector<fs::path>& staged_files) {
  // Each staged file by its match key, the key that maps it onto its target in the game folder,
  // where the game finds files ignoring letter case: a package whose names are spelled in another
  // case, or whose folders are spelled two ways, is the same package there.
  std::map<std::string, fs::path> staged_by_key;
  for (const fs::path& staged : staged_files) {
    staged_by_key.emplace(path_match_key(staged.lexically_relative(staging_folder)), staged);
  }
  // Gives a pointer into the map, or null when nothing was staged under that key. The map is not
  // changed after this point, so the pointers stay valid.
  auto staged_at = [&](const fs::path& relative) -> const fs::path* {
    auto found = staged_by_key.find(path_match_key(relative));
    return found == staged_by_key.end() ? nullptr : &found->second;
  };

  std::optional<std::string> package_version;
  // All locations are visited, not just the first, because a package may carry several
  // descriptors. Their versions must be equal as text: "1.2" and "1.2.0" conflict.
  for (std::string_view location : kLoaderDescriptorLocations) {
    const fs::path* staged = staged_at(fs::path(location));
    if (staged == nullptr) continue;
    KS_TRY_ASSIGN(descriptor, read_loader_record<LoaderDescriptor>(*staged));
    if (descriptor.schema != 1 || descriptor.id != kLoaderId || is_blank(descriptor.version)) {
      return fail(fmt::format("Unsupported Loader descriptor at {}.", location));
    }
    if (package_version && *package_version != descriptor.version) {
      return fail("The Loader package contains conflicting descriptor versions.");
    }
    package_version = std::move(descriptor.version);
  }

  // Only the first copy is parsed. The digest comparison further down is what extends its
  // validation to the other copies.
  std::optional<LoaderFileManifest> manifest;
  for (std::string_view location : kLoaderFileManifestLocations) {
    const fs::path* staged = staged_at(fs::path(location));
    if (staged == nullptr) continue;
    KS_TRY_ASSIGN(read, read_file_manifest_at(*staged));
    manifest = std::move(read);
    break;
  }
  if (!package_version) {
    if (!manifest) return false;
    return fail("The archive contains a Loader file manifest without its package descriptor.");
  }
  if (!manifest) return fail("The Loader package is missing its installed file manifest.");
  if (manifest->version != *package_version) {
    return fail("The Loader descriptor and file manifest have different versions.");
  }

  // Every copy of the file manifest must be the same document, byte for byte.
  std::optional<std::string> first_copy;
  for (std::string_view location : kLoaderFileManifestLocations) {
    const fs::path* staged = staged_at(fs::path(location));
    if (staged == nullptr) continue;
    KS_TRY_ASSIGN(digest, sha256_ordinary_file(*staged));
    if (first_copy && *first_copy != digest) return fail("The Loader package contains conflicting file manifest copies.");
    if (!first_copy) first_copy = std::move(digest);
  }

  // Keys of all listed files, kept for the last loop, which looks for staged files that are
  // missing from this set.
  std::set<std::string> listed;
  for (const LoaderFile& file : manifest->files) {
    const fs::path relative(file.path);
    listed.insert(path_match_key(relative));
    const fs::path* staged = staged_at(relative);
    std::optional<std::string> digest;
    if (staged != nullptr) {
      KS_TRY_ASSIGN(found, sha256_ordinary_file(*staged));
      digest = std::move(found);
    }
    // A file that was not staged leaves the digest empty and shares this error. Past this check
    // the staged pointer is known to be non-null, which the lstat below relies on.
    if (!digest || !equals_ignoring_ascii_case(*digest, file.sha256)) {
      return fail(fmt::format("Loader package file {} is missing or does not match its manifest SHA-256.",
                              display_path(relative)));
    }
    struct stat st;
    if (::lstat(staged->c_str(), &st) != 0) {
      return fail(os_error(errno));
    }
    if (static_cast<uint64_t>(st.st_size) != file.size) {
      return fail(fmt::format("Loader package file {} does not match its manifest size.", display_path(relative)));
    }
  }

  // A manifest cannot list its own digest, so its copies are exempt from having to be listed, as
  // are BepInEx configuration files. The descriptor has no exemption by name here, so the manifest
  // is expected to list it.
  std::set<std::string> manifest_keys;
  for (std::string_view location : kLoaderFileManifestLocations) manifest_keys.insert(path_match_key(fs::path(location)));
  for (const fs::path& staged : staged_files) {
    const fs::path relative = staged.lexically_relative(staging_folder);
    const std::string key = path_match_key(relative);
    if (listed.contains(key) || is_bepinex_config_path(relative) || manifest_keys.contains(key)) continue;
    return fail(fmt::format("Loader package file {} is absent from its file manifest.", display_path(relative)));
  }
  return true;
}

// Runs in three stages: obsolete listed files, stale document copies, then the legacy check, which
// needs the results of the first two. An error can leave entries already appended, so the plan
// must not be used after a failure.
Status plan_loader_file_removals(const fs::path& canonical_folder, const StagedKeys& staged_keys,
                                 std::vector<PlannedChange>& plan) {
  // Match keys of the removals planned so far. They keep a document that the manifest also lists
  // from being planned twice, and they count as covered in the legacy check.
  std::set<std::string> planned;

  // The installed loader's files that the new package no longer has.
  KS_TRY_ASSIGN(installed, read_loader_file_manifest(canonical_folder));
  // Without an installed manifest there are no listed files to compare, but the stale copies and
  // the legacy loader are still examined.
  if (installed) {
    for (const LoaderFile& file : installed->files) {
      const fs::path relative(file.path);
      const std::string key = path_match_key(relative);
      if (staged_keys.contains(key)) continue;
      // The user's settings and content are never removed.
      if (has_settings_component(relative) || is_user_content_path(relative)) continue;
      KS_TRY_ASSIGN(on_disk, resolve_game_path(canonical_folder, relative));
      KS_TRY_ASSIGN(current, sha256_optional_target(canonical_folder, on_disk));
      // The file is already gone, so there is nothing to remove. Settings and user content were
      // skipped before this point, so changes to them do not cause the conflict below.
      if (!current) continue;
      if (!equals_ignoring_ascii_case(*current, file.sha256)) {
        return fail(fmt::format(
            "Loader update conflict at {}: this obsolete package file has changed since installation. It was "
            "preserved. Move it outside the game folder or resolve its ownership before retrying.",
            display_path(join_relative_path(canonical_folder, file.path))));
      }
      KS_TRY(refuse_vortex_managed_path(canonical_folder, on_disk));
      planned.insert(key);
      append_removal(plan, on_disk, std::move(*current));
    }
  }

  // Copies of the two documents that the new package does not put back.
  auto remove_stale_copy = [&](std::string_view location) -> Status {
    const fs::path relative(location);
    const std::string key = path_match_key(relative);
    if (staged_keys.contains(key) || planned.contains(key)) return {};
    KS_TRY_ASSIGN(on_disk, resolve_game_path(canonical_folder, relative));
    KS_TRY_ASSIGN(current, sha256_optional_target(canonical_folder, on_disk));
    // There is no recorded digest to compare with here, so an existing copy is planned for removal
    // whatever its content.
    if (!current) return {};
    KS_TRY(refuse_vortex_managed_path(canonical_folder, on_disk));
    planned.insert(key);
    append_removal(plan, on_disk, std::move(*current));
    return {};
  };
  for (std::string_view location : kLoaderDescriptorLocations) KS_TRY(remove_stale_copy(location));
  for (std::string_view location : kLoaderFileManifestLocations) KS_TRY(remove_stale_copy(location));

  // A legacy loader may only go when the new package replaces, or the plan removes, all of it.
  std::vector<fs::path> legacy;
  // The proxy library is looked for as a single file in the game folder itself, while the legacy
  // folders below are walked whole.
  KS_TRY_ASSIGN(proxy, find_game_file(canonical_folder, fs::path("version.dll")));
  if (proxy) legacy.push_back(canonical_folder / *proxy);
  for (std::string_view folder_name : kLegacyLoaderFolders) {
    KS_TRY_ASSIGN(on_disk, resolve_game_path(canonical_folder, fs::path(folder_name)));
    const fs::path folder = canonical_folder / on_disk;
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0) {
      // Saved at once, because the formatting below could overwrite errno. A missing folder is the
      // normal case and is skipped; other failures stop the plan, since unseen files could
      // otherwise stay behind.
      const int code = errno;
      if (code == ENOENT) continue;
      return fail(fmt::format("Could not inspect {}: {}", display_path(folder), os_error_text(code)));
    }
    if (S_ISLNK(st.st_mode)) {
      return fail(fmt::format("Refusing to update through a linked path: {}", display_path(folder)));
    }
    if (!S_ISDIR(st.st_mode)) {
      return fail(fmt::format("Legacy Loader conflict at {}. Resolve this path before installing Kestrine Loader.",
                              display_path(folder)));
    }
    KS_TRY(walk_folder_tree(folder, legacy));
  }
  // Gathers every uncovered file before failing, one per line, so the user can move them all in
  // one go. For example, a version.dll that the new package also ships is covered; one that is
  // neither staged nor planned is reported.
  std::string leftovers;
  for (const fs::path& file : legacy) {
    const std::string key = path_match_key(file.lexically_relative(canonical_folder));
    if (staged_keys.contains(key) || planned.contains(key)) continue;
    if (!leftovers.empty()) leftovers += '\n';
    leftovers += display_path(file);
  }
  if (!leftovers.empty()) {
    return fail(
        "Legacy Loader files would remain outside the verified package replacement or removal plan. They were "
        "preserved. Remove or move the old loader outside the game folder before retrying:\n" +
        leftovers);
  }
  return {};
}

}  // namespace kestrine
