#include "app/small_commands.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(open_folder(folder.string(), opener).error().message, "Windows Explorer could not open this folder.");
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

TEST(DotnetCheck, SystemViewReadsVersionFolders) {
  TempTree tree;
  tree.make_dir("dotnet/shared/Microsoft.NETCore.App/8.0.4");
  tree.make_dir("home-dotnet/shared/Microsoft.NETCore.App/11.0.0");
  platform::SystemRegistryView only_eight({tree.path("dotnet"), tree.path("absent")});
  EXPECT_EQ(is_dotnet11_installed(only_eight).value(), false);
  platform::SystemRegistryView both({tree.path("dotnet"), tree.path("home-dotnet")});
  EXPECT_EQ(is_dotnet11_installed(both).value(), true);
  platform::SystemRegistryView none({tree.path("absent")});
  EXPECT_EQ(is_dotnet11_installed(none).error().message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kestrine::app
