// The page's compiled-in access rules: what the page of window "main" may call of the shell's
// plug-ins, and the files and addresses those calls may reach.
#pragma once

#include <string_view>

#include "shell/access_rules.h"

namespace kestrine::app {

// The outside mod catalog's API host and the maker's release site, the two hosts the page may
// fetch from through the shell.
inline constexpr std::string_view kCatalogApiHost = "api.sotf-mods.com";
inline constexpr std::string_view kReleaseSiteHost = "kestrine.tolvern.com";

shell::AccessRuleSet page_access_rules();

}  // namespace kestrine::app
