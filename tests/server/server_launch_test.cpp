/*
 * Launches, stops and restarts a fake server as a real process and checks the reported state, the
 * signals that arrive and the locks held meanwhile. Two records tie the commands together: the
 * launch record on disk, and the shared process record in memory, which holds the running child
 * with its locks. A launch must name the current revisions of settings and configuration; a stop
 * needs a server held in memory or taken back through the launch record. A stop with restart
 * leaves a watcher that launches later, so the tests wait for recorded starts, exits and watchers
 * before they look.
 */
#include "server/server_launch.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <algorithm>
#include <string>

#include "base/json_record.h"
#include "fixtures/dedicated_server.h"
#include "fixtures/fake_server.h"
#include "fixtures/processes.h"
#include "installations/installation_identity.h"
#include "fixtures/wine_server.h"
#include "platform/lock_file.h"
#include "server/launch_record.h"
#include "server/server_output.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using kestrine::testing::DedicatedServer;

// Expected wherever a stop finds no server of its own: nothing launched, already ended, another
// installation, or a launch record that does not fit the process.
const std::string kNotStartedHere =
    "Manager did not start the running server, so it cannot stop it. Use kill -INT on the server's process group.";
// Expected both for an outdated settings revision and for an installation whose settings were
// never saved.
const std::string kSettingsChanged = "Server launch settings changed. Read them again before starting.";

// An environment variable set for one test and put back afterwards.
class ScopedVariable {
 public:
  // The old value is copied before the variable is changed, since the pointer from getenv may not
  // survive that. The name is kept as a bare pointer and must outlive the object, which string
  // literals do.
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  // A variable that did not exist before is removed again, not left behind as an empty string.
  ~ScopedVariable() { set(old_); }

 private:
  // No value means unset, which a program can tell apart from a variable set to an empty string.
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// Holds one launchable installation together with the revisions a launch has to present. Tests
// make a launch stale by changing a revision here or the file behind it.
class ServerLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::install_fake_server(server.root());
    config_revision = server.write_config("{\"ServerName\":\"Test\",\"SaveSlot\":1}");
    revision = server.save_settings();
  }
  // A watcher can outlast the test body and may still launch. It has to finish before the members,
  // with the record and folders it works on, are destroyed.
  void TearDown() override { testing::wait_for_restart_watchers(); }

  // Reads both revision members at the time of the call, so a test can change them between two
  // launches.
  Result<ServerLaunchState> launch() {
    return start_server_process(server.services, server.launch_folder(), server.executable(),
                                server.installation_id(), revision, config_revision);
  }
  // The interval is how long the restart watcher sleeps between looks. Tests that must act before
  // it wakes pass two or three seconds.
  Result<ServerLaunchState> stop(bool force, bool restart,
                                 std::chrono::milliseconds interval = kRestartWatchInterval) {
    return stop_server_process(server.services, server.launch_folder(), server.executable(),
                               server.installation_id(), force, restart, interval);
  }
  // Asking for the state is more than a read: it can take a running server back into the record
  // and acquire its locks again. A failed read is reported and gives a default state.
  ServerLaunchState state() {
    auto read = build_launch_state(server.services, server.launch_folder(), server.installation_id(),
                                   server.root().string(), server.executable());
    EXPECT_TRUE(read) << read.error().message;
    return read ? *read : ServerLaunchState{};
  }
  // The tests write this before they launch, so the fake server finds its instructions when it
  // starts.
  void behave(std::string_view behaviour) { server.tree.write("server-data/fake-server-behaviour", behaviour); }
  // While held, an interrupted fake server waits before it saves, so a stop is seen in progress.
  void hold_save() { server.tree.write("server-data/fake-server-hold-save", ""); }
  void release_save() { fs::remove(server.data() / "fake-server-hold-save"); }
  // Whether another holder could take the lock file now.
  static bool lock_free(const fs::path& file) { return platform::LockFile::acquire(file).has_value(); }
  std::string output() const { return testing::read_file(server.data() / kServerOutputFileName); }
  // The files in `folder` whose names start with `prefix`.
  static std::vector<std::string> strays(const fs::path& folder, std::string_view prefix) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename().string().starts_with(prefix)) names.push_back(entry.path().filename().string());
    }
    return names;
  }
  // Covers the installation's update lock, the data folder's lock and the launch folder's lock. A
  // running server keeps the first two; the third is free again once the launch has returned.
  bool locks_free() const {
    return lock_free(server.root() / ".corvane-native-update.lock") &&
           lock_free(server.data() / ".kestrine-server.lock") && lock_free(server.launch_folder() / ".launch.lock");
  }

  DedicatedServer server;
  std::string revision;
  std::string config_revision;
};

TEST_F(ServerLaunchTest, LaunchesInItsOwnSessionAndStopsGracefully) {
  auto launched = launch();
  ASSERT_TRUE(launched) << launched.error().message;
  EXPECT_EQ(launched->process_state, "running");
  ASSERT_TRUE(launched->process_id);
  // A running server rules out a second launch of the same installation.
  EXPECT_FALSE(launched->can_launch);

  // The launch can return before the new process has written down its start, so the record is
  // waited for instead of read at once.
  const auto starts = testing::wait_for_fake_server_starts(server.data(), 1);
  ASSERT_EQ(starts.size(), 1u);
  const testing::FakeServerStart& start = starts[0];
  EXPECT_EQ(start.pid, static_cast<long>(*launched->process_id));
  // A session of its own, which it leads: SIGINT to its group reaches it and nothing of ours.
  EXPECT_EQ(start.process_group, start.pid);
  EXPECT_EQ(start.session, start.pid);
  EXPECT_EQ(start.folder, server.root().string());
  EXPECT_EQ(start.argv, (std::vector<std::string>{server.executable(), "-userdatapath", server.data().string()}));
  // Only the standard streams: none of this program's descriptors, the held locks among them.
  std::istringstream descriptors(start.descriptors);
  // The descriptors come as one comma-separated string, such as "0,1,2". An inherited lock
  // descriptor would appear here as a further number.
  for (std::string fd; std::getline(descriptors, fd, ',');) {
    EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2") << start.descriptors;
  }

  // While it runs, the installation's update lock and the data folder's lock are held.
  EXPECT_FALSE(lock_free(server.root() / ".corvane-native-update.lock"));
  EXPECT_FALSE(lock_free(server.data() / ".kestrine-server.lock"));
  EXPECT_TRUE(lock_free(server.launch_folder() / ".launch.lock"));

  // Must come before the stop. Otherwise the server could save and exit so quickly that the stop
  // would already report "stopped".
  hold_save();
  auto stopped = stop(false, false);
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(stopped->process_state, "stopping");
  EXPECT_FALSE(stopped->restart_pending);
  release_save();
  testing::wait_until_server_ended(server.record);

  const ServerLaunchState after = state();
  EXPECT_EQ(after.process_state, "stopped");
  ASSERT_TRUE(after.last_exit);
  EXPECT_EQ(json::to_text(*after.last_exit), "{\"success\":true,\"code\":0}");
  EXPECT_TRUE(after.can_launch);
  // The saved line proves that the interrupt reached the server and that it was given time to
  // finish its work.
  EXPECT_NE(testing::read_file(server.data() / "logs/sotf_log_fake.txt").find("Saved\n"), std::string::npos);
  EXPECT_TRUE(locks_free());
  // A stop without restart must not leave a watcher behind.
  EXPECT_EQ(running_restart_watchers(), 0u);
}

TEST_F(ServerLaunchTest, AForcedStopEndsAServerThatIgnoresInterrupts) {
  behave("ignore-sigint");
  ASSERT_TRUE(launch());
  // The interrupt should meet a server that is already up, so its start is awaited first.
  testing::wait_for_fake_server_starts(server.data(), 1);

  auto asked = stop(false, true);
  ASSERT_TRUE(asked) << asked.error().message;
  EXPECT_EQ(asked->process_state, "stopping");
  EXPECT_TRUE(asked->restart_pending);

  // A second polite stop is refused while the first is in progress; only force gets past it.
  auto again = stop(false, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "A stop is already in progress. Wait for the server to exit, or force it to stop.");

  // Forcing cancels the restart the first stop asked for.
  auto forced = stop(true, true);
  ASSERT_TRUE(forced) << forced.error().message;
  EXPECT_EQ(forced->process_state, "stopped");
  EXPECT_FALSE(forced->restart_pending);
  ASSERT_TRUE(forced->last_exit);
  // A server ended by force reads as code 1, not as the number of the signal that killed it.
  EXPECT_EQ(json::to_text(*forced->last_exit), "{\"success\":false,\"code\":1}");
  EXPECT_TRUE(locks_free());

  // Only after the watchers are gone does a count of one start show that the cancelled restart did
  // not happen.
  testing::wait_for_restart_watchers();
  EXPECT_EQ(testing::fake_server_starts(server.data()).size(), 1u);
  EXPECT_EQ(state().process_state, "stopped");
}

TEST_F(ServerLaunchTest, AServerThatExitsByItselfIsReapedWithItsCode) {
  // This server ends with code 3 without being asked, so no stop is involved in recording its
  // exit.
  behave("exit 3");
  ASSERT_TRUE(launch());
  testing::wait_until_server_ended(server.record);
  // The relay may copy its last words a moment after it has ended.
  ASSERT_TRUE(testing::eventually([&] { return output() == "Failing with 3\n"; }));
  const ServerLaunchState after = state();
  EXPECT_EQ(after.process_state, "stopped");
  ASSERT_TRUE(after.last_exit);
  EXPECT_EQ(json::to_text(*after.last_exit), "{\"success\":false,\"code\":3}");
  // What it said on its way out, from its own console output.
  EXPECT_EQ(after.last_output, std::vector<std::string>{"Failing with 3"});
  EXPECT_TRUE(locks_free());

  // A stop that comes too late finds nothing of its own to stop.
  auto late = stop(false, false);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, kNotStartedHere);
}

TEST_F(ServerLaunchTest, AServerEndedByTheInterruptReadsAsEndedByCtrlC) {
  // This server lets the interrupt kill it instead of saving first, so it has no exit code of its
  // own. The expected number is the one reported for an end by Ctrl+C.
  behave("die-on-sigint");
  ASSERT_TRUE(launch());
  testing::wait_for_fake_server_starts(server.data(), 1);
  ASSERT_TRUE(stop(false, false));
  // It ends at once; the stop may already have seen that.
  EXPECT_TRUE(testing::eventually([&] { return state().process_state == "stopped"; }));
  const ServerLaunchState after = state();
  ASSERT_TRUE(after.last_exit);
  EXPECT_EQ(json::to_text(*after.last_exit), "{\"success\":false,\"code\":-1073741510}");
}

TEST_F(ServerLaunchTest, EachLaunchKeepsItsOwnConsoleOutput) {
  // Left in place so that the first launch, too, has an older output file to replace.
  server.tree.write("server-data/kestrine-server-console.log", "an earlier run's output\n");
  behave("exit 4");
  ASSERT_TRUE(launch());
  testing::wait_until_server_ended(server.record);
  // The output is copied by a relay that can lag behind the server's end, so the text is polled
  // for.
  EXPECT_TRUE(testing::eventually([&] { return output() == "Failing with 4\n"; })) << output();
  // Replaced, never appended to, and nothing of the staging left.
  behave("exit 5");
  ASSERT_TRUE(launch());
  testing::wait_until_server_ended(server.record);
  EXPECT_TRUE(testing::eventually([&] { return output() == "Failing with 5\n"; })) << output();
  // Staging files share this prefix, which has a leading dot and a trailing hyphen, so the
  // finished output file does not match it.
  EXPECT_EQ(strays(server.data(), ".kestrine-server-console-"), std::vector<std::string>{});
}

TEST_F(ServerLaunchTest, ARunningServerIsTakenBackAfterTheProgramStartsAgain) {
  auto launched = launch();
  ASSERT_TRUE(launched) << launched.error().message;
  testing::wait_for_fake_server_starts(server.data(), 1);
  // Kept because the test remains the real parent and has to collect the process itself at the
  // end.
  const pid_t pid = static_cast<pid_t>(*launched->process_id);
  // The program ends: its record, with the process descriptor and both locks, is gone; the server
  // runs on.
  server.record.lock()->child.reset();
  EXPECT_TRUE(locks_free());

  // An empty record plays the restarted program: it knows nothing of the server until the launch
  // record on disk leads it there.
  SharedServerProcessRecord restarted;
  const ServerGuardServices again{server.process_list, restarted};
  auto taken = build_launch_state(again, server.launch_folder(), server.installation_id(), server.root().string(),
                                  server.executable());
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(taken->process_state, "running");
  EXPECT_EQ(taken->process_id, static_cast<uint32_t>(pid));
  // Taking the server back must also take its locks again, or an update could start under a
  // running server.
  EXPECT_FALSE(lock_free(server.root() / ".corvane-native-update.lock"));
  EXPECT_FALSE(lock_free(server.data() / ".kestrine-server.lock"));

  hold_save();
  // The stop goes through the new record, so the interrupt is sent by a program that did not start
  // this server.
  auto stopping = stop_server_process(again, server.launch_folder(), server.executable(), server.installation_id(),
                                      false, false);
  ASSERT_TRUE(stopping) << stopping.error().message;
  EXPECT_EQ(stopping->process_state, "stopping");
  release_save();
  testing::wait_until_server_ended(restarted);
  auto after = build_launch_state(again, server.launch_folder(), server.installation_id(), server.root().string(),
                                  server.executable());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->process_state, "stopped");
  // How it ended is known only to its parent.
  EXPECT_FALSE(after->last_exit);
  EXPECT_TRUE(locks_free());
  EXPECT_NE(testing::read_file(server.data() / "logs/sotf_log_fake.txt").find("Saved\n"), std::string::npos);
  int status = 0;
  // The taken-back record cannot collect the exit status, so it is still waiting here. Exit code 0
  // shows a graceful end, and the call also clears the ended process away.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(ServerLaunchTest, AForcedStopEndsAServerTakenBack) {
  auto launched = launch();
  ASSERT_TRUE(launched) << launched.error().message;
  testing::wait_for_fake_server_starts(server.data(), 1);
  const pid_t pid = static_cast<pid_t>(*launched->process_id);
  // Drops the child and its locks while the server goes on running, as if the program had ended.
  server.record.lock()->child.reset();

  SharedServerProcessRecord restarted;
  const ServerGuardServices again{server.process_list, restarted};
  // No state is read first, so the stop itself has to find the server through the launch record.
  auto forced = stop_server_process(again, server.launch_folder(), server.executable(), server.installation_id(),
                                    true, false);
  ASSERT_TRUE(forced) << forced.error().message;
  EXPECT_EQ(forced->process_state, "stopped");
  EXPECT_TRUE(locks_free());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The signal shows that force used SIGKILL and did not stop at the interrupt.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_F(ServerLaunchTest, OnlyTheExactProcessOfTheRecordIsTakenBack) {
  // Each case a process of the test's that the record names in one way wrongly.
  const std::string server_argv0 = server.executable();
  // The first case is the control that must be taken back. The next three change one field of a
  // true record; the last two leave the record true but describe a process that is not this
  // installation's server.
  const struct {
    const char* label;
    std::function<void(LaunchRecord&)> spoil;
    std::string argv0;  // the process's own
  } cases[] = {
      {"the same record", [](LaunchRecord&) {}, server_argv0},
      {"another start time", [](LaunchRecord& r) { r.start_ticks += 1; }, server_argv0},
      {"another boot", [](LaunchRecord& r) { r.boot_id = "00000000-0000-0000-0000-000000000000"; }, server_argv0},
      {"another program", [](LaunchRecord& r) { r.process_name = "/bin/sleep"; }, server_argv0},
      // Everything in the record true of the process, but the process is not the server program.
      {"another program named as it shows itself", [](LaunchRecord&) {}, "sleep"},
      {"another program by its own path", [](LaunchRecord&) {}, "/bin/sleep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Process group 0 puts the sleeper in a group of its own, so an interrupt sent to that group
    // does not hit the test program.
    auto sleeper = testing::ChildProcess::sleeper(c.argv0, {.process_group = 0});
    // Reads the identity from the live process, so the record is true until spoil changes it. The
    // installation, executable and data folder are then filled in to match, leaving the spoiled
    // field as the sole difference.
    auto record = describe_launch(static_cast<uint32_t>(sleeper.pid()), c.argv0, 0);
    ASSERT_TRUE(record) << record.error().message;
    record->installation_id = server.installation_id();
    record->executable = server.executable();
    record->data_directory = server.data().string();
    c.spoil(*record);
    ASSERT_TRUE(write_launch_record(server.launch_folder(), *record));

    // A fresh record for each case forces the decision to rest on the launch record on disk.
    SharedServerProcessRecord restarted;
    const ServerGuardServices again{server.process_list, restarted};
    auto stopped = stop_server_process(again, server.launch_folder(), server.executable(), server.installation_id(),
                                       false, false);
    if (std::string_view(c.label) == "the same record") {
      ASSERT_TRUE(stopped) << stopped.error().message;
      // The control case really is signalled: the sleeper dies of SIGINT, which shows that the
      // refusals below come from the mismatch.
      const int status = sleeper.wait();
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    } else {
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error().message, kNotStartedHere);
      EXPECT_TRUE(locks_free());
      // Never signalled: it still runs until the test ends it.
      EXPECT_EQ(::waitpid(sleeper.pid(), nullptr, WNOHANG), 0);
    }
  }
}

TEST_F(ServerLaunchTest, LaunchRefusals) {
  // Each case spoils one condition. The SaveMode case stores the new configuration revision, so
  // the launch gets past the staleness check, while the stale configuration case keeps the old one
  // on purpose. The last case replaces the program with two bytes that the system cannot execute.
  const struct {
    const char* label;
    // These run inside the loop, just before the launch, and change the fixture by reference.
    std::function<void()> arrange;
    std::string message;
  } cases[] = {
      {"stale launch settings", [&] { revision = std::string(64, '0'); }, kSettingsChanged},
      {"stale configuration",
       [&] { server.write_config("{\"ServerName\":\"Edited\"}"); },
       "dedicatedserver.cfg changed. Read its current save settings before starting."},
      {"SaveMode new in any case",
       [&] { config_revision = server.write_config("{\"SaveMode\":\"nEw\"}"); },
       "SaveMode must be Continue to launch through Manager. New would overwrite the selected save slot."},
      {"a server started elsewhere", [&] { server.run("SonsOfTheForestDS.exe"); },
       "Stop the Sons of the Forest dedicated server before making changes."},
      {"an executable that cannot run", [&] { server.tree.write("servers/server/SonsOfTheForestDS.exe", "MZ"); },
       "Could not start the dedicated server: Exec format error (os error 8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.arrange();
    auto launched = launch();
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().message, c.message);
    // Nothing stays held and nothing was started.
    EXPECT_FALSE(server.record.lock()->child);
    EXPECT_TRUE(lock_free(server.root() / ".corvane-native-update.lock"));
    EXPECT_TRUE(lock_free(server.data() / ".kestrine-server.lock"));
    // Both locks being free is not enough: a server started and then dropped would have left a
    // start record.
    EXPECT_TRUE(testing::fake_server_starts(server.data()).empty());
    // Back to a launchable server for the next case.
    testing::install_fake_server(server.root());
    config_revision = server.write_config("{\"ServerName\":\"Test\",\"SaveSlot\":1}");
    // The saved settings were not touched, only this copy of their revision, so the current one is
    // read back. If none were found, the empty string would make the next launch fail as stale.
    revision = state().revision.value_or("");
    // Removes the server that one case showed as running, which would otherwise block the launches
    // after it. The folder itself is made again, empty.
    fs::remove_all(server.processes.root());
    fs::create_directories(server.processes.root());
  }
}

TEST_F(ServerLaunchTest, WithoutSavedSettingsTheLaunchIsRefused) {
  // A second, separate server whose settings are never saved. The fixture's revisions are passed
  // along, but there is nothing for them to match.
  DedicatedServer unsaved("unsaved");
  testing::install_fake_server(unsaved.root());
  auto launched = start_server_process(unsaved.services, unsaved.launch_folder(), unsaved.executable(),
                                       unsaved.installation_id(), revision, config_revision);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().message, kSettingsChanged);
}

TEST_F(ServerLaunchTest, OnlyTheServerOfThisInstallationCanBeStopped) {
  auto none = stop(false, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kNotStartedHere);

  auto launched = launch();
  ASSERT_TRUE(launched) << launched.error().message;
  testing::wait_for_fake_server_starts(server.data(), 1);
  // The running server is visible to the guards as the real process it is.
  server.processes.show_real(static_cast<pid_t>(*launched->process_id));

  // The running server is now visible in the process list, so this launch is turned away by the
  // same check that guards against servers started elsewhere.
  auto second = launch();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Stop the Sons of the Forest dedicated server before making changes.");

  // The other installation uses the same launch folder, so the folder alone does not tell whose
  // server is running; the installation must match as well. Even force does not get around that.
  const fs::path other_root = server.make_installation("other");
  auto other = stop_server_process(server.services, server.launch_folder(),
                                   (other_root / "SonsOfTheForestDS.exe").string(),
                                   installations::installation_identity(other_root.string()), true, false);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, kNotStartedHere);
  EXPECT_EQ(state().process_state, "running");
  // Ends the real process so that it does not outlive the test.
  EXPECT_TRUE(stop(true, false));
}

TEST_F(ServerLaunchTest, ARestartStartsTheServerAgainAfterItExits) {
  auto launched = launch();
  ASSERT_TRUE(launched) << launched.error().message;
  testing::wait_for_fake_server_starts(server.data(), 1);

  auto stopped = stop(false, true);
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_TRUE(stopped->restart_pending);
  // Waiting for two starts covers both the first server's exit and the watcher's launch.
  const auto starts = testing::wait_for_fake_server_starts(server.data(), 2);
  // The second start can be recorded before the watcher has finished, so the state is read once it
  // is done.
  testing::wait_for_restart_watchers();

  const ServerLaunchState after = state();
  EXPECT_EQ(after.process_state, "running");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(after.process_id, static_cast<uint32_t>(starts[1].pid));
  EXPECT_NE(starts[1].pid, starts[0].pid);
  EXPECT_FALSE(after.restart_pending);
  EXPECT_FALSE(after.restart_problem);
  // The first server's exit is no longer reported once its successor runs.
  EXPECT_FALSE(after.last_exit);
  EXPECT_TRUE(stop(true, false));
}

TEST_F(ServerLaunchTest, ARestartAfterTheConfigurationChangedLeavesItsProblem) {
  ASSERT_TRUE(launch());
  testing::wait_for_fake_server_starts(server.data(), 1);
  // The two seconds leave room to edit the configuration before the watcher tries its launch,
  // which is then refused like a manual one.
  ASSERT_TRUE(stop(false, true, std::chrono::seconds(2)));
  server.write_config("{\"ServerName\":\"Edited\"}");
  testing::wait_for_restart_watchers();

  const ServerLaunchState after = state();
  EXPECT_EQ(after.process_state, "stopped");
  EXPECT_EQ(after.restart_problem, "dedicatedserver.cfg changed. Read its current save settings before starting.");
  // Still one start, so the refused restart did not run a server.
  EXPECT_EQ(testing::fake_server_starts(server.data()).size(), 1u);
  // The next stop request clears it.
  EXPECT_FALSE(stop(false, false));
  EXPECT_FALSE(state().restart_problem);
}

TEST_F(ServerLaunchTest, AManualLaunchBeforeTheWatcherWakesIsTheRestart) {
  ASSERT_TRUE(launch());
  testing::wait_for_fake_server_starts(server.data(), 1);
  // The watcher sleeps long enough for the server to end and be launched again by hand.
  ASSERT_TRUE(stop(false, true, std::chrono::seconds(3)));
  testing::wait_until_server_ended(server.record);
  // The server has already ended, but while its restart is pending the state still reads
  // "stopping".
  EXPECT_EQ(state().process_state, "stopping");

  auto manual = launch();
  ASSERT_TRUE(manual) << manual.error().message;
  // The manual launch settles the pending restart, so the watcher has nothing left to do when it
  // wakes.
  EXPECT_FALSE(manual->restart_pending);
  testing::wait_for_restart_watchers();

  const ServerLaunchState after = state();
  EXPECT_EQ(after.process_state, "running");
  EXPECT_EQ(after.process_id, manual->process_id);
  EXPECT_FALSE(after.restart_problem);
  // Two starts and not three: the first launch and the manual one.
  EXPECT_EQ(testing::fake_server_starts(server.data()).size(), 2u);
  EXPECT_TRUE(stop(true, false));
}

TEST_F(ServerLaunchTest, TheWatcherRestartsAServerAnotherCommandReaped) {
  ASSERT_TRUE(launch());
  testing::wait_for_fake_server_starts(server.data(), 1);
  ASSERT_TRUE(stop(false, true, std::chrono::seconds(2)));
  testing::wait_until_server_ended(server.record);
  // This stop reaps the ended server first, and then has nothing of its own to stop.
  auto late = stop(false, false);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, kNotStartedHere);

  // The second start has to come from the watcher, since the test itself launches just once.
  testing::wait_for_fake_server_starts(server.data(), 2);
  testing::wait_for_restart_watchers();
  EXPECT_EQ(state().process_state, "running");
  EXPECT_TRUE(stop(true, false));
}

TEST_F(ServerLaunchTest, AWindowsProgramRunsThroughWine) {
  // The fake server stands in for wine too: it records the command line wine was given.
  testing::install_fake_server(server.root(), "wine");
  // Builds the smallest header needed here: "MZ" at the start, the value 0x80 at offset 0x3C, and
  // the PE signature at 0x80 where that value points. The two bytes "MZ" alone, as in the refusal
  // cases, are not run through Wine.
  std::string program(256, '\0');
  program.replace(0, 2, "MZ");
  program[0x3C] = static_cast<char>(0x80);
  // The length 4 is given because the signature ends in two zero bytes, which a plain C string
  // would cut off.
  program.replace(0x80, 4, std::string("PE\0\0", 4));
  server.tree.write("servers/server/SonsOfTheForestDS.exe", program);
  {
    // The variable is needed during the launch alone; the block puts it back before the rest of
    // the test.
    const ScopedVariable wine("KESTRINE_WINE", (server.root() / "wine").string());
    auto launched = launch();
    ASSERT_TRUE(launched) << launched.error().message;
  }
  const auto starts = testing::wait_for_fake_server_starts(server.data(), 1);
  ASSERT_EQ(starts.size(), 1u);
  // Wine shows the root folder as drive Z:, so a data folder such as /a/b is passed as Z:\a\b. The
  // program's own path keeps its Unix form.
  std::string z_path = "Z:" + server.data().string();
  std::replace(z_path.begin(), z_path.end(), '/', '\\');
  EXPECT_EQ(starts[0].argv, (std::vector<std::string>{(server.root() / "wine").string(),
                                                      (server.root() / "SonsOfTheForestDS.exe").string(),
                                                      "-userdatapath", z_path}));
  EXPECT_EQ(starts[0].folder, server.root().string());
  EXPECT_TRUE(stop(false, false));
  // The next launch must fail for want of Wine, so the running server has to be gone first.
  testing::wait_until_server_ended(server.record);

  // Unset explicitly, in case the surrounding environment names a Wine program. PATH then points
  // at an empty folder, so neither way of finding Wine can succeed.
  const ScopedVariable no_wine("KESTRINE_WINE", std::nullopt);
  const ScopedVariable path("PATH", server.tree.make_dir("empty-path").string());
  auto refused = launch();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Could not start the dedicated server: Wine was not found on PATH. Install Wine, or name its wine program "
            "in KESTRINE_WINE.");
  // A launch refused at this point must give back whatever locks it had taken.
  EXPECT_TRUE(locks_free());
}

}  // namespace
}  // namespace kestrine
