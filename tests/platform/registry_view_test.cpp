/*
 * Checks two sources of registry values: FileRegistryView, loaded from a JSON file, and
 * SystemRegistryView, which answers the Steam keys from the client's folders, launchers and
 * registry.vdf. The tests arrange files in a temporary tree, query machine or user keys, and
 * compare the values as flat name=data strings. Missing keys and malformed files come back as
 * system errors, which the same helper turns into strings.
 */
#include "platform/registry_view.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/temp_tree.h"

namespace kestrine::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// An error becomes a single entry, so one comparison covers both outcomes. The order of the values
// is kept and therefore checked as well.
std::vector<std::string> names_and_data(const Result<std::vector<RegistryValue>>& values) {
  std::vector<std::string> out;
  if (!values) return {"error: " + values.error().message};
  for (const RegistryValue& value : *values) out.push_back(value.name + "=" + value.data);
  return out;
}

TEST(FileRegistryView, KeysBelongToTheMachineUnlessMarkedForTheUser) {
  TempTree tree;
  auto view = FileRegistryView::load(tree.write(
      "registry.json",
      R"({"SOFTWARE\\Valve\\Steam": [["InstallPath", "/m"]],
          "HKEY_LOCAL_MACHINE\\SOFTWARE\\Other": [["A", "1"]],
          "HKEY_CURRENT_USER\\Software\\Valve\\Steam": [["SteamExe", "/u/steam"]]})"));
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(names_and_data(view->machine_values("SOFTWARE\\Valve\\Steam")), std::vector<std::string>{"InstallPath=/m"});
  EXPECT_EQ(names_and_data(view->machine_values("SOFTWARE\\Other")), std::vector<std::string>{"A=1"});
  EXPECT_EQ(names_and_data(view->user_values("Software\\Valve\\Steam")), std::vector<std::string>{"SteamExe=/u/steam"});
  // Both lookups below miss: the user's key is spelled Software and the machine's SOFTWARE, so
  // neither the other hive nor another letter case may answer.
  const std::vector<std::string> missing{"error: No such file or directory (os error 2)"};
  EXPECT_EQ(names_and_data(view->user_values("SOFTWARE\\Valve\\Steam")), missing);
  EXPECT_EQ(names_and_data(view->machine_values("Software\\Valve\\Steam")), missing);
}

class SteamClientViewTest : public ::testing::Test {
 protected:
  TempTree tree;
  // Initialised after tree because members are built in declaration order; each test therefore
  // starts with this folder present and empty.
  const fs::path real_steam = tree.make_dir("home/.local/share/Steam");

  // Builds a new view on each call, so a test can change the tree between two queries. None of the
  // places except the last folder exists at first.
  SystemRegistryView view() const {
    SteamClientPlaces places;
    places.registry_file = tree.path("home/.steam/registry.vdf");
    places.folders = {tree.path("home/.steam/steam"), tree.path("home/.local/share/Steam")};
    places.launchers = {tree.path("usr/bin/steam"), tree.path("usr/games/steam")};
    return SystemRegistryView({}, places);
  }

  // Wraps the given lines in the nested blocks down to Steam; they must bring their own tabs and
  // line ends.
  void registry_file(std::string_view steam_values) const {
    tree.write("home/.steam/registry.vdf", "\"Registry\"\n{\n\t\"HKCU\"\n\t{\n\t\t\"Software\"\n\t\t{\n\t\t\t\"Valve\"\n"
                                           "\t\t\t{\n\t\t\t\t\"Steam\"\n\t\t\t\t{\n" +
                                               std::string(steam_values) + "\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n");
  }
};

TEST_F(SteamClientViewTest, MachineKeysGiveTheRealSteamFolder) {
  fs::create_directories(tree.path("home/.steam"));
  // The first folder is now a link, yet the expected value is its target, not the path of the
  // link.
  fs::create_directory_symlink(real_steam, tree.path("home/.steam/steam"));
  const std::vector<std::string> install{"InstallPath=" + real_steam.string()};
  EXPECT_EQ(names_and_data(view().machine_values(kSteamMachineWowKey)), install);
  EXPECT_EQ(names_and_data(view().machine_values(kSteamMachineKey)), install);
  // Without the link the second folder in the list answers, with the same result.
  fs::remove(tree.path("home/.steam/steam"));
  EXPECT_EQ(names_and_data(view().machine_values(kSteamMachineKey)), install);
  // Once no listed folder exists, the key itself counts as missing.
  fs::remove(real_steam);
  EXPECT_EQ(names_and_data(view().machine_values(kSteamMachineKey)),
            std::vector<std::string>{"error: No such file or directory (os error 2)"});
}

TEST_F(SteamClientViewTest, UserKeyComesFromTheClientsRegistryFile) {
  EXPECT_EQ(names_and_data(view().user_values(kSteamUserKey)),
            std::vector<std::string>{"error: No such file or directory (os error 2)"});

  registry_file("\t\t\t\t\t\"language\"\t\t\"english\"\n\t\t\t\t\t\"Apps\"\n\t\t\t\t\t{\n\t\t\t\t\t}\n");
  tree.write("usr/games/steam", "#!/bin/sh\n");
  // The file gives only language, so SteamPath and SteamExe are added after it. Of the two
  // launchers only usr/games/steam exists, so it is chosen. The Apps block is a subkey and not
  // listed as a value.
  EXPECT_EQ(names_and_data(view().user_values(kSteamUserKey)),
            (std::vector<std::string>{"language=english", "SteamPath=" + real_steam.string(),
                                      "SteamExe=" + tree.path("usr/games/steam").string()}));
  // Here the letter case does not matter, and a key that exists without values gives an empty list
  // instead of an error.
  EXPECT_EQ(names_and_data(view().user_values("software\\valve\\steam\\apps")), std::vector<std::string>{});
  // What the file says wins.
  registry_file("\t\t\t\t\t\"SteamExe\"\t\t\"/opt/steam\"\n\t\t\t\t\t\"SteamPath\"\t\t\"/opt\"\n");
  EXPECT_EQ(names_and_data(view().user_values(kSteamUserKey)),
            (std::vector<std::string>{"SteamExe=/opt/steam", "SteamPath=/opt"}));

  // A block that is never closed makes the file unreadable as VDF, reported as EINVAL and not as a
  // missing key.
  tree.write("home/.steam/registry.vdf", "\"Registry\" {");
  EXPECT_EQ(names_and_data(view().user_values(kSteamUserKey)),
            std::vector<std::string>{"error: Invalid argument (os error 22)"});
}

}  // namespace
}  // namespace kestrine::platform
