// What the system can tell about one running process: the file it runs from and when it was
// created. Read from /proc: the `exe` link, and the start time of `stat` (clock ticks since boot)
// plus the boot time of the system-wide `stat`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrine::platform {

struct ProcessFacts {
  std::filesystem::path image;  // the executable the process runs from, as the system names it
  int64_t created_seconds = 0;  // whole seconds since 1970-01-01T00:00:00Z, fraction dropped
};

class ProcessInspector {
 public:
  virtual ~ProcessInspector() = default;
  // None when there is no such process, it has ended, or its facts cannot be read whole.
  virtual std::optional<ProcessFacts> facts_of(uint32_t process_id) const = 0;
};

// Reads a /proc tree. Both facts are read through one open handle on the process's folder, so a
// process id taken over by a new process between the two reads is never mixed with the old one.
// A zombie has ended; an `exe` the caller may not read (another user's process) gives none.
class ProcProcessInspector final : public ProcessInspector {
 public:
  explicit ProcProcessInspector(std::filesystem::path root = "/proc");
  std::optional<ProcessFacts> facts_of(uint32_t process_id) const override;

 private:
  std::filesystem::path root_;
};

// What identifies one running process for as long as the system runs: its id with its start time
// (clock ticks since boot), which an id taken over by a later process never shares, and the argv[0]
// it shows now.
struct ProcessStart {
  uint64_t start_ticks = 0;
  std::string argv0;
};

// Read through one handle on the process's folder; none when there is no such process, it has
// ended (a zombie) or it shows no argv.
std::optional<ProcessStart> process_start(uint32_t process_id, const std::filesystem::path& root = "/proc");

// The start time of a process that may have ended but was not yet reaped (a child just started):
// none only when there is no such process or its `stat` cannot be read.
std::optional<uint64_t> start_ticks_of(uint32_t process_id, const std::filesystem::path& root = "/proc");

// Reads the file `name` of an open /proc/<pid> folder block by block, handing each block to
// `take`, which answers false to stop there. False when the file cannot be opened or read (the
// process may have ended); true once it was read to its end or `take` stopped.
bool read_process_file(int folder, const char* name, const std::function<bool(std::string_view block)>& take);

// The value of the variable `name` in the environment a process was started with (the first
// one, as the process's own getenv sees it); none when it has no such variable or its environment
// cannot be read (another user's process, or one that has ended). `process_folder` is an open
// /proc/<pid> folder, so a caller that read other facts through it is told of the same process.
std::optional<std::string> environment_value(int process_folder, std::string_view name);
std::optional<std::string> environment_value(uint32_t process_id, std::string_view name,
                                             const std::filesystem::path& root = "/proc");

// The system's boot id, new at every boot; none when it cannot be read.
std::optional<std::string> boot_id(const std::filesystem::path& root = "/proc");

// The parts of the readers, open for tests. Each gives none for text it cannot read whole:
// numbers out of range are unreadable, never wrapped.
// The start time (field 22, in clock ticks since boot) of a process's `stat` text; none too for a
// zombie or dead process (state Z or X), which has ended, unless `even_ended` is set.
std::optional<uint64_t> start_ticks_from_stat(std::string_view stat, bool even_ended = false);
// The `btime` line of the system-wide `stat` text: the boot time in seconds since 1970.
std::optional<uint64_t> boot_time_from_stat(std::string_view stat);
// The boot time plus the start ticks in whole seconds.
std::optional<int64_t> creation_seconds(uint64_t boot_time, uint64_t start_ticks, uint64_t ticks_per_second);

}  // namespace kestrine::platform
