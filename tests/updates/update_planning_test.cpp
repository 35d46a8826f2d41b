/*
 * Tests how a staged package is mapped onto an installed game folder before anything is written.
 * `strip_folder_prefix` and `relative_preservation` turn installed paths into paths relative to
 * the game folder, the form in which `plan_update_targets` is given a mod's state here. The
 * planner then renames files for a disabled mod, leaves out settings that must survive, and
 * refuses targets that are reserved, linked, ambiguous or managed elsewhere. The fixture stages
 * files, sorts them and calls the planner, and the tests compare target names, their order and
 * whether each file existed.
 */
#include "updates/update_planning.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/temp_tree.h"
#include "updates/native_ownership.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

TEST(StripFolderPrefix, ComparesComponentsIgnoringAsciiCase) {
  struct Case {
    const char* path;
    const char* folder;
    // `nullopt` means the path is not below the folder, while an empty string means it is the
    // folder itself.
    std::optional<std::string> rest;
  };
  // Whole components are compared, so `Sonsx` does not match `Sons` although it starts with the
  // same letters. Backslashes separate components too, and the rest keeps the spelling of the
  // path. A `..` is passed through unresolved, so a result alone does not prove that the path
  // stays inside the folder.
  const Case cases[] = {
      {"/games/Sons/BepInEx/plugins/a.dll", "/games/sons", "BepInEx/plugins/a.dll"},
      {"/games/Sons/", "/games/Sons", ""},
      {"/games/Sonsx/a", "/games/Sons", std::nullopt},
      {"/games", "/games/Sons", std::nullopt},
      {"games/Sons/a", "/games/Sons", std::nullopt},  // the root is a component too
      {"Kestrine\\Mods\\Foo\\x.dll", "kestrine/MODS/foo", "x.dll"},
      {"Kestrine/Mods/../Foo", "Kestrine/Mods", "../Foo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " below " + c.folder);
    std::optional<fs::path> rest = strip_folder_prefix(c.path, c.folder);
    // Stops the test on a mismatch, before an empty optional could be dereferenced below.
    ASSERT_EQ(rest.has_value(), c.rest.has_value());
    if (rest) {
      EXPECT_EQ(rest->string(), *c.rest);
    }
  }
}

TEST(RelativePreservation, MakesEveryPathRelativeAndNeedsTheAssemblyOfADisabledMod) {
  const fs::path game = "/games/Sons";
  // `SONS` differs from the game folder only in case, so the prefix must still come off.
  ModStatePreservation given{.assemblyPath = "/games/SONS/BepInEx/plugins/Foo.disabled",
                             .enabledAssemblyPath = "/games/Sons/BepInEx/plugins/Foo.dll",
                             .disabledFolder = std::nullopt,
                             .enabledFolder = std::nullopt,
                             .enabled = false};
  auto relative = relative_preservation(game, given);
  ASSERT_TRUE(relative) << relative.error().message;
  EXPECT_EQ(relative->assemblyPath, fs::path("BepInEx/plugins/Foo.disabled"));
  EXPECT_EQ(relative->enabledAssemblyPath, fs::path("BepInEx/plugins/Foo.dll"));
  EXPECT_FALSE(relative->disabledFolder);

  // One field outside the game folder fails the whole conversion, even though the other paths are
  // fine.
  given.enabledFolder = "/elsewhere/Foo";
  EXPECT_EQ(relative_preservation(game, given).error().message,
            "Installed path is outside the selected game folder: /elsewhere/Foo");
  // The prefix matches, but the component `Foo.` ends in a dot, which Windows drops from names.
  // The message shows the path with the prefix already removed.
  given.enabledFolder = "/games/Sons/Foo./x";
  EXPECT_EQ(relative_preservation(game, given).error().message, "Invalid update path: Foo./x");
  // Clears the bad folder, so the next refusal can only come from the missing assembly path.
  given.enabledFolder.reset();
  given.assemblyPath.reset();
  EXPECT_EQ(relative_preservation(game, given).error().message,
            "Cannot preserve this mod's disabled state without its assembly path. Refresh the installed mods before "
            "updating it.");
  given.enabled = true;  // an enabled mod needs none
  EXPECT_TRUE(relative_preservation(game, given));
}

class Planning : public ::testing::Test {
 protected:
  // Stages the files and plans them into the game folder.
  Result<std::vector<PlannedChange>> plan(const std::vector<std::string>& staged,
                                          const ModStatePreservation* preservation = nullptr,
                                          const NativeModOwnership* ownership = nullptr, bool is_loader = false) {
    // Only the files named in this call are handed to the planner, whatever an earlier call left
    // in the staging folder.
    std::vector<fs::path> files;
    for (const std::string& rel : staged) files.push_back(tree.write("stage/" + rel, "new " + rel));
    // Paths sort by component, and the plan keeps this order. Targets therefore follow the staged
    // names even where a mapping gives them a different name.
    std::sort(files.begin(), files.end());
    return plan_update_targets(game, staging, files, preservation, ownership, is_loader);
  }

  // target -> existed, in plan order.
  static std::vector<std::pair<std::string, bool>> targets(const std::vector<PlannedChange>& plan) {
    std::vector<std::pair<std::string, bool>> out;
    for (const PlannedChange& change : plan) out.emplace_back(change.target.string(), change.existed);
    return out;
  }

  TempTree tree;
  // Both folders are made inside `tree`, which has to be declared before them.
  fs::path game = tree.make_dir("game");
  fs::path staging = tree.make_dir("stage");
};

TEST_F(Planning, PlansEveryStagedFileInSortedOrderWithWhetherItExisted) {
  tree.write("game/Mods/b.dll", "old");
  auto planned = plan({"Mods/b.dll", "Mods/a.dll", "Mods.txt"});
  ASSERT_TRUE(planned) << planned.error().message;
  // Component by component: "Mods" sorts before "Mods.txt" although '.' sorts before '/'.
  EXPECT_EQ(targets(*planned), (std::vector<std::pair<std::string, bool>>{
                                   {"Mods/a.dll", false}, {"Mods/b.dll", true}, {"Mods.txt", false}}));
  // The source is a full path in the staging folder, whereas the target stays relative to the game
  // folder.
  EXPECT_EQ((*planned)[0].stagedSource, staging / "Mods/a.dll");
  EXPECT_FALSE((*planned)[0].expectedSha256);
}

TEST_F(Planning, ADisabledModKeepsItsDisabledNames) {
  const ModStatePreservation disabled{.assemblyPath = "BepInEx/plugins/Foo.disabled",
                                      .enabledAssemblyPath = "BepInEx/plugins/Foo.dll",
                                      .disabledFolder = "BepInEx/disabled/Foo",
                                      .enabledFolder = "BepInEx/plugins/Foo",
                                      .enabled = false};
  tree.write("game/BepInEx/plugins/Foo.disabled", "installed");
  // `foo.DLL` equals the enabled assembly path apart from case, so it becomes `Foo.disabled`,
  // which exists. `foo/data.json` lies below the enabled folder and moves to
  // `BepInEx/disabled/Foo`. `README.md` matches neither and keeps its name.
  auto planned = plan({"BepInEx/plugins/foo.DLL", "bepinex/PLUGINS/foo/data.json", "README.md"}, &disabled);
  ASSERT_TRUE(planned) << planned.error().message;
  // Sorted by the staged names' bytes: upper case first.
  EXPECT_EQ(targets(*planned), (std::vector<std::pair<std::string, bool>>{{"BepInEx/plugins/Foo.disabled", true},
                                                                         {"README.md", false},
                                                                         {"BepInEx/disabled/Foo/data.json", false}}));

  // The same package for the enabled mod installs under the package's names.
  ModStatePreservation enabled = disabled;
  // With `enabled` set, the folder pair is still filled in but no longer redirects anything.
  enabled.enabled = true;
  enabled.assemblyPath = "BepInEx/plugins/Foo.dll";
  fs::remove_all(staging);
  auto as_enabled = plan({"BepInEx/plugins/Foo.dll", "BepInEx/plugins/Foo/data.json"}, &enabled);
  ASSERT_TRUE(as_enabled) << as_enabled.error().message;
  // `Foo.dll` counts as new because the disk holds only `Foo.disabled`. The component `Foo` sorts
  // before `Foo.dll`, so the data file comes first.
  EXPECT_EQ(targets(*as_enabled), (std::vector<std::pair<std::string, bool>>{{"BepInEx/plugins/Foo/data.json", false},
                                                                            {"BepInEx/plugins/Foo.dll", false}}));
}

TEST_F(Planning, RefusesWhatTheDisabledStateCannotHold) {
  const ModStatePreservation disabled{.assemblyPath = "BepInEx/plugins/Foo.disabled",
                                      .enabledAssemblyPath = "BepInEx/plugins/Foo.dll",
                                      .enabled = false};
  // The package ships both names, which map to one file.
  EXPECT_EQ(plan({"BepInEx/plugins/Foo.dll", "BepInEx/plugins/Foo.disabled"}, &disabled).error().message,
            "The archive maps multiple files to BepInEx/plugins/Foo.disabled.");
  fs::remove_all(staging);
  // Without a file for the assembly, the disabled mod would keep its old assembly beside the new
  // files.
  EXPECT_EQ(plan({"BepInEx/plugins/Bar.dll"}, &disabled).error().message,
            "The replacement archive does not contain BepInEx/plugins/Foo.disabled. The installed mod was not changed; "
            "review the package layout before updating it.");
  // A mapping cannot lead into a reserved path.
  const ModStatePreservation into_reserved{.assemblyPath = "BepInEx/plugins/Foo.dll",
                                           .disabledFolder = ".corvane-update-Abc123",
                                           .enabledFolder = "BepInEx/plugins/Foo",
                                           .enabled = false};
  fs::remove_all(staging);
  // The staged name `BepInEx/plugins/Foo/a.txt` is ordinary and becomes reserved only through the
  // mapping, so the mapped target must be checked as well. This refusal also comes ahead of the
  // one for the missing assembly.
  EXPECT_EQ(plan({"BepInEx/plugins/Foo/a.txt"}, &into_reserved).error().message,
            "The archive contains a reserved update path: .corvane-update-Abc123/a.txt");
}

TEST_F(Planning, KeepsInstalledConfigurationAndInstallsNewOnes) {
  tree.write("game/BepInEx/config/foo.cfg", "user");
  tree.write("game/Kestrine/Mods/Foo/config/a.json", "user");
  tree.write("game/Kestrine/Mods/Foo/settings.ini", "user");
  tree.write("game/Kestrine/Mods/Foo/UserData/state.json", "user");
  // Four of the six files are already installed, while `new.cfg` and `new.ini` are not. The three
  // plans below differ only in which of the four they leave out.
  const std::vector<std::string> staged = {"BepInEx/config/foo.cfg", "BepInEx/config/new.cfg",
                                           "Kestrine/Mods/Foo/config/a.json", "Kestrine/Mods/Foo/settings.ini",
                                           "Kestrine/Mods/Foo/UserData/state.json", "Kestrine/Mods/Foo/new.ini"};
  using Targets = std::vector<std::pair<std::string, bool>>;

  // Any archive: only BepInEx's configuration stays.
  auto plain = plan(staged);
  ASSERT_TRUE(plain) << plain.error().message;
  // The installed `foo.cfg` is absent from the plan altogether, not listed as unchanged.
  // `UserData` precedes `config` because upper-case letters sort first.
  EXPECT_EQ(targets(*plain), (Targets{{"BepInEx/config/new.cfg", false},
                                      {"Kestrine/Mods/Foo/UserData/state.json", true},
                                      {"Kestrine/Mods/Foo/config/a.json", true},
                                      {"Kestrine/Mods/Foo/new.ini", false},
                                      {"Kestrine/Mods/Foo/settings.ini", true}}));

  // A loader package also keeps everything below a config or userdata folder.
  auto loader = plan(staged, nullptr, nullptr, true);
  ASSERT_TRUE(loader) << loader.error().message;
  // `config/a.json` and `UserData/state.json` drop out as well. `settings.ini` lies beside those
  // folders, not below one, so it is still replaced.
  EXPECT_EQ(targets(*loader), (Targets{{"BepInEx/config/new.cfg", false},
                                       {"Kestrine/Mods/Foo/new.ini", false},
                                       {"Kestrine/Mods/Foo/settings.ini", true}}));

  // A native package keeps every existing settings file.
  const NativeModOwnership ownership{"Kestrine/Mods/Foo", {}};
  auto native = plan(staged, nullptr, &ownership);
  ASSERT_TRUE(native) << native.error().message;
  // Now `settings.ini` is kept too, which leaves just the two files that were not installed.
  EXPECT_EQ(targets(*native), (Targets{{"BepInEx/config/new.cfg", false}, {"Kestrine/Mods/Foo/new.ini", false}}));
}

TEST_F(Planning, RefusesTargetsThatBelongToOthers) {
  struct Case {
    const char* name;
    std::vector<std::string> staged;
    std::string message;
  };
  // The manifest entry differs from the staged path in its leading separator, backslashes, first
  // folder and letter case, yet it must still be recognised as the same file. Each doubled
  // backslash is a JSON escape for one.
  tree.write("game/vortex.deployment.json", R"({"files":[{"relPath":"\\Corvane\\Mods\\Managed.dll"}]})");
  const Case cases[] = {
      {"admin data", {"BepInEx/plugins/CorvaneAdminTool/permissions.json"},
       "The archive contains BepInEx/plugins/CorvaneAdminTool/permissions.json, which belongs to Kestrine Admin's "
       "staff permissions. Edit staff permissions in Manager or F7 instead."},
      {"vortex, other brand spelling", {"Kestrine/Mods/managed.dll"},
       "Kestrine/Mods/managed.dll is managed by Vortex. Update it through Vortex before retrying this mod."},
      {"a folder at the target", {"Mods/Folder"}, "Refusing to replace a folder: " + (game / "Mods/Folder").string()},
      {"through a link", {"Linked/a.dll"}, "Refusing to update through a linked path: " + (game / "Linked").string()},
  };
  tree.make_dir("game/Mods/Folder");
  // The refusal names the linked folder itself, not the file that would be written below it.
  fs::create_directory_symlink(tree.make_dir("elsewhere"), game / "Linked");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's files, so each case starts from an empty stage.
    fs::remove_all(staging);
    auto planned = plan(c.staged);
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error().message, c.message);
  }
  // The admin plug-in's own program files are ordinary files.
  fs::remove_all(staging);
  // This file sits in the same folder as the refused `permissions.json`, so the protection does
  // not cover the whole folder.
  EXPECT_TRUE(plan({"BepInEx/plugins/CorvaneAdminTool/Kestrine.Admin.dll"}));
}

}  // namespace
}  // namespace kestrine
