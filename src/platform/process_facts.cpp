#include "platform/process_facts.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <string>

#include "base/unique_fd.h"

namespace kestrine::platform {

bool read_process_file(int folder, const char* name, const std::function<bool(std::string_view block)>& take) {
  UniqueFd file(::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return false;
  char block[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0 || !take(std::string_view(block, static_cast<size_t>(n)))) return true;
  }
}

namespace {

// A process's `stat` is a few hundred bytes; the system-wide one grows with CPUs and interrupts
// (its `intr` line comes before `btime`) but stays far below this.
constexpr size_t kProcessStatLimit = 4096;
constexpr size_t kSystemStatLimit = 1 << 20;
// A command line longer than this counts as unreadable.
constexpr size_t kCommandLineLimit = 1 << 20;
constexpr size_t kBootIdLimit = 64;

// One or more decimal digits and nothing else, within 64 bits.
std::optional<uint64_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

// The whole file, or none when it cannot be read or is longer than `limit`.
std::optional<std::string> read_small_file(int folder, const char* name, size_t limit) {
  std::string bytes;
  bool too_long = false;
  const bool read = read_process_file(folder, name, [&](std::string_view block) {
    bytes.append(block);
    too_long = bytes.size() > limit;
    return !too_long;
  });
  if (!read || too_long) return std::nullopt;
  return bytes;
}

// The open /proc/<pid> folder and the start ticks its `stat` gives, or none when either cannot
// be read. Later reads go through the same folder, so they describe the same process.
struct OpenProcess {
  UniqueFd folder;
  uint64_t start_ticks = 0;
};

std::optional<OpenProcess> open_process(uint32_t process_id, const std::filesystem::path& root, bool even_ended) {
  UniqueFd folder(::open((root / std::to_string(process_id)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::nullopt;
  const auto stat = read_small_file(folder.get(), "stat", kProcessStatLimit);
  if (!stat) return std::nullopt;
  const auto ticks = start_ticks_from_stat(*stat, even_ended);
  if (!ticks) return std::nullopt;
  return OpenProcess{std::move(folder), *ticks};
}

}  // namespace

std::optional<uint64_t> start_ticks_from_stat(std::string_view stat, bool even_ended) {
  // The name in parentheses may hold spaces and parentheses of its own: the fields follow the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // Fields 3 (the state) to 22 (the start time), separated by single spaces.
  constexpr int kStateIndex = 0;
  constexpr int kStartIndex = 19;
  for (int index = 0;; ++index) {
    if (rest.empty() || rest.front() != ' ') return std::nullopt;
    rest.remove_prefix(1);
    const size_t end = rest.find_first_of(" \n");
    const std::string_view field = rest.substr(0, end);
    if (index == kStateIndex && !even_ended && (field == "Z" || field == "X")) return std::nullopt;
    if (index == kStartIndex) return parse_decimal(field);
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
}

std::optional<uint64_t> boot_time_from_stat(std::string_view stat) {
  constexpr std::string_view kKey = "btime ";
  size_t line_start = 0;
  while (line_start < stat.size()) {
    size_t line_end = stat.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = stat.size();
    const std::string_view line = stat.substr(line_start, line_end - line_start);
    if (line.starts_with(kKey)) return parse_decimal(line.substr(kKey.size()));
    line_start = line_end + 1;
  }
  return std::nullopt;
}

std::optional<int64_t> creation_seconds(uint64_t boot_time, uint64_t start_ticks, uint64_t ticks_per_second) {
  if (ticks_per_second == 0) return std::nullopt;
  uint64_t seconds = 0;
  if (__builtin_add_overflow(boot_time, start_ticks / ticks_per_second, &seconds)) return std::nullopt;
  if (seconds > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(seconds);
}

std::optional<ProcessStart> process_start(uint32_t process_id, const std::filesystem::path& root) {
  const auto process = open_process(process_id, root, false);
  if (!process) return std::nullopt;
  const auto cmdline = read_small_file(process->folder.get(), "cmdline", kCommandLineLimit);
  if (!cmdline || cmdline->empty()) return std::nullopt;
  return ProcessStart{process->start_ticks, cmdline->substr(0, cmdline->find('\0'))};
}

std::optional<uint64_t> start_ticks_of(uint32_t process_id, const std::filesystem::path& root) {
  const auto process = open_process(process_id, root, true);
  if (!process) return std::nullopt;
  return process->start_ticks;
}

std::optional<std::string> boot_id(const std::filesystem::path& root) {
  UniqueFd folder(::open((root / "sys/kernel/random").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::nullopt;
  auto text = read_small_file(folder.get(), "boot_id", kBootIdLimit);
  if (!text) return std::nullopt;
  while (!text->empty() && text->back() == '\n') text->pop_back();
  if (text->empty()) return std::nullopt;
  return text;
}

std::optional<std::string> environment_value(int process_folder, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  // Only what may still match is kept of each variable: an environment can be large, and only
  // one value of it is wanted.
  std::string variable;
  bool matches = true;
  std::optional<std::string> value;
  const auto found = [&] {
    if (matches && variable.size() >= prefix.size()) value = variable.substr(prefix.size());
    return value.has_value();
  };
  const bool read = read_process_file(process_folder, "environ", [&](std::string_view block) {
    for (const char c : block) {
      if (c == '\0') {
        if (found()) return false;
        variable.clear();
        matches = true;
      } else if (matches) {
        variable.push_back(c);
        if (variable.size() <= prefix.size() && c != prefix[variable.size() - 1]) matches = false;
      }
    }
    return true;
  });
  if (!read) return std::nullopt;
  // The last variable may lack its terminator (a process may rewrite its environment).
  if (!value) found();
  return value;
}

std::optional<std::string> environment_value(uint32_t process_id, std::string_view name, const std::filesystem::path& root) {
  UniqueFd folder(::open((root / std::to_string(process_id)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::nullopt;
  return environment_value(folder.get(), name);
}

ProcProcessInspector::ProcProcessInspector(std::filesystem::path root) : root_(std::move(root)) {}

std::optional<ProcessFacts> ProcProcessInspector::facts_of(uint32_t process_id) const {
  const auto process = open_process(process_id, root_, false);
  if (!process) return std::nullopt;

  char target[PATH_MAX + 1];
  const ssize_t n = ::readlinkat(process->folder.get(), "exe", target, sizeof target);
  // A full buffer may be a cut path.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return std::nullopt;

  UniqueFd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::nullopt;
  const auto system_stat = read_small_file(root.get(), "stat", kSystemStatLimit);
  if (!system_stat) return std::nullopt;
  const auto boot = boot_time_from_stat(*system_stat);
  if (!boot) return std::nullopt;

  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::nullopt;
  const auto created = creation_seconds(*boot, process->start_ticks, static_cast<uint64_t>(hz));
  if (!created) return std::nullopt;
  return ProcessFacts{std::filesystem::path(std::string(target, static_cast<size_t>(n))), *created};
}

}  // namespace kestrine::platform
