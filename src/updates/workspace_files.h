// Small file helpers shared by the transaction record and recovery.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestrine {

// The names in a folder, "." and ".." left out, in the order the system lists them. The folder
// itself must not be a link. Fails with the system error alone.
Result<std::vector<std::string>> list_folder_names(const std::filesystem::path& folder);

// `root` with the components of a stored relative path appended: separators '/' and '\', empty
// and "." components dropped (the path has passed validate_update_path).
std::filesystem::path join_relative_path(const std::filesystem::path& root, std::string_view relative);

}  // namespace kestrine
