/*
 * Passes a path's native bytes through unconverted, so invalid UTF-8 yields nothing rather than
 * altered text.
 */
#include "mod_profile/path_text.h"

#include "base/text.h"

namespace kestrine::mod_profile {

std::optional<std::string> path_as_utf8(const std::filesystem::path& path) {
  if (!is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
}

}  // namespace kestrine::mod_profile
