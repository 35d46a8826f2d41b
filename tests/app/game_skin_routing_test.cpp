// read_game_skin as the page calls it: its argument by key, its refusals as the command's answer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/command_call.h"
#include "app/dispatcher.h"
#include "fixtures/temp_tree.h"

namespace kestrine::app {
namespace {

using testing::TempTree;

// Sends two calls through a dispatcher built with empty services and compares the exact JSON
// answers. The first leaves the key out and fails at argument lookup; the second supplies it, so
// its refusal comes from the command itself and proves the value arrived.
TEST(ReadGameSkinRouting, TakesTheExecutableByKey) {
  TempTree tree;
  const Dispatcher dispatcher(Services{});
  auto missing = kestrine::testing::call_command(dispatcher, "read_game_skin", "{}");
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.json,
            R"("invalid args `executable` for command `read_game_skin`: command read_game_skin missing required key executable")");
  const std::string server = tree.write("DS/SonsOfTheForestDS.exe", "MZ").string();
  // Doubled braces are fmt's escape for literal ones. The path goes in without JSON quoting, so it
  // must hold no quote or backslash.
  auto refused = kestrine::testing::call_command(dispatcher, "read_game_skin", fmt::format(R"({{"executable":"{}"}})", server));
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.json, R"("The Sons of the Forest skin is read from the game, not from a dedicated server.")");
}

}  // namespace
}  // namespace kestrine::app
