// The launch settings commands as the page calls them: argument names, answers, messages.
#include <gtest/gtest.h>

#include <string>

#include "app/command_call.h"
#include "app/dispatcher.h"
#include "base/json.h"
#include "base/sha256.h"
#include "fixtures/dedicated_server.h"
#include "server/launch_state.h"

namespace kestrine::app {
namespace {

using kestrine::testing::DedicatedServer;

class ServerLaunchCommandsTest : public ::testing::Test {
 protected:
  shell::CommandAnswer call(std::string command, std::string args_json) {
    return testing::call_command(dispatcher, std::move(command), std::move(args_json));
  }
  std::string reference() const {
    return "\"executable\":" + json::quote(server.executable()) + ",\"installationId\":\"" +
           server.installation_id() + "\"";
  }

  DedicatedServer server;
  const Dispatcher dispatcher{Services{.processes = &server.process_list}};
};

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
  EXPECT_EQ(state->revision, sha256_hex(testing::read_file(server.settings_file())));
  EXPECT_EQ(state->data_directory, server.data().string());
  EXPECT_TRUE(state->can_launch);

  auto stale = call("write_server_launch", "{" + reference() + ",\"expectedRevision\":null,\"dataDirectory\":" +
                                               json::quote(server.data().string()) + "}");
  EXPECT_FALSE(stale.success);
  EXPECT_EQ(stale.json, json::quote("Server launch settings changed. Read them again before saving."));

  server.run("SonsOfTheForestDS.exe");
  auto running = call("write_server_launch", "{" + reference() + ",\"expectedRevision\":" +
                                                 json::quote(*state->revision) + ",\"dataDirectory\":" +
                                                 json::quote(server.data().string()) + "}");
  EXPECT_FALSE(running.success);
  EXPECT_EQ(running.json, json::quote("Stop the Sons of the Forest dedicated server before making changes."));
}

TEST_F(ServerLaunchCommandsTest, AMissingArgumentFailsBeforeAnyWork) {
  auto answer = call("write_server_launch", "{" + reference() + "}");
  EXPECT_FALSE(answer.success);
  EXPECT_EQ(answer.json, json::quote("invalid args `dataDirectory` for command `write_server_launch`: command "
                                     "write_server_launch missing required key dataDirectory"));
  EXPECT_FALSE(std::filesystem::exists(server.launch_folder()));
}

}  // namespace
}  // namespace kestrine::app
