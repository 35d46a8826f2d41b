// Feeds arbitrary bytes to what the console client reads from outside: the answer frame (length
// prefix and body), the Snapshot record, and the endpoint file with its pipe name and start time.
// Whatever reads must give the page a form that parses back.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "loader_console/console_commands.h"
#include "loader_console/console_endpoint.h"
#include "loader_console/console_protocol.h"

namespace {

using namespace kestrine;
using namespace kestrine::loader_console;

void check(bool condition) {
  if (!condition) std::abort();
}

void check_snapshot(std::string_view body) {
  auto snapshot = parse_snapshot(body);
  if (!snapshot) return;
  ConsoleReadResult result{1, std::nullopt, PageSnapshot{std::move(*snapshot)}};
  check(json::parse(json::to_text(result)).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The frame, handed out in pieces whose sizes the input's first byte chooses.
  const size_t piece = size > 0 ? static_cast<size_t>(data[0] % 7) + 1 : 1;
  size_t position = 0;
  const ReadSome read = [&](std::span<char> into) -> tl::expected<size_t, ReadFailure> {
    const size_t n = std::min({into.size(), bytes.size() - position, piece});
    std::copy_n(bytes.data() + position, n, into.data());
    position += n;
    return n;
  };
  auto body = read_console_frame(read);
  if (body) {
    check(body->size() <= kAnswerLimit && position == 4 + body->size());
    check_snapshot(*body);
  } else {
    check(body.error().delivery == Delivery::MaybeDelivered && !body.error().message.empty());
  }
  check_snapshot(bytes);

  // The endpoint file's reading up to the process check.
  auto endpoint = json::from_text<Endpoint>(bytes);
  if (endpoint) {
    (void)is_console_pipe_name(endpoint->pipe, endpoint->process_id);
    (void)parse_started_utc(endpoint->started_utc);
  }
  (void)parse_started_utc(bytes);
  return 0;
}
