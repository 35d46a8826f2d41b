// The check every NativeArchive record passes wherever it is trusted: after an archive inspection
// builds it, in the dependency planner, and when the mod profile is read or written.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "native_formats/native_records.h"

namespace kestrine::native_packages {

inline constexpr uint64_t kArchiveMaxBytes = 268435456;       // 256 MiB, the ZIP file
inline constexpr uint64_t kArchiveMaxDecodedBytes = 536870912;  // 512 MiB, all files together
inline constexpr size_t kArchiveMaxFiles = 8192;

// The record's identity, hash and size, its package folder (one Kestrine/Mods/<folder> or
// Corvane/Mods/<folder>), its manifest and DLL paths, its dependencies, and its files: each inside
// the package folder, no two alike ignoring Unicode case, none used as a folder by another, no
// manifest or program file among the user's settings, one manifest directly in the package folder,
// and the declared DLL. The first failure in that order is answered.
Status validate_native_archive(const NativeArchive& archive);

}  // namespace kestrine::native_packages
