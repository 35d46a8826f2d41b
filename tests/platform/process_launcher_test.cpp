/*
 * Starts real child processes through SpawnLauncher and checks the arguments they receive, the
 * session they run in, their reaping and the errors for programs that cannot start. The child is a
 * shell script in a temporary tree that writes what it saw to a file, so the results come back
 * through the file system and /proc. As the child runs on its own, the test polls for them with a
 * time limit.
 */
#include "platform/process_launcher.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/temp_tree.h"

namespace kestrine::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempTree;

// Polls for a condition a child process brings about; the limit only stops a broken test.
template <class Condition>
bool eventually(Condition condition) {
  // The condition is tried once more after the deadline, so a change made during the last sleep
  // still counts.
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(SpawnLauncher, PassesTheArgumentsAsGivenAndReapsTheChild) {
  TempTree tree;
  // Records its pid, its session and its arguments, one per line.
  const fs::path program = tree.write("bin/recorder", R"(#!/bin/sh
out="$(dirname "$0")/record"
{ echo "$$"; cut -d' ' -f6 /proc/$$/stat; for a in "$@"; do echo "[$a]"; done; } > "$out.part"
mv "$out.part" "$out"
)");
  fs::permissions(program, fs::perms::owner_all);
  const fs::path record = tree.path("bin/record");

  SpawnLauncher launcher;
  // A shell would split, expand or cut several of these; the brackets the script adds show where
  // each argument begins and ends.
  const std::vector<std::string> arguments = {"-applaunch", "1326470", "two words", "$HOME", "*", "a\"b;c"};
  ASSERT_TRUE(launcher.start_detached(program, arguments));
  // The script fills record.part and then renames it, so a record that exists is already complete.
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }));

  std::istringstream lines(testing::read_file(record));
  std::string pid;
  std::string session;
  std::getline(lines, pid);
  std::getline(lines, session);
  // Field 6 of /proc/<pid>/stat is the session id, which equals the pid only for a session leader.
  EXPECT_EQ(session, pid) << "the child leads a session of its own";
  std::vector<std::string> seen;
  for (std::string line; std::getline(lines, line);) seen.push_back(line);
  EXPECT_EQ(seen, (std::vector<std::string>{"[-applaunch]", "[1326470]", "[two words]", "[$HOME]", "[*]", "[a\"b;c]"}));

  // Nobody else waits for it: without the launcher's reaper a zombie would stay in /proc.
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + pid); })) << "child " << pid << " was not reaped";
}

TEST(SpawnLauncher, ProgramThatCannotRunFailsWithTheSystemError) {
  TempTree tree;
  SpawnLauncher launcher;
  EXPECT_EQ(launcher.start_detached(tree.path("missing"), {}).error().message,
            "No such file or directory (os error 2)");
  // The file exists but has no execute bit, which gives EACCES instead of ENOENT.
  const fs::path plain = tree.write("plain", "not a program");
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(launcher.start_detached(plain, {}).error().message, "Permission denied (os error 13)");
  // The length 11 keeps the NUL and the x after the 9 characters of /bin/true. Cut at the NUL, the
  // path would name another program.
  EXPECT_EQ(launcher.start_detached(std::string("/bin/true\0x", 11), {}).error().message,
            "Invalid argument (os error 22)");
}

}  // namespace
}  // namespace kestrine::platform
