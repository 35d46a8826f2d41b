// The records that describe native packages, in two families:
//  - an inspected package archive: NativeArchive with its NativeArchiveFile and NativeDependency
//    entries (the mod profile keeps one per installed package, the update transaction reads its
//    files as the installed version's ownership record);
//  - a native pack descriptor: NativePackDocument with its NativePackPackage and
//    NativePackDependency entries (the descriptor file, and the pending plan of a pack install).
//
// Every record is read strictly, from JSON text or from a parsed value, in the object form (keys
// are the field names, exactly) or the array form (the field values in declaration order); a list
// holds each element in either form. Records are written as objects with every field in
// declaration order: compact in command results, pretty (two spaces) in stored documents. The
// readers only check shape and types; which values are valid is the business of the record rules
// (native_archive_rules.h, native_pack.h). Two records are equal when every field is equal, which
// is also when their JSON values are equal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"

namespace kestrine {

// A package that a native package requires.
struct NativeDependency {
  std::string id;       // native ID of the required package
  std::string version;  // the required version, exactly

  friend bool operator==(const NativeDependency&, const NativeDependency&) = default;
};

// One file that a native package archive installs.
struct NativeArchiveFile {
  std::string path;    // '/'-separated, relative to the game folder, inside the package folder
  std::string sha256;  // of the decoded content
  uint64_t size = 0;   // decoded size in bytes

  friend bool operator==(const NativeArchiveFile&, const NativeArchiveFile&) = default;
};

// One inspected native package archive.
struct NativeArchive {
  std::string id;
  std::string name;
  std::string version;
  std::string package_path;   // brand folder, "Mods", package folder
  std::string manifest_path;  // the package's manifest file
  std::string assembly_path;  // the package's DLL
  std::vector<NativeDependency> required;  // in manifest order
  std::vector<NativeArchiveFile> files;    // every file the archive installs
  std::string sha256;  // of the whole archive file
  uint64_t size = 0;   // of the archive file, in bytes

  friend bool operator==(const NativeArchive&, const NativeArchive&) = default;
};

// A package that a pack package requires. The same fields as NativeDependency, but its own record:
// its name shows in the readers' messages.
struct NativePackDependency {
  std::string id;
  std::string version;

  friend bool operator==(const NativePackDependency&, const NativePackDependency&) = default;
};

// One package of a native pack.
struct NativePackPackage {
  std::string id;
  std::string name;
  std::string version;
  std::string folder;  // the package's folder under the mods folder
  std::vector<NativePackDependency> required;
  std::string sha256;  // of the package's archive file
  uint64_t size = 0;   // of the package's archive file, in bytes

  friend bool operator==(const NativePackPackage&, const NativePackPackage&) = default;
};

// One native pack descriptor.
struct NativePackDocument {
  std::string format;           // "kestrine.native-pack" in a valid descriptor
  uint32_t schema_version = 0;  // 1 in a valid descriptor
  std::string name;
  std::vector<NativePackPackage> packages;

  friend bool operator==(const NativePackDocument&, const NativePackDocument&) = default;
};

const json::RecordDesc<NativeDependency>& json_record(const NativeDependency&);
const json::RecordDesc<NativeArchiveFile>& json_record(const NativeArchiveFile&);
const json::RecordDesc<NativeArchive>& json_record(const NativeArchive&);
const json::RecordDesc<NativePackDependency>& json_record(const NativePackDependency&);
const json::RecordDesc<NativePackPackage>& json_record(const NativePackPackage&);
const json::RecordDesc<NativePackDocument>& json_record(const NativePackDocument&);

// ---- Readers ----
// A reader answers the whole record or one message, never part of a record. Messages from text end
// with " at line L column C"; messages from a parsed value carry no position.

// The record from the object (resp. array) the source is at. For readers of records that hold a
// native record, which choose the form by the kind of the value themselves.
Result<NativeArchive> deserialize_native_archive_map(json::Source& object);
Result<NativeArchive> deserialize_native_archive_seq(json::Source& array);
Result<NativePackDocument> deserialize_native_pack_document_map(json::Source& object);
Result<NativePackDocument> deserialize_native_pack_document_seq(json::Source& array);

// The record from a parsed value, which is left unchanged: an object in the object form, an array
// in the array form, anything else "invalid type: …, expected struct NativeArchive" (or
// "struct NativePackDocument").
Result<NativeArchive> deserialize_native_archive_value(const json::Value& value);
Result<NativePackDocument> deserialize_native_pack_document_value(const json::Value& value);

// No document for null, else deserialize_native_pack_document_value.
Result<std::optional<NativePackDocument>> deserialize_optional_native_pack_document(const json::Value& value);

// What deserialize_optional_native_archive found in the rest of an array.
struct RemainingNativeArchive {
  bool element_present = false;          // false: the array had ended (the caller reports its length)
  std::optional<NativeArchive> archive;  // none when the element was null
};

// Reads the next element of the array the source is in (the `native` element of a record in the
// array form) as an optional archive, consuming it.
Result<RemainingNativeArchive> deserialize_optional_native_archive(json::Source& elements);

// A descriptor from a whole JSON text: only white space may follow the value.
Result<NativePackDocument> deserialize_native_pack_document_text(std::string_view text);

// ---- Writers (they cannot fail) ----

json::Value native_archive_to_value(const NativeArchive& archive);
json::Value native_pack_document_to_value(const NativePackDocument& document);

// Appends the record as an object in the writer's style, at its current indentation.
void write_native_archive_json(const NativeArchive& archive, json::Writer& writer);
void write_native_pack_document_json(const NativePackDocument& document, json::Writer& writer);

// ---- Copies: records own everything by value, so a copy is a deep copy ----

inline NativeArchive clone_native_archive(const NativeArchive& archive) { return archive; }
inline NativePackDocument clone_native_pack_document(const NativePackDocument& document) { return document; }

}  // namespace kestrine
