/*
 * Maps native dependency and archive file records to named JSON fields through one descriptor per
 * type, which overload resolution picks by the unnamed argument's type.
 */
#include "native_packages/native_records.h"

namespace kestrine {

const json::RecordDesc<NativeDependency>& json_record(const NativeDependency&) {
  // Built on the first call and kept for the program's life, so the returned reference stays
  // valid.
  static const json::RecordDesc<NativeDependency> desc{
      "NativeDependency",
      {json::field("id", &NativeDependency::id), json::field("version", &NativeDependency::version)}};
  return desc;
}

const json::RecordDesc<NativeArchiveFile>& json_record(const NativeArchiveFile&) {
  static const json::RecordDesc<NativeArchiveFile> desc{
      "NativeArchiveFile",
      {json::field("path", &NativeArchiveFile::path), json::field("sha256", &NativeArchiveFile::sha256),
       json::field("size", &NativeArchiveFile::size)}};
  return desc;
}

}  // namespace kestrine
