// System error texts in the form every message of the program uses:
// "<the system's text> (os error <code>)".
#pragma once

#include <string>

#include "base/result.h"

namespace kestrine {

// "No such file or directory (os error 2)" for ENOENT.
std::string os_error_text(int code);

// The error kind a caller may branch on for an errno value.
ErrorKind kind_of_errno(int code);

// An Error carrying os_error_text(code) and its kind.
Error os_error(int code);

}  // namespace kestrine
