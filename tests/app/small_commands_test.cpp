#include "app/small_commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/temp_tree.h"

namespace kestrine::app {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

class RecordingOpener : public platform::ShellOpener {
 public:
  bool fails = false;
  std::vector<std::string> calls;
  bool open(std::string_view verb, std::string_view target) override {
    calls.push_back(std::string(verb) + " " + std::string(target));
    return fails;
  }
};

TEST(OpenFolder, OnlyExistingAbsoluteFoldersAreOpened) {
  TempTree tree;
  fs::path folder = tree.make_dir("Games/Sons");
  tree.write("file.txt", "x");
  fs::create_directory_symlink(folder, tree.path("link"));

  RecordingOpener opener;
  EXPECT_TRUE(open_folder(folder.string(), opener));
  EXPECT_TRUE(open_folder(folder.string() + "/", opener));
  EXPECT_TRUE(open_folder("/", opener));
  EXPECT_TRUE(open_folder(tree.path("link").string(), opener));  // the link's own path is shown
  EXPECT_EQ(opener.calls.back(), "explore " + tree.path("link").string());

  const std::vector<std::string> refused = {
      "Games/Sons", "", tree.path("missing").string(), tree.path("file.txt").string(),
      "\\\\server\\share\\folder", std::string(folder.string()) + std::string(1, '\0') + "x"};
  size_t calls_before = opener.calls.size();
  for (const auto& path : refused) {
    auto result = open_folder(path, opener);
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error().message, "This folder is unavailable.");
  }
  EXPECT_EQ(opener.calls.size(), calls_before);

  opener.fails = true;
  EXPECT_EQ(open_folder(folder.string(), opener).error().message, "The file manager could not open this folder.");
}

struct DotnetCase {
  std::vector<std::string> versions;
  bool installed;
};

TEST(DotnetCheck, NameMustBeginWithElevenDot) {
  const DotnetCase cases[] = {
      {{"8.0.11", "10.11.2"}, false},
      {{"11.0.0-preview.1"}, true},
      {{"110.0"}, false},
      {{"8.0.1", "11.0.2"}, true},
      {{"11."}, true},
      {{"11"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    TempTree tree;
    std::string json = "{\"" + std::string(platform::kDotnetSharedRuntimeKey) + "\": [";
    for (size_t i = 0; i < c.versions.size(); ++i) {
      json += (i ? "," : "") + std::string("[\"") + c.versions[i] + "\", \"\"]";
    }
    json += "]}";
    // The key's backslashes must be escaped inside the JSON text.
    std::string escaped;
    for (char ch : json) {
      if (ch == '\\') escaped += "\\\\";
      else escaped += ch;
    }
    auto view = platform::FileRegistryView::load(tree.write("registry.json", escaped));
    ASSERT_TRUE(view) << view.error().message;
    auto installed = is_dotnet11_installed(*view);
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(*installed, c.installed) << (c.versions.empty() ? "" : c.versions[0]);
  }
}

TEST(DotnetCheck, MissingKeyIsAFailureNotFalse) {
  TempTree tree;
  auto view = platform::FileRegistryView::load(tree.write("registry.json", "{}"));
  ASSERT_TRUE(view);
  auto installed = is_dotnet11_installed(*view);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message, "No such file or directory (os error 2)");
}

platform::DotnetFolders these(std::vector<fs::path> folders) {
  return [folders = std::move(folders)](const platform::RegistryView&) { return folders; };
}

TEST(DotnetCheck, SystemViewReadsVersionFolders) {
  TempTree tree;
  tree.make_dir("dotnet/shared/Microsoft.NETCore.App/8.0.4");
  tree.make_dir("home-dotnet/shared/Microsoft.NETCore.App/11.0.0");
  platform::SystemRegistryView only_eight(these({tree.path("dotnet"), tree.path("absent")}));
  EXPECT_EQ(is_dotnet11_installed(only_eight).value(), false);
  platform::SystemRegistryView both(these({tree.path("dotnet"), tree.path("home-dotnet")}));
  EXPECT_EQ(is_dotnet11_installed(both).value(), true);
  platform::SystemRegistryView none(these({tree.path("absent")}));
  EXPECT_EQ(is_dotnet11_installed(none).error().message, "No such file or directory (os error 2)");
  // No install folder at all: no Windows machine, so the key lists no runtime.
  platform::SystemRegistryView no_machine(these({}));
  EXPECT_EQ(is_dotnet11_installed(no_machine).value(), false);
}

// The runtimes that count are those of the game's Windows prefixes: the Proton prefix in each
// Steam library that holds the game, and the plain Wine prefix. The Linux .NET folders say nothing
// about the game.
class GameDotnetTest : public ::testing::Test {
 protected:
  TempTree tree;
  const fs::path steam = tree.make_dir("Steam");

  void SetUp() override { ::unsetenv("WINEPREFIX"); }
  void TearDown() override { ::unsetenv("WINEPREFIX"); }

  // Steam's own library and the library "Games" in its list; the game's manifest in `holder`.
  void libraries(std::string_view holder) const {
    tree.write("Steam/steamapps/libraryfolders.vdf", "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" +
                                                         tree.path("Games").string() + "\"\n\t}\n}\n");
    tree.make_dir("Games/steamapps");
    tree.write(std::string(holder) + "/steamapps/appmanifest_1326470.acf", "\"AppState\"\n{\n}\n");
  }
  // A .NET runtime `version` in the Windows prefix `prefix` (relative to the tree).
  void runtime(std::string_view prefix, std::string_view version) const {
    tree.make_dir(std::string(prefix) + "/drive_c/Program Files/dotnet/shared/Microsoft.NETCore.App/" + std::string(version));
  }
  std::string proton(std::string_view library) const { return std::string(library) + "/steamapps/compatdata/1326470/pfx"; }

  Result<bool> check() const {
    platform::SteamClientPlaces places;
    places.folders = {steam};
    platform::SystemRegistryView view(game_dotnet_folders, places);
    return is_dotnet11_installed(view);
  }
};

TEST_F(GameDotnetTest, ProtonPrefixOfTheLibraryThatHoldsTheGame) {
  libraries("Games");
  runtime(proton("Steam"), "11.0.1");  // Steam's own library does not hold the game
  tree.make_dir("home/.dotnet/shared/Microsoft.NETCore.App/11.0.0");  // the Linux runtime does not count
  runtime(proton("Games"), "8.0.4");
  EXPECT_EQ(check().value(), false);
  runtime(proton("Games"), "11.0.0-preview.1");
  EXPECT_EQ(check().value(), true);
}

TEST_F(GameDotnetTest, WinePrefixFromTheEnvironmentOrTheHomeFolder) {
  libraries("Games");
  // A prefix without a runtime list: the check fails as a missing registry key does.
  tree.make_dir("home/.wine/drive_c");
  EXPECT_EQ(check().error().message, "No such file or directory (os error 2)");
  runtime("home/.wine", "11.0.2");
  EXPECT_EQ(check().value(), true);
  // WINEPREFIX names the prefix; ~/.wine is then not the one Wine uses.
  runtime("server-prefix", "10.0.1");
  ::setenv("WINEPREFIX", tree.path("server-prefix").c_str(), 1);
  EXPECT_EQ(check().value(), false);
  runtime("server-prefix", "11.0.0");
  EXPECT_EQ(check().value(), true);
  // A relative WINEPREFIX names no prefix; ~/.wine stands.
  fs::remove_all(tree.path("home/.wine"));
  runtime("home/.wine", "9.0.0");
  ::setenv("WINEPREFIX", "server-prefix", 1);
  EXPECT_EQ(check().value(), false);
}

TEST_F(GameDotnetTest, WithoutSteamOnlyTheWinePrefixIsLookedAt) {
  runtime(proton("Games"), "11.0.0");
  EXPECT_EQ(check().value(), false);
  runtime("home/.wine", "11.0.0");
  EXPECT_EQ(check().value(), true);
}

// Without any Wine or Proton prefix no Windows machine holds .NET 11: the answer is false, not the
// missing key's error. A prefix that is there but has no runtime list still is that error.
TEST_F(GameDotnetTest, NoPrefixAtAllAnswersFalse) {
  EXPECT_EQ(check().value(), false);
  libraries("Games");
  EXPECT_EQ(check().value(), false);
  ::setenv("WINEPREFIX", tree.path("server-prefix").c_str(), 1);
  EXPECT_EQ(check().value(), false);
  tree.make_dir(proton("Games"));
  EXPECT_EQ(check().error().message, "No such file or directory (os error 2)");
  runtime(proton("Games"), "11.0.0");
  EXPECT_EQ(check().value(), true);
  // A file where the prefix should be is no prefix either.
  fs::remove_all(tree.path(proton("Games")));
  tree.write(proton("Games"), "");
  EXPECT_EQ(check().value(), false);
}

}  // namespace
}  // namespace kestrine::app
