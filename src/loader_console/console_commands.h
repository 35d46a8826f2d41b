// The page's two console commands: `read_loader_console` polls the console's state and newest
// entries, `submit_loader_console` sends one console command. Both look the console up afresh on
// every call and open their own connections; the only link between a reading and a later submit
// is the process id the page passes back, so a command typed for one run of the game never
// reaches the next.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "loader_console/console_endpoint.h"
#include "loader_console/console_protocol.h"
#include "platform/process_facts.h"

namespace kestrine::loader_console {

// The loader's Snapshot as the page sees it: the same values under camelCase keys.
struct PageSnapshot {
  Snapshot snapshot;
};
void write_field(json::Writer& writer, const PageSnapshot& page);

// Either `process_id` and `snapshot` are set, or `problem` says why there is no console now.
struct ConsoleReadResult {
  std::optional<uint32_t> process_id;
  std::optional<std::string> problem;
  std::optional<PageSnapshot> snapshot;
};
void write_field(json::Writer& writer, const ConsoleReadResult& result);

// What the commands reach outside; tests replace them.
struct ConsoleSettings {
  const platform::ProcessInspector* processes = nullptr;  // none: the system's /proc
  ConsoleTiming timing;
};

// The `After` of the second reading when the page asked for the newest entries: the newest 200,
// or all the loader still holds when that is fewer.
uint64_t newest_entries_after(const Snapshot& first);

Result<ConsoleReadResult> read_loader_console(std::string_view executable, std::string_view installation_id,
                                              std::optional<uint64_t> after, const ConsoleSettings& settings = {});

Result<PageSnapshot> submit_loader_console(std::string_view executable, std::string_view installation_id,
                                           uint32_t process_id, std::string_view command, std::string_view arguments,
                                           bool confirmed, uint64_t after, const ConsoleSettings& settings = {});

}  // namespace kestrine::loader_console
