/*
 * Checks the rules that decide whether a folder may be chosen as a save folder, from the smallest
 * unit to the largest. Single names and relative paths come first, then the text of a selected
 * path, and last select_save_folder, which applies such rules to a real tree with links, store
 * folders and missing entries. Nearly all refusals are compared by exact message, because the
 * message shows which rule answered when a path could break several.
 */
#include "worlds/save_selection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "fixtures/temp_tree.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using kestrine::testing::TempTree;

// Answers a text that is wrong as a whole: relative, empty, too long, or containing dot parts or a
// control character. kUnsafeComponent answers a text of acceptable shape in which one name is not
// portable.
const std::string kNotOrdinary = "Select an ordinary absolute path to the complete native save folder.";
const std::string kUnsafeComponent = "The selected save folder contains an unsafe path component.";
const std::string kNotInside = "Choose a save folder inside the configured data folder, not the data folder itself.";
const std::string kStore = "The backup store cannot be selected as a native save folder.";
// Given when the selected text is not the canonical spelling, even if it leads to the right
// folder, as with a doubled separator.
const std::string kAlias =
    "The save folder resolves through a different path or alias. Select its canonical folder again.";

TEST(SaveNameRulesTest, PortableNames) {
  // The rules are those of Windows names, applied on any platform. Device names are refused in any
  // letter case and with any extension, as in "Aux.tar.gz", and a superscript digit counts like a
  // plain one, yet COM0 and LPT0 are allowed. The longest name accepted has 255 characters.
  const struct {
    // One name is written as two adjacent literals, "a\x7f" and "b", because a hex escape takes in
    // every hex digit after it and "b" is one.
    std::string name;
    bool portable;
  } cases[] = {
      {"Save~1", true},         {"COM0", true},          {"LPT0", true},
      {"r\u00e9sum\u00e9", true}, {"my world 2", true},  {".hidden", true},
      {std::string(255, 'a'), true},
      {"", false},              {".", false},            {"..", false},
      {std::string(256, 'a'), false},
      {"file.", false},         {"file ", false},        {"con.txt", false},
      {"Aux.tar.gz", false},    {"COM1.dat", false},     {"LPT\u00b3", false},
      {"CONIN$", false},        {"conout$.log", false},  {"a:b", false},
      {"a\\b", false},          {"a/b", false},          {"a|b", false},
      {"a*b", false},           {"a?b", false},          {"a\"b", false},
      {"a<b", false},           {"a\tb", false},         {"a\u0085b", false},
      {"a\x7f" "b", false},     {"\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_portable_file_name(c.name), c.portable);
  }
}

TEST(SaveNameRulesTest, RelativePathsAndStoreNames) {
  std::string sixteen = "a";
  // Starts from one part and adds 15, giving 16, the deepest path allowed. The table adds one more
  // "/a" to get the 17 that are refused.
  for (int i = 1; i < 16; ++i) sixteen += "/a";
  const struct {
    std::string path;
    bool safe;
  } cases[] = {
      {"SaveData.json", true}, {"World/Sub/file.bin", true}, {sixteen, true},
      {sixteen + "/a", false}, {"", false},                 {"/a", false},
      {"a/", false},           {"a//b", false},             {"a\\b", false},
      {"a/../b", false},       {"a/con/b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto checked = check_save_relative_path(c.path);
    EXPECT_EQ(static_cast<bool>(checked), c.safe);
    if (!checked) {
      EXPECT_EQ(checked.error().message, kUnsafeSavePathMessage);
    }
  }

  // The first name must match in full, as one more character makes it an ordinary folder, while
  // the second kind is known by its beginning and may end in anything such as "1234".
  EXPECT_TRUE(is_store_folder_name(".kestrine-world-backups"));
  EXPECT_TRUE(is_store_folder_name(".kestrine-world-store-1234"));
  EXPECT_FALSE(is_store_folder_name(".kestrine-world-backups2"));
  EXPECT_FALSE(is_store_folder_name(".Kestrine-World-Store-1234"));  // callers lower-case first
}

TEST(SaveNameRulesTest, SelectedFolderTexts) {
  const struct {
    std::string text;
    // No value means the text is accepted. A backslash separates parts when dot parts are looked
    // for, so "\..\" makes the whole text not ordinary, but in "/srv/data\Saves" it is merely a
    // bad character in a name.
    std::optional<std::string> message;
  } cases[] = {
      {"/srv/data/Saves/World", std::nullopt},
      {"/srv/data//Saves/", std::nullopt},
      {"/srv/data/../Saves", kNotOrdinary},
      {"/srv/data/./Saves", kNotOrdinary},
      {"/srv/data\\..\\Saves", kNotOrdinary},
      {"Saves/World", kNotOrdinary},
      {"\\Saves", kNotOrdinary},
      {"C:Saves", kNotOrdinary},
      {"\\\\?\\C:\\Saves", kNotOrdinary},
      {"", kNotOrdinary},
      {"/srv/data/Sa\nves", kNotOrdinary},
      {"/" + std::string(32766, 'a'), kUnsafeComponent},  // in length, but no name is that long
      {"/" + std::string(32767, 'a'), kNotOrdinary},
      {"/srv/data/con/World", kUnsafeComponent},
      {"/srv/data/Save:1", kUnsafeComponent},
      {"/srv/data/World.", kUnsafeComponent},
      {"/srv/data\\Saves", kUnsafeComponent},
      {"/srv/\xff/Saves", kUnsafeComponent},
  };
  for (const auto& c : cases) {
    // Two of the texts are over 32,000 characters long, so the trace shows only the start. With
    // the leading slash they have 32767 and 32768 characters: the first passes the length limit
    // and fails on its name, the second fails on length.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto checked = check_save_folder_path(c.text);
    if (!c.message) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, *c.message);
    }
  }
}

TEST(SelectSaveFolderTest, AnswersTheCanonicalFolderInsideTheDataFolder) {
  TempTree tree;
  const fs::path data = tree.make_dir("data");
  tree.write("data/Saves/Multiplayer/123/SaveData.json", "{}");
  // Shares its first letters with "data", so a comparison of plain text prefixes would take it for
  // a folder inside the data folder.
  tree.make_dir("data2/World");
  tree.make_dir("data/.kestrine-world-backups/backups");
  // Mixed case on purpose: is_store_folder_name matches lower case only, so the selection finds
  // this store only if it lowers the name first.
  tree.make_dir("data/.Kestrine-World-Store-1234");
  tree.write("data/file", "");
  // The link points to a folder inside the data folder, and is refused nonetheless. When a folder
  // below it is selected, the message names the link and not the selected path.
  fs::create_directory_symlink(tree.path("data/Saves"), tree.path("data/Linked"));
  const std::string d = data.string();
  const struct {
    const char* label;
    std::string selected;
    // Holds the canonical path when selected_ok is true, otherwise the exact error message. A
    // trailing separator is dropped from the answer. Only the last folder may be missing: "456" is
    // accepted below an existing parent, "Missing/World" is not.
    std::string answer_or_message;
    bool selected_ok;
  } cases[] = {
      {"an existing save folder", d + "/Saves/Multiplayer/123", d + "/Saves/Multiplayer/123", true},
      {"with a trailing separator", d + "/Saves/Multiplayer/123/", d + "/Saves/Multiplayer/123", true},
      {"one not made yet", d + "/Saves/Multiplayer/456", d + "/Saves/Multiplayer/456", true},
      {"a doubled separator", d + "/Saves//Multiplayer/123", kAlias, false},
      {"the data folder itself", d, kNotInside, false},
      {"the data folder with a separator", d + "/", kNotInside, false},
      {"a sibling with a similar name", d + "2/World", kNotInside, false},
      {"a folder outside", tree.root().string(), kNotInside, false},
      {"the store", d + "/.kestrine-world-backups", kStore, false},
      {"a folder inside the store", d + "/.kestrine-world-backups/backups", kStore, false},
      {"a store being prepared", d + "/.Kestrine-World-Store-1234", kStore, false},
      {"a link", d + "/Linked", "Refusing to update through a linked path: " + d + "/Linked", false},
      {"a folder below a link", d + "/Linked/Multiplayer",
       "Refusing to update through a linked path: " + d + "/Linked", false},
      {"a file", d + "/file", "Expected a folder at " + d + "/file", false},
      {"a missing parent", d + "/Missing/World",
       "Could not inspect " + d + "/Missing: No such file or directory (os error 2)", false},
      {"an unsafe text", d + "/../data/Saves", kNotOrdinary, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto selected = select_save_folder(data, c.selected);
    if (c.selected_ok) {
      ASSERT_TRUE(selected) << selected.error().message;
      EXPECT_EQ(*selected, c.answer_or_message);
    } else {
      // The streamed value is evaluated only if the assertion fails, which is when a path was
      // returned, so the dereference is valid there.
      ASSERT_FALSE(selected) << *selected;
      EXPECT_EQ(selected.error().message, c.answer_or_message);
    }
  }
  // Accepting a folder that does not exist yet must not create it; selection only answers a path.
  EXPECT_FALSE(fs::exists(tree.path("data/Saves/Multiplayer/456")));

  // Here the selected text is the real path without any link, so the refusal can only come from
  // the data folder, which is checked for links as well.
  fs::create_directory_symlink(data, tree.path("data-link"));
  auto through_link = select_save_folder(tree.path("data-link"), d + "/Saves/Multiplayer/123");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().message,
            "Refusing to update through a linked path: " + tree.path("data-link").string());
}

}  // namespace
}  // namespace kestrine
