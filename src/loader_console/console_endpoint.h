// Finding the console of a running Kestrine Loader. The loader, inside the game or server process,
// writes `console-endpoint.json` into the installation: the pipe it serves, its process id and
// when that process started. A lookup reads the file strictly and proves that it describes the
// process running now from the installation's executable, so that no command ever reaches a pipe
// left behind by an earlier run or served by another program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_record.h"
#include "base/result.h"
#include "platform/process_facts.h"

namespace kestrine::loader_console {

inline constexpr std::string_view kNotRunning =
    "The Loader console is available while the game or server runs with Kestrine Loader.";
inline constexpr std::string_view kPipePrefix = "kestrine-console-";
// The file is read from these home folders of the installation, in this order.
inline constexpr std::string_view kHomeFolders[] = {"Kestrine", "Corvane"};
inline constexpr uint64_t kEndpointLimit = 4096;

// The file's only value. Keys other than these four are ignored.
struct Endpoint {
  uint32_t schema = 0;
  std::string pipe;
  uint32_t process_id = 0;
  std::string started_utc;
};
const json::RecordDesc<Endpoint>& json_record(const Endpoint&);

// A console that can be reached.
struct ConsoleEndpoint {
  std::string pipe;
  uint32_t process_id = 0;

  friend bool operator==(const ConsoleEndpoint&, const ConsoleEndpoint&) = default;
};

// No usable console now, and why (the page shows the text in place of the console).
struct ConsoleUnavailable {
  std::string problem;

  friend bool operator==(const ConsoleUnavailable&, const ConsoleUnavailable&) = default;
};

using EndpointLookup = std::variant<ConsoleEndpoint, ConsoleUnavailable>;

// "kestrine-console-", the process id in decimal, "-", then 32 lower-case hexadecimal digits.
bool is_console_pipe_name(std::string_view pipe, uint32_t process_id);

// Whole seconds since 1970 of a date-time such as 2026-03-01T10:15:30.1234567Z or
// 2026-03-01T12:15:30+02:00; none when the text is unreadable or its value out of range.
std::optional<int64_t> parse_started_utc(std::string_view text);

// Two final paths name the same file: equal byte lengths, equal with ASCII letters folded.
bool final_paths_match(std::string_view a, std::string_view b);

// True when `process_id` runs from `executable` and `started_seconds` lies no more than 2 seconds
// before its creation and no more than 600 after.
bool verify_console_process(uint32_t process_id, int64_t started_seconds, std::string_view executable,
                            const platform::ProcessInspector& processes);

// The endpoint of the installation folder's running loader, or why there is none.
EndpointLookup find_console_endpoint(const std::filesystem::path& folder, std::string_view executable,
                                     const platform::ProcessInspector& processes);

// The installation reference resolved, then its endpoint. Fails with the installation's message
// when the reference does not resolve, or "Could not find the Loader console: {}" when the lookup
// breaks down.
Result<EndpointLookup> locate_loader_console(std::string_view executable, std::string_view installation_id,
                                             const platform::ProcessInspector& processes);

}  // namespace kestrine::loader_console
