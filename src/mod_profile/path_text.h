// Paths as text for records that hold UTF-8 only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrine::mod_profile {

// The path's bytes when they are valid UTF-8; none otherwise.
std::optional<std::string> path_as_utf8(const std::filesystem::path& path);

}  // namespace kestrine::mod_profile
