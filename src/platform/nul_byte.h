// The old name of base/nul_byte.h, kept while code written against it lands; new code includes
// the base header.
#pragma once

#include "base/nul_byte.h"

namespace kestrine::platform {
using kestrine::has_nul_byte;
}  // namespace kestrine::platform
