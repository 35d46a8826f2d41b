// A first look at a downloaded Kestrine Loader package before the page offers to install it: which
// expected parts the ZIP archive names, whether it carries the maker's private files, and what is
// wrong with it. Only entry names are read; nothing is extracted or written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"

namespace kestrine {

struct LoaderZipInspection {
  bool is_valid = false;
  bool has_manifest = false;
  bool has_bridge = false;
  bool has_bepinex_core = false;
  bool has_doorstop = false;
  bool has_private_admin_tool = false;
  uint64_t entries = 0;  // every entry of the central directory, unsafe ones included
  std::vector<std::string> errors;
};
const json::RecordDesc<LoaderZipInspection>& json_record(const LoaderZipInspection&);

// The `inspect_corvane_loader_zip` command. Fails with the system's text when the file cannot be
// opened, and with the ZIP reader's text when it is no readable archive or an entry is refused
// (encrypted, another compression method, a damaged header); every other problem is in `errors`.
Result<LoaderZipInspection> inspect_loader_zip(const std::filesystem::path& path);

}  // namespace kestrine
