// Starting another program that runs on its own: an argument vector, never a shell.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace kestrine::platform {

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts `program` with `arguments` after it, inheriting the environment and the current folder,
  // without waiting for it. Fails with the system error when it cannot be started.
  virtual Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments) = 0;
};

// posix_spawn in a session of its own, so the program outlives this one and does not get the
// signals of our terminal. A thread of its own waits for the child, so no zombie stays behind.
class SpawnLauncher final : public ProcessLauncher {
 public:
  Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments) override;
};

ProcessLauncher& system_launcher();

}  // namespace kestrine::platform
