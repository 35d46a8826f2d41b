/*
 * Checks how the dedicated server is found among running processes and how it is interrupted. The
 * lookups read either the machine's own /proc, a small tree that stands in for it, or a list that
 * fails on purpose, so an answer can be pinned to known processes. Failing to read the list has to
 * surface as a message, because taking it for "not running" would allow changes under a live
 * server. The Ctrl+C tests use real child processes and process groups.
 */
#include "game_facts/process_status.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fixtures/processes.h"
#include "fixtures/temp_tree.h"
#include "platform/process_list.h"

namespace kestrine {
namespace {

using namespace std::string_literals;
using kestrine::testing::ChildProcess;
using kestrine::testing::FakeProcTree;
using kestrine::testing::TempTree;
using kestrine::testing::UnreadableProcessList;
using Stage = platform::ProcessListFailure::Stage;

Result<bool> server_running(const platform::ProcessList& list) {
  return is_process_running(list, kServerExecutableOnly, kServerSubject, kServerStatusHint);
}

TEST(IsProcessRunning, ARealServerChildIsRunningUntilItIsKilledAndReaped) {
  // Only the last part of the path counts, after a backslash or a slash, and its letter case does
  // not matter.
  const char* spellings[] = {"SonsOfTheForestDS.exe", "C:\\Games\\Sons Of The Forest\\SonsOfTheForestDS.exe",
                             "Z:/srv/sotf/SONSOFTHEFORESTds.EXE", "sonsoftheforestds.exe"};
  for (const char* argv0 : spellings) {
    SCOPED_TRACE(argv0);
    ChildProcess child = ChildProcess::sleeper(argv0);
    // The whole system's list: the child must be among it.
    auto seen = server_running(platform::ProcProcessList());
    ASSERT_TRUE(seen) << seen.error().message;
    EXPECT_TRUE(*seen);

    // A view of /proc holding only the child, so other processes on the machine cannot decide the
    // answer after it has ended.
    TempTree tree;
    FakeProcTree view(tree.path("proc"));
    view.show_real(child.pid());
    const platform::ProcProcessList only_child(view.root());
    seen = server_running(only_child);
    ASSERT_TRUE(seen) << seen.error().message;
    EXPECT_TRUE(*seen);

    child.kill_and_wait(SIGKILL);
    // The same list object is asked again and now answers differently, so it must read the tree
    // anew on each call and keep no snapshot.
    seen = server_running(only_child);
    ASSERT_TRUE(seen) << seen.error().message;
    EXPECT_FALSE(*seen);
  }
}

TEST(IsProcessRunning, AKilledServerIsNotRunningEvenBeforeItIsReaped) {
  ChildProcess child = ChildProcess::sleeper("SonsOfTheForestDS.exe");
  TempTree tree;
  FakeProcTree view(tree.path("proc"));
  view.show_real(child.pid());
  ::kill(child.pid(), SIGKILL);
  siginfo_t info{};
  // Wait for the end without reaping: the child stays a zombie.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT), 0);
  // A zombie keeps its /proc entry until it is reaped, so finding the entry is not enough to call
  // the server running.
  auto seen = server_running(platform::ProcProcessList(view.root()));
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_FALSE(*seen);
}

TEST(IsProcessRunning, NamesMatchIgnoringAsciiCaseOnly) {
  // Copied into vectors so that a single pointer type in the table can refer to any of the three
  // name lists.
  const std::vector<std::string_view> game_and_server(kGameAndServerExecutables.begin(),
                                                      kGameAndServerExecutables.end());
  const std::vector<std::string_view> server_only(kServerExecutableOnly.begin(), kServerExecutableOnly.end());
  // The ê is outside ASCII. FORêT.EXE matches because only its ASCII letters differ in case, while
  // FORÊT.exe has other bytes for that letter and does not.
  const std::vector<std::string_view> accented = {"Forêt.exe"};
  const struct {
    const char* argv0;
    const std::vector<std::string_view>* names;
    bool running;
  } cases[] = {
      {"sOnSoFtHeFoReStDs.ExE", &server_only, true},
      {"SonsOfTheForestDS.exe.old", &server_only, false},
      {"SonsOfTheForestDS.ex", &server_only, false},
      {"SonsOfTheForest.exe", &server_only, false},
      {"SonsOfTheForest.exe", &game_and_server, true},
      {"C:\\Games\\SONSOFTHEFOREST.EXE", &game_and_server, true},
      {"FORÊT.exe", &accented, false},
      {"FORêT.EXE", &accented, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv0);
    TempTree tree;
    FakeProcTree proc(tree.path("proc"));
    proc.add("1", "/sbin/init\0"s, "/usr/lib/systemd/systemd");
    // Arguments in a /proc command line end with a NUL byte. The s suffix keeps that byte; a plain
    // "\0" would be taken as an empty string and append nothing.
    proc.add("300", std::string(c.argv0) + "\0"s);
    auto seen = is_process_running(platform::ProcProcessList(proc.root()), *c.names, "Sons of the Forest",
                                   "Native packages cannot be changed until process status is known.");
    ASSERT_TRUE(seen) << seen.error().message;
    EXPECT_EQ(*seen, c.running);
  }
}

TEST(IsProcessRunning, AnEmptyListAnswersFalse) {
  TempTree tree;
  FakeProcTree proc(tree.path("proc"));
  // A folder without processes is a known answer, false. A missing folder, tried in the next test,
  // is an error.
  auto seen = server_running(platform::ProcProcessList(proc.root()));
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_FALSE(*seen);
}

TEST(IsProcessRunning, AnUnreadableListIsAMessageNeverAnAnswer) {
  TempTree tree;
  // A failure to open the list is worded with the system's error text, while one part-way through
  // carries only the number, 5 for EIO.
  const struct {
    const char* label;
    std::unique_ptr<platform::ProcessList> list;
    std::string message;
  } cases[] = {
      {"no /proc", std::make_unique<platform::ProcProcessList>(tree.path("no-proc")),
       "Could not determine whether the dedicated server is running: No such file or directory (os error 2)"},
      {"cannot be opened", std::make_unique<UnreadableProcessList>(Stage::Open, EACCES),
       "Could not determine whether the dedicated server is running: Permission denied (os error 13)"},
      {"reading stops part-way", std::make_unique<UnreadableProcessList>(Stage::Walk, EIO),
       "Could not enumerate running processes (Windows error 5). Dedicated server changes require a known "
       "process status."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto seen = server_running(*c.list);
    ASSERT_FALSE(seen);
    EXPECT_EQ(seen.error().message, c.message);
    // The check built on the lookup must hand on the same message and not read the failure as a
    // stopped server.
    auto stopped = ensure_dedicated_server_stopped(*c.list);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, c.message);
  }
}

TEST(EnsureDedicatedServerStopped, RefusesOnlyWhileTheServerRuns) {
  TempTree tree;
  FakeProcTree proc(tree.path("proc"));
  // The game itself may keep running; only the DS executable added below causes the refusal.
  proc.add("10", "C:\\Games\\SonsOfTheForest.exe\0"s);
  EXPECT_TRUE(ensure_dedicated_server_stopped(platform::ProcProcessList(proc.root())));

  proc.add("11", "C:\\Games\\SonsOfTheForestDS.exe\0"s);
  auto stopped = ensure_dedicated_server_stopped(platform::ProcProcessList(proc.root()));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "Stop the Sons of the Forest dedicated server before making changes.");
}

TEST(SendCtrlCToConsole, InterruptsEveryProcessInTheServersGroupAndNothingElse) {
  // Group 0 makes the child the leader of a new group whose ID is its own pid. That is why
  // server.pid() serves below both as the group the helper joins and as the target of the
  // interrupt.
  ChildProcess server = ChildProcess::sleeper("SonsOfTheForestDS.exe", {.process_group = 0});
  // A helper the server started stays in its group and gets the interrupt too.
  ChildProcess helper = ChildProcess::sleeper("crashpad_handler", {.process_group = server.pid()});
  ChildProcess bystander = ChildProcess::sleeper("bystander");

  ASSERT_TRUE(send_ctrl_c_to_console(static_cast<uint32_t>(server.pid())));

  // Waiting for both to end also means the interrupt has been delivered before the bystander is
  // looked at.
  for (ChildProcess* child : {&server, &helper}) {
    const int status = child->wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGINT);
  }
  // Neither the test nor a process outside the group was interrupted.
  EXPECT_EQ(::waitpid(bystander.pid(), nullptr, WNOHANG), 0);
}

TEST(SendCtrlCToConsole, AGroupThatIsGoneOrNoServersIsAMessage) {
  ChildProcess ended = ChildProcess::sleeper("SonsOfTheForestDS.exe", {.process_group = 0});
  const auto gone = static_cast<uint32_t>(ended.pid());
  // Reaping matters here: an unreaped leader would still count as a member of the group, and the
  // signal would find a target.
  ended.kill_and_wait(SIGKILL);

  const std::string no_such = "Could not send Ctrl+C to the server console: No such process (os error 3)";
  // 0 and 1 would reach this program's own group and every process it may signal.
  for (uint32_t id : {gone, 0u, 1u, 0x80000000u}) {
    SCOPED_TRACE(id);
    // 0x80000000 is one past the largest signed 32-bit value, so as a process ID it would turn
    // negative. It must end in the same message as a group that has gone.
    auto sent = send_ctrl_c_to_console(id);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, no_such);
  }
}

}  // namespace
}  // namespace kestrine
