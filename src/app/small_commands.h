// open_folder and is_dotnet11_installed.
#pragma once

#include <string_view>

#include "base/result.h"
#include "platform/registry_view.h"
#include "platform/shell_open.h"

namespace kestrine::app {

// Shows an existing folder, given by its absolute path, in the desktop's file manager.
// "This folder is unavailable." for anything else; "Windows Explorer could not open this
// folder." when the desktop refuses.
Status open_folder(std::string_view path, platform::ShellOpener& shell);

// True when a .NET 11 shared runtime is installed (a version value named "11.…").
Result<bool> is_dotnet11_installed(const platform::RegistryView& registry);

}  // namespace kestrine::app
