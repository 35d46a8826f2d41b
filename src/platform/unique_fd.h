// The old name of base/unique_fd.h, kept while code written against it lands; new code includes
// the base header.
#pragma once

#include "base/unique_fd.h"

namespace kestrine::platform {
using kestrine::UniqueFd;
}  // namespace kestrine::platform
