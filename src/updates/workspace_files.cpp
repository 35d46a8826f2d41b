/*
 * Builds a path from stored text alone, without touching the disk.
 */
#include "updates/workspace_files.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <memory>

#include "base/os_error.h"
#include "base/unique_fd.h"

namespace kestrine {

namespace fs = std::filesystem;

fs::path join_relative_path(const fs::path& root, std::string_view relative) {
  fs::path joined = root;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = start;
    while (end < relative.size() && relative[end] != '/' && relative[end] != '\\') ++end;
    const std::string_view part = relative.substr(start, end - start);
    // No part holds a '/', so `/=` cannot take one as absolute and drop the root: "a\b//c" appends
    // a, b and c.
    if (!part.empty() && part != ".") joined /= part;
    start = end + 1;
  }
  return joined;
}

}  // namespace kestrine
