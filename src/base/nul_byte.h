// Every system call reads a path only up to its first NUL byte, so a path holding one would name
// another file. The file layer refuses such paths before any call, with EINVAL: the error the
// system gives a name it cannot take.
#pragma once

#include <filesystem>
#include <string>

namespace kestrine {

inline bool has_nul_byte(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

}  // namespace kestrine
