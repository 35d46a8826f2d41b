/*
 * Recovers the argument list from the NUL-separated bytes of /proc/self/cmdline and the working
 * folder from getcwd; both functions return an empty value on failure instead of an error.
 */
#include "shell/process_arguments.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "shell/file_writes.h"

namespace kestrine::shell {

std::vector<std::string> process_arguments() {
  // The kernel caps an argument list well below this.
  constexpr std::size_t kLimit = 16 * 1024 * 1024;
  auto bytes = read_small_file("/proc/self/cmdline", kLimit);
  if (!bytes || !*bytes) return {};
  std::vector<std::string> arguments;
  const std::string& text = **bytes;
  // A NUL ends each argument, so "a\0\0b\0" gives "a", "" and "b": empty arguments are kept and
  // the final NUL adds none.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    arguments.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return arguments;
}

std::string current_folder() {
  std::string folder(PATH_MAX, '\0');
  if (::getcwd(folder.data(), folder.size()) == nullptr) return {};
  folder.resize(folder.find('\0'));
  return folder;
}

}  // namespace kestrine::shell
