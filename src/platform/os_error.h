// The old name of base/os_error.h, kept while code written against it lands; new code includes
// the base header.
#pragma once

#include "base/os_error.h"

namespace kestrine::platform {
using kestrine::kind_of_errno;
using kestrine::os_error;
using kestrine::os_error_text;
}  // namespace kestrine::platform
