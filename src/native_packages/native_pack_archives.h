// The ZIPs of a native pack: a pack author selects the package ZIPs and gets the descriptor that
// describes them; a user who received a descriptor selects the ZIPs it names and gets proof that
// they are exactly the described archives. Every selected ZIP is inspected once, the pack's totals
// and conflicts are checked while they are read, and the entries are validated and ordered as one
// descriptor. Only the selected files are read; nothing is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "native_formats/native_records.h"

namespace kestrine::native_packages {

inline constexpr size_t kPackSourceMaxUtf16Units = 32768;
inline constexpr uint64_t kNativePackMaxFiles = 32768;
inline constexpr uint64_t kNativePackMaxDecodedBytes = 2147483648;  // 2 GiB

inline constexpr std::string_view kArchiveCountMismatch =
    "The selected archive count does not match the native pack descriptor.";

// The answer of prepare_native_pack.
struct PreparedNativePack {
  NativePackDocument document;  // built from the archives, or the expected descriptor
  uint64_t total_archive_bytes = 0;
  uint64_t total_decoded_bytes = 0;
  uint64_t file_count = 0;

  friend bool operator==(const PreparedNativePack&, const PreparedNativePack&) = default;
};

const json::RecordDesc<PreparedNativePack>& json_record(const PreparedNativePack&);

// The pack check's result: the answer above and the inspected archives, one per source in
// selection order.
struct PackArchives {
  PreparedNativePack prepared;
  std::vector<NativeArchive> archives;
};

// Whether a source path is usable: not blank, at most 32768 UTF-16 units.
bool is_usable_pack_source(std::string_view source);

// Inspects every source (paths beginning with `home_folder`), checks the pack's limits, conflicts
// and, with an expected descriptor, that each archive is exactly the described one; then validates
// the entries as one descriptor. The document answered is the expected descriptor unchanged when
// one is given, else the validated new one.
Result<PackArchives> inspect_pack_archives(std::string_view name, const std::vector<std::string>& sources,
                                           const std::optional<NativePackDocument>& expected,
                                           std::string_view home_folder);

// The page's command: `expected` is descriptor text or none; with a descriptor its name is the
// pack's and `name` is not used, else `name` trimmed.
Result<PreparedNativePack> prepare_native_pack(std::string_view name, const std::vector<std::string>& sources,
                                               const std::optional<std::string>& expected);

}  // namespace kestrine::native_packages
