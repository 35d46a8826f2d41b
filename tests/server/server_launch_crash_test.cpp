// A launch writes two files besides starting the server: the launch's console output file in the
// data folder and the launch record beside the launch settings. A launch that fails or stops at any
// of its file operations leaves no server running, no staging file that the next launch does not
// clear away, and a launch record and output file that are either the old ones or whole new ones.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fault_injection.h"
#include "fixtures/dedicated_server.h"
#include "fixtures/fake_server.h"
#include "fixtures/stop_points.h"
#include "fixtures/temp_tree.h"
#include "fixtures/wine_server.h"
#include "server/launch_record.h"
#include "server/server_launch.h"
#include "server/server_output.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using testing::DedicatedServer;

class ServerLaunchCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::install_fake_server(server.root());
    config_revision = server.write_config("{\"ServerName\":\"Test\",\"SaveSlot\":1}");
    revision = server.save_settings();
  }
  void TearDown() override { testing::end_left_server(server.record); }

  Result<ServerLaunchState> launch() {
    return start_server_process(server.services, server.launch_folder(), server.executable(),
                                server.installation_id(), revision, config_revision);
  }
  bool force_stop() {
    return stop_server_process(server.services, server.launch_folder(), server.executable(),
                               server.installation_id(), true, false)
        .has_value();
  }
  // Staging files of either write left in their folders.
  std::vector<std::string> strays() const {
    std::vector<std::string> names;
    for (const auto& [folder, prefix] :
         {std::pair{server.data(), kServerOutputStagingPrefix}, std::pair{server.launch_folder(), kLaunchRecordStagingPrefix}}) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(prefix)) names.push_back(entry.path().filename().string());
      }
    }
    return names;
  }
  // Ends every fake server a stopped launch left running (none is this process's child, and one
  // may not have recorded its start yet): the processes whose argv[0] is this installation's
  // executable.
  void end_started_servers() {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string command = testing::proc_text(pid, "cmdline");
      if (command.substr(0, command.find('\0')) == server.executable()) ::kill(std::stoi(pid), SIGKILL);
    }
    fs::remove(server.data() / "fake-server-starts.txt");
  }

  DedicatedServer server;
  std::string revision;
  std::string config_revision;
};

TEST_F(ServerLaunchCrashTest, AFailedFileOperationEndsTheJustStartedServerAndLeavesNoStagingFile) {
  server.tree.write("server-data/kestrine-server-console.log", "the last launch's output\n");
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    Result<ServerLaunchState> launched = fail("not run");
    std::string stopped_at;
    {
      auto plan = FaultPlan::fail_at(n);
      launched = launch();
      stopped_at = plan.stopped_at();
      if (!plan.reached()) {
        ASSERT_TRUE(launched) << launched.error().message;
        ASSERT_TRUE(force_stop());
        break;
      }
    }
    // A file already in place whose folder could not be flushed is kept: the launch goes on.
    if (stopped_at == "sync folder" && launched) {
      ASSERT_TRUE(force_stop());
    } else {
      ASSERT_FALSE(launched) << "a launch whose step " << n << " failed counts as started: " << stopped_at;
    }
    EXPECT_FALSE(server.record.lock()->child);
    // A server started before the failing step was ended and reaped again.
    for (const auto& start : testing::fake_server_starts(server.data())) {
      EXPECT_TRUE(testing::eventually([&] { return !fs::exists("/proc/" + std::to_string(start.pid)); }));
    }
    fs::remove(server.data() / "fake-server-starts.txt");
    EXPECT_EQ(strays(), std::vector<std::string>{});
  }
  EXPECT_TRUE(read_launch_record(server.launch_folder()));
}

TEST_F(ServerLaunchCrashTest, AStoppedLaunchIsFollowedByAWholeOne) {
  uint64_t stop_points = 0;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    const auto outcome = testing::stop_in_child(n, [&] { return launch().has_value(); });
    end_started_servers();
    if (outcome == testing::StopOutcome::kCompleted) break;
    ASSERT_EQ(outcome, testing::StopOutcome::kStopped);
    ++stop_points;
    // What the stopped launch left is readable: a record is whole or absent.
    const auto record = read_launch_record(server.launch_folder());
    EXPECT_EQ(record.has_value(), fs::exists(server.launch_folder() / kLaunchRecordFileName));

    // The next launch starts from it, and leaves no staging file behind.
    auto again = launch();
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(strays(), std::vector<std::string>{});
    const auto recorded = read_launch_record(server.launch_folder());
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->process_id, again->process_id.value_or(0));
    EXPECT_TRUE(fs::exists(server.data() / kServerOutputFileName));
    ASSERT_TRUE(force_stop());
    fs::remove(server.data() / "fake-server-starts.txt");
  }
  testing::report_stop_points("launch", 0, 1, stop_points, 0, "");
  EXPECT_GT(stop_points, 4u);
}

}  // namespace
}  // namespace kestrine
