/*
 * Exercises reading from and submitting to a loader's console against a real child process, a fake
 * loader copied into a temporary game folder under the game's executable name. The fixture starts
 * that process in a chosen mode, waits for the endpoint file it publishes, calls the functions
 * under test, and then compares their results and the request bodies the loader logged, both as
 * exact JSON text. Misbehaving modes and a socket served by the test process itself cover the
 * failures. Tests share the fixture's folder, so a start clears what an earlier loader left there.
 */
#include "loader_console/console_commands.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fixtures/processes.h"
#include "fixtures/temp_tree.h"
#include "installations/installation_identity.h"
#include "loader_console/console_fixtures.h"

namespace kestrine::loader_console {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrine::testing::ChildProcess;
using kestrine::testing::TempTree;

// Added to the failure sentence of a submit whose request may have reached the loader, since
// sending the command again could then run it twice. The leading space joins it to that sentence.
const std::string kQueued = " The command may already be queued; check the output before sending it again.";
const std::string kChoose = "Choose a command from the list, and put anything after its name under Arguments.";
const std::string kNamesTooLong = "Command names are at most 256 characters.";
const std::string kArgumentsRule = "Arguments must be one line of up to 1024 characters.";
const std::string kRestarted =
    "The game or server restarted since the console was read. Check the command and send it again.";
// The page form of the fake loader's snapshot.
std::string page_snapshot(uint64_t first, uint64_t last, bool accepted = false, std::string_view detail = "null") {
  // Doubled braces are fmt's escape for a literal brace. `detail` is pasted in as raw JSON, so a
  // text value has to bring its own quotes, as in R"("Not now.")", while the default gives a JSON
  // null. The single entry takes `last` as its id.
  return fmt::format(
      R"({{"sessionId":"session-1","phase":"Running","summary":"2 mods loaded","ready":true,"firstId":{},"lastId":{},)"
      R"("dropped":3,"entries":[{{"id":{},"timestamp":"10:15:30","level":"Info","source":"Loader","message":"Ready."}}],)"
      R"("commands":[{{"name":"spawn","description":"Spawns an item.","enabled":true,"requiresConfirmation":false,)"
      R"("acceptsArguments":true}}],"mods":["Alpha","Beta"],"accepted":{},"detail":{}}})",
      first, last, last, accepted, detail);
}

// The id to read after is the larger of `last - 200` and `first - 1`, with neither going below
// zero. For 1..1000 that is 800, giving entries 801 to 1000; for 950..1000 it is 949, giving the
// 51 entries still held.
TEST(NewestEntriesAfter, AsksForTheNewest200OrAllTheLoaderHolds) {
  struct Case {
    uint64_t first, last, after;
  };
  // 1..200 and 1..201 sit on either side of the point where the count of 200 starts to matter: the
  // first reads after 0, the second after 1. The rows with the largest 64-bit id and with zeros
  // show that neither subtraction nor addition may wrap.
  const std::vector<Case> cases = {
      {1, 1000, 800}, {950, 1000, 949}, {0, 0, 0}, {1, 150, 0}, {0, 150, 0}, {1, 200, 0}, {1, 201, 1},
      {18446744073709551615u, 18446744073709551615u, 18446744073709551614u},
      {0, 18446744073709551615u, 18446744073709551415u},
  };
  for (const Case& c : cases) {
    Snapshot first;
    first.first_id = c.first;
    first.last_id = c.last;
    EXPECT_EQ(newest_entries_after(first), c.after) << c.first << ".." << c.last;
  }
}

// A game folder whose SonsOfTheForest.exe is the fake loader, run as the game.
class LoaderConsoleTest : public ::testing::Test {
 protected:
  LoaderConsoleTest() {
    tree.make_dir("game");
    // A copy rather than a link, so that the running process has this path as its image, which is
    // what the endpoint's process is checked against.
    fs::copy_file(KESTRINE_FAKE_CONSOLE_LOADER, executable());
    // Computed from the folder once it exists; `read` and `submit` pass it along with the
    // executable to show that the installation is still the selected one.
    id = installations::installation_identity(tree.path("game").string());
  }

  std::string executable() const { return tree.path("game/SonsOfTheForest.exe").string(); }
  fs::path endpoint_file() const { return tree.path("game/Kestrine/UserData/console-endpoint.json"); }
  fs::path socket_folder() const { return tree.path("runtime/kestrine-console"); }

  // Starts the loader and waits until it has published its endpoint.
  ChildProcess start(std::string_view mode, std::string_view arg = "") {
    std::error_code ec;
    // Without this the wait below would end at once on the file of an earlier loader, and the test
    // would go on before the new one listens.
    fs::remove(endpoint_file(), ec);
    // `requests` returns whatever files it finds in the log, so bodies from an earlier loader must
    // not be left for it.
    fs::remove_all(tree.path("log"), ec);
    std::vector<std::string> argv = {executable(), endpoint_file().string(), socket_folder().string(),
                                     tree.path("log").string(), std::string(mode)};
    if (!arg.empty()) argv.emplace_back(arg);
    ChildProcess child = ChildProcess::spawn(executable(), argv);
    // An idle loader is not waited for, because the test that uses this mode writes the endpoint
    // itself.
    if (mode == "idle") return child;
    // Polls for at most 1000 × 10 ms, about ten seconds. The check after it is an EXPECT because
    // gtest's ASSERT macros return without a value and cannot be used in a function that returns
    // one.
    for (int i = 0; i < 1000 && !fs::exists(endpoint_file()); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::exists(endpoint_file())) << "the loader published no endpoint";
    return child;
  }

  // An endpoint naming `pid`, started now; gives the pipe name.
  std::string write_endpoint_for(uint32_t pid) const {
    // The name carries the same process id as the ProcessId field, followed by 32 lowercase hex
    // digits; a name that breaks this form would be refused before the process is looked at.
    const std::string pipe = fmt::format("kestrine-console-{}-0123456789abcdef0123456789abcdef", pid);
    // The start time has to lie close to the creation of the process, from 2 seconds before to 10
    // minutes after. Dropping the fraction of the current second moves it back by less than one
    // second, which stays inside that window.
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char started[32];
    std::strftime(started, sizeof started, "%Y-%m-%dT%H:%M:%SZ", &utc);
    tree.write("game/Kestrine/UserData/console-endpoint.json",
               fmt::format(R"({{"Schema":1,"Pipe":"{}","ProcessId":{},"StartedUtc":"{}"}})", pipe, pid, started));
    return pipe;
  }

  // The request bodies the loader received, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> bodies;
    // Counts up from 1 and stops at the first missing number, so the result is in the order of the
    // numbering and is empty when nothing was logged.
    for (int n = 1; fs::exists(tree.path(fmt::format("log/request-{}.json", n))); ++n) {
      bodies.push_back(kestrine::testing::read_file(tree.path(fmt::format("log/request-{}.json", n))));
    }
    return bodies;
  }

  // Leaving `after` out asks for the newest entries and costs two exchanges; an explicit 0 is a
  // different request that costs one.
  Result<ConsoleReadResult> read(std::optional<uint64_t> after = std::nullopt) const {
    return read_loader_console(executable(), id, after, settings);
  }
  Result<PageSnapshot> submit(uint32_t pid, std::string_view command, std::string_view arguments = "",
                              bool confirmed = false, uint64_t after = 0) const {
    return submit_loader_console(executable(), id, pid, command, arguments, confirmed, after, settings);
  }

  TempTree tree;
  std::string id;
  // Passed to each `read` and `submit`, so a test can shorten the timing by changing it before the
  // call.
  ConsoleSettings settings;
};

// Compared as text with what the loader logged, so field order and spacing count as well as the
// values.
std::string read_request(uint64_t after) { return fmt::format(R"({{"Operation":"read","After":{},"Limit":256}})", after); }

// The first exchange reads after 0 only to learn which ids the loader holds; the second asks after
// the id derived from that range, and its snapshot is the answer. An empty loader, 0..0, still
// gets both exchanges.
TEST_F(LoaderConsoleTest, ReadingTheNewestEntriesTakesTwoExchanges) {
  struct Case {
    uint64_t first, last, second_after;
  };
  for (const Case& c : std::vector<Case>{{1, 1000, 800}, {950, 1000, 949}, {0, 0, 0}}) {
    SCOPED_TRACE(c.last);
    ChildProcess loader = start("serve", fmt::format("{}-{}", c.first, c.last));
    auto result = read();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(json::to_text(*result),
              fmt::format(R"({{"processId":{},"problem":null,"snapshot":{}}})", loader.pid(), page_snapshot(c.first, c.last)));
    EXPECT_EQ(requests(), (std::vector<std::string>{read_request(0), read_request(c.second_after)}));
  }
}

TEST_F(LoaderConsoleTest, ReadingAfterAnIdTakesOneExchange) {
  ChildProcess loader = start("serve", "1-1000");
  // Zero is included because it must count as a given id and not as a missing one.
  for (uint64_t after : {0u, 17u}) {
    auto result = read(after);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->process_id, static_cast<uint32_t>(loader.pid()));
  }
  EXPECT_EQ(requests(), (std::vector<std::string>{read_request(0), read_request(17)}));
}

TEST_F(LoaderConsoleTest, SubmitSendsTheTrimmedCommandAndAnswersTheSnapshot) {
  ChildProcess loader = start("serve", "1-5");
  const auto pid = static_cast<uint32_t>(loader.pid());
  // Trimming covers Unicode white space as well as ASCII: the ideographic space before the command
  // and the no-break space after the arguments both go, while the space inside "log 5" stays.
  auto accepted = submit(pid, " \u3000spawn\t", "  log 5\u00a0 ", false, 12);
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(json::to_text(*accepted), page_snapshot(1, 5, true));

  // Arguments that trim to nothing are left out of the request altogether instead of being sent as
  // an empty text, as the second expected body shows.
  auto no_arguments = submit(pid, "spawn", " \u2003 ", true, 5);
  ASSERT_TRUE(no_arguments) << no_arguments.error().message;

  // A command the loader turns down is still a successful exchange: the result holds a snapshot
  // with `accepted` false and the loader's reason in `detail`.
  auto refused = submit(pid, "refuse");
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(json::to_text(*refused), page_snapshot(1, 5, false, R"("Not now.")"));

  EXPECT_EQ(requests(),
            (std::vector<std::string>{
                R"({"Operation":"submit","After":12,"Limit":256,"Command":"spawn","Confirmed":false,"Arguments":"log 5"})",
                R"({"Operation":"submit","After":5,"Limit":256,"Command":"spawn","Confirmed":true})",
                R"({"Operation":"submit","After":0,"Limit":256,"Command":"refuse","Confirmed":false})"}));

  // A reading of an earlier run of the game: nothing is sent.
  auto restarted = submit(pid + 1, "spawn");
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().message, kRestarted);
  EXPECT_EQ(requests().size(), 3u);
}

// No loader is started here, so each answer comes from a check made before any console is needed.
// The command is judged before the arguments, and both before the installation.
TEST_F(LoaderConsoleTest, SubmitChecksItsTextsFirstAndInOrder) {
  struct Case {
    std::string command, arguments, message;
  };
  const std::string emoji = "\U0001F600";
  auto repeat = [](const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
  };
  // With a stale reference, a command that passes every text check reaches the installation's message.
  const std::string passes = installations::kChangedSelectAgain.data();
  // Lengths are counted in UTF-16 units: one emoji is two, so 128 of them make exactly 256 and 129
  // are too many, while "é" is one unit despite its two UTF-8 bytes. The command is measured after
  // trimming, as the row ending in two spaces shows.
  const std::vector<Case> cases = {
      {"", "", kChoose},
      {" \t ", "", kChoose},
      {"spa wn", "", kChoose},
      {"spa\u00a0wn", "", kChoose},
      {"spa\u0085wn", "", kChoose},
      {"spa\x01wn", "", kChoose},
      {"spa\x7fwn", "", kChoose},
      {"spa\u009fwn", "", kChoose},
      {"spa wn", "\t", kChoose},
      {"\t spawn \n", "", passes},
      {"spa\u200bwn", "", passes},
      {repeat("a", 256), "", passes},
      {repeat("a", 257), "", kNamesTooLong},
      {repeat(emoji, 128), "", passes},
      {repeat(emoji, 129), "", kNamesTooLong},
      {"\u00e9" + repeat("a", 255) + "  ", "", passes},
      {repeat("a", 257), "\t", kNamesTooLong},
      {"spawn", repeat("a", 1024), passes},
      {"spawn", repeat("a", 1025), kArgumentsRule},
      {"spawn", repeat(emoji, 512), passes},
      {"spawn", repeat(emoji, 512) + "a", kArgumentsRule},
      // Counted before trimming.
      {"spawn", repeat("a", 1023) + "  ", kArgumentsRule},
      {"spawn", "a\tb", kArgumentsRule},
      {"spawn", "a\nb", kArgumentsRule},
      {"spawn", "a\u0085b", kArgumentsRule},
      {"spawn", "a\u00a0b", passes},
  };
  for (const Case& c : cases) {
    auto outcome = submit_loader_console(executable(), std::string(64, '0'), 1, c.command, c.arguments, false, 0);
    ASSERT_FALSE(outcome) << c.command.substr(0, 40);
    EXPECT_EQ(outcome.error().message, c.message) << c.command.substr(0, 40) << " / " << c.arguments.substr(0, 40);
  }
}

TEST_F(LoaderConsoleTest, WithoutARunningGameThereIsNoConsole) {
  // For a read, a game that is not running is an ordinary result with `problem` set and no
  // snapshot. For a submit it is an error, because the command could not be carried out.
  auto result = read();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(json::to_text(*result), fmt::format(R"({{"processId":null,"problem":"{}","snapshot":null}})", kNotRunning));
  auto submitted = submit(1, "spawn");
  ASSERT_FALSE(submitted);
  EXPECT_EQ(submitted.error().message, kNotRunning);

  // An endpoint left behind by a loader that has ended, and one naming another program.
  {
    ChildProcess loader = start("serve", "1-1");
    // SIGKILL gives the loader no chance to remove its endpoint file, which the assertion below
    // relies on.
    loader.kill_and_wait(SIGKILL);
  }
  ASSERT_TRUE(fs::exists(endpoint_file()));
  result = read();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->problem, kNotRunning);

  ChildProcess other = ChildProcess::sleeper("SonsOfTheForest.exe");
  write_endpoint_for(static_cast<uint32_t>(other.pid()));
  result = read();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->problem, kNotRunning);
}

TEST_F(LoaderConsoleTest, AConsoleServedByAnotherProcessIsRefusedBeforeSending) {
  // The game runs, but the socket its endpoint names is served by this test process.
  ChildProcess game = start("idle");
  const std::string pipe = write_endpoint_for(static_cast<uint32_t>(game.pid()));
  // `listen_at` opens the folder to bind through it, so the folder has to exist first.
  fs::create_directories(socket_folder());
  testing::OneConnection impostor(testing::listen_at(socket_folder() / pipe), [](int) {});

  auto result = read(0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kNotRunning);
  auto submitted = submit(static_cast<uint32_t>(game.pid()), "spawn");
  ASSERT_FALSE(submitted);
  EXPECT_EQ(submitted.error().message, kNotRunning);
  // Joins the serving thread, which is the one that fills `extra`; reading it earlier would race
  // with that thread. An empty text proves that the client closed the connection without sending a
  // byte.
  impostor.finish();
  EXPECT_EQ(impostor.extra(), "");
}

// Each misbehaving loader gives its sentence, and a submit adds the "may already be queued" warning
// exactly when the request may have reached it.
TEST_F(LoaderConsoleTest, AMisbehavingLoaderGivesItsSentenceWithinTheDeadline) {
  struct Case {
    const char* mode;
    std::string arg;
    std::string message;
    bool maybe_delivered;
    std::chrono::milliseconds deadline = 6000ms;
  };
  // The columns in the parse errors count from 1 and point at the last character read: in
  // {"Ready":null} the null ends at column 13. 8388609 is one byte more than 8 × 1024 × 1024. Only
  // the busy case never gets a connection, so only there is it certain that nothing was delivered.
  const std::vector<Case> cases = {
      {"close", "", "The Loader console did not answer: early eof", true},
      {"short", "", "The Loader console's answer was cut off: early eof", true},
      {"length", "8388609", "The Loader console sent an answer larger than 8 MiB.", true},
      {"silent", "", "The Loader console did not answer within 6 seconds.", true, 300ms},
      {"raw", R"({"Ready":null})",
       "The Loader console's answer could not be read: invalid type: null, expected a boolean at line 1 column 13", true},
      {"raw", R"({"SessionId":"a","SessionId":"b"})",
       "The Loader console's answer could not be read: duplicate field `SessionId` at line 1 column 28", true},
      {"raw", "{}[]", "The Loader console's answer could not be read: trailing characters at line 1 column 3", true},
      {"busy-forever", "", "Could not connect to the Loader console: Resource temporarily unavailable (os error 11)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.mode, c.arg));
    // Retries 1 ms apart let the busy case give up quickly. The silent case waits just 300 ms, yet
    // its sentence still says 6 seconds, because the wording does not follow the setting.
    settings.timing = ConsoleTiming{c.deadline, 1ms, 20};
    ChildProcess loader = start(c.mode, c.arg);
    auto result = read(0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    auto submitted = submit(static_cast<uint32_t>(loader.pid()), "spawn");
    ASSERT_FALSE(submitted);
    EXPECT_EQ(submitted.error().message, c.maybe_delivered ? c.message + kQueued : c.message);
  }
}

// The limit is inclusive: 8388608 bytes are read and parsed, while one byte more is refused in the
// test above.
TEST_F(LoaderConsoleTest, AnAnswerOfExactly8MiBIsRead) {
  ChildProcess loader = start("length", "8388608");
  auto result = read(0);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(json::to_text(*result->snapshot), page_snapshot(1, 1));
}

TEST_F(LoaderConsoleTest, ABusyConsoleIsRetriedUntilItAccepts) {
  // The loader keeps its backlog full for 300 ms; the production retries (20, 100 ms apart) outlast it.
  ChildProcess loader = start("busy", "300");
  auto result = read(0);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->process_id, static_cast<uint32_t>(loader.pid()));
  // One logged request shows that only connecting is retried; the request itself is sent once.
  EXPECT_EQ(requests(), (std::vector<std::string>{read_request(0)}));
}

}  // namespace
}  // namespace kestrine::loader_console
