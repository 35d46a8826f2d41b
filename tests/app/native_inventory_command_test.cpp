// `read_native_mod_inventory` as the page calls it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "app/command_call.h"
#include "app/dispatcher.h"
#include "base/json.h"
#include "fixtures/temp_tree.h"

namespace kestrine::app {
namespace {

using namespace std::chrono_literals;
using testing::TempTree;

shell::CommandAnswer call(const Dispatcher& dispatcher, std::string args_json) {
  return testing::call_command(dispatcher, "read_native_mod_inventory", std::move(args_json));
}

TEST(NativeInventoryCommand, AnswersTheInventoryOrTheMessage) {
  TempTree tree;
  // The two bytes are enough here, since the folder is told by the executable it contains.
  // Game/Kestrine, used further down, exists as well but holds no such file, so it is refused with
  // the sentence for the page.
  tree.write("Game/SonsOfTheForest.exe", "MZ");
  tree.write("Game/Kestrine/Mods/p/manifest.json", R"({"id":"P"})");
  // No service is supplied: this command works from the folder alone, without a process list or
  // the mod site.
  const Dispatcher dispatcher(Services{});

  auto read = call(dispatcher, "{\"gameRoot\":" + json::quote(tree.path("Game").string()) + "}");
  ASSERT_TRUE(read.success) << read.json;
  // Only the start of the answer is compared, up to the first package's manifestPath. It pins the
  // key order and shows that the manifest written above was found.
  EXPECT_TRUE(read.json.starts_with("{\"root\":" + json::quote(tree.path("Game").string()) +
                                    ",\"modsFolder\":\"Kestrine/Mods\",\"packages\":[{\"manifestPath\":"))
      << read.json;

  auto not_game = call(dispatcher, "{\"gameRoot\":" + json::quote(tree.path("Game/Kestrine").string()) + "}");
  EXPECT_FALSE(not_game.success);
  EXPECT_EQ(not_game.json,
            "\"Select a Sons of the Forest game or dedicated server folder containing its executable.\"");

  auto missing = call(dispatcher, "{}");
  EXPECT_EQ(missing.json,
            "\"invalid args `gameRoot` for command `read_native_mod_inventory`: command read_native_mod_inventory "
            "missing required key gameRoot\"");
}

}  // namespace
}  // namespace kestrine::app
