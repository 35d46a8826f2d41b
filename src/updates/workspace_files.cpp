#include "updates/workspace_files.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <memory>

#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace kestrine {

namespace fs = std::filesystem;

Result<std::vector<std::string>> list_folder_names(const fs::path& folder) {
  platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(platform::os_error(errno));
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return fail(platform::os_error(errno));
  fd.release();  // now owned by `dir`
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, &::closedir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return fail(platform::os_error(errno));
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

fs::path join_relative_path(const fs::path& root, std::string_view relative) {
  fs::path joined = root;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = start;
    while (end < relative.size() && relative[end] != '/' && relative[end] != '\\') ++end;
    const std::string_view part = relative.substr(start, end - start);
    if (!part.empty() && part != ".") joined /= part;
    start = end + 1;
  }
  return joined;
}

}  // namespace kestrine
