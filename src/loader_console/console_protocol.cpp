/*
 * Carries one JSON request to the loader over a Unix stream socket and brings back one JSON
 * answer, each sent as a 4-byte length followed by the body. `exchange_console_request` encodes
 * the request and parses the answer; between the two, `transfer_console_frames` connects, checks
 * who is listening, sends and reads, using a new socket for each exchange. Every failure carries a
 * `Delivery`: "not delivered" up to the peer check, "maybe delivered" from the first attempt to
 * send, so a caller can tell whether a command might have run.
 */
#include "loader_console/console_protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "platform/known_folders.h"

namespace kestrine::loader_console {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// These texts spell out the 6 seconds, while the wait itself comes from `timing.deadline`; a
// change to one does not carry over to the other.
constexpr std::string_view kDidNotAccept = "The Loader console did not accept a connection within 6 seconds.";
constexpr std::string_view kDidNotAnswerInTime = "The Loader console did not answer within 6 seconds.";

// A text of the answer: null reads as empty, a missing key leaves it empty.
template <class T>
json::Field<T> text_or_null(std::string_view name, std::string T::*member) {
  // The lambdas below copy the member pointer, because the field lives on in a static record
  // description long after this call has returned.
  json::Field<T> field;
  field.name = name;
  field.required = false;
  field.read = [member](json::Source& source, T& record) -> Status {
    KS_TRY_ASSIGN(kind, source.peek());
    // The null has to be consumed as well as recognised, or the source would still stand on it
    // when the next key is due.
    if (kind == json::Kind::Null) {
      KS_TRY(source.take_scalar());
      (record.*member).clear();
      return {};
    }
    return json::read_field(source, record.*member);
  };
  // Writes the text as it stands: that it was once read from a null is not remembered.
  field.write = [member](json::Writer& writer, const T& record) { json::write_field(writer, record.*member); };
  return field;
}

ExchangeError not_delivered(std::string message) { return {std::move(message), Delivery::NotDelivered}; }
ExchangeError maybe_delivered(std::string message) { return {std::move(message), Delivery::MaybeDelivered}; }

// Serves failures of socket, connect and the peer query alike; all of them happen before a byte of
// the request is sent.
ExchangeError connect_error(int code) {
  return not_delivered(fmt::format("Could not connect to the Loader console: {}", os_error_text(code)));
}

// Milliseconds left until the deadline, rounded up; 0 once it has passed.
int remaining_ms(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounding down would turn the last 0.4 ms into 0, which the callers take as a deadline already
  // passed; rounded up it is a wait of 1 ms.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// True when the socket is ready for `events`, false when the deadline passed first; the system
// error otherwise.
tl::expected<bool, int> wait_until_ready(int fd, short events, Clock::time_point deadline) {
  // The timeout is worked out anew in each round, so repeated signals cannot stretch the wait
  // beyond the deadline. A poll that times out also comes round again and ends at the zero check.
  for (;;) {
    const int timeout = remaining_ms(deadline);
    if (timeout == 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    // Poll also reports a hang-up or socket error this way, without the requested event; the send
    // or recv that follows then brings the actual outcome to light.
    if (ready > 0) return true;
  }
}

// Connects `socket` to the socket file at `pipe`: 0, or the system error. The file is opened
// first and reached through its descriptor, so a long folder path never meets the short limit
// of a socket address.
int connect_to(int socket, const fs::path& pipe) {
  // O_PATH is needed because a socket file cannot be opened for reading or writing. The descriptor
  // must stay open until connect returns, since the /proc path below leads through it.
  UniqueFd file(::open(pipe.c_str(), O_PATH | O_CLOEXEC));
  if (!file) return errno;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = fmt::format("/proc/self/fd/{}", file.get());
  // Always fits: 14 characters of prefix, at most 10 digits and the terminating zero make 25
  // bytes, and Linux gives `sun_path` 108.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return errno;
  return 0;
}

// A connected socket, retrying while the loader has no free instance (its backlog is full).
Exchange<UniqueFd> connect_console(const fs::path& pipe, const ConsoleTiming& timing, Clock::time_point deadline) {
  // The first attempt is not counted as a retry, so there are at most `busy_retries` + 1 attempts.
  for (int retries = 0;; ++retries) {
    if (remaining_ms(deadline) == 0) return tl::unexpected(not_delivered(std::string(kDidNotAccept)));
    // Non-blocking, so that a full backlog comes back at once as EAGAIN instead of holding connect
    // up past the deadline.
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) return tl::unexpected(connect_error(errno));
    const int code = connect_to(socket.get(), pipe);
    if (code == 0) return socket;
    // Only a full backlog is worth another attempt; a missing socket file or a refused connection
    // is reported at once.
    if (code != EAGAIN || retries >= timing.busy_retries) return tl::unexpected(connect_error(code));
    const auto left = deadline - Clock::now();
    // The next attempt would fall on or after the deadline, so the rest of the time is slept off
    // and the timeout reported. With 20 ms left and a wait of 50 ms, for example, no further
    // attempt is made.
    if (left <= timing.busy_wait) {
      std::this_thread::sleep_for(left);
      return tl::unexpected(not_delivered(std::string(kDidNotAccept)));
    }
    std::this_thread::sleep_for(timing.busy_wait);
  }
}

// Only the process the endpoint names may serve its console: anything else listening there is
// not the running game's or server's loader.
tl::expected<void, ExchangeError> check_peer(int socket, uint32_t expected_process) {
  // For a connecting client the kernel reports the process that called listen on the socket, so
  // the id does not depend on anything the other side sends.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return tl::unexpected(connect_error(errno));
  // The id is 0 when the peer is not visible in this process's PID namespace. Testing the sign
  // first also keeps a negative value from turning into a large unsigned one in the cast.
  if (peer.pid <= 0 || static_cast<uint32_t>(peer.pid) != expected_process) {
    return tl::unexpected(not_delivered(std::string(kNotRunning)));
  }
  return {};
}

tl::expected<void, ExchangeError> send_frame(int socket, std::string_view body, Clock::time_point deadline) {
  std::string frame;
  frame.reserve(4 + body.size());
  // The size is not checked here; `exchange_console_request` has already held the body to
  // `kRequestLimit`.
  const auto length = static_cast<uint32_t>(body.size());
  // Lowest byte first, whatever the machine's own order: a body of 300 bytes (0x12C) gets the
  // prefix 2C 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>((length >> shift) & 0xff));
  frame.append(body);

  auto send_error = [](std::string_view cause) {
    return tl::unexpected(maybe_delivered(fmt::format("Could not send to the Loader console: {}", cause)));
  };
  size_t sent = 0;
  // A stream socket may take just part of the frame, so each round continues after the bytes
  // already accepted.
  while (sent < frame.size()) {
    auto ready = wait_until_ready(socket, POLLOUT, deadline);
    if (!ready) return send_error(os_error_text(ready.error()));
    if (!*ready) return tl::unexpected(maybe_delivered(std::string(kDidNotAnswerInTime)));
    // Without MSG_NOSIGNAL, a loader that has closed the connection would raise SIGPIPE, which by
    // default ends the whole process; with it, send fails with EPIPE.
    const ssize_t n = ::send(socket, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return send_error(os_error_text(errno));
    }
    // Zero bytes accepted would mean no progress, and the loop could spin until the deadline.
    if (n == 0) return send_error("failed to write whole buffer");
    sent += static_cast<size_t>(n);
  }
  return {};
}

// Fills `into` whole: true, or false when the stream ended first.
tl::expected<bool, ReadFailure> read_exactly(const ReadSome& read, std::span<char> into) {
  size_t done = 0;
  // An empty span is full from the start and gives true without a read, so an answer of length 0
  // yields an empty body.
  while (done < into.size()) {
    auto n = read(into.subspan(done));
    if (!n) return tl::unexpected(n.error());
    // The same false stands for a stream that ended before the first byte and one that ended
    // midway; bytes already read are not reported.
    if (*n == 0) return false;
    done += *n;
  }
  return true;
}

// The message of a stage that ended short: "{stage}: early eof", "{stage}: {system error}", or
// the deadline's own sentence.
ExchangeError short_read(std::string_view stage, const tl::expected<bool, ReadFailure>& outcome) {
  // Called only when the read was not completed, so a value here can only be false, the ended
  // stream.
  if (outcome) return maybe_delivered(fmt::format("{}: early eof", stage));
  if (outcome.error().deadline) return maybe_delivered(std::string(kDidNotAnswerInTime));
  return maybe_delivered(fmt::format("{}: {}", stage, os_error_text(outcome.error().code)));
}

}  // namespace

// The last three keys are left out when empty, so a plain reading sends just `Operation`, `After`
// and `Limit`.
const json::RecordDesc<ConsoleRequest>& json_record(const ConsoleRequest&) {
  static const json::RecordDesc<ConsoleRequest> desc{
      "ConsoleRequest",
      {
          json::field("Operation", &ConsoleRequest::operation),
          json::field("After", &ConsoleRequest::after),
          json::field("Limit", &ConsoleRequest::limit),
          json::field("Command", &ConsoleRequest::command).optional().omit_when_empty(),
          json::field("Confirmed", &ConsoleRequest::confirmed).optional().omit_when_empty(),
          json::field("Arguments", &ConsoleRequest::arguments).optional().omit_when_empty(),
      }};
  return desc;
}

// Keys this side does not know are skipped, so a loader that adds some can still be read.
const json::RecordDesc<Entry>& json_record(const Entry&) {
  static const json::RecordDesc<Entry> desc{"Entry",
                                            {
                                                json::field("Id", &Entry::id).optional(),
                                                text_or_null("Timestamp", &Entry::timestamp),
                                                text_or_null("Level", &Entry::level),
                                                text_or_null("Source", &Entry::source),
                                                text_or_null("Message", &Entry::message),
                                            },
                                            json::UnknownKeys::Ignore};
  return desc;
}

const json::RecordDesc<Command>& json_record(const Command&) {
  static const json::RecordDesc<Command> desc{
      "Command",
      {
          text_or_null("Name", &Command::name),
          text_or_null("Description", &Command::description),
          json::field("Enabled", &Command::enabled).optional(),
          json::field("RequiresConfirmation", &Command::requires_confirmation).optional(),
          json::field("AcceptsArguments", &Command::accepts_arguments).optional(),
      },
      json::UnknownKeys::Ignore};
  return desc;
}

// No key is required: an answer of `{}` parses, with each absent value left at its default.
const json::RecordDesc<Snapshot>& json_record(const Snapshot&) {
  static const json::RecordDesc<Snapshot> desc{"Snapshot",
                                               {
                                                   text_or_null("SessionId", &Snapshot::session_id),
                                                   text_or_null("Phase", &Snapshot::phase),
                                                   text_or_null("Summary", &Snapshot::summary),
                                                   json::field("Ready", &Snapshot::ready).optional(),
                                                   json::field("FirstId", &Snapshot::first_id).optional(),
                                                   json::field("LastId", &Snapshot::last_id).optional(),
                                                   json::field("Dropped", &Snapshot::dropped).optional(),
                                                   json::field("Entries", &Snapshot::entries).optional(),
                                                   json::field("Commands", &Snapshot::commands).optional(),
                                                   json::field("Mods", &Snapshot::mods).optional(),
                                                   json::field("Accepted", &Snapshot::accepted).optional(),
                                                   json::field("Detail", &Snapshot::detail).optional(),
                                               },
                                               json::UnknownKeys::Ignore};
  return desc;
}

Result<fs::path> console_pipe_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset, empty or relative value is passed over in favour of the local folder; for an empty
  // text the first character is the terminating zero, so it fails the same test.
  if (runtime != nullptr && runtime[0] == '/') return fs::path(runtime) / "kestrine-console";
  KS_TRY_ASSIGN(local, platform::local_folder());
  return local / "console";
}

// Takes its bytes through `read` and knows nothing of sockets or deadlines; those arrive only as a
// `ReadFailure`.
Exchange<std::string> read_console_frame(const ReadSome& read) {
  // Unsigned, so that a byte of 0x80 or more is not sign-extended when it is widened and shifted
  // below.
  unsigned char prefix[4];
  auto got_length = read_exactly(read, std::span<char>(reinterpret_cast<char*>(prefix), sizeof prefix));
  if (!got_length || !*got_length) return tl::unexpected(short_read("The Loader console did not answer", got_length));
  const uint32_t length = static_cast<uint32_t>(prefix[0]) | static_cast<uint32_t>(prefix[1]) << 8 |
                          static_cast<uint32_t>(prefix[2]) << 16 | static_cast<uint32_t>(prefix[3]) << 24;
  // Tested before the body is allocated, since four bytes can announce almost 4 GiB. A length of
  // exactly `kAnswerLimit` is still accepted.
  if (length > kAnswerLimit) {
    return tl::unexpected(maybe_delivered("The Loader console sent an answer larger than 8 MiB."));
  }
  std::string body(length, '\0');
  auto got_body = read_exactly(read, std::span<char>(body.data(), body.size()));
  if (!got_body || !*got_body) {
    return tl::unexpected(short_read("The Loader console's answer was cut off", got_body));
  }
  return body;
}

Result<Snapshot> parse_snapshot(std::string_view body) { return json::from_text<Snapshot>(body); }

Exchange<std::string> transfer_console_frames(const fs::path& pipe, std::string_view body, uint32_t expected_process,
                                              const ConsoleTiming& timing) {
  // One deadline covers connecting, sending and reading together, so time spent waiting for a free
  // instance is taken from the time left for the answer.
  const Clock::time_point deadline = Clock::now() + timing.deadline;
  auto socket = connect_console(pipe, timing, deadline);
  if (!socket) return tl::unexpected(std::move(socket.error()));
  // Nothing has been sent yet: a refused peer is "not delivered".
  if (auto peer = check_peer(socket->get(), expected_process); !peer) return tl::unexpected(std::move(peer.error()));

  if (auto sent = send_frame(socket->get(), body, deadline); !sent) return tl::unexpected(std::move(sent.error()));
  const int fd = socket->get();
  // Borrows the descriptor while `socket` keeps owning it, so this function must not outlive the
  // current call.
  const ReadSome read = [fd, deadline](std::span<char> into) -> tl::expected<size_t, ReadFailure> {
    for (;;) {
      auto ready = wait_until_ready(fd, POLLIN, deadline);
      if (!ready) return tl::unexpected(ReadFailure{false, ready.error()});
      if (!*ready) return tl::unexpected(ReadFailure{true, 0});
      // `read_exactly` never passes an empty span; recv would return 0 for one, which reads as the
      // end of the stream.
      const ssize_t n = ::recv(fd, into.data(), into.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      // Poll can announce data that is no longer there when recv runs; EAGAIN then goes back to
      // waiting under the same deadline.
      if (errno != EINTR && errno != EAGAIN) return tl::unexpected(ReadFailure{false, errno});
    }
  };
  return read_console_frame(read);
}

Exchange<Snapshot> exchange_console_request(const ConsoleEndpoint& endpoint, const ConsoleRequest& request,
                                            const ConsoleTiming& timing) {
  const std::string body = json::to_text(request);
  // Measured on the encoded JSON, so key names and escapes count towards the limit. Refusing here,
  // before a connection is made, is what makes "not delivered" certain.
  if (body.size() > kRequestLimit) return tl::unexpected(not_delivered("The command is too long for the Loader console."));
  auto folder = console_pipe_folder();
  if (!folder) {
    return tl::unexpected(
        not_delivered(fmt::format("Could not connect to the Loader console: {}", folder.error().message)));
  }
  auto answer = transfer_console_frames(*folder / endpoint.pipe, body, endpoint.process_id, timing);
  if (!answer) return tl::unexpected(std::move(answer.error()));
  auto snapshot = parse_snapshot(*answer);
  // The loader did answer, so it may have carried out the command even though the answer makes no
  // sense here.
  if (!snapshot) {
    return tl::unexpected(
        maybe_delivered(fmt::format("The Loader console's answer could not be read: {}", snapshot.error().message)));
  }
  return std::move(*snapshot);
}

// Leaves command, confirmation and arguments empty.
Exchange<Snapshot> read_console_snapshot(const ConsoleEndpoint& endpoint, uint64_t after, const ConsoleTiming& timing) {
  return exchange_console_request(endpoint, ConsoleRequest{"read", after, kEntryLimit, {}, {}, {}}, timing);
}

}  // namespace kestrine::loader_console
