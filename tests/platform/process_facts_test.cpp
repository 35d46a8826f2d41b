/*
 * Checks what is read about processes from /proc: image, creation time, argv0, start ticks,
 * environment and boot id. Some tests use live or ended child processes, others a made-up proc
 * tree or literal text, which allows malformed and extreme values. Creation time joins two
 * sources, the boot time in proc/stat and the start ticks in the process's own stat. A zombie
 * counts as ended for the facts and for process_start, while its start ticks stay readable until
 * it is reaped.
 */
#include "platform/process_facts.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/processes.h"
#include "fixtures/temp_tree.h"

namespace kestrine::platform {
namespace {

namespace fs = std::filesystem;
using kestrine::testing::TempTree;

TEST(ProcProcessInspector, ReadsItsOwnProcess) {
  const ProcProcessInspector processes;
  auto facts = processes.facts_of(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->image, fs::canonical("/proc/self/exe"));
  const int64_t now = std::time(nullptr);
  // Boot time and ticks are whole-second views of the same clock: allow their rounding.
  EXPECT_LE(facts->created_seconds, now + 1);
  // The lower bound leaves room for a test program that has already been running for up to ten
  // minutes.
  EXPECT_GE(facts->created_seconds, now - 600);
}

TEST(ProcProcessInspector, AProcessThatEndedHasNoFacts) {
  const ProcProcessInspector processes;
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Ended but not yet reaped: a zombie has ended too.
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the child unreaped, so its pid stays taken and its /proc
  // entry remains for the next check.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(processes.facts_of(static_cast<uint32_t>(child)), std::nullopt);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(processes.facts_of(static_cast<uint32_t>(child)), std::nullopt);
}

TEST(ProcessStart, NamesAProcessByItsStartTimeAndArgv0UntilItEnds) {
  auto sleeper = testing::ChildProcess::sleeper("C:\\server\\SonsOfTheForestDS.exe");
  const auto pid = static_cast<uint32_t>(sleeper.pid());
  const auto started = process_start(pid);
  ASSERT_TRUE(started);
  // argv0 is whatever text the starter passed, so a Windows path comes back unchanged, backslashes
  // included.
  EXPECT_EQ(started->argv0, "C:\\server\\SonsOfTheForestDS.exe");
  EXPECT_EQ(start_ticks_of(pid), started->start_ticks);

  ASSERT_EQ(::kill(sleeper.pid(), SIGKILL), 0);
  siginfo_t info{};
  // SIGKILL takes effect asynchronously; without this wait the process might still count as
  // running below.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  // Ended but not reaped: no longer running, but its start time is still there to be recorded.
  EXPECT_FALSE(process_start(pid));
  EXPECT_EQ(start_ticks_of(pid), started->start_ticks);
  // Reaping removes the /proc entry, and the start ticks go with it.
  sleeper.wait();
  EXPECT_FALSE(start_ticks_of(pid));
}

TEST(BootId, IsTheSystemsOwnForThisBoot) {
  const auto id = boot_id();
  ASSERT_TRUE(id);
  // 36 characters is the length of a UUID in text form: 32 hex digits and four hyphens.
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ(boot_id(), id);
}

TEST(ProcProcessInspector, ReadsATreeOfItsOwn) {
  TempTree tree;
  // The fixture's ticks are built from this machine's own rate, so the expected second holds for
  // any rate. The value is one tick short of 131 seconds after boot.
  const long hz = ::sysconf(_SC_CLK_TCK);
  tree.write("proc/stat", "cpu  1 2 3\nintr 1 2 3 4\nbtime 1772360000\nprocesses 9\n");
  // A name with spaces and parentheses of its own.
  const std::string fields_after_name = " S 1 1 1 0 -1 4194560 100 0 0 0 5 6 0 0 20 0 1 0 " +
                                        std::to_string(130 * hz + hz - 1) + " 1000 200 18446744073709551615\n";
  // The name here is "a) (b", so the fields must be counted from the last closing parenthesis;
  // stopping at the first would take "(b)" for the state.
  tree.write("proc/42/stat", "42 (a) (b)" + fields_after_name);
  // The image is expected exactly as the link states it, so the target need not exist on the test
  // machine.
  fs::create_symlink("/games/sons/SonsOfTheForest.exe", tree.path("proc/42/exe"));
  tree.write("proc/43/stat", "43 (zombie) Z 1 1 1 0 -1 4194560 100 0 0 0 5 6 0 0 20 0 1 0 100 0 0\n");
  fs::create_symlink("/games/sons/SonsOfTheForest.exe", tree.path("proc/43/exe"));
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number can hold.
  tree.write("proc/44/stat", "44 (big)" + std::string(" S 1 1 1 0 -1 4 1 0 0 0 5 6 0 0 20 0 1 0 ") +
                                 "18446744073709551616 0 0\n");
  fs::create_symlink("/games/sons/SonsOfTheForest.exe", tree.path("proc/44/exe"));
  tree.write("proc/45/stat", "45 (noexe) S 1 1 1 0 -1 4 1 0 0 0 5 6 0 0 20 0 1 0 100 0 0\n");

  const ProcProcessInspector processes(tree.path("proc"));
  auto facts = processes.facts_of(42);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->image, "/games/sons/SonsOfTheForest.exe");
  // The ticks round down to 130 whole seconds, and 1772360000 + 130 = 1772360130.
  EXPECT_EQ(facts->created_seconds, 1772360130);
  // In turn: a zombie, start ticks out of range, no exe link, and no folder at all.
  for (uint32_t pid : {43u, 44u, 45u, 46u}) EXPECT_EQ(processes.facts_of(pid), std::nullopt) << pid;
}

struct EnvironmentCase {
  const char* label;
  std::optional<std::string> environ;  // none: the process shows no environment
  // None means that the variable is not found, which is distinct from a variable set to an empty
  // text.
  std::optional<std::string> value;
};

TEST(EnvironmentValue, IsTheValueOfExactlyThatNameOrNone) {
  using namespace std::string_literals;
  // In its row the value starts at offset 5006, after 5000 x's, a NUL and "HOME=", and runs to
  // 14006, so blocks of 4096 or 8192 bytes have an edge inside it.
  const std::string long_value(9000, 'v');
  // The s suffix keeps the embedded NULs, at which a plain literal would be cut when made into a
  // string. A digit placed right after \0 would be read as part of the octal escape.
  const std::vector<EnvironmentCase> cases = {
      {"among others", "LANG=C\0HOME=/tmp/run-a\0PATH=/bin\0"s, "/tmp/run-a"},
      {"a longer name that starts alike is another variable", "HOMEDIR=/x\0HOME=/y\0"s, "/y"},
      {"a name that ends alike is another variable", "XHOME=/x\0"s, std::nullopt},
      {"the last variable without its terminator", "PATH=/bin\0HOME=/tmp/run-a"s, "/tmp/run-a"},
      {"an empty value is a value", "HOME=\0"s, ""},
      {"a variable without '=' has no value", "HOME\0"s, std::nullopt},
      {"the first of two, as the process sees it", "HOME=/first\0HOME=/second\0"s, "/first"},
      {"a value across read blocks after a long variable", std::string(5000, 'x') + "\0HOME="s + long_value + "\0"s,
       long_value},
      {"an empty environment", ""s, std::nullopt},
      {"no environment to read", std::nullopt, std::nullopt},
  };
  for (const EnvironmentCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempTree tree;
    tree.make_dir("proc/42");
    // With no text given the file is left out while the process folder stays, so the read fails at
    // the file itself.
    if (c.environ) tree.write("proc/42/environ", *c.environ);
    EXPECT_EQ(environment_value(42, "HOME", tree.path("proc")), c.value);
  }
}

TEST(EnvironmentValue, ReadsARealProcessUntilItEnds) {
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  // Nothing in the test changes PATH, so the environment it started with still holds this one.
  EXPECT_EQ(environment_value(static_cast<uint32_t>(::getpid()), "PATH"), std::string(path));
  auto sleeper = testing::ChildProcess::sleeper("sleeper");
  const auto pid = static_cast<uint32_t>(sleeper.pid());
  sleeper.kill_and_wait(SIGKILL);
  EXPECT_EQ(environment_value(pid, "PATH"), std::nullopt);
}

TEST(ProcStatFields, NumbersOutOfRangeAreUnreadable) {
  // Start ticks are field 22 of the stat line: the pid, the name, the state, then 18 more fields
  // before the 77. The next line shows that nothing need follow it.
  EXPECT_EQ(start_ticks_from_stat("1 (x) R 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 77 1"), 77u);
  EXPECT_EQ(start_ticks_from_stat("1 (x) R 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 77"), 77u);
  EXPECT_EQ(start_ticks_from_stat("1 (x) R 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 18446744073709551615"),
            UINT64_MAX);
  // Besides overflow, the list holds a minus sign, which strtoull would accept and wrap, a missing
  // and an empty field, the dead state X, a name without parentheses, and empty text.
  for (const char* bad : {"1 (x) R 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 18446744073709551616",
                          "1 (x) R 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 -1", "1 (x) R 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0",
                          "1 (x) R 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 ", "1 (x) X 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 7",
                          "1 x R 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 7", ""}) {
    EXPECT_EQ(start_ticks_from_stat(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(boot_time_from_stat("cpu 1\nbtime 1772360000\n"), 1772360000u);
  EXPECT_EQ(boot_time_from_stat("btime 5"), 5u);
  // The key must begin its line, so "xbtime" does not match, and the number must fill the rest of
  // the line, so "5x" is refused rather than read as 5.
  for (const char* bad : {"cpu 1\n", "xbtime 5\n", "btime \n", "btime 5x\n", "btime 18446744073709551616\n"}) {
    EXPECT_EQ(boot_time_from_stat(bad), std::nullopt) << bad;
  }
  // 250 ticks at 100 a second are 2.5 seconds, rounded down to 2 and added to 1000.
  EXPECT_EQ(creation_seconds(1000, 250, 100), 1002);
  // 99 ticks add no whole second, so the sum still fits; the hundredth tick in the next line adds
  // one and goes past INT64_MAX.
  EXPECT_EQ(creation_seconds(INT64_MAX, 99, 100), INT64_MAX);
  EXPECT_EQ(creation_seconds(INT64_MAX, 100, 100), std::nullopt);
  // Here even the unsigned sum would wrap, so a range check made after the addition could miss it.
  EXPECT_EQ(creation_seconds(UINT64_MAX, UINT64_MAX, 1), std::nullopt);
  // A tick rate of zero must give no result instead of a division by zero.
  EXPECT_EQ(creation_seconds(1000, 250, 0), std::nullopt);
}

}  // namespace
}  // namespace kestrine::platform
