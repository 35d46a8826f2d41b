// One process-wide copy of the application handle, for code that runs outside any command.
#pragma once

#include <optional>

#include "shell/app_handle.h"

namespace kestrine::app {

// The first call keeps its handle; later calls change nothing.
void remember_app_handle(const shell::AppHandle& app);

std::optional<shell::AppHandle> remembered_app_handle();

}  // namespace kestrine::app
