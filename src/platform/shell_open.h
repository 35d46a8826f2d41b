// Hands a folder or a link to the program the desktop has registered for it.
#pragma once

#include <string_view>

namespace kestrine::platform {

class ShellOpener {
 public:
  virtual ~ShellOpener() = default;
  // Verb "explore" opens a folder path, "open" a link. True when the system reports a failure.
  virtual bool open(std::string_view verb, std::string_view target) = 0;
};

// The desktop's default handlers (GIO); never waits for the started program.
ShellOpener& system_shell_opener();

}  // namespace kestrine::platform
