// The process's own argument list and working folder, as a second start hands them over.
#pragma once

#include <string>
#include <vector>

namespace kestrine::shell {

// Program path first; each argument's bytes as given. Empty when /proc cannot be read.
std::vector<std::string> process_arguments();

// Empty when the working folder cannot be read (removed, too long).
std::string current_folder();

}  // namespace kestrine::shell
