/*
 * Checks how a console endpoint file is found, parsed and matched to a running process. Tables
 * first cover the pure rules for the pipe name, the start time and the comparison of paths. The
 * fixture then writes real files into a temporary game folder but takes process facts from a fixed
 * table, so image paths and creation times are exact and no process has to run. On top of that,
 * the tests follow the whole lookup: two home folders tried in order, each file's rules checked in
 * sequence, and finally the installation resolved before any of it.
 */
#include "loader_console/console_endpoint.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixtures/temp_tree.h"
#include "installations/installation_identity.h"

namespace kestrine::loader_console {

// gtest finds these by argument-dependent lookup, so they have to stand in the namespace of the
// types and not in the unnamed one below. They make a failed comparison of two lookups readable.
void PrintTo(const ConsoleUnavailable& unavailable, std::ostream* out) { *out << "unavailable: " << unavailable.problem; }
void PrintTo(const ConsoleEndpoint& endpoint, std::ostream* out) {
  *out << "found: " << endpoint.pipe << " " << endpoint.process_id;
}

namespace {

namespace fs = std::filesystem;
using kestrine::testing::TempTree;

// Exactly 32 lowercase hex digits, the tail a pipe name needs; the rows below shorten, lengthen or
// alter it to break the rule.
const std::string kHex = "0123456789abcdef0123456789abcdef";
const std::string kSchemaMessage =
    "console-endpoint.json uses a version this Manager does not know. Update Manager to use the console.";
const std::string kPipeMessage = "console-endpoint.json does not name a Kestrine console pipe.";
const std::string kStartMessage = "console-endpoint.json has an unreadable start time.";
// 2026-03-01T10:15:30Z
constexpr int64_t kStarted = 1772360130;

TEST(ConsolePipeName, FollowsTheRuleByteForByte) {
  struct Case {
    std::string pipe;
    uint32_t process_id;
    bool accepted;
  };
  // The number in the name must be the decimal text of the process id, without sign or leading
  // zero, and the whole 32-bit range is allowed. The tail must have 32 digits: the `substr(1)` row
  // has 31, the one with an added "0" has 33, and the one ending in "g" has the right length but a
  // wrong character.
  const std::vector<Case> cases = {
      {"kestrine-console-1234-" + kHex, 1234, true},
      {"kestrine-console-0-" + kHex, 0, true},
      {"kestrine-console-4294967295-" + kHex, 4294967295u, true},
      {"kestrine-console-1234-" + kHex, 1235, false},
      {"kestrine-console-01234-" + kHex, 1234, false},
      {"kestrine-console-+1234-" + kHex, 1234, false},
      {"kestrine-console-1234-0123456789abcdeF0123456789abcdef", 1234, false},
      {"kestrine-console-1234-" + kHex.substr(1), 1234, false},
      {"kestrine-console-1234-" + kHex + "0", 1234, false},
      {"kestrine-console-1234-" + kHex.substr(1) + "g", 1234, false},
      {"Kestrine-console-1234-" + kHex, 1234, false},
      {"kestrine-console-1234" + kHex, 1234, false},
      {"kestrine-console-", 0, false},
      {"", 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_console_pipe_name(c.pipe, c.process_id), c.accepted) << c.pipe;
}

TEST(ParseStartedUtc, ReadsTheDateTimeForms) {
  struct Case {
    std::string text;
    std::optional<int64_t> seconds;
  };
  // The result is in seconds since 1970, with the offset subtracted: 12:15:30+02:00 and
  // 08:15:30-02:00 are both 10:15:30 UTC. Dates before 1970 give negative counts. February 31
  // counts on from the month's start, so in 2026 it is March 3. A plus sign before a number is
  // accepted.
  const std::vector<Case> cases = {
      {"2026-03-01T10:15:30Z", kStarted},
      {"2026-03-01T10:15:30.1234567Z", kStarted},
      {"2026-03-01T12:15:30+02:00", kStarted},
      {"2026-03-01T08:15:30-02:00", kStarted},
      {"2026-03-01T10:45:30+00:30", kStarted},
      {"2026-03-01T10:15:30.9-00:00", kStarted},
      // The fraction is neither read nor checked; clock pieces after the third are ignored.
      {"2026-03-01T10:15:30.x!Z", kStarted},
      {"2026-03-01T10:15:30:99Z", kStarted},
      {"+2026-+03-01T10:15:30Z", kStarted},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"0000-03-01T00:00:00Z", -62162035200},
      // 60 seconds is accepted; a day past the month's end counts on into the next month.
      {"2026-03-01T10:15:60Z", kStarted + 30},
      {"2026-02-31T00:00:00Z", 1772496000},
      {"2026-04-31T00:00:00Z", *parse_started_utc("2026-05-01T00:00:00Z")},
      // Hour, minute and seconds are bounded above only.
      {"1970-01-01T-1:00:00Z", -3600},
      {"1970-01-01T00:-1:-1Z", -61},
      // Offsets are not range-checked.
      {"1970-01-01T00:00:00+99:99", -(99 * 3600 + 99 * 60)},
      // The last second a signed 64-bit count holds.
      {"292277026596-12-04T15:30:07Z", INT64_MAX},
      {"1970-01-01T00:00:-9223372036854775808Z", INT64_MIN},
  };
  // The text is printed with a failure, since the rows share one assertion.
  for (const Case& c : cases) EXPECT_EQ(parse_started_utc(c.text), c.seconds) << c.text;
}

TEST(ParseStartedUtc, RefusesUnreadableAndOutOfRangeTexts) {
  // These rows mark where the leniency ends: 61 seconds, a day 32, hour 24, lowercase "t" or "z",
  // a missing offset part, inner spaces and full-width digits all give no value. In the last group
  // the arithmetic must notice overflow instead of wrapping: an offset of 2562047788015216 hours
  // is 9223372036854777600 seconds, just above the signed 64-bit maximum.
  const std::vector<std::string> unreadable = {
      "", "T", "2026-03-01", "2026-03-01T10:15:30", "2026-03-01t10:15:30Z", "2026-03-01T10:15:30z",
      "2026-03T10:15:30Z", "2026-03-01-02T10:15:30Z", "-2026-03-01T10:15:30Z", "2026-13-01T10:15:30Z",
      "2026-00-01T10:15:30Z", "2026-03-00T10:15:30Z", "2026-03-32T10:15:30Z", "2026-03-01T24:00:00Z",
      "2026-03-01T10:60:00Z", "2026-03-01T10:15:61Z", "2026-03-01T10:15Z", "2026-03-01T10:15:30+02",
      "2026-03-01T10:15:30+02:00:00", "2026-03-01T10:15:30+:00", "2026-03-01T10:15:30+02:", "2026-03-01T10:15:.5Z",
      "2026-03-01T 10:15:30Z", "2026-03-01T10:15:30 Z", "２０２６-03-01T10:15:30Z", "2026-03-01T+:15:30Z",
      // Past the range of a signed 64-bit count, at each step of the sum.
      "99999999999999999999-01-01T00:00:00Z", "292277026596-12-04T15:30:08Z", "292277026597-01-01T00:00:00Z",
      "9223372036854775807-01-01T00:00:00Z", "9223372036854775807-03-01T00:00:00Z",
      "1970-01-01T-9223372036854775808:00:00Z", "1970-01-01T00:-9223372036854775808:00Z",
      "1970-01-01T00:-1:-9223372036854775808Z",
      "292277026596-12-04T15:30:07-00:01", "2026-03-01T10:15:30+9223372036854775807:00",
      "2026-03-01T10:15:30+0:9223372036854775807", "2026-03-01T10:15:30+2562047788015216:00",
  };
  for (const std::string& text : unreadable) EXPECT_EQ(parse_started_utc(text), std::nullopt) << text;
}

// A comparison of texts alone, so these paths need not exist. Letters outside ASCII must match
// exactly, and a trailing slash makes a different path.
TEST(FinalPathsMatch, FoldsAsciiLettersOnly) {
  EXPECT_TRUE(final_paths_match("/games/Sons/SonsOfTheForest.exe", "/GAMES/sons/sonsoftheforest.EXE"));
  EXPECT_FALSE(final_paths_match("/games/Ä/SonsOfTheForest.exe", "/games/ä/SonsOfTheForest.exe"));
  EXPECT_FALSE(final_paths_match("/games/sons/SonsOfTheForest.exe", "/games/sons/SonsOfTheForest.ex"));
  EXPECT_FALSE(final_paths_match("/games/sons/SonsOfTheForest.exe", "/games/sons/SonsOfTheForest.exe/"));
  // Bytes that are not text compare as U+FFFD.
  EXPECT_TRUE(final_paths_match("/games/\xff/a", "/games/\xfe/a"));
}

// Process facts fixed by the test.
class FixedProcesses final : public platform::ProcessInspector {
 public:
  // Setting an id again replaces its facts. `created` is in seconds since 1970, the same unit that
  // `parse_started_utc` returns.
  void set(uint32_t pid, fs::path image, int64_t created) { facts_[pid] = {std::move(image), created}; }
  std::optional<platform::ProcessFacts> facts_of(uint32_t pid) const override {
    auto found = facts_.find(pid);
    // An id that was never set stands for a process that does not exist.
    if (found == facts_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::map<uint32_t, platform::ProcessFacts> facts_;
};

class ConsoleEndpointTest : public ::testing::Test {
 protected:
  // The files have to exist because the check resolves both the process image and the executable.
  // Both processes run the same image and differ only in id, so the id in a result tells which
  // endpoint file it came from.
  ConsoleEndpointTest() {
    tree.write("game/SonsOfTheForest.exe", "game");
    tree.write("other/Other.exe", "other");
    processes.set(1234, executable(), kStarted);
    processes.set(5678, executable(), kStarted);
  }
  fs::path folder() const { return tree.path("game"); }
  std::string executable() const { return tree.path("game/SonsOfTheForest.exe").string(); }

  // The same id goes into the pipe name and the ProcessId field, so the text is valid by default;
  // tests that need a mismatch edit it afterwards. The default start time has a fraction, which
  // parsing drops, giving exactly `kStarted`.
  static std::string endpoint(uint32_t pid, std::string_view started = "2026-03-01T10:15:30.5Z", int schema = 1) {
    return fmt::format(R"({{"Schema":{},"Pipe":"kestrine-console-{}-{}","ProcessId":{},"StartedUtc":"{}"}})", schema,
                       pid, kHex, pid, started);
  }
  void write_endpoint(std::string_view home, std::string_view text) const {
    tree.write(fmt::format("game/{}/UserData/console-endpoint.json", home), text);
  }
  // Passes the fixed process table, so the outcome depends only on the files written and the facts
  // set.
  EndpointLookup find() const { return find_console_endpoint(folder(), executable(), processes); }

  TempTree tree;
  FixedProcesses processes;
};

// The expected result for a file made by `endpoint` with the same id.
ConsoleEndpoint found(uint32_t pid) { return ConsoleEndpoint{fmt::format("kestrine-console-{}-{}", pid, kHex), pid}; }

TEST_F(ConsoleEndpointTest, HomeFoldersAreTriedInOrderAndTheFirstProblemWins) {
  struct Case {
    const char* what;
    std::optional<std::string> kestrine, corvane;
    EndpointLookup outcome;
  };
  // Padded with spaces after the JSON, which the parser allows, so that at 4097 bytes only the
  // size can be the cause of the refusal. The row with 4096 bytes is padded the same way and is
  // accepted.
  const std::string over_limit = endpoint(1234) + std::string(4097 - endpoint(1234).size(), ' ');
  // Changes only the id inside the pipe name; ProcessId stays 1234, so the two no longer agree.
  const std::string bad_pipe = endpoint(1234).replace(endpoint(1234).find("-1234-"), 6, "-1235-");
  // A file that was read but refused lets the search go on to the second folder, and if that one
  // gives nothing valid, the first problem is reported. When both are refused, the answer is the
  // pipe problem of the first and not the version problem of the second.
  const std::vector<Case> cases = {
      {"neither file", {}, {}, ConsoleUnavailable{std::string(kNotRunning)}},
      {"only the second", {}, endpoint(5678), found(5678)},
      {"both valid", endpoint(1234), endpoint(5678), found(1234)},
      {"first refused, second valid", endpoint(1234, "2026-03-01T10:15:30Z", 2), endpoint(5678), found(5678)},
      {"first refused, second absent", endpoint(1234, "2026-03-01T10:15:30Z", 2), {},
       ConsoleUnavailable{kSchemaMessage}},
      {"both refused", bad_pipe, endpoint(5678, "2026-03-01T10:15:30Z", 2), ConsoleUnavailable{kPipeMessage}},
      {"exactly 4096 bytes", endpoint(1234) + std::string(4096 - endpoint(1234).size(), ' '), {}, found(1234)},
      // A file that cannot be read ends the search.
      {"first over the limit", over_limit, endpoint(5678),
       ConsoleUnavailable{fmt::format("{} exceeds the 4096-byte limit.",
                                      (tree.path("game/Kestrine/UserData/console-endpoint.json")).string())}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Both folders are cleared for each case, or a file written for an earlier row would still be
    // found where this one expects none.
    fs::remove_all(tree.path("game/Kestrine"), ec);
    fs::remove_all(tree.path("game/Corvane"), ec);
    if (c.kestrine) write_endpoint("Kestrine", *c.kestrine);
    if (c.corvane) write_endpoint("Corvane", *c.corvane);
    EXPECT_EQ(find(), c.outcome);
  }
}

TEST_F(ConsoleEndpointTest, ALinkedEndpointFileIsRefusedAndEndsTheSearch) {
  tree.write("elsewhere/console-endpoint.json", endpoint(1234));
  tree.make_dir("game/Kestrine/UserData");
  fs::create_symlink(tree.path("elsewhere/console-endpoint.json"), tree.path("game/Kestrine/UserData/console-endpoint.json"));
  // A valid second file, which would be the result if the search went on past the link.
  write_endpoint("Corvane", endpoint(5678));
  auto outcome = find();
  ASSERT_TRUE(std::holds_alternative<ConsoleUnavailable>(outcome));
  EXPECT_EQ(std::get<ConsoleUnavailable>(outcome).problem,
            "Refusing to update through a linked path: " + tree.path("game/Kestrine/UserData/console-endpoint.json").string());
}

TEST_F(ConsoleEndpointTest, EachRuleOfTheFileHasItsProblem) {
  struct Case {
    std::string text;
    std::string problem;  // empty: found
  };
  // Prefix for the failures of parsing; the rules checked on a parsed file have sentences of their
  // own.
  const std::string read_error = "console-endpoint.json could not be read: ";
  // Unknown fields are skipped but still count for the nesting limit: after the nine characters of
  // {"Extra": the 127th bracket, at column 136, would open the 128th level together with the outer
  // object. White space around the object is fine, while a byte order mark or a second value is
  // not. The version rows lie on both sides of 1, the only one accepted.
  const std::vector<Case> cases = {
      {R"({"Extra":[1,{"a":null}],"Schema":1,"Pipe":"kestrine-console-1234-)" + kHex +
           R"(","ProcessId":1234,"StartedUtc":"2026-03-01T10:15:30Z","More":true})",
       ""},
      {" \n" + endpoint(1234) + "\n\t ", ""},
      {R"({"Schema":1,"Pipe":"x","Pipe":"kestrine-console-1234-)" + kHex + R"(","ProcessId":1234,"StartedUtc":"2026-03-01T10:15:30Z"})",
       read_error + "duplicate field `Pipe` at line 1 column 29"},
      {R"({"Schema":1,"Pipe":"kestrine-console-1234-)" + kHex + R"(","ProcessId":1234})",
       read_error + "missing field `StartedUtc` at line 1 column 93"},
      {R"({"Schema":1,"Pipe":"kestrine-console-1234-)" + kHex + R"(","ProcessId":"1234","StartedUtc":"x"})",
       read_error + "invalid type: string \"1234\", expected u32 at line 1 column 94"},
      {R"({"Schema":1,"Pipe":"kestrine-console-1234-)" + kHex + R"(","ProcessId":-1,"StartedUtc":"x"})",
       read_error + "invalid value: integer `-1`, expected u32 at line 1 column 90"},
      {endpoint(1234) + "{}", read_error + "trailing characters at line 1 column 132"},
      {"\xEF\xBB\xBF" + endpoint(1234), read_error + "expected value at line 1 column 1"},
      {"", read_error + "EOF while parsing a value at line 1 column 0"},
      {"{\"Extra\":" + std::string(200, '[') + std::string(200, ']') + "}",
       read_error + "recursion limit exceeded at line 1 column 136"},
      {endpoint(1234, "2026-03-01T10:15:30Z", 0), kSchemaMessage},
      {endpoint(1234, "2026-03-01T10:15:30Z", 2), kSchemaMessage},
      {endpoint(1234).replace(endpoint(1234).find("kestrine-console"), 1, "K"), kPipeMessage},
      {endpoint(1234, "2026-03-01T10:15:30"), kStartMessage},
      {endpoint(1234, "2026-13-01T10:15:30Z"), kStartMessage},
      // The pipe is checked before the start time, the start time before the process.
      {endpoint(4321, "bad"), kStartMessage},
      {endpoint(4321), std::string(kNotRunning)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    // Overwrites the same file for each case. The second folder stays empty, so the problem of
    // this file is the one reported.
    write_endpoint("Kestrine", c.text);
    const EndpointLookup outcome = find();
    if (c.problem.empty()) {
      EXPECT_EQ(outcome, EndpointLookup(found(1234)));
    } else {
      EXPECT_EQ(outcome, EndpointLookup(ConsoleUnavailable{c.problem}));
    }
  }
}

TEST_F(ConsoleEndpointTest, TheStartTimeMayLieTwoSecondsBeforeCreationAndTenMinutesAfter) {
  struct Case {
    int64_t started_offset;
    bool accepted;
  };
  // Both ends are inclusive: a start 2 seconds before creation and one 600 seconds after it pass,
  // while -3 and 601 fail.
  for (const Case& c : std::vector<Case>{{-3, false}, {-2, true}, {0, true}, {600, true}, {601, false}}) {
    EXPECT_EQ(verify_console_process(1234, kStarted + c.started_offset, executable(), processes), c.accepted)
        << c.started_offset;
  }
  // No bound of the window can overflow.
  processes.set(1, executable(), INT64_MAX);
  EXPECT_TRUE(verify_console_process(1, INT64_MAX, executable(), processes));
  EXPECT_FALSE(verify_console_process(1, INT64_MIN, executable(), processes));
  processes.set(2, executable(), INT64_MIN);
  EXPECT_TRUE(verify_console_process(2, INT64_MIN, executable(), processes));
  EXPECT_FALSE(verify_console_process(2, INT64_MAX, executable(), processes));
}

TEST_F(ConsoleEndpointTest, TheProcessMustRunFromTheInstallationsExecutable) {
  // Through a link that resolves to the executable: the same file.
  fs::create_symlink(tree.path("game"), tree.path("game-link"));
  // The image is given through the linked folder, so it equals the executable only once both are
  // resolved.
  processes.set(10, tree.path("game-link/SonsOfTheForest.exe"), kStarted);
  EXPECT_TRUE(verify_console_process(10, kStarted, executable(), processes));
  // The executable named with other ASCII letter cases is the same file too.
  EXPECT_TRUE(verify_console_process(10, kStarted, tree.path("game/sonsoftheforest.EXE").string(), processes));
  // Another program, an image that no longer exists, no such process.
  processes.set(11, tree.path("other/Other.exe"), kStarted);
  EXPECT_FALSE(verify_console_process(11, kStarted, executable(), processes));
  // Nothing ever creates this file, so the image cannot be resolved. The creation time matches, as
  // it does for process 11, which leaves the path as the only reason to refuse.
  processes.set(12, tree.path("game/Deleted.exe"), kStarted);
  EXPECT_FALSE(verify_console_process(12, kStarted, executable(), processes));
  EXPECT_FALSE(verify_console_process(13, kStarted, executable(), processes));
  // An executable that does not resolve matches nothing.
  EXPECT_FALSE(verify_console_process(1234, kStarted, tree.path("none/SonsOfTheForest.exe").string(), processes));
}

// Two kinds of failure stay apart: an installation that cannot be confirmed is an error, whereas a
// missing or refused console would be a successful result holding `ConsoleUnavailable`.
TEST_F(ConsoleEndpointTest, LocateResolvesTheInstallationFirst) {
  write_endpoint("Kestrine", endpoint(1234));
  const std::string id = installations::installation_identity(folder().string());
  auto located = locate_loader_console(executable(), id, processes);
  ASSERT_TRUE(located) << located.error().message;
  EXPECT_EQ(*located, EndpointLookup(found(1234)));

  // The endpoint file is still valid here, so the error comes from the identity alone.
  auto stale = locate_loader_console(executable(), std::string(64, '0'), processes);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, installations::kChangedSelectAgain);
  // The identity is the right one this time; the relative path is refused on its own account, with
  // a different sentence.
  auto invalid = locate_loader_console("relative/SonsOfTheForest.exe", id, processes);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "Select an ordinary absolute path to the game or dedicated-server executable.");
}

}  // namespace
}  // namespace kestrine::loader_console
