// Small whole-file reads and replacements for the shell's own per-user files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrine::shell {

// The file's bytes; no value when it does not exist. Fails over `limit` bytes.
Result<std::optional<std::string>> read_small_file(const std::filesystem::path& file, std::size_t limit);

// Replaces the file as a whole: a staging file in the same folder, flushed, then renamed over it,
// so a crash leaves the old or the new content. A link is kept: the file it leads to is replaced.
// An existing file keeps its permissions; a new one is 0644. Creates missing parent folders.
Status replace_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace kestrine::shell
