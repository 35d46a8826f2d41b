// The checks made before a catalog package changes a game folder, on real folders: observed files
// still as observed, and an installed package still the one its update step recorded, in the same
// enabled or disabled state.
#include "mod_profile/installed_package_checks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/os_error.h"
#include "base/sha256.h"
#include "base/text.h"
#include "fixtures/catalog_packages.h"
#include "fixtures/pack_steps.h"
#include "fixtures/profile_samples.h"
#include "mod_profile/profile_lock.h"
#include "mod_profile/profile_messages.h"

namespace kestrine::mod_profile {
namespace {

namespace fs = std::filesystem;
using testing::message_of;

// Starts with a space because the file's path relative to the game folder is put in front of it.
constexpr const char* kChangedTail = " changed before package commit. The pending plan was preserved; refresh before retrying.";

// An observation pairs a path with the digest seen there, or with nothing when no file was there.
// Both directions of change give the same message, and the check stops at the first observation
// that fails.
TEST(ExpectedFiles, PassWhileEveryFileHasItsObservedDigestOrIsStillAbsent) {
  testing::SampleGame game;
  // Paths given to the tree start at its root, where the game folder is named "game";
  // game.folder() already points inside it.
  game.tree().write("game/Mods/Foo.dll", "foo");
  const std::string foo = sha256_hex("foo");
  const std::string inside = (game.folder() / "Mods/Foo.dll").string();
  const std::string absent = (game.folder() / "Mods/Foo.disabled").string();
  // Lies beside the game folder in the same tree. The file does exist, so refusing it depends on
  // its place and not on a missing file.
  const std::string elsewhere = game.tree().write("elsewhere.dll", "x").string();

  struct Case {
    const char* name;
    std::vector<ExpectedFile> files;
    std::string expected;
  };
  // A digest must be 64 lower-case hexadecimal characters. The malformed ones are paired with the
  // outside path on purpose: were the path looked at first, they would give kObservedPathOutside.
  // In the last row the malformed third digest goes unreported because the second file fails
  // first, so the files are judged one after another and not in a separate pass over the digests.
  const Case cases[] = {
      {"present and absent as observed", {{inside, foo}, {absent, std::nullopt}}, "(passes)"},
      {"an observed file now gone", {{absent, foo}}, "Mods/Foo.disabled" + std::string(kChangedTail)},
      {"an absent file now there", {{inside, std::nullopt}}, "Mods/Foo.dll" + std::string(kChangedTail)},
      {"another digest", {{inside, sha256_hex("bar")}}, "Mods/Foo.dll" + std::string(kChangedTail)},
      {"a file outside the game folder", {{elsewhere, std::nullopt}}, std::string(kObservedPathOutside)},
      // The digest's form is judged before the path is even resolved.
      {"an upper-case digest", {{elsewhere, upper_unicode(foo)}}, std::string(kIncompleteProfile)},
      {"63 characters", {{elsewhere, foo.substr(1)}}, std::string(kIncompleteProfile)},
      {"65 characters", {{elsewhere, foo + "0"}}, std::string(kIncompleteProfile)},
      {"the first failure ends the check", {{inside, foo}, {inside, std::nullopt}, {elsewhere, foo.substr(1)}},
       "Mods/Foo.dll" + std::string(kChangedTail)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(check_expected_files(game.folder(), c.files)), c.expected);
  }
}

TEST(ExpectedFiles, AreLimitedTo4096BeforeAnyIsLookedAt) {
  testing::SampleGame game;
  game.tree().write("game/Mods/Foo.dll", "foo");
  // The same true observation is repeated, so nothing but the count can make the check fail.
  // Repeats are not merged: each one counts towards the limit.
  std::vector<ExpectedFile> files(kMaxExpectedFiles, ExpectedFile{(game.folder() / "Mods/Foo.dll").string(), sha256_hex("foo")});
  EXPECT_EQ(message_of(check_expected_files(game.folder(), files)), "(passes)");
  // The 4097th entry is as correct as the others, and the whole list is refused all the same.
  files.push_back(files.back());
  EXPECT_EQ(message_of(check_expected_files(game.folder(), files)), "Too many inventory observations for this plan.");
}

TEST(ExpectedFiles, AreReadFromTheObjectOrTheArrayForm) {
  auto object = json::from_text<ExpectedFile>(R"({"path":"/g/Mods/A.dll","sha256":null})");
  ASSERT_TRUE(object) << object.error().message;
  EXPECT_EQ(*object, (ExpectedFile{"/g/Mods/A.dll", std::nullopt}));
  // In the object form the digest may be left out altogether, whereas the array form below needs
  // both positions, with null standing for an absent file.
  EXPECT_TRUE(json::from_text<ExpectedFile>(R"({"path":"/g/Mods/A.dll"})"));
  EXPECT_TRUE(json::from_text<ExpectedFile>(R"(["/g/Mods/A.dll",null])"));
  auto short_array = json::from_text<ExpectedFile>(R"(["/g/Mods/A.dll"])");
  ASSERT_FALSE(short_array);
  // Searches for a part of the message, so any text around it, such as a position, does not matter
  // here.
  EXPECT_NE(short_array.error().message.find("invalid length 1, expected struct ExpectedFile with 2 elements"),
            std::string::npos)
      << short_array.error().message;
  auto protected_path = json::from_text<ProtectedPath>(R"(["/g/Mods/A"])");
  ASSERT_FALSE(protected_path);
  EXPECT_NE(protected_path.error().message.find("expected struct ProtectedPath with 2 elements"), std::string::npos);
}

// One installed layout: the files on disk, what was recorded about them, and the result. Paths are
// relative to the game folder, and the test turns them into full ones.
struct LayoutCase {
  const char* name;
  std::vector<testing::PackageFile> files;  // besides Mods/Foo/manifest.json of foo 1.0.0
  // The recorded state, which may contradict the files. When the case passes, the inspected layout
  // must report the same value.
  bool enabled;
  std::optional<std::string> package_folder;
  std::optional<std::string> assembly;
  std::string expected;  // a message, or "(passes)"
  // When it passes: the enabled places, relative to the game folder.
  std::optional<std::string> enabled_assembly = std::nullopt;
  // Stays empty when no package folder was recorded, even if the enabled place of the assembly is
  // known.
  std::optional<std::string> enabled_package = std::nullopt;
};

// The state is worked out from the assembly's path: a .disabled extension or a _disabled folder
// directly below the top folder means disabled, in any letter case. It must equal the recorded
// state, and the assembly's place in the opposite state must be free, since otherwise it is
// unclear which file is the installed one.
TEST(InstalledPackage, IsRecognisedEnabledOrDisabledByNameOrFolder) {
  const std::string state_changed = "The installed enabled/disabled state changed. Refresh before updating.";
  const std::string ambiguous = "Both enabled and disabled assembly paths exist. Resolve this ambiguity before updating.";
  // Mods/_disabled/Foo/Foo.dll, for example, loses its second component and gives the enabled
  // place Mods/Foo/Foo.dll; if a file is already there, the result is the ambiguity message.
  // Mods/Foo.disabled becomes Mods/Foo.dll in the same way. Without an assembly path there is
  // nothing to read the state from, which is accepted for a package recorded as enabled and
  // refused for a disabled one.
  const LayoutCase cases[] = {
      {"enabled", {{"Mods/Foo.dll", "foo"}}, true, "Mods/Foo", "Mods/Foo.dll", "(passes)", "Mods/Foo.dll", "Mods/Foo"},
      {"disabled by its extension", {{"Mods/Foo.disabled", "foo"}}, false, std::nullopt, "Mods/Foo.disabled",
       "(passes)", "Mods/Foo.dll"},
      {"disabled by its folder alone",
       {{"Mods/_disabled/Foo/Foo.dll", "foo"}, {"Mods/_disabled/Foo/manifest.json", ""}},
       false, "Mods/_disabled/Foo", "Mods/_disabled/Foo/Foo.dll", "(passes)", "Mods/Foo/Foo.dll", "Mods/Foo"},
      {"a disabled folder in any letter case", {{"Mods/_DISABLED/Foo/Foo.dll", "foo"}}, false, "Mods/_DISABLED/Foo",
       "Mods/_DISABLED/Foo/Foo.dll", "(passes)", "Mods/Foo/Foo.dll", "Mods/Foo"},
      {"a _disabled folder four levels down does not disable", {{"Mods/a/_disabled/b/B.dll", "b"}}, false,
       "Mods/a/_disabled/b", "Mods/a/_disabled/b/B.dll", state_changed},
      {"recorded enabled, its file named .DISABLED", {{"Mods/Foo.DISABLED", "foo"}}, true, std::nullopt,
       "Mods/Foo.DISABLED", state_changed},
      {"recorded disabled, now enabled", {{"Mods/Foo.dll", "foo"}}, false, std::nullopt, "Mods/Foo.dll", state_changed},
      {"the assembly renamed since", {{"Mods/Foo.disabled", "foo"}}, true, std::nullopt, "Mods/Foo.dll",
       "The installed assembly moved before commit. Refresh before updating."},
      {"an enabled assembly with a disabled sibling", {{"Mods/Foo.dll", "foo"}, {"Mods/Foo.disabled", "old"}}, true,
       "Mods/Foo", "Mods/Foo.dll", ambiguous},
      {"a disabled assembly with an enabled sibling", {{"Mods/Foo.dll", "foo"}, {"Mods/Foo.disabled", "old"}}, false,
       std::nullopt, "Mods/Foo.disabled", ambiguous},
      {"a disabled folder whose enabled place is taken",
       {{"Mods/_disabled/Foo/Foo.dll", "foo"}, {"Mods/Foo/Foo.dll", "other"}}, false, "Mods/_disabled/Foo",
       "Mods/_disabled/Foo/Foo.dll", ambiguous},
      {"no assembly, recorded enabled", {}, true, "Mods/Foo", std::nullopt, "(passes)", std::nullopt, "Mods/Foo"},
      {"no assembly, recorded disabled", {}, false, "Mods/Foo", std::nullopt,
       "Cannot preserve the disabled state without its assembly path. Refresh before updating."},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new game folder for each case, because a file left by an earlier row could turn a later
    // one ambiguous.
    testing::SampleGame game;
    // This makes the folder Mods/Foo exist in every case, also where the package is recorded under
    // Mods/_disabled/Foo. Those rows can still pass, so an existing enabled folder alone is no
    // conflict; an existing assembly is.
    testing::write_files(game.folder(), {{"Mods/Foo/manifest.json", testing::catalog_manifest_json("foo", "1.0.0")}});
    testing::write_files(game.folder(), c.files);
    const InstallObservation before = testing::installed_observation(game.folder(), "foo", "1.0.0", c.enabled,
                                                                     "Mods/Foo/manifest.json", c.package_folder,
                                                                     c.assembly);
    auto layout = inspect_installed_package(game.folder(), before);
    // Compares refusals and passes alike through their text. A mismatch ends the whole test, so
    // later rows are not tried.
    ASSERT_EQ(message_of(layout), c.expected);
    // A refused case has no layout to look into.
    if (!layout) continue;
    // Keeps an absent path absent instead of turning it into the game folder itself.
    auto in_game = [&](const std::optional<std::string>& relative) -> std::optional<fs::path> {
      if (!relative) return std::nullopt;
      return game.folder() / *relative;
    };
    EXPECT_EQ(layout->enabled, c.enabled);
    EXPECT_EQ(layout->assemblyPath, in_game(c.assembly));
    EXPECT_EQ(layout->enabledAssemblyPath, in_game(c.enabled_assembly));
    // Holds the package folder as it was recorded, also for an enabled package: in the first row
    // both this and enabledFolder are Mods/Foo.
    EXPECT_EQ(layout->disabledFolder, in_game(c.package_folder));
    EXPECT_EQ(layout->enabledFolder, in_game(c.enabled_package));
  }
}

TEST(InstalledPackage, ManifestMustStillNameTheObservedIdentity) {
  const std::string identity = "The installed identity or version changed before commit. Refresh before updating.";
  // The ID is compared loosely and the version exactly: Authors\FOO matches authors/foo, but
  // 1.0.0-RC does not match 1.0.0-rc. Text that is not one JSON value gives the manifest message,
  // which includes a second value after the first but not a trailing space. Valid JSON of the
  // wrong shape, such as an array, a missing ID or a numeric version, gives the identity message.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":"Authors\\FOO","version":"1.0.0"})", "(passes)"},  // the ID by match key
      {R"({"id":"foo","version":"1.0.0-RC"})", identity},
      {R"({"id":"foo","version":"1.0.0","id":"bar"})", identity},  // the later key counts
      {R"({"id":"foo","version":"1.0.0"} )", "(passes)"},
      {R"({"id":"foo","version":"1.0.0"}{})", "The installed manifest changed. Refresh before updating."},
      {R"(["foo","1.0.0"])", identity},
      {R"({"version":"1.0.0"})", identity},
      {R"({"id":"foo","version":1})", identity},
      {"not json", "The installed manifest changed. Refresh before updating."},
  };
  for (const auto& [manifest, expected] : cases) {
    SCOPED_TRACE(manifest);
    testing::SampleGame game;
    // The assembly is present and in its recorded place, so the manifest alone decides the
    // outcome.
    testing::write_files(game.folder(), {{"Mods/Foo/manifest.json", manifest}, {"Mods/Foo.dll", "foo"}});
    // The observation spells the ID the way the page's inventory does.
    const InstallObservation before = testing::installed_observation(
        game.folder(), manifest.find("Authors") != std::string::npos ? "authors/foo" : "foo",
        manifest.find("RC") != std::string::npos ? "1.0.0-rc" : "1.0.0", true, "Mods/Foo/manifest.json", "Mods/Foo",
        "Mods/Foo.dll");
    EXPECT_EQ(message_of(inspect_installed_package(game.folder(), before)), expected);
  }
}

TEST(InstalledPackage, AMissingOrUnnamedManifestIsRefused) {
  testing::SampleGame game;
  testing::write_files(game.folder(), {{"Mods/Foo.dll", "foo"}});
  InstallObservation before = testing::installed_observation(game.folder(), "foo", "1.0.0", true,
                                                             "Mods/Foo/manifest.json", "Mods/Foo", "Mods/Foo.dll");
  // With the folder present, the manifest file is what is missing. The plain system error is
  // passed on, without advice to refresh.
  game.tree().make_dir("game/Mods/Foo");
  EXPECT_EQ(message_of(inspect_installed_package(game.folder(), before)), os_error_text(ENOENT));
  // Without a recorded path no file can be looked up, so this has its own message instead of a
  // system error.
  before.manifest_path.reset();
  EXPECT_EQ(message_of(inspect_installed_package(game.folder(), before)),
            "The installed mod has no manifest path. Refresh before updating.");
}

// Works on the path's text, so no files are needed. The folder is dropped when it is the second
// component, in any letter case: Libs/_Disabled/Shared becomes Libs/Shared. As the first or third
// component it stays, and so does a folder named disabled without the underscore.
TEST(InstalledPackage, DisabledFolderNamesAreStrippedOnlyThreeComponentsDeep) {
  const std::pair<const char*, const char*> cases[] = {
      {"Mods/_disabled/Foo", "Mods/Foo"},     {"Libs/_Disabled/Shared", "Libs/Shared"},
      {"Mods/a/_disabled/b", "Mods/a/_disabled/b"}, {"_disabled/Foo", "_disabled/Foo"},
      {"Mods/disabled/Foo", "Mods/disabled/Foo"},
  };
  for (const auto& [path, enabled] : cases) EXPECT_EQ(strip_disabled_folder(path), fs::path(enabled)) << path;
  // Takes the extension without its dot and compares the whole word, ignoring letter case. A
  // caller holding the result of path::extension(), which includes the dot, must remove it first.
  EXPECT_TRUE(is_disabled_extension("DisAbled"));
  EXPECT_FALSE(is_disabled_extension(".disabled"));
  EXPECT_FALSE(is_disabled_extension("disable"));
}

}  // namespace
}  // namespace kestrine::mod_profile
