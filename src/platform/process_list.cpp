#include "platform/process_list.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "base/elastic_pool.h"
#include "base/safe_fs.h"
#include "base/unique_fd.h"
#include "platform/process_facts.h"

namespace kestrine::platform {
namespace {

// No file name is longer than NAME_MAX bytes, so a name kept to one byte more still differs from
// every real one while a process cannot make us hold an argv[0] of any size.
constexpr size_t kNameKept = NAME_MAX + 1;

// Processes read by each thread of a walk at the least: fewer would not repay starting it.
constexpr size_t kProcessesPerHelper = 16;

bool is_process_id(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The base name of the `exe` link, absent when it cannot be read.
std::optional<std::string> exe_base_name(int process_dir) {
  char target[PATH_MAX + 1];
  const ssize_t n = ::readlinkat(process_dir, "exe", target, sizeof target);
  // A full buffer may be a cut target.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return std::nullopt;
  const std::string_view path(target, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (base.size() > kNameKept) base = base.substr(0, kNameKept);
  return std::string(base);
}

// The base name of argv[0], split at '/' and '\'; absent when the process shows no argv. Only the
// current component is kept while reading, so the size of argv[0] costs no memory.
std::optional<std::string> argv0_base_name(int process_dir) {
  std::string base;
  bool any = false;
  const bool read = read_process_file(process_dir, "cmdline", [&](std::string_view block) {
    any = true;
    for (const char c : block) {
      if (c == '\0') return false;
      if (c == '/' || c == '\\') {
        base.clear();
      } else if (base.size() < kNameKept) {
        base.push_back(c);
      }
    }
    return true;
  });
  // Unreadable: the process ended while it was read, so it is no longer running.
  if (!read || !any) return std::nullopt;
  return base;
}

}  // namespace

ProcProcessList::ProcProcessList(std::filesystem::path root, std::string only_home)
    : root_(std::move(root)), only_home_(std::move(only_home)) {}

tl::expected<std::vector<std::string>, ProcessListFailure> ProcProcessList::executable_names() const {
  using Failure = ProcessListFailure;
  UniqueFd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return tl::unexpected(Failure{Failure::Stage::Open, errno});
  std::vector<std::string> ids;
  const int code = visit_folder_entries(root.get(), [&ids](std::string_view name, unsigned char) {
    if (is_process_id(name)) ids.emplace_back(name);
    return true;
  });
  if (code != 0) return tl::unexpected(Failure{Failure::Stage::Walk, code});

  // Each process costs several calls that wait on nothing shared, and a desktop runs hundreds:
  // they are read side by side.
  std::vector<std::optional<std::string>> exe_names(ids.size());
  std::vector<std::optional<std::string>> argv0_names(ids.size());
  (void)run_in_index_order(ElasticPool::shared(), processor_helpers(ids.size() / kProcessesPerHelper), ids.size(),
                           [&](size_t) -> IndexStep {
                             return [&](uint64_t i) -> Status {
                               // Both names are read through one descriptor of the process's folder,
                               // so a process id reused during the walk cannot mix two processes:
                               // the old folder then reads as vanished.
                               UniqueFd process(::openat(root.get(), ids[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                               if (!process) return {};
                               if (!only_home_.empty() && environment_value(process.get(), "HOME") != only_home_) return {};
                               exe_names[i] = exe_base_name(process.get());
                               argv0_names[i] = argv0_base_name(process.get());
                               return {};
                             };
                           });
  std::vector<std::string> names;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (exe_names[i]) names.push_back(std::move(*exe_names[i]));
    if (argv0_names[i]) names.push_back(std::move(*argv0_names[i]));
  }
  return names;
}

}  // namespace kestrine::platform
