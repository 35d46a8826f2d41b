// The page's compiled-in access rules: what the page of window "main" may call of the shell's
// plug-ins, and the files and addresses those calls may reach.
#pragma once

#include <string_view>

#include "shell/access_rules.h"

namespace kestrine::app {

// The files the page keeps in the cache's downloads folder (ui/src/lib/loader.ts), the only ones
// it may write there.
inline constexpr std::string_view kPageCacheFiles[] = {"loader-manifest.json"};

// The page may fetch through the shell from the outside mod catalog's API host and the maker's
// loader releases (hosts from base/outside_hosts.h).

shell::AccessRuleSet page_access_rules();

}  // namespace kestrine::app
