/*
 * Checks how Steam, its libraries and the game in them are found, and how the game is started
 * through Steam. Each test builds folders in a temporary tree and a registry view from a JSON
 * file, then calls the functions under test with that view. The search runs from the registry
 * value to Steam's folder, on to its libraryfolders.vdf, then to the manifest in a library's
 * steamapps folder and at last to the game folder the manifest names. The launch tests put a
 * recording launcher where a process would otherwise be started.
 */
#include "installations/steam.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/os_error.h"
#include "fixtures/temp_tree.h"

namespace kestrine::installations {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

struct Launch {
  fs::path program;
  std::vector<std::string> arguments;
};

// Starts no process: it keeps what it was asked to start, so a test can compare program and
// arguments, and it can be told to fail.
class RecordingLauncher final : public platform::ProcessLauncher {
 public:
  std::vector<Launch> launches;
  bool refuse = false;
  Status start_detached(const fs::path& program, const std::vector<std::string>& arguments) override {
    // Recorded before the refusal, so a refused start counts in launches too.
    launches.push_back({program, arguments});
    if (refuse) return fail(os_error(EACCES));
    return {};
  }
};

using Keys = std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;

class SteamTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no files carry over from one to the next.
  // The tree must stay declared before steam, whose initialiser uses it: members are initialised
  // in the order of their declaration.
  TempTree tree;
  const fs::path steam = tree.make_dir("Steam");

  // A registry view with these keys; user keys are written "HKEY_CURRENT_USER\...".
  platform::FileRegistryView view(const Keys& keys) const {
    json::Object object;
    for (const auto& [key, values] : keys) {
      json::Array list;
      // Each value becomes a two-element array, name then data, in the order the test gave them.
      for (const auto& [name, data] : values) list.push_back(json::Array{name, data});
      object[key] = std::move(list);
    }
    // Every call writes the same registry.json, so the tests finish with one view before they
    // build the next.
    return platform::FileRegistryView::load(tree.write("registry.json", json::write(json::Value(std::move(object)))))
        .value();
  }
  platform::FileRegistryView steam_in_registry() const {
    return view({{std::string(platform::kSteamMachineKey), {{"InstallPath", steam.string()}}}});
  }

  // Writes the list of the fixture's own Steam folder only. Tests that put Steam elsewhere write
  // that folder's list themselves.
  void library_list(std::string_view text) const { tree.write("Steam/steamapps/libraryfolders.vdf", text); }
  // A library (its steamapps folder) whose manifest names `folder`, with the game there or not.
  std::string library(std::string_view relative, std::string_view folder, bool with_game = true) const {
    const std::string apps = std::string(relative) + "/steamapps";
    tree.write(apps + "/appmanifest_1326470.acf",
               "\"AppState\"\n{\n\t\"appid\"\t\t\"1326470\"\n\t\"installdir\"\t\t\"" + std::string(folder) + "\"\n}\n");
    // Without the game the manifest still names the folder, but neither the folder nor the program
    // in it is created. The path is returned all the same.
    if (with_game) tree.write(apps + "/common/" + std::string(folder) + "/SonsOfTheForest.exe", "MZ");
    return tree.path(apps + "/common/" + std::string(folder) + "/SonsOfTheForest.exe").string();
  }
};

// The library and its list are complete, so only the registry can be the reason nothing is found:
// no keys, an unrelated key, and the right key without InstallPath. Not finding Steam is a
// successful result that holds nullopt, not an error.
TEST_F(SteamTest, NoSteamKeysMeansNoGame) {
  library("Steam", "Sons Of The Forest");
  library_list("\"libraryfolders\"\n{\n}\n");
  EXPECT_EQ(locate_steam_game(view({})), std::nullopt);
  EXPECT_EQ(get_steam_path(view({{"SOFTWARE\\Valve\\Other", {{"InstallPath", steam.string()}}}})).value(),
            std::nullopt);
  EXPECT_EQ(locate_steam_game(view({{std::string(platform::kSteamMachineKey), {{"Other", steam.string()}}}})),
            std::nullopt);
}

TEST_F(SteamTest, WithoutTheLibraryListNothingIsFoundEvenInTheMainLibrary) {
  library("Steam", "Sons Of The Forest");
  EXPECT_EQ(locate_steam_game(steam_in_registry()), std::nullopt);
  // A folder in the place of the list: the path now exists but cannot be read as a file, and the
  // outcome is the same as with no list.
  tree.make_dir("Steam/steamapps/libraryfolders.vdf");
  EXPECT_EQ(locate_steam_game(steam_in_registry()), std::nullopt);
}

TEST_F(SteamTest, MainLibraryComesFirst) {
  const std::string main_copy = library("Steam", "Sons Of The Forest");
  const std::string other_copy = library("Games", "SOTF");
  // The list names only Games. The main library is searched without being listed, and before the
  // listed ones.
  library_list("\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + tree.path("Games").string() +
               "\"\n\t}\n}\n");
  EXPECT_EQ(get_steam_path(steam_in_registry()).value(), main_copy);
  // Only the program goes; the main library's manifest stays. The search must then move on to
  // Games instead of ending at the first manifest.
  fs::remove(main_copy);
  EXPECT_EQ(get_steam_path(steam_in_registry()).value(), other_copy);
}

TEST_F(SteamTest, LibraryLinesOfBothFormsAndTheirEscapes) {
  struct Case {
    const char* what;
    std::string line;
    bool found;
  };
  const std::string games = tree.path("Games").string();
  // A folder whose name holds a backslash: the file writes it doubled.
  const std::string backslashed = tree.path("Lib\\x").string();
  std::string doubled;
  // Turns a folder name such as Lib\x into Lib\\x, the form the list uses.
  for (char c : backslashed) doubled += c == '\\' ? std::string("\\\\") : std::string(1, c);
  library("Games", "Sons");
  library("Lib\\x", "Sons");
  // A key counts when whitespace comes before it and it is path or a single digit. In the greedy
  // case the captured text is the games path followed by `" "x`, which names no existing folder.
  const std::vector<Case> cases = {
      {"path key", "\t\t\"path\"\t\t\"" + games + "\"", true},
      {"old numbered key", "\t\"1\"\t\t\"" + games + "\"", true},
      {"two-digit key", "\t\"10\"\t\t\"" + games + "\"", false},
      {"no whitespace before the key", "\"path\"\t\t\"" + games + "\"", false},
      {"doubled backslashes", "\t\"path\"\t\t\"" + doubled + "\"", true},
      {"carriage return before the line feed", "\t\"path\"\t\"" + games + "\"\r", true},
      // The capture runs to the last quote of the line.
      {"greedy capture", "\t\"path\"\t\"" + games + "\" \"x\"", false},
  };
  for (const Case& c : cases) {
    // The list is rewritten for each case, and the main library holds no manifest, so the result
    // depends on this one line alone.
    library_list("\"libraryfolders\"\n{\n" + c.line + "\n}\n");
    EXPECT_EQ(locate_steam_game(steam_in_registry()).has_value(), c.found) << c.what;
  }
}

TEST_F(SteamTest, UnreadableLineEndsTheLibraryList) {
  const std::string games = tree.path("Games").string();
  library("Games", "Sons");
  // The byte 0xFF is never valid in UTF-8. The line holding it ends the reading, so the good entry
  // after it is not seen. The second list drops that line and also lacks a final line feed, which
  // shows that an unterminated last line still counts.
  library_list("\t\"1\"\t\"/nowhere\"\n\t\"bad\xff\"\n\t\"2\"\t\"" + games + "\"\n");
  EXPECT_EQ(locate_steam_game(steam_in_registry()), std::nullopt);
  library_list("\t\"1\"\t\"/nowhere\"\n\t\"2\"\t\"" + games + "\"");
  EXPECT_TRUE(locate_steam_game(steam_in_registry()));
}

// A library reached through a link (one on another disk, linked into the home folder; or Steam's
// own folder through ~/.steam/steam) is searched where the link leads. Below the library the game
// folder's own rule stands: a game folder that is itself a link is not taken.
TEST_F(SteamTest, LibrariesReachedThroughALinkAreSearched) {
  // The path on the disk, not the one through the link, is what both searches below must return.
  const std::string on_disk = library("Disk/SteamLibrary", "Sons Of The Forest");
  fs::create_directories(tree.path("home"));
  fs::create_symlink(tree.path("Disk/SteamLibrary"), tree.path("home/Games"));
  library_list("\t\"path\"\t\"" + tree.path("home/Games").string() + "\"\n");
  EXPECT_EQ(locate_steam_game(steam_in_registry()), on_disk);

  // Steam's own folder through a link: its main library is searched too.
  fs::create_symlink(tree.path("Disk/SteamLibrary"), tree.path("home/steam"));
  // This list is empty, so the game can only come from the main library behind the link.
  tree.write("Disk/SteamLibrary/steamapps/libraryfolders.vdf", "\"libraryfolders\"\n{\n}\n");
  EXPECT_EQ(locate_steam_game(view({{std::string(platform::kSteamMachineKey),
                                      {{"InstallPath", tree.path("home/steam").string()}}}})),
            on_disk);

  // The game folder itself a link: refused as always.
  const fs::path common = tree.path("Disk/SteamLibrary/steamapps/common");
  // The game moves out of the library and a link takes its old name, so the manifest still matches
  // and the program can still be reached. Only the link itself makes the difference.
  fs::rename(common / "Sons Of The Forest", tree.path("Disk/elsewhere"));
  fs::create_symlink(tree.path("Disk/elsewhere"), common / "Sons Of The Forest");
  EXPECT_EQ(locate_steam_game(steam_in_registry()), std::nullopt);
}

TEST_F(SteamTest, ManifestWithoutTheGameIsSkipped) {
  library("Steam", "Sons Of The Forest", false);
  const std::string second = library("Games", "Elsewhere");
  library_list("\t\"path\"\t\"" + tree.path("Games").string() + "\"\n");
  EXPECT_EQ(locate_steam_game(steam_in_registry()), second);
}

TEST_F(SteamTest, Wow6432NodeKeyWinsOverTheOtherMachineKey) {
  const std::string first = library("First", "Sons");
  library("Second", "Sons");
  // An empty list is enough: the file has to exist for the main library to be searched.
  tree.write("First/steamapps/libraryfolders.vdf", "");
  tree.write("Second/steamapps/libraryfolders.vdf", "");
  auto both = view({{std::string(platform::kSteamMachineWowKey), {{"InstallPath", tree.path("First").string()}}},
                    {std::string(platform::kSteamMachineKey), {{"InstallPath", tree.path("Second").string()}}}});
  EXPECT_EQ(locate_steam_game(both), first);
  // The preferred key is there but has no InstallPath, so the other machine key is asked next.
  auto wow_without_value =
      view({{std::string(platform::kSteamMachineWowKey), {{"Other", "x"}}},
            {std::string(platform::kSteamMachineKey), {{"InstallPath", tree.path("Second").string()}}}});
  EXPECT_EQ(locate_steam_game(wow_without_value), library("Second", "Sons"));
}

TEST_F(SteamTest, GamePrefixesAreThoseOfTheLibrariesHoldingTheGame) {
  EXPECT_TRUE(steam_game_prefixes(steam_in_registry()).empty());  // no library list
  library("Games", "Sons");
  tree.make_dir("Other/steamapps");
  // Steam's own library listed again, as the client does, and a library without the game.
  library_list("\t\"0\"\t{\n\t\"path\"\t\"" + steam.string() + "\"\n\t}\n\t\"path\"\t\"" + tree.path("Other").string() +
               "\"\n\t\"path\"\t\"" + tree.path("Games").string() + "\"\n");
  // No test creates this folder: the prefix is worked out from the library's path and returned
  // whether it exists or not.
  const fs::path games = tree.path("Games/steamapps/compatdata/1326470/pfx");
  EXPECT_EQ(steam_game_prefixes(steam_in_registry()), std::vector<fs::path>{games});
  // The manifest alone says the library holds the game, whether its files are complete or not.
  library("Steam", "Sons Of The Forest", false);
  // Steam's folder is both the main library and a listed one, yet it appears once, and first.
  EXPECT_EQ(steam_game_prefixes(steam_in_registry()),
            (std::vector<fs::path>{steam / "steamapps/compatdata/1326470/pfx", games}));
  EXPECT_TRUE(steam_game_prefixes(view({})).empty());
}

const std::string kUser = "HKEY_CURRENT_USER\\" + std::string(platform::kSteamUserKey);

TEST_F(SteamTest, SteamExecutableComesFromTheFirstKeyThatNamesOne) {
  const std::string exe = tree.write("Steam/steam", "#!").string();
  const std::string upper = tree.write("Upper/STEAM", "#!").string();
  const std::string install_path = steam.string();
  struct Case {
    const char* what;
    Keys keys;
    std::string outcome;  // the path, or the message
  };
  const std::string unavailable = "The registered Steam executable is unavailable.";
  // The first value that is present decides. A SteamExe that is empty or leads nowhere gives an
  // error, even when a later key would lead to a working Steam. SteamPath and InstallPath name a
  // folder, in which the program is then looked for.
  const std::vector<Case> cases = {
      {"SteamExe", {{kUser, {{"SteamExe", exe}}}}, exe},
      {"SteamExe in another letter case", {{kUser, {{"SteamExe", upper}}}}, upper},
      {"SteamPath", {{kUser, {{"SteamPath", install_path}}}}, exe},
      {"InstallPath", {{std::string(platform::kSteamMachineKey), {{"InstallPath", install_path}}}}, exe},
      {"nothing", {{kUser, {{"Other", exe}}}}, "Steam could not be located. Open Steam and try again."},
      {"missing SteamExe is not passed over",
       {{kUser, {{"SteamExe", tree.path("gone/steam").string()}}},
        {std::string(platform::kSteamMachineKey), {{"InstallPath", install_path}}}},
       unavailable},
      {"not called steam", {{kUser, {{"SteamExe", tree.write("Steam/steam.sh", "").string()}}}}, unavailable},
      {"relative", {{kUser, {{"SteamExe", "Steam/steam"}}}}, unavailable},
      {"a folder", {{kUser, {{"SteamExe", tree.make_dir("Folder/steam").string()}}}}, unavailable},
      {"empty", {{kUser, {{"SteamExe", ""}}}}, unavailable},
  };
  for (const Case& c : cases) {
    auto found = find_steam_executable(view(c.keys));
    // Expected paths are absolute and start with a slash, which no message does, so one field can
    // serve for both outcomes.
    if (c.outcome.starts_with("/")) {
      ASSERT_TRUE(found) << c.what << ": " << found.error().message;
      EXPECT_EQ(found->string(), c.outcome) << c.what;
    } else {
      ASSERT_FALSE(found) << c.what;
      EXPECT_EQ(found.error().message, c.outcome) << c.what;
    }
  }
}

TEST_F(SteamTest, LaunchPassesExactlyTheAppLaunchArguments) {
  const std::string exe = tree.write("Steam/steam", "#!").string();
  RecordingLauncher launcher;
  ASSERT_TRUE(launch_game_through_steam(view({{kUser, {{"SteamExe", exe}}}}), launcher));
  ASSERT_EQ(launcher.launches.size(), 1u);
  EXPECT_EQ(launcher.launches[0].program, exe);
  EXPECT_EQ(launcher.launches[0].arguments, (std::vector<std::string>{"-applaunch", "1326470"}));

  launcher.refuse = true;
  EXPECT_EQ(launch_game_through_steam(view({{kUser, {{"SteamExe", exe}}}}), launcher).error().message,
            "Steam could not be started. Open Steam and try again.");
  EXPECT_EQ(launch_game_through_steam(view({}), launcher).error().message,
            "Steam could not be located. Open Steam and try again.");
  // One accepted start and one refused start. The call without a registered Steam failed before it
  // reached the launcher.
  EXPECT_EQ(launcher.launches.size(), 2u);
}

}  // namespace
}  // namespace kestrine::installations
