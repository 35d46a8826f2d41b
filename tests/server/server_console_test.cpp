/*
 * Checks how server logs are picked and read in portions. Log names are matched first, then
 * read_log_tail and find_newest_log run on files in a temporary tree, and finally
 * read_server_console runs on a whole server folder, where the source, the settings and the launch
 * record decide what is read. The tests follow the file name and byte offset that one answer
 * returns and the caller hands back with its next request; an answer marked reset began afresh.
 * Expected absences come back as a problem text inside a successful answer, while refusals come
 * back as errors.
 */
#include "server/server_console.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "fixtures/dedicated_server.h"
#include "fixtures/temp_tree.h"
#include "server/launch_record.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using kestrine::testing::DedicatedServer;
using kestrine::testing::TempTree;
using Lines = std::vector<std::string>;

// Both matchers ignore letter case and look at the whole name. A number between "logoutput" and
// ".log" is accepted from 1 to 4, so 0, 5 and 12 mark the edges.
TEST(ServerLogNamesTest, GameAndLoaderLogNames) {
  const struct {
    const char* name;
    bool game;
    bool loader;
  } cases[] = {
      {"sotf_log.txt", true, false},         {"SOTF_LOG_2024-01-01.TXT", true, false},
      {"sotf_log.tx", false, false},         {"sotf_lo.txt", false, false},
      {"LogOutput.log", false, true},        {"logoutput.1.log", false, true},
      {"LOGOUTPUT.4.LOG", false, true},      {"logoutput.0.log", false, false},
      {"logoutput.5.log", false, false},     {"logoutput.12.log", false, false},
      {"logoutput.old.log", false, false},   {"logoutput.log.txt", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_game_log_name(c.name), c.game);
    EXPECT_EQ(is_loader_log_name(c.name), c.loader);
  }
}

class LogTailTest : public ::testing::Test {
 protected:
  fs::path write(std::string_view bytes) { return tree.write("logs/sotf_log.txt", bytes); }
  // A failed read is recorded as a test failure and replaced by an empty answer, so the caller can
  // go on comparing without dereferencing an error.
  ServerLogRead read(bool continuing, uint64_t offset) {
    auto answer = read_log_tail(tree.path("logs"), "sotf_log.txt", continuing, offset);
    EXPECT_TRUE(answer) << answer.error().message;
    return answer ? *answer : ServerLogRead{};
  }
  TempTree tree;
};

TEST_F(LogTailTest, StartingOverReadsTheCompleteLinesOfTheLastWindow) {
  std::string log;
  for (int i = 0; log.size() < 1024 * 1024; ++i) log += "line " + std::to_string(i) + "\n";
  write(log);
  const ServerLogRead first = read(false, 0);
  const size_t start = log.size() - 65536;
  // The search begins at the window's first byte, so a line feed right there would keep the whole
  // line that follows it.
  const size_t from = log.find('\n', start) + 1;
  Lines expected;
  for (size_t at = from; at < log.size();) {
    const size_t end = log.find('\n', at);
    expected.push_back(log.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_TRUE(first.reset);
  EXPECT_EQ(first.lines, expected);
  EXPECT_EQ(first.offset, log.size());
  EXPECT_EQ(first.file, "sotf_log.txt");
  EXPECT_FALSE(first.problem);

  // Nothing new: no lines, the same place.
  const ServerLogRead idle = read(true, first.offset);
  EXPECT_FALSE(idle.reset);
  EXPECT_TRUE(idle.lines.empty());
  EXPECT_EQ(idle.offset, log.size());
}

TEST_F(LogTailTest, LinesAreReturnedOnceComplete) {
  // next_offset counts bytes of the file, not of the returned text. In the CRLF case the file has
  // 5 + 6 = 11 bytes, although the line ends are stripped and the one bad byte grows into the
  // three bytes of U+FFFD. In the first case the offset stays at 2, just after "a\n", so that "b"
  // is read again later.
  const struct {
    const char* label;
    std::string bytes;       // the file
    bool continuing;
    uint64_t offset;
    Lines lines;
    uint64_t next_offset;
    bool reset;
  } cases[] = {
      {"an unfinished last line waits", "a\nb", true, 0, {"a"}, 2, false},
      {"CRLF and bytes that are not UTF-8", "one\r\ntwo\xff\r\n", true, 0, {"one", "two\xEF\xBF\xBD"}, 11, false},
      {"a short file starting over keeps its first line", "first\nsecond\n", false, 0, {"first", "second"}, 13, true},
      {"a file shorter than the offset starts over", "new\n", true, 50, {"new"}, 4, true},
      {"a line feed alone is an empty line", "\n", true, 0, {""}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write(c.bytes);
    const ServerLogRead answer = read(c.continuing, c.offset);
    EXPECT_EQ(answer.lines, c.lines);
    EXPECT_EQ(answer.offset, c.next_offset);
    EXPECT_EQ(answer.reset, c.reset);
  }
  // The unfinished "b" was not consumed, so the second read starts at byte 2 and returns "bc"
  // whole instead of a lone "c".
  write("a\nb");
  const uint64_t offset = read(true, 0).offset;
  write("a\nbc\n");
  EXPECT_EQ(read(true, offset).lines, Lines{"bc"});
}

TEST_F(LogTailTest, ALineLongerThanOneReadComesInPieces) {
  // The line has 307,200 bytes and one read covers 262,144. With no line feed in that span, the
  // reader must hand out the piece and move on, or it would wait at the same offset forever. The
  // second read returns the remaining 45,056 bytes and then "next".
  const std::string line(300 * 1024, 'x');
  write(line + "\nnext\n");
  const ServerLogRead first = read(true, 0);
  ASSERT_EQ(first.lines.size(), 1u);
  EXPECT_EQ(first.lines[0], line.substr(0, 262144));
  EXPECT_EQ(first.offset, 262144u);
  const ServerLogRead second = read(true, first.offset);
  EXPECT_EQ(second.lines, (Lines{line.substr(262144), "next"}));

  // Starting over inside such a line drops everything up to the first line feed.
  write(line);
  // Unlike an unfinished last line in a continuing read, this one is not waited for: the offset
  // moves to the end of the file, byte 307,200, though no line is returned.
  const ServerLogRead restart = read(false, 0);
  EXPECT_TRUE(restart.lines.empty());
  EXPECT_EQ(restart.offset, line.size());
}

TEST_F(LogTailTest, TheNewestLogIsRead) {
  const fs::path logs = tree.make_dir("logs");
  const auto at = [&](const char* name, int seconds) {
    tree.write(std::string("logs/") + name, "x\n");
    // The file clock's epoch depends on the library, so these times carry meaning only relative to
    // one another.
    fs::last_write_time(logs / name, fs::file_time_type(std::chrono::seconds(1700000000 + seconds)));
  };
  at("sotf_log_a.txt", 10);
  at("sotf_log_b.txt", 20);
  // This has the latest time of the three files but a name the filter refuses, so the choice must
  // filter before it compares times.
  at("other.txt", 30);
  // The directory and the symbolic link below both have matching names, yet neither may be chosen.
  tree.make_dir("logs/sotf_log_dir.txt");
  fs::create_symlink(logs / "sotf_log_a.txt", logs / "sotf_log_link.txt");
  EXPECT_EQ(find_newest_log(logs, is_game_log_name).value(), "sotf_log_b.txt");
  // This ties with sotf_log_b.txt on time, and the name that sorts later is expected to win. A
  // missing folder is an empty result, not an error.
  at("sotf_log_c.txt", 20);
  EXPECT_EQ(find_newest_log(logs, is_game_log_name).value(), "sotf_log_c.txt");
  EXPECT_EQ(find_newest_log(tree.path("missing"), is_game_log_name).value(), std::nullopt);
}

class ServerConsoleTest : public ::testing::Test {
 protected:
  // Leaving out the file and the offset asks for a fresh start; passing back both from an earlier
  // answer continues it.
  Result<ServerLogRead> console(std::string_view source, std::optional<std::string> file = std::nullopt,
                                std::optional<uint64_t> offset = std::nullopt) {
    return read_server_console(server.executable(), server.installation_id(), source, file, offset);
  }
  DedicatedServer server;
};

TEST_F(ServerConsoleTest, SourcesAndTheirProblems) {
  const std::string no_folder = "Choose the server data folder to read its game log.";
  EXPECT_EQ(console("game")->problem, no_folder);
  EXPECT_EQ(json::to_text(*console("game")),
            "{\"file\":null,\"offset\":0,\"reset\":true,\"lines\":[],\"problem\":" + json::quote(no_folder) + "}");
  EXPECT_EQ(console("loader")->problem,
            "No Kestrine Loader log in this server folder. The Loader is not installed here, or has not run yet.");
  // The loader's folder is found ignoring letter case, as the loader's platform finds it.
  server.tree.write("servers/server/bepinex/LogOutput.log", "Loaded\n");
  EXPECT_EQ(console("loader")->lines, Lines{"Loaded"});

  // Saving the settings makes the data folder known, so the problem changes from a missing choice
  // to a missing log.
  server.save_settings();
  EXPECT_EQ(console("game")->problem,
            "The server has not written a game log yet. Turn on Log files under Server settings, then start the "
            "server.");
  server.tree.write("server-data/logs/sotf_log.txt", "Started\n");
  auto first = console("game");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->lines, Lines{"Started"});
  // The first answer ended at byte 8, after "Started\n", so the continued read finds just the
  // added line.
  server.tree.write("server-data/logs/sotf_log.txt", "Started\nReady\n");
  EXPECT_EQ(console("game", first->file, first->offset)->lines, Lines{"Ready"});
  // A position in another file is no position here.
  EXPECT_TRUE(console("game", std::string("sotf_log_old.txt"), first->offset)->reset);

  // Source names are matched exactly, letter case included, and an unknown one is an error rather
  // than a problem text.
  auto unknown = console("Game");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown console source.");

  // With the log folder replaced by a link, the read must fail instead of following it out of the
  // data folder.
  fs::remove_all(server.data() / "logs");
  fs::create_symlink(server.tree.make_dir("elsewhere"), server.data() / "logs");
  auto linked = console("game");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "Refusing to update through a linked path: " + (server.data() / "logs").string());
}

TEST_F(ServerConsoleTest, TheServerOutputOfTheLastLaunch) {
  EXPECT_EQ(console("output")->problem, "Choose the server data folder to read its console output.");
  server.save_settings();
  EXPECT_EQ(console("output")->problem,
            "The server has no console output here yet. Manager keeps it for each start from the Server tab.");
  server.tree.write("server-data/kestrine-server-console.log", "Starting\r\nListening\n");
  auto first = console("output");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->file, "kestrine-server-console.log");
  EXPECT_EQ(first->lines, (Lines{"Starting", "Listening"}));
  // The first two lines take 10 bytes each, the carriage return included, so reading goes on at
  // byte 20.
  server.tree.write("server-data/kestrine-server-console.log", "Starting\r\nListening\nSaved\n");
  EXPECT_EQ(console("output", first->file, first->offset)->lines, Lines{"Saved"});
}

// The game log in the data folder may be an earlier run's: once this installation's server was
// launched again with that folder, a log not written since is not shown as its log.
TEST_F(ServerConsoleTest, AGameLogOlderThanTheLastLaunchIsAnEarlierRuns) {
  server.save_settings();
  const fs::path log = server.tree.write("server-data/logs/sotf_log.txt", "Old run\n");
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // Full nanoseconds are needed because the launch times below differ from the file's time by a
  // single nanosecond.
  const int64_t written = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // The ASSERT inside returns from this lambda alone; the test body would run on after a failed
  // write.
  const auto launched = [&](int64_t at, std::string installation_id, std::string data_folder) {
    LaunchRecord record;
    record.installation_id = std::move(installation_id);
    record.data_directory = std::move(data_folder);
    record.launched_at_ns = at;
    ASSERT_TRUE(write_launch_record(server.launch_folder(), record));
  };
  const std::string earlier_run =
      "The server has not written a game log since its last start. The newest game log is from an earlier run.";

  launched(written + 1, server.installation_id(), server.data().string());
  EXPECT_EQ(console("game")->problem, earlier_run);
  // A launch of another installation, or with another data folder, says nothing about this log.
  launched(written + 1, "another", server.data().string());
  EXPECT_EQ(console("game")->lines, Lines{"Old run"});
  launched(written + 1, server.installation_id(), "/elsewhere");
  EXPECT_EQ(console("game")->lines, Lines{"Old run"});
  // Written at or after the launch: this run's.
  launched(written, server.installation_id(), server.data().string());
  EXPECT_EQ(console("game")->lines, Lines{"Old run"});
}

}  // namespace
}  // namespace kestrine
