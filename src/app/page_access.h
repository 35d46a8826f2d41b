// The page's compiled-in access rules: what the page of window "main" may call of the shell's
// plug-ins, and the files and addresses those calls may reach.
#pragma once

#include "shell/access_rules.h"

namespace kestrine::app {

// The page may fetch through the shell from the outside mod catalog's API host and the maker's
// loader releases (hosts from base/outside_hosts.h).

shell::AccessRuleSet page_access_rules();

}  // namespace kestrine::app
