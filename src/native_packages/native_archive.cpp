/*
 * Turns a package ZIP on disk into a validated NativeArchive record without extracting anything.
 * The file is opened once and that descriptor serves both the hash of the whole archive and the
 * ZIP reader. Each entry is then checked and decoded in turn, with findings gathered in one
 * Inspection, and assemble applies the rules that need all entries before it builds the record.
 * The order counts: the path check must come before the components are used, and the size limits
 * before data is decoded. The first failure ends the inspection, so no partial record is returned.
 */
#include "native_packages/native_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/zip.h"
#include "game_facts/reserved_paths.h"
#include "native_formats/native_archive_rules.h"
#include "native_formats/native_manifest.h"
#include "native_formats/native_text_rules.h"

namespace kestrine::native_packages {

namespace fs = std::filesystem;

namespace {

// Masks the file type out of a Unix mode: 0x81A4, a regular file with permissions 0644, gives
// 0x8000. A symbolic link gives 0xA000, which matches neither type accepted here.
constexpr uint32_t kTypeBits = 0xF000;
constexpr uint32_t kFolderType = 0x4000;
constexpr uint32_t kFileType = 0x8000;

Error archive_error(const ZipError& error) {
  return Error(fmt::format("Could not read the native ZIP archive: {}", error.message));
}

Error entry_error(const ZipError& error) {
  return Error(fmt::format("Could not read a native ZIP entry: {}", error.message));
}

// The views point into `path`, so its text must outlive them. The result has at least one element,
// even for empty text.
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> components;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    components.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return components;
    start = slash + 1;
  }
}

// A bare "mod.zip" has no parent path, yet opening needs a parent folder. Joined to the current
// folder "/home/games" it becomes "/home/games/mod.zip".
Result<fs::path> absolute_source(std::string_view source) {
  fs::path path(source);
  if (path.is_absolute()) return path;
  std::error_code error;
  fs::path current = fs::current_path(error);
  if (error) return fail(fmt::format("Could not resolve the archive folder: {}", os_error_text(error.value())));
  return current / path;
}

// Opens the file by name relative to an already opened parent folder, then judges the descriptor
// rather than the path. The link check runs before and after the open, so a name that has vanished
// or become a link in between is noticed.
Result<OpenedNativeArchive> open_archive_file(const fs::path& parent, const fs::path& name) {
  KS_TRY_ASSIGN(exists, refuse_linked_path(parent, name));
  if (!exists) return fail(std::string(kArchiveMissing));
  KS_TRY_ASSIGN(folder, open_folder_no_follow(parent));
  // Non-blocking, so a FIFO swapped in cannot hang the open; it is refused below as no regular file.
  UniqueFd fd(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail(fmt::format("Could not open the native archive: {}", os_error_text(errno)));
  struct stat st;
  // Type and size come from the open descriptor, so they describe the file that will be read,
  // whatever the name refers to by now. The size is later compared with the number of bytes
  // hashed.
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(std::string(kArchiveNotRegular));
  KS_TRY_ASSIGN(still_there, refuse_linked_path(parent, name));
  if (!still_there) return fail(std::string(kArchiveDisappeared));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > kArchiveMaxBytes) return fail(std::string(kArchiveTooLarge));
  return OpenedNativeArchive{std::move(fd), size};
}

// What the entries have shown so far.
struct Inspection {
  // Unicode upper-case form of each entry path -> whether that entry is a folder.
  std::unordered_map<std::string, bool> seen;
  // The first component as the first entry spells it. Later entries must match it byte for byte,
  // unlike the package folder, which is compared in upper case.
  std::optional<std::string> root_name;
  std::optional<std::string> package_path;
  std::optional<std::string> package_key;  // its upper-case form
  std::optional<std::string> manifest_path;
  std::optional<NativeManifest> manifest;
  std::vector<NativeArchiveFile> files;  // in entry order
  // Stays at or below kArchiveMaxDecodedBytes, because each entry may add no more than what
  // remains. The subtraction in inspect_entry depends on that.
  uint64_t decoded_total = 0;
};

// Folder entries may name the upper levels, but a file must lie inside a package folder: the
// folder "Corvane/Mods" passes, the file "Corvane/Mods/readme.txt" with its three components does
// not, and "Corvane/Mods/Foo/readme.txt" with four does.
bool passes_payload_rule(const std::vector<std::string_view>& components, bool is_folder) {
  if (!is_brand_folder_name(components[0])) return false;
  if (components.size() == 1) return is_folder;
  return equals_ignoring_ascii_case(components[1], "Mods") && (is_folder || components.size() >= 4);
}

// The decoded data of an entry as a stream. A length that differs from the declared one is not a
// read failure here: the stream just ends, and the caller compares the count with the declaration.
ByteSource entry_stream(ZipEntryReader& reader) {
  // Captures the reader by reference, so the reader must outlive the returned stream.
  return [&reader](std::span<char> buffer) -> Result<size_t> {
    auto n = reader.read(buffer);
    if (n) return *n;
    if (n.error().kind == ZipErrorKind::SizeMismatch) return size_t{0};
    return fail(n.error().message);
  };
}

// Checks one entry from cheap to costly: name, type, place in the package and duplicates first,
// then declared size, and only then the decoded data. Findings go into `state`, which is of no
// further use after a failure, since some may already be recorded.
Status inspect_entry(ZipArchive& zip, uint64_t index, Inspection& state) {
  auto opened = zip.entry(index);
  if (!opened) return fail(entry_error(opened.error()));
  const ZipEntry& entry = *opened;

  std::string name = entry.name;
  std::replace(name.begin(), name.end(), '\\', '/');
  // The path check would take a final slash for an empty last component, so "Corvane/Mods/" loses
  // it. Only one is removed; "Corvane/Mods//" is still refused.
  if (entry.is_folder && name.ends_with('/')) name.pop_back();
  KS_TRY_ASSIGN(path, check_native_package_path(name));

  // An entry without a Unix mode, or with no type bits in it, passes on its folder flag alone.
  // When type bits exist they must agree with that flag.
  if (const auto mode = entry.unix_mode(); mode && (*mode & kTypeBits) != 0) {
    if ((*mode & kTypeBits) != (entry.is_folder ? kFolderType : kFileType)) {
      return fail(fmt::format("Linked, special, or inconsistent ZIP entry: {}", path));
    }
  }

  const std::vector<std::string_view> components = split_components(path);
  if (!passes_payload_rule(components, entry.is_folder)) {
    return fail(fmt::format("Native payload must be under Kestrine/Mods/<package>/ or Corvane/Mods/<package>/: {}", path));
  }
  if (!state.root_name) state.root_name = std::string(components[0]);
  if (components[0] != *state.root_name) return fail(std::string(kSingleRoot));

  // Entries for the upper two folders say nothing about the package and skip this block. The first
  // deeper entry fixes the package path and its spelling.
  if (components.size() >= 3) {
    KS_TRY(check_native_package_folder(components[2]));
    const std::string package_path = fmt::format("{}/{}/{}", components[0], components[1], components[2]);
    std::string key = upper_unicode(package_path);
    if (!state.package_path) {
      state.package_path = package_path;
      state.package_key = std::move(key);
    } else if (key != *state.package_key) {
      return fail(std::string(kSinglePackage));
    }
  }

  // Keyed by upper-case path, so "A.dll" and "a.dll" collide, as they would on a file system that
  // ignores case. A folder and a file of the same name collide too, because the final slash is
  // gone.
  if (!state.seen.emplace(upper_unicode(path), entry.is_folder).second) {
    return fail(fmt::format("The native archive contains duplicate paths: {}", path));
  }

  const uint64_t remaining = kArchiveMaxDecodedBytes - state.decoded_total;
  uint64_t read_limit = remaining;
  const bool is_manifest = is_manifest_file_name(components.back());
  if (is_manifest) {
    // Four components means brand folder, Mods, package folder and file. A manifest name deeper
    // down, or on a folder, is an error and not ordinary payload.
    if (entry.is_folder || components.size() != 4) {
      return fail(fmt::format("Native manifests must be files directly in the package folder: {}", path));
    }
    if (state.manifest) return fail(std::string(kMultipleManifests));
    // A manifest is held in memory, so it gets its own limit, or what is left of the total if that
    // is smaller.
    read_limit = std::min<uint64_t>(kManifestMaxBytes, remaining);
  }
  // Refuses by the declared size before any decoding. The declaration may be untrue, so the
  // decoded bytes are limited and counted again below.
  if (entry.declared_size > read_limit || (entry.is_folder && entry.declared_size != 0)) {
    return fail(fmt::format("ZIP entry exceeds its permitted decoded size: {}", path));
  }

  // One byte more than the limit for the reader, so the count, not the reader, tells the overrun.
  auto reader = zip.open_entry(entry, read_limit + 1);
  if (!reader) return fail(entry_error(reader.error()));
  std::string held;
  // Only a manifest's bytes are kept; other entries are hashed block by block and dropped.
  KS_TRY_ASSIGN(hashed, hash_limited(entry_stream(*reader), read_limit, is_manifest ? &held : nullptr));
  if (hashed.count != entry.declared_size || (entry.is_folder && hashed.count != 0)) {
    return fail(fmt::format("ZIP entry size does not match its declared size: {}", path));
  }

  if (is_manifest) {
    KS_TRY_ASSIGN(manifest, read_native_manifest(held));
    state.manifest_path = path;
    state.manifest = std::move(manifest);
  }
  if (!entry.is_folder) state.files.push_back({path, std::move(hashed.sha256), hashed.count});
  state.decoded_total += hashed.count;
  return {};
}

// Applies the rules that no single entry can settle, then builds the record. Taking the state by
// value lets its lists be moved into the archive.
Result<NativeArchive> assemble(Inspection state, std::string sha256, uint64_t size, std::string_view home_folder) {
  for (const auto& [key, is_folder] : state.seen) {
    // Tries each proper prefix of the key: "A/B/C" looks up "A" and then "A/B". A prefix without
    // an entry is fine, since archives may omit folders, but one recorded as a file is an error.
    // This waits for all entries because the file may be listed after its supposed children.
    for (size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
      const std::string ancestor = key.substr(0, slash);
      const auto found = state.seen.find(ancestor);
      if (found != state.seen.end() && !found->second) {
        return fail(fmt::format("The native archive uses a file as a folder: {}", ancestor));
      }
    }
  }
  if (!state.package_path) return fail(std::string(kNoPackageFolder));
  if (!state.manifest) return fail(std::string(kNoManifest));

  // The manifest gives the DLL relative to the package folder: "Foo.dll" in "Corvane/Mods/Foo" is
  // sought as "CORVANE/MODS/FOO/FOO.DLL".
  const std::string declared_key = upper_unicode(*state.package_path + "/" + state.manifest->assembly_path);
  const auto assembly = std::find_if(state.files.begin(), state.files.end(), [&](const NativeArchiveFile& file) {
    return upper_unicode(file.path) == declared_key;
  });
  if (assembly == state.files.end()) return fail(std::string(kDeclaredDllMissing));

  NativeArchive archive;
  archive.id = state.manifest->id;
  archive.name = state.manifest->name;
  archive.version = state.manifest->version;
  archive.package_path = *state.package_path;
  archive.manifest_path = *state.manifest_path;
  // Takes the entry's spelling, not the manifest's. It must be copied before the files are moved
  // and sorted, because sorting can put another file where the iterator points.
  archive.assembly_path = assembly->path;
  archive.required = std::move(state.manifest->dependencies);
  archive.files = std::move(state.files);
  // Byte order of the paths makes the list independent of the order of entries in the ZIP.
  std::sort(archive.files.begin(), archive.files.end(),
            [](const NativeArchiveFile& a, const NativeArchiveFile& b) { return a.path < b.path; });
  archive.sha256 = std::move(sha256);
  archive.size = size;
  canonicalize_archive_paths(archive, home_folder);
  KS_TRY(validate_native_archive(archive));
  return archive;
}

}  // namespace

// Hashes a stream in blocks and fails once it proves longer than `limit`. With limit 10, a stream
// of 10 bytes is asked for up to 11, gives 10, is asked for 1 more and ends; a stream of 11
// reaches count 11 and fails. `held`, when given, is appended to and not cleared, and may contain
// earlier blocks after a failure.
Result<HashedBytes> hash_limited(const ByteSource& source, uint64_t limit, std::string* held) {
  Sha256 digest;
  auto block = std::make_unique_for_overwrite<char[]>(kHashBlockBytes);
  uint64_t count = 0;
  for (;;) {
    // Never more than one byte past the limit: enough to tell a longer stream from one that ends there.
    const uint64_t room = limit - count + 1;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kHashBlockBytes, room));
    auto n = source(std::span<char>(block.get(), want));
    if (!n) return fail(fmt::format("Could not read native package bytes: {}", n.error().message));
    if (*n == 0) break;
    count += *n;
    // Tested before the block is hashed or appended, so `held` does not gain more than `limit`
    // bytes.
    if (count > limit) return fail(std::string(kInspectionLimit));
    const std::string_view bytes(block.get(), *n);
    digest.update(bytes);
    if (held != nullptr) held->append(bytes);
    if (count == limit + 1) break;
  }
  return HashedBytes{digest.finish_hex(), count};
}

void canonicalize_archive_paths(NativeArchive& archive, std::string_view home_folder) {
  archive.package_path = canonicalize_brand_folder(archive.package_path, home_folder);
  archive.manifest_path = canonicalize_brand_folder(archive.manifest_path, home_folder);
  archive.assembly_path = canonicalize_brand_folder(archive.assembly_path, home_folder);
  for (NativeArchiveFile& file : archive.files) file.path = canonicalize_brand_folder(file.path, home_folder);
}

Result<OpenedNativeArchive> open_native_archive(std::string_view source) {
  KS_TRY_ASSIGN(path, absolute_source(source));
  const fs::path parent = path.parent_path();
  // The root folder itself is refused here; a path ending in a slash has a parent but no file name
  // and fails the next test.
  if (parent.empty() || path == path.root_path()) return fail("The archive has no parent folder.");
  if (!path.has_filename()) return fail("The archive has no file name.");
  return open_archive_file(parent, path.filename());
}

Result<NativeArchive> inspect_native_archive(std::string_view source, std::string_view home_folder) {
  KS_TRY_ASSIGN(opened, open_native_archive(source));

  const int fd = opened.fd.get();
  const ByteSource file_stream = [fd](std::span<char> buffer) -> Result<size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<size_t>(n);
      // A read interrupted by a signal is repeated; other errors end the stream with the system's
      // text.
      if (errno != EINTR) return fail(os_error_text(errno));
    }
  };
  KS_TRY_ASSIGN(whole, hash_limited(file_stream, kArchiveMaxBytes));
  // Fewer or more bytes than fstat reported means the file changed while it was being read.
  if (whole.count != opened.size) return fail(std::string(kArchiveChanged));
  // Hashing left the offset at the end of the file. It goes back to the start before the ZIP
  // reader gets the same descriptor.
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(os_error(errno));

  // The end record's count first: a hostile directory is not read at all.
  if (zip_declared_entry_count(fd).value_or(0) > kArchiveMaxEntries) return fail(std::string(kArchiveTooManyEntries));
  auto zip = ZipArchive::open(fd);
  if (!zip) return fail(archive_error(zip.error()));
  // Checked again on the opened archive, because the earlier count may have been absent, in which
  // case value_or(0) let it pass.
  if (zip->entry_count() > kArchiveMaxEntries) return fail(std::string(kArchiveTooManyEntries));

  Inspection state;
  for (uint64_t index = 0; index < zip->entry_count(); ++index) KS_TRY(inspect_entry(*zip, index, state));
  return assemble(std::move(state), std::move(whole.sha256), opened.size, home_folder);
}

}  // namespace kestrine::native_packages
