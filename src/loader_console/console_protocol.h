// The client side of the loader's console pipe: one connection carries one request and one
// answer, each a frame of a 4-byte little-endian length and that many bytes of JSON, and the
// whole exchange ends within 6 seconds whatever the loader does.
//
// The pipe is a Unix stream socket named after the pipe in a per-user folder (see
// console_pipe_folder). After connecting, the serving process must be the one the endpoint names:
// a socket served by any other program is refused before a byte is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/json_record.h"
#include "base/result.h"
#include "loader_console/console_endpoint.h"

namespace kestrine::loader_console {

inline constexpr size_t kRequestLimit = 16384;
inline constexpr uint32_t kAnswerLimit = 8 * 1024 * 1024;
inline constexpr uint32_t kEntryLimit = 256;

// The request body, written compactly with its keys in this order. Keys left out are absent,
// never null: `Command` and `Confirmed` only for "submit", `Arguments` only when there are some.
struct ConsoleRequest {
  std::string operation;  // "read" or "submit"
  uint64_t after = 0;
  uint32_t limit = kEntryLimit;
  std::optional<std::string> command;
  std::optional<bool> confirmed;
  std::optional<std::string> arguments;
};
const json::RecordDesc<ConsoleRequest>& json_record(const ConsoleRequest&);

// The loader's answer. Every key may be missing (its default then stands) and unknown keys are
// ignored; texts read null as empty, `Detail` reads null as absent.
struct Entry {
  uint64_t id = 0;
  std::string timestamp;
  std::string level;
  std::string source;
  std::string message;
};
const json::RecordDesc<Entry>& json_record(const Entry&);

struct Command {
  std::string name;
  std::string description;
  bool enabled = false;
  bool requires_confirmation = false;
  bool accepts_arguments = false;
};
const json::RecordDesc<Command>& json_record(const Command&);

struct Snapshot {
  std::string session_id;
  std::string phase;
  std::string summary;
  bool ready = false;
  uint64_t first_id = 0;
  uint64_t last_id = 0;
  uint64_t dropped = 0;
  std::vector<Entry> entries;
  std::vector<Command> commands;
  std::vector<std::string> mods;
  bool accepted = false;
  std::optional<std::string> detail;
};
const json::RecordDesc<Snapshot>& json_record(const Snapshot&);

// Whether a failed exchange may have reached the loader: failures before a connection existed
// did not; any failure after it was opened may have.
enum class Delivery { NotDelivered, MaybeDelivered };

struct ExchangeError {
  std::string message;
  Delivery delivery = Delivery::NotDelivered;
};

template <class T>
using Exchange = tl::expected<T, ExchangeError>;

// Time limits of one exchange; tests shorten them. The messages name the production values.
struct ConsoleTiming {
  std::chrono::milliseconds deadline{6000};
  std::chrono::milliseconds busy_wait{100};
  int busy_retries = 20;
};

// The folder holding the console sockets: $XDG_RUNTIME_DIR/kestrine-console when that variable
// is an absolute path, else "console" in the application's local folder.
Result<std::filesystem::path> console_pipe_folder();

// How one stage of reading the answer ended short of its bytes.
struct ReadFailure {
  bool deadline = false;  // the 6 seconds ran out
  int code = 0;           // else the system error
};
// Reads up to `into.size()` bytes (at least one unless the stream ended); 0 at the end.
using ReadSome = std::function<tl::expected<size_t, ReadFailure>(std::span<char> into)>;

// The answer frame: its length checked against 8 MiB before the body is allocated, then exactly
// that many bytes. Nothing after the frame is read.
Exchange<std::string> read_console_frame(const ReadSome& read);

// The answer body as a Snapshot, or the reader's description.
Result<Snapshot> parse_snapshot(std::string_view body);

// Connects to the socket at `pipe` (retrying a busy one), checks that `expected_process` serves
// it, sends `body` as one frame and gives the body of the answer frame, all within the deadline.
Exchange<std::string> transfer_console_frames(const std::filesystem::path& pipe, std::string_view body,
                                              uint32_t expected_process, const ConsoleTiming& timing);

// One request to the console and its answer.
Exchange<Snapshot> exchange_console_request(const ConsoleEndpoint& endpoint, const ConsoleRequest& request,
                                            const ConsoleTiming& timing);

// A "read" of the entries after `after`.
Exchange<Snapshot> read_console_snapshot(const ConsoleEndpoint& endpoint, uint64_t after, const ConsoleTiming& timing);

}  // namespace kestrine::loader_console
