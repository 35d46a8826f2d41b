// The records that describe native packages. For now the archive's file entry and its dependency
// entry: the update transaction's ownership record lists the files an installed package owns.
//
// Both are read strictly from JSON text or a parsed value (json::from_text / json::from_value), in
// the object form or the array form (the field values in declaration order), and written as
// objects with every field, in declaration order (json::to_text / json::to_value).
#pragma once

#include <cstdint>
#include <string>

#include "base/json_record.h"

namespace kestrine {

// A package that a native package requires.
struct NativeDependency {
  std::string id;       // native ID of the required package
  std::string version;  // the required version

  friend bool operator==(const NativeDependency&, const NativeDependency&) = default;
};

// One file that a native package archive installs.
struct NativeArchiveFile {
  std::string path;    // '/'-separated, relative to the game folder, inside the package folder
  std::string sha256;  // of the decoded content
  uint64_t size = 0;   // decoded size in bytes

  friend bool operator==(const NativeArchiveFile&, const NativeArchiveFile&) = default;
};

const json::RecordDesc<NativeDependency>& json_record(const NativeDependency&);
const json::RecordDesc<NativeArchiveFile>& json_record(const NativeArchiveFile&);

}  // namespace kestrine
