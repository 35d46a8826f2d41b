/*
 * Checks the executable names that ProcProcessList gathers from a proc folder. Most tests build a
 * fake tree whose numbered folders hold cmdline, exe and environ, list it through sorted_names and
 * compare the whole result, duplicates included. The last test reads the real /proc with a running
 * child. Failing to open the root is an error, while a single process that cannot be read only
 * contributes fewer names.
 */
#include "platform/process_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/processes.h"
#include "fixtures/temp_tree.h"

namespace kestrine::platform {
namespace {

using namespace std::string_literals;
using kestrine::testing::ChildProcess;
using kestrine::testing::FakeProcTree;
using kestrine::testing::TempTree;

// Sorting makes the comparison independent of the listing order, and duplicates stay. A failed
// list is recorded as a test failure and returned as empty, so callers need no check of their own.
std::vector<std::string> sorted_names(const ProcessList& list) {
  auto names = list.executable_names();
  EXPECT_TRUE(names) << "list failed with code " << names.error().code;
  if (!names) return {};
  std::sort(names->begin(), names->end());
  return *names;
}

// cmdline holds the raw bytes with their NUL separators; an exe of nullopt means the process has
// no readable exe link.
struct NamesCase {
  const char* label;
  std::string cmdline;
  std::optional<std::string> exe;
  std::vector<std::string> names;
};

TEST(ProcProcessList, EachProcessGivesTheBaseNamesOfItsExeAndArgv0) {
  // The last separator sits at offset 10001, after 5000 d, a slash and 5000 e, so the base name is
  // found only if reading goes on well past the start of the argument.
  const std::string long_folders = std::string(5000, 'd') + "/" + std::string(5000, 'e') + "\\";
  // The s suffix keeps the NUL bytes inside the literals. The native program's literal is split
  // before 60 because \060 would be read as one octal escape. A process gives one name for its exe
  // and one for argv[0], so sleep is expected twice.
  const std::vector<NamesCase> cases = {
      {"Wine: loader as exe, Windows path in argv[0]", "Z:\\games\\SonsOfTheForestDS.exe\0-batchmode\0"s,
       "/usr/lib/wine/wine64-preloader", {"SonsOfTheForestDS.exe", "wine64-preloader"}},
      {"forward slashes in a Windows path", "C:/Games/SonsOfTheForest.exe\0"s, std::nullopt, {"SonsOfTheForest.exe"}},
      {"native program", "/usr/bin/sleep\0" "60\0"s, "/usr/bin/sleep", {"sleep", "sleep"}},
      {"bare argv[0]", "SonsOfTheForestDS.exe\0"s, std::nullopt, {"SonsOfTheForestDS.exe"}},
      {"argv[0] rewritten without a terminator", "SonsOfTheForestDS.exe"s, std::nullopt, {"SonsOfTheForestDS.exe"}},
      {"argv[0] ending in a separator", "C:\\Games\\\0"s, std::nullopt, {""}},
      {"separators past the first read block", long_folders + "SonsOfTheForestDS.exe\0"s, std::nullopt,
       {"SonsOfTheForestDS.exe"}},
      {"no argv: kernel thread or zombie", "", std::nullopt, {}},
      {"no argv but a readable exe", "", "/opt/tool", {"tool"}},
  };
  for (const NamesCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempTree tree;
    FakeProcTree proc(tree.path("proc"));
    proc.add("4242", c.cmdline, c.exe);
    std::vector<std::string> expected = c.names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted_names(ProcProcessList(proc.root())), expected);
  }
}

TEST(ProcProcessList, SkipsWhatIsNoProcessAndJudgesAnUnreadableExeByArgv0) {
  TempTree tree;
  FakeProcTree proc(tree.path("proc"));
  // Not process folders: their names are never looked at.
  proc.add("self", "SonsOfTheForestDS.exe\0"s, "/x/SonsOfTheForestDS.exe");
  // Starts with digits but is not a number throughout, so it is no process id.
  proc.add("12a", "SonsOfTheForestDS.exe\0"s);
  tree.write("proc/uptime", "1.0 1.0\n");
  // A process that vanished after the listing: its folder reads as nothing.
  tree.make_dir("proc/77");
  // An exe that cannot be read as a link (another user's process reads as EACCES).
  proc.add("78", "C:\\Games\\SonsOfTheForest.exe\0"s);
  // An ordinary file in place of the link makes reading the link fail for any user, root included,
  // so argv[0] alone gives the name.
  tree.write("proc/78/exe", "");

  EXPECT_EQ(sorted_names(ProcProcessList(proc.root())), std::vector<std::string>{"SonsOfTheForest.exe"});
}

TEST(ProcProcessList, AHomeListsOnlyTheProcessesStartedWithIt) {
  TempTree tree;
  FakeProcTree proc(tree.path("proc"));
  proc.add("10", "ours.exe\0"s);
  // HOME is not the first variable here, so the whole block has to be searched.
  tree.write("proc/10/environ", "LANG=C\0HOME=/tmp/run-a\0"s);
  proc.add("11", "theirs.exe\0"s);
  tree.write("proc/11/environ", "HOME=/tmp/run-b\0"s);
  proc.add("12", "longer.exe\0"s);
  // The wanted home is only a prefix of this value; the comparison must cover the full value.
  tree.write("proc/12/environ", "HOME=/tmp/run-a/inner\0"s);
  proc.add("13", "last.exe\0"s);
  tree.write("proc/13/environ", "PATH=/bin\0HOME=/tmp/run-a"s);  // no final terminator
  // No environ is written for this process: it is left out when a home is asked for, but counted
  // in the unfiltered list below.
  proc.add("14", "unreadable.exe\0"s);

  EXPECT_EQ(sorted_names(ProcProcessList(proc.root(), "/tmp/run-a")), (std::vector<std::string>{"last.exe", "ours.exe"}));
  EXPECT_EQ(sorted_names(ProcProcessList(proc.root())).size(), 5u);
}

TEST(ProcProcessList, ManyProcessesReadSideBySideGiveEachNameOnce) {
  TempTree tree;
  FakeProcTree proc(tree.path("proc"));
  std::vector<std::string> expected;
  // Each process has the same name in exe and argv[0], so 300 processes must give exactly 600
  // entries; a name lost or doubled while reading in parallel would change the result.
  for (int i = 1; i <= 300; ++i) {
    const std::string name = "p" + std::to_string(i) + ".exe";
    proc.add(std::to_string(i), name + "\0"s, "/opt/" + name);
    expected.push_back(name);
    expected.push_back(name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted_names(ProcProcessList(proc.root())), expected);
}

TEST(ProcProcessList, AnOverlongNameIsKeptToOneByteMoreThanAnyFileName) {
  TempTree tree;
  FakeProcTree proc(tree.path("proc"));
  proc.add("1", std::string(200000, 'a') + "\0"s);
  const std::vector<std::string> names = sorted_names(ProcProcessList(proc.root()));
  ASSERT_EQ(names.size(), 1u);
  // Linux file names have at most 255 bytes, so a name cut to 256 cannot be mistaken for that of a
  // real file.
  EXPECT_EQ(names[0], std::string(256, 'a'));
}

TEST(ProcProcessList, OnlyAListThatCannotBeOpenedFails) {
  TempTree tree;
  tree.write("not-a-folder", "");
  // Both roots fail before any process is read, so the stage is Open and the code is the errno of
  // that attempt.
  const struct {
    std::filesystem::path root;
    int code;
  } cases[] = {{tree.path("missing"), ENOENT}, {tree.path("not-a-folder"), ENOTDIR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    auto names = ProcProcessList(c.root).executable_names();
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().stage, ProcessListFailure::Stage::Open);
    EXPECT_EQ(names.error().code, c.code);
  }
}

// The Windows path is the child's argv[0] and sleep is the base name of its exe. Counts are lower
// bounds because other processes on the machine may carry the same names.
TEST(ProcProcessList, TheRealProcShowsARunningChildByBothNames) {
  ChildProcess child = ChildProcess::sleeper("C:\\Tools\\kestrine-probe.exe");
  const std::vector<std::string> names = sorted_names(ProcProcessList());
  EXPECT_TRUE(std::count(names.begin(), names.end(), "kestrine-probe.exe") >= 1);
  EXPECT_TRUE(std::count(names.begin(), names.end(), "sleep") >= 1);
}

}  // namespace
}  // namespace kestrine::platform
