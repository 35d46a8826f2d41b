/*
 * Runs the server output code on real pipes and temporary files: a relay that copies output into a
 * bounded log, and two readers of that log's end. The relay tests compare the whole kept file: the
 * first `limit` bytes, a cut note, a gap note if bytes were dropped, and the last lines. The
 * reader tests write a console log into a data folder, or leave it out, then ask for its last
 * lines or a crash report.
 */
#include "server/server_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/temp_tree.h"

namespace kestrine {
namespace {

using testing::TempTree;
using Lines = std::vector<std::string>;

// Writes `chunks` into the relay through a pipe, as the server would, and answers the file it kept.
std::string relayed(const std::vector<std::string>& chunks, uint64_t limit, uint64_t tail_limit = 1024) {
  TempTree tree;
  const auto file_path = tree.path("output.log");
  UniqueFd file(::open(file_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  // The relay needs its own thread: a pipe holds a limited amount, so one thread that wrote first
  // and read later would block on a large chunk.
  std::thread relay([&] { relay_server_output(read_end.get(), file.get(), limit, tail_limit); });
  for (const std::string& chunk : chunks) {
    // A write the relay did not drain would block here for ever.
    EXPECT_EQ(::write(write_end.get(), chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  }
  // Closing the write end gives the relay its end of file. Joining before this would wait for
  // ever, and reading the file before the join could miss its end.
  write_end.reset();
  relay.join();
  return testing::read_file(file_path);
}

TEST(ServerOutputRelayTest, KeepsTheFirstPartAndTheLastPartWithTheCutMarked) {
  const std::string note(kServerOutputCutNote);
  std::string numbered;
  for (int i = 0; i < 100; ++i) numbered += "line " + std::to_string(100 + i) + "\n";  // 9 bytes each
  // In the gap case the 40-byte tail holds four 9-byte lines and 4 bytes of a fifth. That fragment
  // is dropped and counted as left out, so the gap is 900 - 36 = 864. With the 18-byte error line
  // added, a 30-byte tail keeps 18 + 9 = 27 of 918 bytes. The line end added after the error is
  // not counted.
  const struct {
    const char* label;
    std::vector<std::string> chunks;
    uint64_t limit;
    uint64_t tail_limit;
    std::string kept;
  } cases[] = {
      {"output under the limit is kept whole", {"Starting\n", "Listening\n"}, 1024, 16, "Starting\nListening\n"},
      {"a last line without a line end is ended", {"Starting\n", "Error: no save"}, 1024, 16, "Starting\nError: no save\n"},
      {"the rest fits the last part", {"0123456789", "ABCDEF\n"}, 12, 16, "0123456789AB" + note + "CDEF\n"},
      {"exactly the limit", {"0123456789AB\n"}, 13, 16, "0123456789AB\n"},
      {"one byte over", {"0123456789AB", "C"}, 12, 16, "0123456789AB" + note + "C\n"},
      {"the middle is left out, from a whole line on",
       {"start\n", numbered},
       6,
       40,
       "start\n" + note + server_output_gap_note(900 - 36) + "line 196\nline 197\nline 198\nline 199\n"},
      {"a last line without a line end stays",
       {"start\n", numbered, "Error: exit code 7"},
       6,
       30,
       "start\n" + note + server_output_gap_note(918 - 27) + "line 199\nError: exit code 7\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(relayed(c.chunks, c.limit, c.tail_limit), c.kept);
  }
}

TEST(ServerOutputRelayTest, AFloodFarBeyondThePipeIsDrainedAndItsEndKept) {
  // Far more than a pipe holds goes through after the limit: the server never waits on it, and
  // its last words are what stays.
  const std::string kept = relayed({"start\n", std::string(10 * 1024 * 1024, 'x'), "\nError: the end\n"}, 6, 64);
  // The 64-byte tail is 48 x's and the 16 bytes that follow them. The cut x line is dropped with
  // its line end, which is the + 1 in the gap.
  EXPECT_EQ(kept, "start\n" + std::string(kServerOutputCutNote) + server_output_gap_note(10 * 1024 * 1024 + 1) +
                      "Error: the end\n");
}

TEST(ServerOutputTailTest, TheLastLinesOfTheOutput) {
  std::string many;
  Lines last_twenty;
  for (int i = 1; i <= 25; ++i) {
    many += "line " + std::to_string(i) + "\n";
    if (i > 5) last_twenty.push_back("line " + std::to_string(i));
  }
  const struct {
    const char* label;
    std::optional<std::string> output;
    Lines lines;
  } cases[] = {
      {"no output file", std::nullopt, {}},
      {"an empty file", "", {}},
      {"complete lines", "Starting\nError\n", {"Starting", "Error"}},
      {"Windows line ends and a last line without one", "Starting\r\nError: no save", {"Starting", "Error: no save"}},
      {"only the last twenty", many, last_twenty},
      {"a first line cut by the window is left out", std::string(70 * 1024, 'x') + "\nlast\n", {"last"}},
      {"bytes that are not UTF-8", "bad \xff byte\n", {"bad \xEF\xBF\xBD byte"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempTree tree;
    const auto data = tree.make_dir("data");
    if (c.output) tree.write("data/kestrine-server-console.log", *c.output);
    EXPECT_EQ(last_server_output_lines(data), c.lines);
  }
}

TEST(ServerOutputTailTest, WinesCrashReportAtTheEndMarksACrash) {
  // The report's text counts only at the start of a line and inside the window read from the end;
  // in the last case 70 KiB of later output push it out.
  const struct {
    const char* label;
    std::optional<std::string> output;
    bool crashed;
  } cases[] = {
      {"no output file", std::nullopt, false},
      {"a clean run", "Starting\r\nSaved\r\n", false},
      {"a crash report", "Starting\r\nUnhandled exception: page fault on write access to 0x0\r\nBacktrace:\r\n", true},
      {"as the first line", "Unhandled exception: page fault\n", true},
      {"only inside a line", "Log: Unhandled exception: none\n", false},
      {"before the last 64 KiB", "Unhandled exception: old\n" + std::string(70 * 1024, 'x') + "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempTree tree;
    const auto data = tree.make_dir("data");
    if (c.output) tree.write("data/kestrine-server-console.log", *c.output);
    EXPECT_EQ(server_output_reports_crash(data), c.crashed);
  }
}

}  // namespace
}  // namespace kestrine
