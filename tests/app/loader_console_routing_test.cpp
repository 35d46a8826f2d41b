// The console commands as the page calls them: arguments by key, answers as JSON.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/command_call.h"
#include "app/dispatcher.h"
#include "fixtures/temp_tree.h"
#include "installations/installation_identity.h"

namespace kestrine::app {
namespace {

using namespace std::chrono_literals;

// Sends the console commands through a dispatcher with empty services and compares the exact JSON
// answers, with no game running behind the calls. The calls are arranged to show the order of
// refusals: arguments are decoded first, then the command text is checked, and only then is a
// running console looked for. Reading and submitting report a missing console differently, the
// first as a successful answer and the second as an error.
shell::CommandAnswer call(const Dispatcher& dispatcher, std::string command, std::string args_json) {
  return testing::call_command(dispatcher, std::move(command), std::move(args_json));
}

TEST(LoaderConsoleRouting, ArgumentsAreReadByKeyBeforeAnythingElse) {
  testing::TempTree tree;
  const std::string executable = tree.write("game/SonsOfTheForest.exe", "").string();
  // The identity is computed from the folder that holds the executable, not from the executable's
  // own path.
  const std::string id = installations::installation_identity(tree.path("game").string());
  const Dispatcher dispatcher(Services{});
  const std::string target = fmt::format(R"("executable":"{}","installationId":"{}")", executable, id);

  // For reading, leaving `after` out and sending null must give the same answer; submitting
  // requires the key.
  for (const std::string& after : {std::string(), std::string(R"(,"after":null)")}) {
    auto no_game = call(dispatcher, "read_loader_console", "{" + target + after + "}");
    EXPECT_TRUE(no_game.success);
    EXPECT_EQ(no_game.json,
              R"({"processId":null,"problem":"The Loader console is available while the game or server runs with Kestrine Loader.","snapshot":null})");
  }
  auto negative = call(dispatcher, "read_loader_console", "{" + target + R"(,"after":-1})");
  EXPECT_FALSE(negative.success);
  EXPECT_EQ(negative.json,
            R"("invalid args `after` for command `read_loader_console`: invalid value: integer `-1`, expected u64")");

  // The closing brace is left off so that each call can append `after` or omit it. The blank
  // command would be refused by itself.
  const std::string submit = "{" + target + R"(,"processId":1,"command":" ","arguments":"","confirmed":false)";
  // A missing argument fails before the command text is checked.
  auto missing = call(dispatcher, "submit_loader_console", submit + "}");
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.json,
            R"("invalid args `after` for command `submit_loader_console`: command submit_loader_console missing required key after")");
  auto empty_command = call(dispatcher, "submit_loader_console", submit + R"(,"after":0})");
  EXPECT_FALSE(empty_command.success);
  EXPECT_EQ(empty_command.json, R"("Choose a command from the list, and put anything after its name under Arguments.")");
  // "spawn" passes the text check, so this call gets as far as the console lookup.
  auto no_console = call(dispatcher, "submit_loader_console",
                         "{" + target + R"(,"processId":1,"command":"spawn","arguments":"","confirmed":false,"after":0})");
  EXPECT_FALSE(no_console.success);
  EXPECT_EQ(no_console.json, R"("The Loader console is available while the game or server runs with Kestrine Loader.")");
  // 4294967296 is one more than 4294967295, the largest u32, so decoding fails before the console
  // lookup.
  auto too_large = call(dispatcher, "submit_loader_console",
                        "{" + target + R"(,"processId":4294967296,"command":"spawn","arguments":"","confirmed":false,"after":0})");
  EXPECT_FALSE(too_large.success);
  EXPECT_EQ(too_large.json,
            R"("invalid args `processId` for command `submit_loader_console`: invalid value: integer `4294967296`, expected u32")");
}

}  // namespace
}  // namespace kestrine::app
