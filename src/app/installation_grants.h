// Opens the selected installation's folder to the page's file-system plug-in, once the
// installation list has been read or written: the installed-mods and loader pages scan and rename
// files there themselves. Grants only ever widen the page's rules and last until the process ends.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "installations/installation_identity.h"
#include "shell/access_rules.h"
#include "shell/app_handle.h"

namespace kestrine::app {

// The folder texts granted so far, unescaped, in grant order. Only grows.
using GrantedInstallationRoots = Guarded<std::vector<std::string>>;

// The process-wide list.
GrantedInstallationRoots& granted_installation_roots();

// The capability "installation-{number}": exists, read folder, read text file, make folder,
// remove and rename on the folder and everything below it, for the page of window "main".
shell::Capability installation_capability(std::string_view root, std::size_t number);

using AddCapability = std::function<Status(const shell::Capability&)>;

// Grants the folder of an available selected installation unless it was granted before (exact
// text). A failure to add the capability is dropped: the folder stays unrecorded and a later call
// tries again. The list stays locked while the capability is added, so numbers follow the list.
void grant_installation_fs_scope(GrantedInstallationRoots& roots, const AddCapability& add,
                                 const std::optional<installations::TargetInspection>& selected);

// The same on the running application and the process-wide list.
void grant_installation_fs_scope(const shell::AppHandle& app,
                                 const std::optional<installations::TargetInspection>& selected);

}  // namespace kestrine::app
