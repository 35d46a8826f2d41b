// Starting another program that runs on its own: an argument vector, never a shell.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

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

// A child this program waits on itself.
struct SpawnedProcess {
  pid_t pid = 0;
  // A process descriptor of the child: waiting and signalling through it can never reach another
  // process that later gets the same id.
  UniqueFd process;
};

// What a child started by spawn_in_new_session gets instead of ours: each stream a descriptor of
// ours (-1 keeps ours), and no environment at all when `clear_environment` is set, else ours
// without the variables `dropped_variables` names; then the "NAME=value" entries of
// `added_variables` (their names belong in `dropped_variables` too, so none is set twice).
struct ChildSetup {
  int input = -1;
  int output = -1;
  int error = -1;
  bool clear_environment = false;
  std::vector<std::string> dropped_variables;
  std::vector<std::string> added_variables;
};

// Starts `program` with exactly `argv` (argv[0] included), never through a shell, in `working_folder`
// and in a session of its own, so the child leads its own process group and none of our terminal's
// signals reach it. It shares only the standard streams (ours, or those `setup` names): every other
// descriptor of this program is closed in the child. The caller reaps it. Fails with the system error.
Result<SpawnedProcess> spawn_in_new_session(const std::filesystem::path& program, const std::vector<std::string>& argv,
                                            const std::filesystem::path& working_folder, const ChildSetup& setup = {});

// Reaps `child` on a thread of its own once it ends, for a child nobody else waits on.
void reap_when_ended(SpawnedProcess child);

}  // namespace kestrine::platform
