// The text rules that native manifests, archive records and pack descriptors share: native IDs,
// versions, package names, package paths and folders, archive hashes and manifest file names.
// Each rule answers success or its one sentence; nothing here touches the disk.
//
// Limits are counted in the unit each rule names: bytes for IDs, folders and names, UTF-16 code
// units for versions and paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrine::native_packages {

inline constexpr size_t kNativeIdMaxBytes = 96;
inline constexpr size_t kNativeVersionMaxUnits = 256;
inline constexpr size_t kNativeNameMaxBytes = 2048;
inline constexpr size_t kNativePathMaxUnits = 32767;
inline constexpr size_t kNativePathComponentMaxUnits = 255;
inline constexpr size_t kNativeDependencyLimit = 64;

// The file names that count as a package manifest, compared ignoring ASCII case.
inline constexpr std::string_view kManifestFileNames[] = {"corvane.mod.json", "corvane.json", "manifest.json"};

// 1 to 96 bytes, each an ASCII letter or digit, '.', '_' or '-'. IDs keep their case; wherever two
// are compared, ASCII case is ignored.
Status check_native_id(std::string_view id);

// Not empty, no white space at either end, at most 256 UTF-16 units, no control character. A
// version is opaque: compared byte for byte, never parsed or ordered.
Status check_native_version(std::string_view version);

// At most 2048 bytes, not blank, no control character; white space around it is allowed.
Status check_native_package_name(std::string_view name);

// The path with every '\' turned into '/', after check_reserved_update_path, the Win32 length limit
// and the rule for each component: not empty, at most 255 UTF-16 units, not "." or "..", no
// trailing space or dot, no control character or < > : " | ? *, no Windows device name, and not a
// tool or switched-off name (".git", ".vs", "_disabled", "*.disabled", "*.pending").
Result<std::string> check_native_package_path(std::string_view path);

// The package folder: the character rule of native IDs, with its own sentence.
Status check_native_package_folder(std::string_view folder);

// Exactly 64 characters 0-9 and a-f.
Status check_archive_sha256(std::string_view sha256);

// True when `name` (the last '/' segment of a path) is one of the manifest file names.
bool is_manifest_file_name(std::string_view name);

// True when `text` equals one of `candidates` ignoring ASCII case.
bool matches_any_ignoring_ascii_case(std::string_view text, std::span<const std::string_view> candidates);

}  // namespace kestrine::native_packages
