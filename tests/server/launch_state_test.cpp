/*
 * Checks what read_launch_state reports about one installation, by arranging files, child
 * processes and the shared process record of a DedicatedServer fixture and then reading the state.
 * Trouble with the configuration, the process or a pending restore goes into separate problem
 * fields, and the tests fix which of them also block saving or launching. Since the state is read
 * anew each time, a test can change the record or the disk and read again. Problem sentences are
 * compared in full, so rewording one means changing it here too.
 */
#include "server/launch_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json_record.h"
#include "fixtures/dedicated_server.h"
#include "fixtures/processes.h"
#include "fixtures/profile_samples.h"
#include "fixtures/server_record.h"
#include "installations/installation_identity.h"
#include "server/launch_commands.h"
#include "server/launch_settings.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using kestrine::testing::ChildProcess;
using kestrine::testing::DedicatedServer;

// Expected as the save problem while a server process runs and also while a restart is due,
// whichever installation the process belongs to.
const std::string kStopAll =
    "Stop all Sons of the Forest dedicated-server processes before changing the data folder or starting another "
    "server.";
// Without saved settings this text fills both the configuration and the launch problem, yet saving
// stays allowed, because choosing the folder is the way out.
const std::string kChooseFolder = "Choose the data folder used by this dedicated server.";
// Blocks saving as well as launching, but leaves config_problem empty because the configuration
// itself still reads correctly.
const std::string kRestorePending =
    "A native save-folder restore is pending. Read World recovery and explicitly finish or undo it before launching "
    "or changing the data folder.";

// Googletest builds a new fixture object for every test, so neither the record nor the settings of
// one test reach the next.
class LaunchStateTest : public ::testing::Test {
 protected:
  ServerLaunchState state() { return state_of(server.executable(), server.installation_id()); }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
  // the caller gets an empty state, so its own checks still run without touching a missing value.
  // The error message is evaluated only when the check fails.
  ServerLaunchState state_of(const std::string& executable, const std::string& id) {
    auto read = read_launch_state(server.services, server.launch_folder(), executable, id);
    EXPECT_TRUE(read) << read.error().message;
    return read ? *read : ServerLaunchState{};
  }

  // Hands a started child to the record the way a launch does, with the installation's locks.
  void adopt(ChildProcess child, const std::string& installation_id, const fs::path& root, const fs::path& data) {
    // The update lock lies in the installation root and the server lock in the data folder, so
    // root, data and installation_id must all describe the same installation.
    testing::adopt_server(server.record, std::move(child), installation_id, root / ".corvane-native-update.lock",
                          data / ".kestrine-server.lock");
  }

  DedicatedServer server;
};

TEST_F(LaunchStateTest, WithoutSettingsOrServersTheFolderMustBeChosen) {
  const ServerLaunchState read = state();
  // Comparing the whole text also fixes the key order and the rule that absent values are written
  // as null. A new field in the state makes this check fail until it is added here.
  EXPECT_EQ(json::to_text(read),
            "{\"installationId\":\"" + server.installation_id() + "\",\"root\":\"" + server.root().string() +
                "\",\"dataDirectory\":null,\"revision\":null,\"configPath\":null,\"configRevision\":null,"
                "\"config\":null,"
                "\"configProblem\":\"" + kChooseFolder +
                "\",\"processState\":\"stopped\",\"processId\":null,\"lastExit\":null,\"processProblem\":null,"
                "\"restartPending\":false,\"restartProblem\":null,\"canSave\":true,\"saveProblem\":null,"
                "\"canLaunch\":false,\"launchProblem\":\"" + kChooseFolder + "\",\"stoppingSeconds\":null,\"lastOutput\":null}");
}

TEST_F(LaunchStateTest, SavedSettingsShowTheConfiguration) {
  const std::string config = server.write_config("{\"ServerName\":\"Kestrine\",\"MaxPlayers\":16}");
  const std::string revision = server.save_settings();
  const ServerLaunchState read = state();
  EXPECT_EQ(read.data_directory, server.data().string());
  // Settings and configuration have separate revisions: this one comes from save_settings, while
  // config_revision must match what write_config returned.
  EXPECT_EQ(read.revision, revision);
  EXPECT_EQ(read.config_path, (server.data() / "dedicatedserver.cfg").string());
  EXPECT_EQ(read.config_revision, config);
  ASSERT_TRUE(read.config);
  // The file sets only the name and the player count. Continue, slot 1 and disabled log files are
  // the defaults filled in by the configuration reader.
  EXPECT_EQ(json::to_text(*read.config),
            "{\"serverName\":\"Kestrine\",\"saveMode\":\"Continue\",\"saveSlot\":1,\"maxPlayers\":16,"
            "\"logFilesEnabled\":false}");
  EXPECT_FALSE(read.config_problem);
  EXPECT_EQ(read.process_state, "stopped");
  EXPECT_TRUE(read.can_save);
  EXPECT_TRUE(read.can_launch) << read.launch_problem.value_or("");
}

// Each case must block launching, but only the pending restore also blocks saving. SaveMode New
// shows that a configuration can be valid, with no config_problem, and still be refused for
// launch.
TEST_F(LaunchStateTest, ProblemsOfTheConfigurationAndTheInstallation) {
  server.save_settings();
  const struct {
    const char* label;
    // Runs after the loop has put a usable setup back, so each case spoils just one thing.
    std::function<void()> arrange;
    std::optional<std::string> config_problem;
    std::optional<std::string> save_problem;
    std::string launch_problem;
  } cases[] = {
      {"SaveMode New", [&] { server.write_config("{\"SaveMode\":\"New\"}"); }, std::nullopt, std::nullopt,
       "SaveMode is New. The native server would overwrite its selected save slot on every start. Set SaveMode to "
       "Continue in dedicatedserver.cfg before launching through Manager."},
      {"no dedicatedserver.cfg", [&] { fs::remove(server.data() / "dedicatedserver.cfg"); },
       "The server data folder has no dedicatedserver.cfg. Create the native server configuration before launching.",
       std::nullopt,
       "The server data folder has no dedicatedserver.cfg. Create the native server configuration before launching."},
      {"a pending world restore", [&] { server.tree.write("server-data/.kestrine-world-backups/pending.json", "?"); },
       std::nullopt, kRestorePending, kRestorePending},
      {"an unfinished package plan",
       [&] {
         // The pending plan alone is enough to refuse a launch; it affects neither the
         // configuration problem nor saving.
         server.store_profile(
             [](mod_profile::ModProfile& p) { p.pending_plan = testing::sample_catalog_plan("plan", "alpha"); });
       },
       std::nullopt, std::nullopt,
       "This installation has an unfinished Manager package plan. Finish or roll back that plan before starting; "
       "launch does not install or recover packages."},
      {"a deleted data folder", [&] { fs::remove_all(server.data()); },
       "Could not inspect " + server.data().string() + ": No such file or directory (os error 2)", std::nullopt,
       "Could not inspect " + server.data().string() + ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // These steps undo what an earlier case did. The folder comes first because the configuration
    // is written into it, and removing something that is not there is no error, so the first case
    // passes through as well.
    fs::create_directories(server.data());
    server.write_config("{}");
    fs::remove_all(server.data() / ".kestrine-world-backups");
    fs::remove(server.root() / "kestrine-profile.lock.json");
    c.arrange();
    const ServerLaunchState read = state();
    EXPECT_EQ(read.config_problem, c.config_problem);
    EXPECT_EQ(read.save_problem, c.save_problem);
    // can_save must agree with the absence of a save problem: the pending restore gives a sentence
    // and false, the other cases give no sentence and true.
    EXPECT_EQ(read.can_save, !c.save_problem);
    EXPECT_EQ(read.launch_problem, c.launch_problem);
    EXPECT_FALSE(read.can_launch);
  }
}

TEST_F(LaunchStateTest, ASavedFolderThatIsNoLongerCanonicalMustBeChosenAgain) {
  server.save_settings();
  // Edited by hand: the same folder, spelled with a doubled separator.
  const std::string doubled = server.tree.root().string() + "//" + server.data().filename().string();
  // Only the spelling of the folder is wrong: version, identity and executable are valid. With a
  // root of /tmp/t and a folder named server-data the saved path is /tmp/t//server-data, which
  // opens the same folder but differs as text.
  server.tree.write(fs::relative(server.settings_file(), server.tree.root()).string(),
                    encode_launch_settings(Settings{1, server.installation_id(), server.executable(), doubled}));
  const ServerLaunchState read = state();
  // The saved spelling is reported unchanged, while the configuration behind it gets no revision.
  EXPECT_EQ(read.data_directory, doubled);
  EXPECT_EQ(read.config_problem, "The server data folder changed. Choose it again before starting.");
  EXPECT_FALSE(read.config_revision);
  EXPECT_FALSE(read.can_launch);
}

TEST_F(LaunchStateTest, UnreadableSettingsFailTheWholeState) {
  server.save_settings();
  server.tree.write(fs::relative(server.settings_file(), server.tree.root()).string(), "nonsense");
  // Calls the reader directly because state() expects success. Damaged settings are an error of
  // the whole call, not a problem field in a returned state.
  auto read = read_launch_state(server.services, server.launch_folder(), server.executable(), server.installation_id());
  ASSERT_FALSE(read);
  // The first letter could begin null, the second cannot continue it, hence column 2.
  EXPECT_EQ(read.error().message,
            "Server launch settings are invalid or unsupported: expected ident at line 1 column 2. The saved file was "
            "preserved.");
}

TEST_F(LaunchStateTest, AServerOfAnotherInstallationMakesThisOneOther) {
  server.save_settings();
  const fs::path other_root = server.make_installation("other");
  const std::string other_exe = (other_root / "SonsOfTheForestDS.exe").string();
  const std::string other_id = installations::installation_identity(other_root.string());
  adopt(ChildProcess::sleeper("SonsOfTheForestDS.exe"), server.installation_id(), server.root(), server.data());

  const ServerLaunchState mine = state();
  EXPECT_EQ(mine.process_state, "running");
  // The temporary lock lasts until the end of this statement, so the child is read while the
  // record is held.
  EXPECT_EQ(mine.process_id, static_cast<uint32_t>(server.record.lock()->child->process_id));
  EXPECT_EQ(mine.save_problem, kStopAll);
  EXPECT_FALSE(mine.can_save);

  // The same record read for another installation: the process blocks it too, but its id is shown
  // only to the owner.
  const ServerLaunchState theirs = state_of(other_exe, other_id);
  EXPECT_EQ(theirs.process_state, "other");
  EXPECT_FALSE(theirs.process_id);
  EXPECT_EQ(theirs.save_problem, kStopAll);
  EXPECT_EQ(theirs.launch_problem, kStopAll);
  EXPECT_FALSE(theirs.can_save);
  EXPECT_FALSE(theirs.can_launch);

  EXPECT_FALSE(mine.stopping_seconds);
  {
    // The inner block gives up the record before state() reads that same record.
    auto held = server.record.lock();
    held->stopping = true;
    // Backdating the stop avoids a real wait of 95 seconds. The upper bound below leaves a minute
    // for a slow run, yet would still catch a wrong unit such as 95000 milliseconds.
    held->stop_sent_at = std::chrono::steady_clock::now() - std::chrono::seconds(95);
  }
  const ServerLaunchState stopping = state();
  EXPECT_EQ(stopping.process_state, "stopping");
  // How long the stop has waited, for the page to say so and to point to a forced stop.
  ASSERT_TRUE(stopping.stopping_seconds);
  EXPECT_GE(*stopping.stopping_seconds, 95u);
  EXPECT_LT(*stopping.stopping_seconds, 95u + 60u);
}

TEST_F(LaunchStateTest, AServerStartedElsewhereMakesEveryInstallationOther) {
  // This process is started without being adopted, so the record cannot name an owner and even the
  // fixture's own installation reads as other.
  server.run("SonsOfTheForestDS.exe");
  const ServerLaunchState read = state();
  EXPECT_EQ(read.process_state, "other");
  EXPECT_FALSE(read.process_id);
  EXPECT_EQ(read.save_problem, kStopAll);
}

TEST_F(LaunchStateTest, AnEndedServerLeavesItsExitToItsOwnInstallation) {
  server.save_settings();
  const fs::path other_root = server.make_installation("other");
  adopt(ChildProcess::spawn("/bin/sh", {"sh", "-c", "exit 3"}), server.installation_id(), server.root(),
        server.data());
  // The child ends in its own time; without this wait the state could still be running when it is
  // read.
  testing::wait_until_server_ended(server.record);

  const ServerLaunchState mine = state();
  EXPECT_EQ(mine.process_state, "stopped");
  ASSERT_TRUE(mine.last_exit);
  EXPECT_EQ(json::to_text(*mine.last_exit), "{\"success\":false,\"code\":3}");
  EXPECT_TRUE(mine.can_save);

  // The exit is kept with the installation's identity, so another installation sees none.
  const ServerLaunchState theirs =
      state_of((other_root / "SonsOfTheForestDS.exe").string(),
               installations::installation_identity(other_root.string()));
  EXPECT_FALSE(theirs.last_exit);
}

TEST_F(LaunchStateTest, ADueRestartReadsAsStopping) {
  {
    auto held = server.record.lock();
    // No process is started here. The due restart alone turns the state to stopping and blocks
    // saving, which covers the gap between the old process and the new one.
    held->restart_due = server.installation_id();
    held->restart_problem = ServerRestartProblem{server.installation_id(), "Could not start."};
    // A negative code has to come through unchanged, so the exit code must stay signed.
    held->last_exit = ServerExit{server.installation_id(), -1073741510, false};
  }
  const ServerLaunchState read = state();
  EXPECT_EQ(read.process_state, "stopping");
  EXPECT_TRUE(read.restart_pending);
  EXPECT_EQ(read.restart_problem, "Could not start.");
  ASSERT_TRUE(read.last_exit);
  EXPECT_EQ(read.last_exit->code, -1073741510);
  EXPECT_EQ(read.save_problem, kStopAll);
}

TEST_F(LaunchStateTest, AnUnknownProcessStateBlocksSavingAndLaunching) {
  const testing::UnreadableProcessList unreadable(platform::ProcessListFailure::Stage::Walk, 5);
  const std::string list_problem =
      "Could not enumerate running processes (Windows error 5). Dedicated server changes require a known process "
      "status.";
  // Pairs the failing process list with the fixture's working record, so the list is the only
  // fault. No settings are saved either, yet the launch problem is the list failure: process
  // trouble goes ahead of the missing folder.
  auto read = read_launch_state(ServerGuardServices{unreadable, server.record}, server.launch_folder(),
                                server.executable(), server.installation_id());
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->process_state, "unknown");
  EXPECT_EQ(read->process_problem, list_problem);
  EXPECT_EQ(read->save_problem, list_problem);
  EXPECT_EQ(read->launch_problem, list_problem);
  EXPECT_FALSE(read->can_save);
  EXPECT_FALSE(read->can_launch);

  // A record an earlier holder left half-changed.
  server.record.lock().mark_broken();
  // state() goes back to the fixture's own process list, so the unknown state now comes from the
  // broken record, and no pending restart is reported from it.
  const ServerLaunchState broken = state();
  EXPECT_EQ(broken.process_state, "unknown");
  EXPECT_EQ(broken.process_problem, "The server process record is unavailable. Restart Manager before trying again.");
  EXPECT_FALSE(broken.restart_pending);
  EXPECT_FALSE(broken.can_save);
}

}  // namespace
}  // namespace kestrine
