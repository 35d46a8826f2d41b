// Native pack descriptors: JSON text of at most 256 KiB holding one NativePackDocument of format
// "kestrine.native-pack", schema version 1, with 1 to 128 packages whose dependencies all lie inside
// the pack. Validation also puts the packages into install order (each after the packages it
// requires; among those ready, the smallest ASCII lower-case ID first) and sorts each package's
// dependencies, so one pack always comes out the same whatever order its descriptor used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "native_formats/native_records.h"

namespace kestrine::native_packages {

inline constexpr std::string_view kNativePackFormat = "kestrine.native-pack";
inline constexpr uint32_t kNativePackSchemaVersion = 1;
inline constexpr size_t kNativePackMaxBytes = 262144;          // 256 KiB, the text read and written
inline constexpr size_t kNativePackMaxPackages = 128;
inline constexpr uint64_t kNativePackMaxArchiveBytes = 2147483648;  // 2 GiB, all archives together
inline constexpr size_t kNativePackNameMaxCharacters = 120;

// Descriptor text to a validated document (the command parse_native_pack). Reader faults are
// answered as "Invalid native pack JSON: " and the fault with its line and column.
Result<NativePackDocument> read_native_pack_document(std::string_view text);

// The document's format, name and packages checked, its packages in install order and every
// `required` list sorted; format, schema version and name unchanged. Validating a validated
// document changes nothing.
Result<NativePackDocument> validate_native_pack_document(NativePackDocument document);

// One entry's rules; on success its `required` list is sorted by ASCII lower-case ID.
Status check_native_pack_package(NativePackPackage& package);

// 1 to 120 Unicode characters, no white space at either end, no control character.
Status check_native_pack_name(std::string_view name);

// The descriptor entry of an inspected (already validated) archive, checked.
Result<NativePackPackage> native_pack_package_from_archive(const NativeArchive& archive);

}  // namespace kestrine::native_packages
