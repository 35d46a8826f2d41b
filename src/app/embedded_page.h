// The page's built files and the hashes of its scripts, generated at build time from the page's
// build output.
#pragma once

#include <span>
#include <string_view>

#include "shell/embedded_files.h"

namespace kestrine::app {

std::span<const shell::EmbeddedFile> embedded_page_files();

// "'sha256-<Base64>'" of every JavaScript file, sorted.
std::span<const std::string_view> embedded_script_hashes();

}  // namespace kestrine::app
