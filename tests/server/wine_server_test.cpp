// The launch and stop paths against the real Wine: the Windows test server (a MinGW-built console
// program with a console control handler) started through the real launcher and the real wine, in
// a Wine prefix of the test's own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json_record.h"
#include "fixtures/dedicated_server.h"
#include "fixtures/fake_server.h"
#include "fixtures/temp_tree.h"
#include "fixtures/wine_server.h"
#include "platform/lock_file.h"
#include "server/launch_settings.h"
#include "server/server_launch.h"
#include "server/server_output.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using testing::DedicatedServer;

// A virtual X display of the test's own for as long as the object lives: the host's desktop, as a
// Manager started from it sees one in DISPLAY.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    for (int number = 90 + ::getpid() % 400;; ++number) {
      if (fs::exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
      name_ = ":" + std::to_string(number);
      break;
    }
    server_.emplace(testing::ChildProcess::spawn("/usr/bin/Xvfb", {"Xvfb", name_, "-nolisten", "tcp"}));
    const fs::path socket = "/tmp/.X11-unix/X" + name_.substr(1);
    EXPECT_TRUE(testing::eventually([&] { return fs::exists(socket); })) << "Xvfb did not start on " << name_;
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::optional<testing::ChildProcess> server_;
};

// Whether the server of the record ended within `limit`, without reaping it.
bool ended_within(SharedServerProcessRecord& record, std::chrono::seconds limit) {
  return testing::eventually(
      [&] {
        auto held = record.lock();
        if (!held->child) return true;
        siginfo_t info{};
        return ::waitid(P_PIDFD, static_cast<id_t>(held->child->process.get()), &info, WEXITED | WNOHANG | WNOWAIT) ==
                   0 &&
               info.si_pid != 0;
      },
      limit);
}

class WineServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::install_wine_test_server(server.root());
    config_revision = server.write_config("{\"ServerName\":\"Wine\",\"SaveSlot\":1,\"LogFilesEnabled\":true}");
    revision = server.save_settings();
  }
  void TearDown() override {
    testing::end_left_server(server.record);
    testing::wait_for_restart_watchers();
  }

  Result<ServerLaunchState> launch() {
    return start_server_process(server.services, server.launch_folder(), server.executable(),
                                server.installation_id(), revision, config_revision);
  }
  Result<ServerLaunchState> stop(bool force) {
    return stop_server_process(server.services, server.launch_folder(), server.executable(),
                               server.installation_id(), force, false);
  }
  ServerLaunchState state() {
    auto read = build_launch_state(server.services, server.launch_folder(), server.installation_id(),
                                   server.root().string(), server.executable());
    EXPECT_TRUE(read) << read.error().message;
    return read ? *read : ServerLaunchState{};
  }
  // Launches and waits until the program has its console control handler in place.
  uint32_t launch_and_wait_until_ready() {
    auto launched = launch();
    EXPECT_TRUE(launched) << launched.error().message;
    if (!launched) return 0;
    EXPECT_EQ(launched->process_state, "running");
    EXPECT_TRUE(testing::wait_for_file(server.data() / "wine-server-ready.txt")) << "the Wine test server never started";
    return launched->process_id.value_or(0);
  }
  std::string output() const { return testing::read_file(server.data() / kServerOutputFileName); }

  DedicatedServer server;
  testing::WinePrefix prefix{server.tree.path("wine-prefix")};
  std::string revision;
  std::string config_revision;
};

// A graceful stop is SIGINT to the server's process group; Wine turns it into the console's
// CTRL_C_EVENT, the program's handler runs, it saves and ends with code 0.
TEST_F(WineServerTest, AGracefulStopReachesTheProgramsCtrlCHandler) {
  const uint32_t pid = launch_and_wait_until_ready();
  ASSERT_NE(pid, 0u);
  // Under Wine the process shows the Windows program and its arguments (Wine pads the rewritten
  // command line with NUL bytes), the data folder as a Z: path.
  std::string z_path = "Z:" + server.data().string();
  std::replace(z_path.begin(), z_path.end(), '/', '\\');
  std::string command_line = testing::proc_text(std::to_string(pid), "cmdline");
  command_line.erase(command_line.find_last_not_of('\0') + 1);
  EXPECT_EQ(command_line, (server.root() / "SonsOfTheForestDS.exe").string() + '\0' + "-userdatapath" + '\0' + z_path);

  auto stopping = stop(false);
  ASSERT_TRUE(stopping) << stopping.error().message;
  EXPECT_EQ(stopping->process_state, "stopping");
  testing::wait_until_server_ended(server.record);

  const ServerLaunchState after = state();
  EXPECT_EQ(after.process_state, "stopped");
  ASSERT_TRUE(after.last_exit);
  EXPECT_EQ(json::to_text(*after.last_exit), "{\"success\":true,\"code\":0}");
  EXPECT_FALSE(after.last_output);
  EXPECT_EQ(testing::read_file(server.data() / "wine-server-saved.txt"), "saved\n");
  EXPECT_NE(testing::read_file(server.data() / "logs/sotf_log_wine.txt").find("Saved\n"), std::string::npos);

  // The program's own console output, both streams, is in the launch's output file (with the
  // CRLF line ends of a Windows program).
  ASSERT_TRUE(testing::eventually([&] { return output().find("saving the world") != std::string::npos; }));
  const std::string kept = output();
  EXPECT_NE(kept.find("Wine test server listening\r\n"), std::string::npos) << kept;
  EXPECT_NE(kept.find("Wine test server: a line on standard error\r\n"), std::string::npos) << kept;
}

// Under Wine the server's image is Wine's loader: a later run of the program knows its server by
// the argv[0] Wine shows, the Windows program's path, takes it back and stops it gracefully.
TEST_F(WineServerTest, AServerRunningUnderWineIsTakenBackAfterTheProgramStartsAgain) {
  const uint32_t pid = launch_and_wait_until_ready();
  ASSERT_NE(pid, 0u);
  // The program ends: its record, with the process descriptor and both locks, is gone.
  server.record.lock()->child.reset();

  SharedServerProcessRecord restarted;
  const ServerGuardServices again{server.process_list, restarted};
  auto taken = build_launch_state(again, server.launch_folder(), server.installation_id(), server.root().string(),
                                  server.executable());
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(taken->process_state, "running");
  EXPECT_EQ(taken->process_id, pid);

  auto stopping = stop_server_process(again, server.launch_folder(), server.executable(), server.installation_id(),
                                      false, false);
  ASSERT_TRUE(stopping) << stopping.error().message;
  EXPECT_EQ(stopping->process_state, "stopping");
  testing::wait_until_server_ended(restarted);
  EXPECT_EQ(testing::read_file(server.data() / "wine-server-saved.txt"), "saved\n");
  int status = 0;
  ASSERT_EQ(::waitpid(static_cast<pid_t>(pid), &status, 0), static_cast<pid_t>(pid));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A forced stop ends the server's process group at once: the program and whatever it started in
// its group. Wine then ends its own helpers of the prefix (services, device and desktop processes)
// once no program of the prefix is left; wineserver itself may linger a moment.
TEST_F(WineServerTest, AForcedStopEndsEverythingWineStartedForTheServer) {
  ASSERT_NE(launch_and_wait_until_ready(), 0u);
  EXPECT_FALSE(testing::processes_of_prefix(prefix.path()).empty());

  auto forced = stop(true);
  ASSERT_TRUE(forced) << forced.error().message;
  EXPECT_EQ(forced->process_state, "stopped");
  ASSERT_TRUE(forced->last_exit);
  EXPECT_EQ(json::to_text(*forced->last_exit), "{\"success\":false,\"code\":1}");

  std::vector<std::string> left;
  EXPECT_TRUE(testing::eventually(
      [&] {
        left.clear();
        for (const std::string& process : testing::processes_of_prefix(prefix.path())) {
          if (process.find("wineserver") == std::string::npos) left.push_back(process);
        }
        return left.empty();
      },
      testing::kWineWait))
      << "still running: " << ::testing::PrintToString(left);
  EXPECT_FALSE(fs::exists(server.data() / "wine-server-saved.txt"));
}

// A server that fails at start: its exit code and its last console lines are what the state shows.
TEST_F(WineServerTest, AServerThatFailsAtStartShowsItsOutput) {
  server.tree.write("server-data/wine-server-behaviour", "fail 3");
  ASSERT_TRUE(launch());
  testing::wait_until_server_ended(server.record);
  ASSERT_TRUE(testing::eventually([&] { return output().find("could not be opened") != std::string::npos; }));

  const ServerLaunchState after = state();
  EXPECT_EQ(after.process_state, "stopped");
  ASSERT_TRUE(after.last_exit);
  EXPECT_EQ(json::to_text(*after.last_exit), "{\"success\":false,\"code\":3}");
  EXPECT_EQ(after.last_output,
            (std::vector<std::string>{"Wine test server starting", "Error: the world save could not be opened"}));
}

// A server that writes ten MiB and then fails: its last words are what the state shows, after the
// start of its output and the marked cut.
TEST_F(WineServerTest, AChattyServerThatFailsShowsItsLastLines) {
  server.tree.write("server-data/wine-server-behaviour", "flood 7");
  ASSERT_TRUE(launch());
  ASSERT_TRUE(ended_within(server.record, testing::kWineWait)) << "the chatty server never ended";
  ASSERT_TRUE(testing::eventually([&] { return output().find("last words") != std::string::npos; }));

  const ServerLaunchState after = state();
  ASSERT_TRUE(after.last_exit);
  EXPECT_EQ(json::to_text(*after.last_exit), "{\"success\":false,\"code\":7}");
  ASSERT_TRUE(after.last_output);
  ASSERT_FALSE(after.last_output->empty());
  EXPECT_EQ(after.last_output->back(), "Error: the last words of a chatty server");
  EXPECT_TRUE(after.last_output->front().starts_with("flood line ")) << after.last_output->front();

  const std::string kept = output();
  EXPECT_TRUE(kept.starts_with("Wine test server starting\r\nflood line 00000000 ")) << kept.substr(0, 80);
  const size_t cut = kept.find(kServerOutputCutNote);
  ASSERT_NE(cut, std::string::npos);
  EXPECT_EQ(cut, kServerOutputLimit);
  EXPECT_LE(kept.size(), kServerOutputLimit + kServerOutputTailLimit + 1024);
}

// A server that crashes ends, even when Manager runs on a desktop: Wine's crash handler writes its
// report into the console output instead of waiting in a dialog for someone to close it.
TEST_F(WineServerTest, AServerThatCrashesOnADesktopEndsWithItsCrashReport) {
  VirtualDisplay display;
  const testing::ScopedEnvironment desktop("DISPLAY", display.name());
  server.tree.write("server-data/wine-server-behaviour", "crash");
  ASSERT_TRUE(launch());
  ASSERT_TRUE(ended_within(server.record, std::chrono::seconds(90))) << "the crashed server is still running";
  // The run ends once the crash handler the server started has written its report, too.
  ASSERT_TRUE(testing::eventually([&] { return state().process_state == "stopped"; }, testing::kWineWait))
      << "the crashed server's run never ended";

  const ServerLaunchState after = state();
  EXPECT_EQ(after.process_state, "stopped");
  ASSERT_TRUE(after.last_exit);
  // The crash report is the end of its console output, and so what the Server tab shows of it.
  ASSERT_TRUE(testing::eventually([&] { return output().find("System information:") != std::string::npos; }));
  EXPECT_NE(output().find("Unhandled exception: page fault on write access"), std::string::npos) << output();
  // Wine ends a crashed program with the exception code cut to a byte (5) or, when its crash
  // handler gets there first, with 0: either way the run failed.
  const ServerLaunchState reported = state();
  ASSERT_TRUE(reported.last_exit);
  EXPECT_FALSE(reported.last_exit->success) << json::to_text(*reported.last_exit);
  ASSERT_TRUE(reported.last_output);
  std::string shown;
  for (const std::string& line : *reported.last_output) shown += line + "\n";
  EXPECT_NE(shown.find("System information:"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Wine build:"), std::string::npos) << shown;
}

// The copies of the test server that the "children" behaviour started and that still run, as
// their command lines.
std::vector<std::string> running_children(const fs::path& prefix) {
  std::vector<std::string> found;
  for (const std::string& process : testing::processes_of_prefix(prefix)) {
    if (process.find(" -child ") != std::string::npos) found.push_back(process);
  }
  return found;
}

// A program the server starts with CREATE_NEW_PROCESS_GROUP, DETACHED_PROCESS, CREATE_NO_WINDOW or
// CREATE_NEW_CONSOLE gets a session of its own from Wine, out of reach of the server's process
// group. Neither stop may end the run while one of them lives: the data folder's lock stays held
// and the state is not "stopped" until the last is gone, and nothing writes on after that.
TEST_F(WineServerTest, AStopEndsTheProgramsTheServerStartedInSessionsOfTheirOwn) {
  const fs::path lock = server.data() / kServerLockName;
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced stop" : "graceful stop");
    server.tree.write("server-data/wine-server-behaviour", "children");
    fs::remove(server.data() / "wine-server-ready.txt");
    for (const char* name : {"group", "detached", "nowindow", "console"}) {
      fs::remove(server.data() / fmt::format("wine-child-{}.txt", name));
    }
    ASSERT_NE(launch_and_wait_until_ready(), 0u);
    for (const char* name : {"group", "detached", "nowindow", "console"}) {
      ASSERT_TRUE(testing::wait_for_file(server.data() / fmt::format("wine-child-{}.txt", name))) << name;
    }
    ASSERT_EQ(running_children(prefix.path()).size(), 4u) << ::testing::PrintToString(running_children(prefix.path()));

    auto stopped = stop(force);
    ASSERT_TRUE(stopped) << stopped.error().message;
    if (force) {
      EXPECT_EQ(stopped->process_state, "stopped");
    }
    const bool ended = testing::eventually(
        [&] {
          // Looked at in this order, so a child seen after a free lock or "stopped" outlived the run.
          const bool lock_free = static_cast<bool>(platform::LockFile::acquire(lock));
          const std::string process_state = state().process_state;
          const std::vector<std::string> left = running_children(prefix.path());
          EXPECT_TRUE(left.empty() || !lock_free) << "the lock was released while these ran: "
                                                  << ::testing::PrintToString(left);
          EXPECT_TRUE(left.empty() || process_state != "stopped") << "stopped while these ran: "
                                                                   << ::testing::PrintToString(left);
          return process_state == "stopped";
        },
        testing::kWineWait);
    ASSERT_TRUE(ended) << "the run never ended";
    EXPECT_TRUE(platform::LockFile::acquire(lock));

    // Nothing of the ended run writes to its output or the server's log any more.
    const std::string output_then = output();
    const std::string log_then = testing::read_file(server.data() / "logs/sotf_log_wine.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(output().size(), output_then.size());
    EXPECT_EQ(testing::read_file(server.data() / "logs/sotf_log_wine.txt").size(), log_then.size());

    if (!running_children(prefix.path()).empty()) {
      // Left by a stop that missed them: ended here so the next case starts clean.
      auto kill = testing::ChildProcess::spawn("/usr/bin/env",
                                               {"env", "WINEPREFIX=" + prefix.path().string(), "wineserver", "-k"});
      kill.wait();
      testing::eventually([&] { return running_children(prefix.path()).empty(); }, testing::kWineWait);
    }
  }
}

}  // namespace
}  // namespace kestrine
