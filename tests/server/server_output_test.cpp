#include "server/server_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fixtures/temp_tree.h"

namespace kestrine {
namespace {

using testing::TempTree;
using Lines = std::vector<std::string>;

// Writes `chunks` into the relay through a pipe, as the server would, and answers the file it kept.
std::string relayed(const std::vector<std::string>& chunks, uint64_t limit) {
  TempTree tree;
  const auto file_path = tree.path("output.log");
  UniqueFd file(::open(file_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  std::thread relay([&] { relay_server_output(read_end.get(), file.get(), limit); });
  for (const std::string& chunk : chunks) {
    // A write the relay did not drain would block here for ever.
    EXPECT_EQ(::write(write_end.get(), chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  }
  write_end.reset();
  relay.join();
  return testing::read_file(file_path);
}

TEST(ServerOutputRelayTest, KeepsTheFirstBytesUpToTheLimitAndDrainsTheRest) {
  EXPECT_EQ(relayed({"Starting\n", "Listening\n"}, 1024), "Starting\nListening\n");
  EXPECT_EQ(relayed({"0123456789", "ABCDEF\n"}, 12), "0123456789AB" + std::string(kServerOutputCutNote));
  EXPECT_EQ(relayed({"0123456789AB", "more"}, 12), "0123456789AB" + std::string(kServerOutputCutNote));
  // Far more than a pipe holds goes through after the limit: the server never waits on it.
  EXPECT_EQ(relayed({"start\n", std::string(4 * 1024 * 1024, 'x')}, 6), "start\n" + std::string(kServerOutputCutNote));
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

}  // namespace
}  // namespace kestrine
