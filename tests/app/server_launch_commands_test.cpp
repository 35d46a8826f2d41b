// The launch settings commands as the page calls them: argument names, answers, messages.
#include <gtest/gtest.h>

#include <string>

#include "app/command_call.h"
#include "app/dispatcher.h"
#include "base/json.h"
#include "base/sha256.h"
#include "fixtures/dedicated_server.h"
#include "fixtures/fake_server.h"
#include "platform/lock_file.h"
#include "server/launch_state.h"
#include "server/server_console.h"

namespace kestrine::app {
namespace {

using kestrine::testing::DedicatedServer;

// Runs each launch command through a real dispatcher against a temporary dedicated server
// installation. Answers are checked as raw JSON text or parsed into ServerLaunchState, and a
// refused call answers with its message as a quoted JSON string.
class ServerLaunchCommandsTest : public ::testing::Test {
 protected:
  // The commands use the program's own record: a server a failed test left there must not outlive it.
  void TearDown() override {
    // The record stays locked through kill, wait and reset, so no other holder of the lock sees a
    // child that is half cleaned up.
    auto held = server_process_record().lock();
    // Tests that launched nothing, or stopped their server, leave no child here.
    if (!held->child) return;
    ::kill(-held->child->process_id, SIGKILL);
    // SIGKILL only requests the end. This wait blocks until the process is really gone and reaps
    // it, so it neither stays a zombie nor still uses the folders when the fixture is destroyed.
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(held->child->process.get()), &info, WEXITED);
    // Cleared last, because the wait above still needs the process descriptor held by the child.
    held->child.reset();
  }

  // Sends one command and returns its settled answer; args_json must be a complete JSON object,
  // braces included.
  shell::CommandAnswer call(std::string command, std::string args_json) {
    return testing::call_command(dispatcher, std::move(command), std::move(args_json));
  }
  // Returns the two keys that name the installation, without braces, so that a test can append
  // further keys before closing the object. The path goes through json::quote because it may hold
  // characters that need escaping.
  std::string reference() const {
    return "\"executable\":" + json::quote(server.executable()) + ",\"installationId\":\"" +
           server.installation_id() + "\"";
  }

  // Must stay declared before the dispatcher, which keeps a pointer to this object's process list:
  // members are built in this order and destroyed in reverse.
  DedicatedServer server;
  const Dispatcher dispatcher{Services{.processes = &server.process_list}};
};

// Takes the settings through their revisions: none before the first save, then the hash of the
// saved file, which a later write has to name. The last two writes are refused for different
// reasons, a wrong revision and a running server.
TEST_F(ServerLaunchCommandsTest, ReadAndWriteTheLaunchSettings) {
  auto read = call("read_server_launch", "{" + reference() + "}");
  ASSERT_TRUE(read.success) << read.json;
  auto state = json::from_text<ServerLaunchState>(read.json);
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_FALSE(state->revision);
  EXPECT_EQ(state->process_state, "stopped");

  // A missing expected revision reads as null: the page read no settings.
  auto written = call("write_server_launch",
                      "{" + reference() + ",\"dataDirectory\":" + json::quote(server.data().string()) + "}");
  ASSERT_TRUE(written.success) << written.json;
  state = json::from_text<ServerLaunchState>(written.json);
  ASSERT_TRUE(state) << state.error().message;
  // The revision is the SHA-256 of the settings file's bytes, so a change to the file's content
  // also changes the revision.
  EXPECT_EQ(state->revision, sha256_hex(testing::read_file(server.settings_file())));
  EXPECT_EQ(state->data_directory, server.data().string());
  EXPECT_TRUE(state->can_launch);

  // An explicit null means the same as the key left out above. It was right while no settings
  // existed, but the first write has since created them, so the same claim is now stale.
  auto stale = call("write_server_launch", "{" + reference() + ",\"expectedRevision\":null,\"dataDirectory\":" +
                                               json::quote(server.data().string()) + "}");
  EXPECT_FALSE(stale.success);
  EXPECT_EQ(stale.json, json::quote("Server launch settings changed. Read them again before saving."));

  server.run("SonsOfTheForestDS.exe");
  // This call names the current revision, so the running server is the only reason left to refuse
  // it.
  auto running = call("write_server_launch", "{" + reference() + ",\"expectedRevision\":" +
                                                 json::quote(*state->revision) + ",\"dataDirectory\":" +
                                                 json::quote(server.data().string()) + "}");
  EXPECT_FALSE(running.success);
  EXPECT_EQ(running.json, json::quote("Stop the Sons of the Forest dedicated server before making changes."));
}

// The arguments are read before the command touches the disk: besides the message, the test checks
// that not even the launch folder was created.
TEST_F(ServerLaunchCommandsTest, AMissingArgumentFailsBeforeAnyWork) {
  auto answer = call("write_server_launch", "{" + reference() + "}");
  EXPECT_FALSE(answer.success);
  EXPECT_EQ(answer.json, json::quote("invalid args `dataDirectory` for command `write_server_launch`: command "
                                     "write_server_launch missing required key dataDirectory"));
  EXPECT_FALSE(std::filesystem::exists(server.launch_folder()));
}

// Covers the commands that change the server's configuration file. The order matters: the two
// refused calls and the unchanged one leave the file as it was, so all four calls can share one
// config revision, and the call that really changes it comes last.
TEST_F(ServerLaunchCommandsTest, ChangeCommandsReadTheirArgumentsAndAnswerTheOutcome) {
  const std::string config_revision = server.write_config("{\"ServerName\":\"Test\"}");
  const std::string revision = server.save_settings();
  // Change commands name two revisions, one for the launch settings and one for the configuration
  // file.
  const std::string change = reference() + ",\"expectedRevision\":\"" + revision +
                             "\",\"expectedConfigRevision\":\"" + config_revision + "\"";

  // A negative number is refused while the argument is read, since the field is an unsigned 32-bit
  // integer; it is not wrapped to a large player count.
  auto negative = call("write_server_capacity", "{" + change + ",\"maxPlayers\":-8,\"acknowledgeExperimental\":true}");
  EXPECT_FALSE(negative.success);
  EXPECT_EQ(negative.json, json::quote("invalid args `maxPlayers` for command `write_server_capacity`: invalid value: "
                                       "integer `-8`, expected u32"));
  auto missing = call("write_server_log_files", "{" + change + "}");
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.json, json::quote("invalid args `enabled` for command `write_server_log_files`: command "
                                      "write_server_log_files missing required key enabled"));

  // The name equals the one already in the file, so nothing is written: the revision stays the
  // same and there is no backup to name.
  auto unchanged = call("write_server_identity", "{" + change + ",\"serverName\":\"Test\"}");
  ASSERT_TRUE(unchanged.success) << unchanged.json;
  EXPECT_EQ(unchanged.json, "{\"changed\":false,\"configRevision\":\"" + config_revision + "\",\"backupPath\":null}");

  auto capacity = call("write_server_capacity", "{" + change + ",\"maxPlayers\":16,\"acknowledgeExperimental\":true}");
  ASSERT_TRUE(capacity.success) << capacity.json;
  // Has to be read after the call, because the answer reports the hash of the new file content.
  const std::string new_revision = sha256_hex(testing::read_file(server.data() / "dedicatedserver.cfg"));
  // The backup's name begins with the revision it preserves, the one from before the change, not
  // the new one.
  const std::string backup =
      (server.data() / ".kestrine-config-backups" / (config_revision + ".dedicatedserver.cfg")).string();
  EXPECT_EQ(capacity.json, "{\"changed\":true,\"maxPlayers\":16,\"configRevision\":\"" + new_revision +
                               "\",\"backupPath\":" + json::quote(backup) + "}");
}

// Launches a real child process and stops it by force, with a refused stop in between.
TEST_F(ServerLaunchCommandsTest, LaunchAndStopCommands) {
  testing::install_fake_server(server.root());
  const std::string config_revision = server.write_config("{\"ServerName\":\"Test\"}");
  const std::string revision = server.save_settings();

  auto launched = call("launch_dedicated_server", "{" + reference() + ",\"expectedRevision\":\"" + revision +
                                                      "\",\"expectedConfigRevision\":\"" + config_revision + "\"}");
  ASSERT_TRUE(launched.success) << launched.json;
  auto state = json::from_text<ServerLaunchState>(launched.json);
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(state->process_state, "running");
  // The launch answer says "running" as soon as the process exists; this waits until the fake
  // server itself has recorded its first start.
  testing::wait_for_fake_server_starts(server.data(), 1);

  // `force` has no default. The refused call leaves the server running, so the next stop still has
  // a process to end.
  auto no_force = call("stop_dedicated_server", "{" + reference() + ",\"restart\":false}");
  EXPECT_FALSE(no_force.success);
  EXPECT_EQ(no_force.json, json::quote("invalid args `force` for command `stop_dedicated_server`: command "
                                       "stop_dedicated_server missing required key force"));

  // A forced stop answers only after the process has ended: the state is already "stopped" and the
  // exit is recorded, as an unsuccessful one with code 1.
  auto stopped = call("stop_dedicated_server", "{" + reference() + ",\"force\":true,\"restart\":false}");
  ASSERT_TRUE(stopped.success) << stopped.json;
  state = json::from_text<ServerLaunchState>(stopped.json);
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(state->process_state, "stopped");
  EXPECT_EQ(json::to_text(*state->last_exit), "{\"success\":false,\"code\":1}");
}

// Reads and changes the game mode. Only the start of each answer is compared, so the fields that
// follow are left open.
TEST_F(ServerLaunchCommandsTest, GameSettingsCommands) {
  const std::string config_revision = server.write_config("{\"GameMode\":\"Normal\"}");
  const std::string revision = server.save_settings();
  auto read = call("read_server_game_settings", "{" + reference() + "}");
  ASSERT_TRUE(read.success) << read.json;
  EXPECT_TRUE(read.json.starts_with("{\"configRevision\":\"" + config_revision + "\",\"gameMode\":\"Normal\","))
      << read.json;

  const std::string change = reference() + ",\"expectedRevision\":\"" + revision +
                             "\",\"expectedConfigRevision\":\"" + config_revision + "\"";
  // The key is `gameMode`, not `mode`. An unknown key fails the whole argument instead of being
  // ignored, and the file keeps its revision for the write below.
  auto unknown = call("write_server_game_settings", "{" + change + ",\"change\":{\"mode\":\"Hard\"}}");
  EXPECT_FALSE(unknown.success);
  EXPECT_TRUE(unknown.json.starts_with("\"invalid args `change` for command `write_server_game_settings`: unknown "
                                       "field `mode`"))
      << unknown.json;
  auto written = call("write_server_game_settings", "{" + change + ",\"change\":{\"gameMode\":\"Hard\"}}");
  ASSERT_TRUE(written.success) << written.json;
  EXPECT_TRUE(written.json.starts_with("{\"changed\":true,")) << written.json;
}

// The whole road at the command level: launch the fake server, follow its console, stop it
// gracefully, launch it again and force a server that ignores the interrupt to stop.
TEST_F(ServerLaunchCommandsTest, LaunchFollowStopAndForceAServer) {
  testing::install_fake_server(server.root());
  std::string config_revision = server.write_config("{\"ServerName\":\"Test\",\"LogFilesEnabled\":true}");
  const std::string revision = server.save_settings();
  // Both launches send the same two revisions, so the second succeeds only if running and stopping
  // the server changed neither the settings nor the configuration.
  const auto launch = [&] {
    return call("launch_dedicated_server", "{" + reference() + ",\"expectedRevision\":\"" + revision +
                                               "\",\"expectedConfigRevision\":\"" + config_revision + "\"}");
  };
  const auto stop = [&](bool force) {
    return call("stop_dedicated_server",
                "{" + reference() + ",\"force\":" + (force ? "true" : "false") + ",\"restart\":false}");
  };
  // `position` is a piece of JSON that starts with a comma, or is empty to read without a
  // position. A failed read is recorded and gives an empty result, since ASSERT cannot be used in
  // a lambda that returns a value.
  const auto console = [&](const std::string& position) {
    auto answer = call("read_server_console", "{" + reference() + ",\"source\":\"game\"" + position + "}");
    EXPECT_TRUE(answer.success) << answer.json;
    auto read = json::from_text<ServerLogRead>(answer.json);
    EXPECT_TRUE(read) << answer.json;
    return read ? *read : ServerLogRead{};
  };

  ASSERT_TRUE(launch().success);
  testing::wait_for_fake_server_starts(server.data(), 1);
  const ServerLogRead started = console("");
  EXPECT_EQ(started.lines, (std::vector<std::string>{"Server starting", "Listening"}));
  auto stopped = stop(false);
  ASSERT_TRUE(stopped.success) << stopped.json;
  // A graceful stop answers before the server has exited, so the closing lines are complete only
  // after this wait.
  testing::wait_until_server_ended(server_process_record());
  // Continues in the same file at the offset where the first read ended, so just the two lines
  // written since then come back.
  const ServerLogRead saved = console(",\"file\":\"" + *started.file + "\",\"offset\":" + std::to_string(started.offset));
  EXPECT_FALSE(saved.reset);
  EXPECT_EQ(saved.lines, (std::vector<std::string>{"Saving world", "Saved"}));

  // Must be written before the relaunch, so that the second server finds it when it starts.
  server.tree.write("server-data/fake-server-behaviour", "ignore-sigint");
  auto relaunched = launch();
  ASSERT_TRUE(relaunched.success) << relaunched.json;
  // Starts are counted over the life of the data folder, so the second launch is number 2.
  testing::wait_for_fake_server_starts(server.data(), 2);
  // The request succeeds although the server ignores the interrupt. The stop then stays pending,
  // which is why a second graceful stop is refused while a forced one is still accepted.
  ASSERT_TRUE(stop(false).success);
  auto again = stop(false);
  EXPECT_EQ(again.json, json::quote("A stop is already in progress. Wait for the server to exit, or force it to stop."));
  auto forced = stop(true);
  ASSERT_TRUE(forced.success) << forced.json;
  auto state = json::from_text<ServerLaunchState>(forced.json);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->process_state, "stopped");
  EXPECT_TRUE(state->can_launch) << state->launch_problem.value_or("");

  // Nothing is held any more: every lock can be taken again.
  for (const auto& lock : {server.root() / ".corvane-native-update.lock", server.data() / ".kestrine-server.lock",
                           server.launch_folder() / ".launch.lock"}) {
    EXPECT_TRUE(platform::LockFile::acquire(lock)) << lock;
  }
  EXPECT_FALSE(server_process_record().lock()->child);
}

}  // namespace
}  // namespace kestrine::app
