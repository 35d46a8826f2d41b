// Per-user registration of the program as the handler of its link schemes: a desktop entry that
// starts it with the link as its one argument, made the default for each scheme.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestrine::shell {

struct LinkRegistration {
  std::string app_name;
  std::string identifier;  // names the desktop entry
  std::filesystem::path executable;
  std::vector<std::string> schemes;
};

// Writes <data home>/applications/<identifier>-handler.desktop and sets it as the default of
// x-scheme-handler/<scheme> in <config home>/mimeapps.list. Files already right are left alone.
Status register_link_schemes(const LinkRegistration& registration);

// The desktop entry's text; fails when the executable's path cannot be written in one.
Result<std::string> link_handler_entry(const LinkRegistration& registration);

// `mimeapps` with each MIME type's default under [Default Applications] set to `desktop_file`;
// every other line is kept as it was.
std::string with_default_handlers(std::string_view mimeapps, std::span<const std::string> mime_types,
                                  std::string_view desktop_file);

}  // namespace kestrine::shell
