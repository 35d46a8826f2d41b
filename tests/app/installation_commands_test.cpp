// The installation and Steam commands as the page calls them: argument names, answers, messages.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/command_call.h"
#include "app/dispatcher.h"
#include "base/json.h"
#include "fixtures/temp_tree.h"
#include "installations/installation_identity.h"

namespace kestrine::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempTree;

class RecordingLauncher final : public platform::ProcessLauncher {
 public:
  std::vector<std::string> calls;
  Status start_detached(const fs::path& program, const std::vector<std::string>& arguments) override {
    std::string call = program.string();
    for (const std::string& argument : arguments) call += " " + argument;
    calls.push_back(call);
    // Reports success, so the command under test carries on as if the program had started.
    return {};
  }
};

class InstallationCommandsTest : public ::testing::Test {
 protected:
  TempTree tree;
  RecordingLauncher launcher;
  std::unique_ptr<platform::FileRegistryView> registry;
  // Declared last and so destroyed first, while the registry and launcher it was given pointers to
  // still exist.
  std::unique_ptr<Dispatcher> dispatcher;

  void SetUp() override { use_registry("{}"); }

  void use_registry(const std::string& json_text) {
    registry = std::make_unique<platform::FileRegistryView>(
        platform::FileRegistryView::load(tree.write("registry.json", json_text)).value());
    // The dispatcher is handed a raw pointer to the view, so a new view needs a new dispatcher,
    // and no command may run between the two assignments.
    dispatcher = std::make_unique<Dispatcher>(Services{.registry = registry.get(), .launcher = &launcher});
  }

  shell::CommandAnswer call(std::string command, std::string args_json) {
    return testing::call_command(*dispatcher, std::move(command), std::move(args_json));
  }
};

TEST_F(InstallationCommandsTest, ListIsWrittenAndReadThroughTheCommands) {
  const fs::path exe = tree.write("games/Sons/SonsOfTheForest.exe", "MZ");
  auto inspected = call("inspect_installation_target", "{\"executable\":" + json::quote(exe.string()) + "}");
  ASSERT_TRUE(inspected.success) << inspected.json;
  auto inspection = json::from_text<installations::TargetInspection>(inspected.json).value();
  EXPECT_TRUE(inspection.available);

  const std::string target = json::to_text(inspection.target);
  const std::string list =
      "{\"schemaVersion\":1,\"selectedId\":" + json::quote(inspection.target.id) + ",\"targets\":[" + target + "]}";
  auto written = call("write_installation_profiles", "{\"registry\":" + list + "}");
  ASSERT_TRUE(written.success) << written.json;
  auto read = call("read_installation_profiles", "{}");
  ASSERT_TRUE(read.success) << read.json;
  // Both answers must match byte for byte, so the page can take the write's answer as the current
  // list without reading it again.
  EXPECT_EQ(read.json, written.json);
  EXPECT_NE(read.json.find("\"selected\":{\"target\":" + target + ",\"available\":true"), std::string::npos)
      << read.json;

  // The same list was accepted above without a revision. An explicit null is refused once a list
  // has been saved, so it cannot be used to overwrite one.
  auto stale = call("write_installation_profiles", "{\"expectedRevision\":null,\"registry\":" + list + "}");
  EXPECT_FALSE(stale.success);
  EXPECT_EQ(stale.json,
            "\"Installation profiles changed since they were loaded. Reload them before saving again.\"");
}

TEST_F(InstallationCommandsTest, MalformedArgumentsGiveTheInvalidArgumentMessage) {
  auto extra = call("write_installation_profiles",
                    R"({"registry":{"schemaVersion":1,"selectedId":null,"targets":[],"extra":true}})");
  EXPECT_FALSE(extra.success);
  EXPECT_EQ(extra.json,
            "\"invalid args `registry` for command `write_installation_profiles`: unknown field `extra`, expected one "
            "of `schemaVersion`, `selectedId`, `targets`\"");
  // The empty registry object lacks its fields too, yet the message names the revision, which
  // shows that argument is decoded first.
  auto revision = call("write_installation_profiles", R"({"expectedRevision":5,"registry":{}})");
  EXPECT_EQ(revision.json,
            "\"invalid args `expectedRevision` for command `write_installation_profiles`: invalid type: integer `5`, "
            "expected a string\"");
  auto missing = call("inspect_installation_target", "{}");
  EXPECT_EQ(missing.json,
            "\"invalid args `executable` for command `inspect_installation_target`: command inspect_installation_target "
            "missing required key executable\"");
  // A relative path decodes as a valid string, so the refusal is the command's own sentence,
  // without the "invalid args" prefix.
  auto relative = call("inspect_installation_target", R"({"executable":"SonsOfTheForest.exe"})");
  EXPECT_EQ(relative.json, "\"Select an ordinary absolute path to the game or dedicated-server executable.\"");
}

TEST_F(InstallationCommandsTest, SteamCommands) {
  // SetUp left the registry empty. Finding no Steam is a successful null for the path query but an
  // error for the launch.
  auto none = call("get_steam_path", "{}");
  EXPECT_TRUE(none.success);
  EXPECT_EQ(none.json, "null");
  auto not_located = call("launch_game_through_steam", "{}");
  EXPECT_EQ(not_located.json, "\"Steam could not be located. Open Steam and try again.\"");

  const fs::path steam = tree.write("Steam/steam", "#!");
  const fs::path game = tree.write("Steam/steamapps/common/Sons/SonsOfTheForest.exe", "MZ");
  tree.write("Steam/steamapps/libraryfolders.vdf", "\"libraryfolders\"\n{\n}\n");
  // The manifest's installdir "Sons" names the folder under steamapps/common, which leads to the
  // SonsOfTheForest.exe expected below.
  tree.write("Steam/steamapps/appmanifest_1326470.acf", "\t\"installdir\"\t\t\"Sons\"\n");
  // Each key maps to a list of name and value pairs. Backslashes are escaped twice: four in this
  // source give two in the JSON text and one in the key.
  use_registry("{\"SOFTWARE\\\\Valve\\\\Steam\": [[\"InstallPath\", " + json::quote(tree.path("Steam").string()) +
               "]], \"HKEY_CURRENT_USER\\\\Software\\\\Valve\\\\Steam\": [[\"SteamExe\", " +
               json::quote(steam.string()) + "]]}");
  auto found = call("get_steam_path", "{}");
  EXPECT_EQ(found.json, json::quote(game.string()));
  auto launched = call("launch_game_through_steam", "{}");
  EXPECT_TRUE(launched.success) << launched.json;
  EXPECT_EQ(launched.json, "null");
  // Exactly one entry: the earlier failed launch never reached this launcher, which use_registry
  // does not replace.
  EXPECT_EQ(launcher.calls, std::vector<std::string>{steam.string() + " -applaunch 1326470"});
}

}  // namespace
}  // namespace kestrine::app
