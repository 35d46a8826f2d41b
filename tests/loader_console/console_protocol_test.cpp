/*
 * Exercises the client side of a console exchange: a request becomes compact JSON, travels as a
 * frame of a 4-byte little-endian length plus body, and the answering frame is read and parsed
 * into a snapshot. ScriptedStream feeds the frame reader without a socket, while the TransferTest
 * cases use real Unix sockets that the test process itself listens on. Exchange errors carry a
 * delivery mark beside their message: NotDelivered while no request byte has gone out,
 * MaybeDelivered from then on. Most checks compare whole messages, so a changed wording fails here
 * too.
 */
#include "loader_console/console_protocol.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "fixtures/temp_tree.h"
#include "loader_console/console_fixtures.h"

namespace kestrine::loader_console {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::OneConnection;
using testing::listen_at;
using testing::length_prefix;
using kestrine::testing::TempTree;

// The wording is fixed: tests that shorten the time limit to 200 ms still expect "6 seconds".
const std::string kDidNotAnswer = "The Loader console did not answer within 6 seconds.";

// The listening sockets belong to this process, so its own ID is the one the transfer must find at
// the other end.
uint32_t own_pid() { return static_cast<uint32_t>(::getpid()); }

TEST(ConsoleRequest, IsWrittenCompactlyWithOnlyItsPresentKeys) {
  const std::string read = json::to_text(ConsoleRequest{"read", 0, 256, {}, {}, {}});
  EXPECT_EQ(read, R"({"Operation":"read","After":0,"Limit":256})");
  // The socket test below relies on this size: 42 is 0x2a, the first byte of the length it expects
  // on the wire.
  EXPECT_EQ(read.size(), 42u);
  // The largest 64-bit value must come out digit for digit, which a detour through a double would
  // not give. Confirmed is false here and still written, because a key is left out when its value
  // is absent, not when it is false.
  EXPECT_EQ(json::to_text(ConsoleRequest{"submit", 18446744073709551615u, 256, "spawn", false, {}}),
            R"({"Operation":"submit","After":18446744073709551615,"Limit":256,"Command":"spawn","Confirmed":false})");
  // Only what JSON requires is escaped.
  EXPECT_EQ(json::to_text(ConsoleRequest{"submit", 7, 256, "say", true, "\"é\" \\ </b> \x7f"}),
            "{\"Operation\":\"submit\",\"After\":7,\"Limit\":256,\"Command\":\"say\",\"Confirmed\":true,"
            "\"Arguments\":\"\\\"é\\\" \\\\ </b> \x7f\"}");
}

TEST(ParseSnapshot, MissingKeysTakeTheirDefaultsAndNullsOnlyWhereAllowed) {
  auto empty = parse_snapshot("{}");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->session_id, "");
  EXPECT_FALSE(empty->ready);
  EXPECT_EQ(empty->last_id, 0u);
  EXPECT_TRUE(empty->entries.empty() && empty->commands.empty() && empty->mods.empty());
  EXPECT_FALSE(empty->accepted);
  EXPECT_EQ(empty->detail, std::nullopt);

  // Null is accepted for SessionId, Phase, Timestamp, Source, Name and Detail. Unlisted keys are
  // skipped at the top level and inside an entry, whatever they hold, so an answer with additional
  // keys still parses.
  auto full = parse_snapshot(R"({"SessionId":null,"Phase":null,"Summary":"s","Ready":true,"FirstId":2,"LastId":18446744073709551615,
      "Dropped":1,"Entries":[{},{"Id":4,"Timestamp":null,"Level":"Warn","Source":null,"Message":"m","Extra":[{}]}],
      "Commands":[{"Name":null,"Enabled":true,"AcceptsArguments":true}],"Mods":["a"],"Accepted":true,"Detail":null,
      "NotListed":{"deep":[[[null]]]}})");
  ASSERT_TRUE(full) << full.error().message;
  // A null text ends up as the same empty string as a missing one, so code using the snapshot
  // cannot tell the two apart.
  EXPECT_EQ(full->session_id, "");
  EXPECT_EQ(full->summary, "s");
  EXPECT_EQ(full->last_id, 18446744073709551615u);
  ASSERT_EQ(full->entries.size(), 2u);
  // An entry without any keys is kept with ID 0 rather than dropped, so the entry count matches
  // the answer.
  EXPECT_EQ(full->entries[0].id, 0u);
  EXPECT_EQ(full->entries[1].id, 4u);
  EXPECT_EQ(full->entries[1].level, "Warn");
  ASSERT_EQ(full->commands.size(), 1u);
  EXPECT_TRUE(full->commands[0].enabled && full->commands[0].accepts_arguments && !full->commands[0].requires_confirmation);
  EXPECT_EQ(full->detail, std::nullopt);
  EXPECT_EQ(parse_snapshot(R"({"Detail":"Busy."})")->detail, "Busy.");

  struct Refused {
    std::string body;
    std::string message;
  };
  // The column is where the parser stood when it gave up. In the SessionId row that is 28, the
  // closing quote of the second key, so a repeated key is refused before its value is read. In the
  // {} {} row it is 4, the first character after the finished object that is not a space.
  const std::vector<Refused> refused = {
      {R"({"Ready":null})", "invalid type: null, expected a boolean at line 1 column 13"},
      {R"({"LastId":null})", "invalid type: null, expected u64 at line 1 column 14"},
      {R"({"Entries":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"Mods":[null]})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"FirstId":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 13"},
      {R"({"Ready":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 15"},
      {R"({"SessionId":"a","SessionId":"b"})", "duplicate field `SessionId` at line 1 column 28"},
      {R"({} {})", "trailing characters at line 1 column 4"},
      {R"({"Entries":[{"Id":1,"Id":2}]})", "duplicate field `Id` at line 1 column 24"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"X\":" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded at line 1 column 132"},
  };
  for (const Refused& r : refused) {
    auto parsed = parse_snapshot(r.body);
    ASSERT_FALSE(parsed) << r.body;
    EXPECT_EQ(parsed.error().message, r.message) << r.body;
  }
  // The outer object counts as a level too: 126 arrays make 127 levels and pass, while the 127
  // arrays refused above make 128. There the error falls on the last opening bracket, at column 5
  // + 127 = 132.
  EXPECT_TRUE(parse_snapshot("{\"X\":" + std::string(126, '[') + std::string(126, ']') + "}"));
}

// Bytes handed out a few at a time, then a given end.
struct ScriptedStream {
  std::string bytes;
  // Takes effect once all the bytes have been handed out, so a case can place a failure at an
  // exact offset.
  std::optional<ReadFailure> then;  // none: the stream ends
  size_t position = 0;
  // The returned function keeps a pointer to this object, so the stream must outlive it and stay
  // where it is. In return, position shows afterwards how much was consumed.
  ReadSome reader() {
    return [this](std::span<char> into) -> tl::expected<size_t, ReadFailure> {
      if (position == bytes.size()) {
        if (then) return tl::unexpected(*then);
        // A count of zero is how the end of the stream is reported, as with read().
        return 0;
      }
      // Small frames arrive a few bytes at a time; large ones in blocks, to keep the test quick.
      const size_t chunk = bytes.size() > 4096 ? 65536 : 3;
      // With chunks of 3, even the 4-byte length needs at least two reads, so a frame reader that
      // takes one short read for the whole fails here.
      const size_t n = std::min({into.size(), bytes.size() - position, chunk});
      std::copy_n(bytes.data() + position, n, into.data());
      position += n;
      return n;
    };
  }
};

// Failures before the length is complete say the console did not answer, and later ones say the
// answer was cut off. A passed deadline has the same message in both places.
TEST(ReadConsoleFrame, ChecksTheLengthBeforeReadingTheBody) {
  struct Case {
    const char* what;
    ScriptedStream stream;
    std::string outcome;  // the body, or the message
    bool ok;
  };
  const std::string eight_mib(kAnswerLimit, 'x');
  std::vector<Case> cases;
  cases.push_back({"a whole frame, the rest unread", {length_prefix(2) + "{}" + "garbage", {}}, "{}", true});
  cases.push_back({"an empty body", {length_prefix(0), {}}, "", true});
  cases.push_back({"exactly 8 MiB", {length_prefix(kAnswerLimit) + eight_mib, {}}, eight_mib, true});
  // Two bytes follow a length of 8 MiB plus one. Reading the body first would report a cut-off
  // answer, so the size message shows that the length is judged beforehand.
  cases.push_back({"8 MiB and one byte", {length_prefix(kAnswerLimit + 1) + "xx", {}},
                   "The Loader console sent an answer larger than 8 MiB.", false});
  cases.push_back({"nothing", {"", {}}, "The Loader console did not answer: early eof", false});
  // The explicit size keeps the zero byte, which would otherwise end the literal after one
  // character.
  cases.push_back({"half a length", {std::string("\x2a\x00", 2), {}}, "The Loader console did not answer: early eof", false});
  cases.push_back({"50 of 100 bytes", {length_prefix(100) + std::string(50, ' '), {}},
                   "The Loader console's answer was cut off: early eof", false});
  cases.push_back({"a reset before the length", {"\x01", ReadFailure{false, ECONNRESET}},
                   "The Loader console did not answer: Connection reset by peer (os error 104)", false});
  cases.push_back({"a reset in the body", {length_prefix(10) + "abc", ReadFailure{false, ECONNRESET}},
                   "The Loader console's answer was cut off: Connection reset by peer (os error 104)", false});
  cases.push_back({"the deadline before the length", {"", ReadFailure{true, 0}}, kDidNotAnswer, false});
  cases.push_back({"the deadline in the body", {length_prefix(10) + "abc", ReadFailure{true, 0}}, kDidNotAnswer, false});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto body = read_console_frame(c.stream.reader());
    if (c.ok) {
      ASSERT_TRUE(body) << body.error().message;
      EXPECT_EQ(*body, c.outcome);
      // Consumption stops at the end of the frame: for the first case that is 4 + 2 = 6 bytes,
      // with the text after it left in the stream.
      EXPECT_EQ(c.stream.position, 4 + c.outcome.size());
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().message, c.outcome);
      // Holds even when no answer byte arrived, since reading starts after the request was sent
      // and the console may already have acted on it.
      EXPECT_EQ(body.error().delivery, Delivery::MaybeDelivered);
    }
  }
  // The announced length of a refused answer is not read.
  ScriptedStream oversized{length_prefix(kAnswerLimit + 1) + "xx", {}};
  EXPECT_FALSE(read_console_frame(oversized.reader()));
  EXPECT_EQ(oversized.position, 4u);
}

class TransferTest : public ::testing::Test {
 protected:
  fs::path pipe() const { return tree.path("pipe"); }
  Exchange<std::string> transfer(std::string_view body, ConsoleTiming timing = {}) const {
    return transfer_console_frames(pipe(), body, own_pid(), timing);
  }
  // Each test gets its own tree, but the blocks within one test share the same pipe path and have
  // to clear it between them.
  TempTree tree;
};

TEST_F(TransferTest, SendsOneFrameAndReadsOne) {
  std::string request;
  // Reads exactly the 4-byte length and the 42-byte body, then answers with a 7-byte frame
  // followed by text that must not reach the caller.
  OneConnection loader(listen_at(pipe()), [&](int fd) {
    request.resize(4 + 42);
    testing::read_all(fd, request.data(), request.size());
    testing::send_all(fd, length_prefix(7) + R"({"a":1})" + "ignored");
  });
  auto answer = transfer(R"({"Operation":"read","After":0,"Limit":256})");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, R"({"a":1})");
  // The handler fills request, so finish() comes before request and extra() are examined.
  loader.finish();
  EXPECT_EQ(request, std::string("\x2a\x00\x00\x00", 4) + R"({"Operation":"read","After":0,"Limit":256})");
  EXPECT_EQ(loader.extra(), "");
}

TEST_F(TransferTest, ALongSocketPathIsReached) {
  const fs::path deep = tree.make_dir(std::string(60, 'd') + "/" + std::string(60, 'e'));
  // The two folders, the separators and the 54-character name add 176 characters to the root, more
  // than the 108 bytes Linux gives a socket address. The path therefore cannot simply be copied
  // into one.
  const fs::path long_pipe = deep / "kestrine-console-1234-0123456789abcdef0123456789abcdef";
  OneConnection loader(listen_at(long_pipe), [](int fd) {
    char request[5];
    testing::read_all(fd, request, sizeof request);
    testing::send_all(fd, length_prefix(2) + "{}");
  });
  auto answer = transfer_console_frames(long_pipe, "x", own_pid(), {});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "{}");
}

TEST_F(TransferTest, FailuresBeforeTheConnectionAreNotDelivered) {
  struct Case {
    const char* what;
    ExchangeError expected;
  };
  // The assertion leaves just this lambda when an outcome unexpectedly succeeds. That keeps
  // error() from being read on a success, and the blocks after it still run.
  auto check = [&](const Exchange<std::string>& outcome, const ExchangeError& expected) {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, expected.message);
    EXPECT_EQ(outcome.error().delivery, expected.delivery);
  };
  {
    SCOPED_TRACE("no socket");
    check(transfer("{}"), {"Could not connect to the Loader console: No such file or directory (os error 2)",
                           Delivery::NotDelivered});
  }
  {
    SCOPED_TRACE("not a socket");
    tree.write("pipe", "");
    check(transfer("{}"), {"Could not connect to the Loader console: Connection refused (os error 111)",
                           Delivery::NotDelivered});
    // Frees the path so that the next block can create its socket there.
    fs::remove(pipe());
  }
  {
    SCOPED_TRACE("served by another process");
    OneConnection impostor(listen_at(pipe()), [](int) {});
    // The connection itself succeeds here, but the process at the other end is not the expected
    // one. The check has to come before the first byte is sent for the error to remain
    // NotDelivered.
    check(transfer_console_frames(pipe(), "{}", own_pid() + 1, {}), {std::string(kNotRunning), Delivery::NotDelivered});
    impostor.finish();
    EXPECT_EQ(impostor.extra(), "");  // not a byte was sent
    fs::remove(pipe());
  }
  {
    // A backlog of 0 holds one waiting connection; with it taken, every connect is busy.
    auto listener = listen_at(pipe(), 0);
    // Has to stay open through both checks below, as it occupies the single waiting place.
    UniqueFd filler(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, pipe().c_str(), pipe().string().size() + 1);
    ASSERT_EQ(::connect(filler.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    SCOPED_TRACE("busy through every retry");
    // Twenty waits of 1 ms are over long before 6000 ms, so the retries run out first and the
    // system's own error is reported.
    check(transfer("{}", ConsoleTiming{6000ms, 1ms, 20}),
          {"Could not connect to the Loader console: Resource temporarily unavailable (os error 11)",
           Delivery::NotDelivered});
    SCOPED_TRACE("busy until the deadline");
    // Here a single 100 ms wait already exceeds the 50 ms limit, so the deadline ends the attempt
    // instead.
    check(transfer("{}", ConsoleTiming{50ms, 100ms, 20}),
          {"The Loader console did not accept a connection within 6 seconds.", Delivery::NotDelivered});
  }
}

TEST_F(TransferTest, FailuresAfterTheConnectionMayHaveBeenDelivered) {
  {
    SCOPED_TRACE("closed after the request");
    OneConnection loader(listen_at(pipe()), [](int fd) {
      char request[6];
      // Takes the whole frame, 4 bytes of length and the 2 of the body, so the request is known to
      // have arrived before the stream ends.
      testing::read_all(fd, request, sizeof request);
      ::shutdown(fd, SHUT_WR);
    });
    auto outcome = transfer("{}");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "The Loader console did not answer: early eof");
    EXPECT_EQ(outcome.error().delivery, Delivery::MaybeDelivered);
  }
  fs::remove(pipe());
  {
    SCOPED_TRACE("never answers");
    OneConnection loader(listen_at(pipe()), [](int) {});
    auto outcome = transfer("{}", ConsoleTiming{200ms, 100ms, 20});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, kDidNotAnswer);
    EXPECT_EQ(outcome.error().delivery, Delivery::MaybeDelivered);
    loader.finish();
    // The handler read nothing, so the complete request is still there. The caller got an error
    // although its request had arrived, which is why the mark cannot be NotDelivered.
    EXPECT_EQ(loader.extra(), std::string("\x02\x00\x00\x00{}", 6));
  }
}

TEST(ExchangeConsoleRequest, ARequestOver16KiBIsNotSent) {
  TempTree tree;
  const ConsoleEndpoint endpoint{"kestrine-console-1234-0123456789abcdef0123456789abcdef", 1234};
  // Measured with an empty command, so the quotes and key names are counted. Each letter a adds
  // one byte without escaping, which makes kRequestLimit - overhead letters hit the limit exactly.
  const size_t overhead = json::to_text(ConsoleRequest{"submit", 0, 256, "", false, {}}).size();
  // Exactly 16384 bytes is sent (and finds no console here); one more is refused before connecting.
  auto at_limit = exchange_console_request(
      endpoint, ConsoleRequest{"submit", 0, 256, std::string(kRequestLimit - overhead, 'a'), false, {}}, {});
  ASSERT_FALSE(at_limit);
  // A connection error proves that the request got past the size check.
  EXPECT_EQ(at_limit.error().message, "Could not connect to the Loader console: No such file or directory (os error 2)");
  auto over = exchange_console_request(
      endpoint, ConsoleRequest{"submit", 0, 256, std::string(kRequestLimit - overhead + 1, 'a'), false, {}}, {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "The command is too long for the Loader console.");
  EXPECT_EQ(over.error().delivery, Delivery::NotDelivered);
}

TEST(ConsolePipeFolder, IsInThePerUserRuntimeFolder) {
  TempTree tree;
  EXPECT_EQ(console_pipe_folder(), tree.path("runtime/kestrine-console"));
  ::setenv("XDG_RUNTIME_DIR", "relative", 1);
  // A relative runtime folder is treated like an unset one, so the result does not depend on the
  // current directory.
  EXPECT_EQ(console_pipe_folder(), tree.path("home/.local/share/com.tolvern.corvane.modmanager/console"));
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(console_pipe_folder(), tree.path("home/.local/share/com.tolvern.corvane.modmanager/console"));
}

}  // namespace
}  // namespace kestrine::loader_console
