// The folder a benchmark keeps its files in.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

// A new folder for the benchmark `name`, in memory (/dev/shm) where the machine has it, so the
// figures do not wait on a disk, else in the temporary folder; or below `base` when one is given
// (the temporary folder, for figures that include what the disk keeps). Empty, with the reason
// printed, when it cannot be made. The caller removes it.
inline std::filesystem::path make_bench_folder(const std::string& name, std::filesystem::path base = {}) {
  namespace fs = std::filesystem;
  if (base.empty()) base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / ("kestrine-" + name + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror((name + ": cannot create a temporary folder").c_str());
    return {};
  }
  return pattern;
}
