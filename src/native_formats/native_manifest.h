// The strict reader of a native package manifest (corvane.mod.json, corvane.json or
// manifest.json in the package folder): the bytes of one manifest become a NativeManifest or one
// sentence. Manifests come from downloaded archives, so everything is bounded: 512 KiB of UTF-8,
// 16 levels of nesting, 64 dependencies.
//
// Keys are matched ignoring case: the reader stores every key Unicode lower-cased and refuses two
// spellings of one key in one object. Where a property has alternative keys, the first whose value
// is a non-blank string is taken. Keys the manifest format does not know are ignored.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "native_formats/native_records.h"

namespace kestrine::native_packages {

inline constexpr size_t kManifestMaxBytes = 524288;  // 512 KiB
inline constexpr int kManifestMaxDepth = 16;         // levels, the top-level object counted

// The alternative keys of the manifest's properties, in the order they are tried.
inline constexpr std::string_view kManifestTypeKeys[] = {"type"};
inline constexpr std::string_view kManifestNameKeys[] = {"name"};
inline constexpr std::string_view kManifestAssemblyKeys[] = {"assembly", "entryAssembly", "mainAssembly", "dll"};
inline constexpr std::string_view kManifestEntryTypeKeys[] = {"entryType", "entry_type", "mainType",
                                                              "pluginType", "typeName", "class",
                                                              "entrypoint", "main", "plugin"};
// The `type` values of a package that only other packages load; it is never run as a mod.
inline constexpr std::string_view kLibraryTypeNames[] = {"Library", "CorvaneLibrary", "Corvane.Library",
                                                         "Corvane-Library"};

// A checked manifest, held in memory only.
struct NativeManifest {
  std::string id;
  std::string name;           // as written (white space kept), or the id when the manifest names none
  std::string version;
  std::string assembly_path;  // relative to the package folder, '/'-separated, ends in ".dll"
  std::string entry_type;     // as written
  std::vector<NativeDependency> dependencies;  // in manifest order

  friend bool operator==(const NativeManifest&, const NativeManifest&) = default;
};

// The whole manifest file's bytes: size, encoding, JSON, then each property's rule.
Result<NativeManifest> read_native_manifest(std::string_view bytes);

// Manifest text as a JSON value whose object keys are Unicode lower-cased. Refuses a key repeated
// in any letter case ("Duplicate native manifest property: {}") and a 17th level of nesting.
// Faults end with " at line L column C".
Result<json::Value> read_manifest_json(std::string_view text);

// The `kestrineDependencies` value (nullptr when the manifest has none) as dependencies of the
// package `own_id`.
Result<std::vector<NativeDependency>> read_manifest_dependencies(const json::Value* value, std::string_view own_id);

// The string under a lower-case key, as written (also when blank). "The native manifest requires a
// string {}." when it is missing or not a string.
Result<std::string> required_manifest_string(const json::Object& object, std::string_view key);

// The first of `keys` (lower-cased for the look-up) whose value is a string that is not blank,
// untrimmed; none when there is no such key.
std::optional<std::string> first_manifest_string(const json::Object& object, std::span<const std::string_view> keys);

}  // namespace kestrine::native_packages
