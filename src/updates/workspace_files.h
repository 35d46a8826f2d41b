// Small file helpers shared by the transaction record and recovery.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/safe_fs.h"

namespace kestrine {

// `root` with the components of a stored relative path appended: separators '/' and '\', empty
// and "." components dropped (the path has passed validate_update_path).
std::filesystem::path join_relative_path(const std::filesystem::path& root, std::string_view relative);

}  // namespace kestrine
