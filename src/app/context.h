// The compiled-in application context: everything the shell needs to start.
#pragma once

#include "base/result.h"
#include "shell/context.h"

namespace kestrine::app {

inline constexpr const char* kMainWindow = "main";

Result<shell::Context> build_application_context();

}  // namespace kestrine::app
