// Inspection of a native package ZIP on disk: the one package folder Kestrine/Mods/<package>/ (or
// Corvane/Mods/<package>/) with its manifest, every file hashed, the archive file itself hashed,
// and everything refused that could make the archive unsafe or ambiguous to install. A pure read:
// the archive is the only file opened, once, and nothing is written.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"
#include "native_formats/native_records.h"

namespace kestrine::native_packages {

inline constexpr uint64_t kArchiveMaxEntries = 8192;
inline constexpr size_t kHashBlockBytes = 65536;

inline constexpr std::string_view kArchiveMissing = "The native archive does not exist.";
inline constexpr std::string_view kArchiveNotRegular = "The native archive must be a regular, nonlinked file.";
inline constexpr std::string_view kArchiveDisappeared = "The native archive disappeared during inspection.";
inline constexpr std::string_view kArchiveTooLarge = "The native archive exceeds 256 MiB.";
inline constexpr std::string_view kArchiveChanged = "The native archive changed while being inspected.";
inline constexpr std::string_view kArchiveTooManyEntries = "The native archive contains more than 8192 entries.";
inline constexpr std::string_view kInspectionLimit = "Native package data exceeds its inspection byte limit.";
inline constexpr std::string_view kSingleRoot = "A native archive must use a single Kestrine or Corvane root folder.";
inline constexpr std::string_view kSinglePackage = "A native archive must contain exactly one package folder.";
inline constexpr std::string_view kMultipleManifests = "The native archive contains multiple recognized manifests.";
inline constexpr std::string_view kNoPackageFolder = "The native archive has no package folder.";
inline constexpr std::string_view kNoManifest = "The native archive has no recognized manifest.";
inline constexpr std::string_view kDeclaredDllMissing = "The explicitly declared native DLL does not exist in the archive.";

// Pulls the next bytes of a stream into the buffer: the count, 0 at the end, or the failure's text.
using ByteSource = std::function<Result<size_t>(std::span<char> buffer)>;

struct HashedBytes {
  std::string sha256;  // 64 lowercase hexadecimal digits
  uint64_t count = 0;
};

// SHA-256 of a stream read in blocks of at most 64 KiB, never asking for more than one byte past
// `limit`: "Native package data exceeds its inspection byte limit." once more than `limit` bytes
// came, "Could not read native package bytes: {}" when reading fails. The bytes are also appended
// to `held` when it is given.
Result<HashedBytes> hash_limited(const ByteSource& source, uint64_t limit, std::string* held = nullptr);

// The archive at `source` (relative to the current folder unless absolute), opened for reading as
// every reader of a native archive opens it: reached without links, without waiting (a FIFO in
// its place cannot hold the call), and only when it is an ordinary file within the size limit.
struct OpenedNativeArchive {
  UniqueFd fd;
  uint64_t size = 0;
};
Result<OpenedNativeArchive> open_native_archive(std::string_view source);

// The archive at `source` (relative to the current folder unless absolute) as a checked
// NativeArchive whose paths begin with `home_folder` ("Kestrine" or "Corvane").
Result<NativeArchive> inspect_native_archive(std::string_view source, std::string_view home_folder);

// Respells the brand folder of the record's package, manifest, assembly and file paths.
void canonicalize_archive_paths(NativeArchive& archive, std::string_view home_folder);

}  // namespace kestrine::native_packages
