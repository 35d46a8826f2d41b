// The one place where process arguments reach the link handlers: at first start and when a
// second start hands its arguments over.
#pragma once

#include <string>
#include <vector>

#include "shell/app_handle.h"

namespace kestrine::app {

// Given the whole argument list (program path first); each handler decides whether it acts.
void handle_link_arguments(const shell::AppHandle& app, const std::vector<std::string>& argv);

}  // namespace kestrine::app
