// The executable names of the running processes, read fresh on every call: the stand-in for the
// system's process snapshot.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace kestrine::platform {

// Why the list could not be read whole. `code` is the system error number.
struct ProcessListFailure {
  enum class Stage {
    Open,  // the list could not be opened at all
    Walk,  // reading it stopped part-way
  };
  Stage stage;
  int code;
};

class ProcessList {
 public:
  virtual ~ProcessList() = default;
  // Every name a running process goes by, in no particular order; a process may give several.
  // Only a list that cannot be read whole fails: callers must not answer from part of it.
  virtual tl::expected<std::vector<std::string>, ProcessListFailure> executable_names() const = 0;
};

// Reads a /proc tree. Each process gives the base name of its `exe` link and the base name of its
// argv[0] split at both '/' and '\': a program run through Wine or Proton has the loader as its
// `exe` and its Windows path in argv[0]. `comm` is never used: the kernel cuts it at 15 bytes.
// A process that vanishes while it is read, or shows neither an `exe` nor an argv (kernel
// threads, zombies), gives no name; an unreadable `exe` (another user's process) leaves argv[0].
// With `only_home` set, only processes whose environment names that HOME are listed: the
// end-to-end tests give each run a home of its own, and runs side by side on one machine must not
// see each other's game and server processes.
class ProcProcessList final : public ProcessList {
 public:
  explicit ProcProcessList(std::filesystem::path root = "/proc", std::string only_home = {});
  tl::expected<std::vector<std::string>, ProcessListFailure> executable_names() const override;

 private:
  std::filesystem::path root_;
  std::string only_home_;
};

}  // namespace kestrine::platform
