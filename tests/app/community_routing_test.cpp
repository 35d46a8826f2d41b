// The community directory commands as the page calls them: argument names, answers, messages.
#include <gtest/gtest.h>

#include <string>

#include "app/command_call.h"
#include "app/dispatcher.h"
#include "base/json.h"
#include "fixtures/https_server.h"

namespace kestrine::app {
namespace {

using testing::HttpsServer;
using testing::response;
using testing::SeenRequest;
using testing::ServerConnection;
using testing::TestCa;

// The same ID is written out literally in the records and arguments below, so a change here must
// be made there as well.
constexpr std::string_view kId = "0d9e8f7a-6b5c-4d3e-8f2a-1b0c9d8e7f6a";

// A record as the directory sends it, with several keys left out and an empty settings object. It
// is the input for which kWritten is the expected output.
const std::string kServer =
    R"({"id":"0d9e8f7a-6b5c-4d3e-8f2a-1b0c9d8e7f6a","name":"Ridge Camp","description":"","hostLabel":"Tamsin",)"
    R"("region":"","kind":"player-hosted","online":false,"components":[],"requiredMods":[],"settings":{}})";
// The same record as the page receives it. Keys absent from kServer, such as firstSeen, gameBuild
// and join, appear as null, and the empty settings object gains its four keys, each null. The
// comparison is on text, so key order matters too.
const std::string kWritten =
    R"({"id":"0d9e8f7a-6b5c-4d3e-8f2a-1b0c9d8e7f6a","name":"Ridge Camp","description":"","hostLabel":"Tamsin",)"
    R"("region":"","kind":"player-hosted","online":false,"firstSeen":null,"lastSeen":null,"playersCurrent":null,)"
    R"("playersMax":null,"components":[],"requiredMods":[],"gameBuild":null,)"
    R"("settings":{"difficulty":null,"pvp":null,"friendlyFire":null,"passwordRequired":null},)"
    R"("hostMedianLatencyMs":null,"join":null})";

// Members build on one another from top to bottom: the server uses the CA, the directory settings
// use both, and the dispatcher holds a pointer to the settings. Destruction runs in reverse, so
// the dispatcher goes first. Keep this order.
class CommunityRoutingTest : public ::testing::Test {
 protected:
  TestCa ca{{"directory.test"}};
  // Targets are matched whole, so a request with a different path, or with a query added, gets the
  // 404 and fails the test that made it.
  HttpsServer server{ca, [](const SeenRequest& r, ServerConnection& c) {
                       const std::string base = "/api/community/v1/servers";
                       if (r.target == base) {
                         c.write(response(200, R"({"schemaVersion":1,"generatedAt":"2024-05-02T10:05:00Z","servers":[)" +
                                                   kServer + "]}"));
                       } else if (r.target == base + "/" + std::string(kId)) {
                         c.write(response(200, R"({"schemaVersion":1,"server":)" + kServer + "}"));
                       } else if (r.target == base + "/" + std::string(kId) + "/history") {
                         c.write(response(200, R"({"schemaVersion":1,"serverId":")" + std::string(kId) +
                                                   R"(","samples":[{"at":"2024-05-02T10:05:00Z","players":1}]})"));
                       } else {
                         c.write(response(404, ""));
                       }
                     }};
  // The lambda runs during construction and replaces only the transport, so requests addressed to
  // directory.test reach the loopback server while the rest of the for_host settings stay in use.
  CurrentSettings<community::DirectorySettings> directory{[this] {
    auto settings = community::DirectorySettings::for_host("directory.test");
    settings.client.transport = testing::loopback_transport({"directory.test"}, server, ca);
    return settings;
  }()};
  Dispatcher dispatcher{Services{.directory = &directory}};

  shell::CommandAnswer call(std::string command, std::string args_json) {
    return testing::call_command(dispatcher, std::move(command), std::move(args_json));
  }
};

TEST_F(CommunityRoutingTest, AnswersTheValidatedRecords) {
  auto list = call("list_community_servers", "{}");
  ASSERT_TRUE(list.success) << list.json;
  EXPECT_EQ(list.json, R"({"schemaVersion":1,"generatedAt":"2024-05-02T10:05:00Z","servers":[)" + kWritten + "]}");

  auto one = call("get_community_server", R"({"serverId":"0d9e8f7a-6b5c-4d3e-8f2a-1b0c9d8e7f6a"})");
  ASSERT_TRUE(one.success) << one.json;
  EXPECT_EQ(one.json, kWritten);  // the server alone, not wrapped

  auto history = call("get_community_server_history", R"({"serverId":"0d9e8f7a-6b5c-4d3e-8f2a-1b0c9d8e7f6a"})");
  ASSERT_TRUE(history.success) << history.json;
  // The served sample has players 1 and no latency. The answer writes the number as 1.0 and the
  // missing latency as null, which shows that the records are parsed and written anew rather than
  // passed through.
  EXPECT_EQ(history.json, R"({"schemaVersion":1,"serverId":"0d9e8f7a-6b5c-4d3e-8f2a-1b0c9d8e7f6a",)"
                          R"("samples":[{"at":"2024-05-02T10:05:00Z","players":1.0,"latencyMs":null}]})");
}

TEST_F(CommunityRoutingTest, RefusesBadArgumentsBeforeAnyRequest) {
  auto missing = call("get_community_server", "{}");
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.json, json::quote("invalid args `serverId` for command `get_community_server`: command "
                                      "get_community_server missing required key serverId"));
  auto number = call("get_community_server_history", R"({"serverId":5})");
  EXPECT_FALSE(number.success);
  // This argument is a string, so it passes the type check that stops the number 5. It is refused
  // by the ID check, whose message carries no "invalid args" prefix.
  auto malformed = call("get_community_server", R"({"serverId":"0d9e8f7a"})");
  EXPECT_EQ(malformed.json, json::quote("Invalid community server ID."));
  // The fixture is new for each test, so an empty request list covers all three calls above.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace kestrine::app
