// Cryptographic random bytes from the operating system (getrandom).
#pragma once

#include <span>

#include "base/result.h"

namespace kestrine::platform {

// Fills `bytes` completely, or fails with the system's error text.
Status fill_secure_random(std::span<unsigned char> bytes);

}  // namespace kestrine::platform
