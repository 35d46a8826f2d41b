/*
 * Exercises scan_native_inventory on game folders built in temporary trees, from refused folders
 * through package states and notices to the JSON text. GameFolder makes a valid game folder, its
 * tests add packages or links, and scan() returns the inventory they compare with expected
 * messages and lists. The memo test uses its own trees: it fills an InventoryMemo with one scan,
 * checks that a second one takes packages from it, changes files, then holds the memo's answer
 * against a scan without one. That test depends on this order and on pauses that let file times
 * age. The file system must distinguish letter cases and support symbolic links.
 */
#include "installations/native_inventory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json_record.h"
#include "fixtures/temp_tree.h"

namespace kestrine::installations {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// These texts are compared in full, so rewording a message in the scanner means changing it here
// as well.
const std::string kSelectFolder =
    "Select a Sons of the Forest game or dedicated server folder containing its executable.";
const std::string kIdConflict =
    "More than one enabled executable native manifest declares this mod ID (case-insensitive), including manifests "
    "whose assembly is missing.";
const std::string kAssemblyConflict =
    "More than one enabled executable native manifest selects this assembly path (case-insensitive).";
const std::string kCandidate =
    "Manifest and assembly candidate found. Assembly metadata, entrypoint validity, dependencies, and runtime loading "
    "have not been verified.";
const std::string kOneFallback = "One DLL fallback candidate was found.";

// A player installation "Game" in a temporary tree.
class GameFolder : public ::testing::Test {
 protected:
  // Declared before game because members are initialized in this order and game's initializer
  // already calls tree.make_dir.
  TempTree tree;
  fs::path game = tree.make_dir("Game");

  // An executable directly inside the folder is what lets it pass as a game folder; without it
  // each scan of Game would end in the kSelectFolder error.
  void SetUp() override { tree.write("Game/SonsOfTheForest.exe", "MZ"); }

  // A package folder below the game folder with a manifest and, when given, one DLL.
  void package(const std::string& folder, const std::string& manifest, const std::string& dll = "") const {
    tree.write("Game/" + folder + "/manifest.json", manifest);
    // The DLL is written empty. That is enough for these tests, since a candidate is found by its
    // name and place and its contents are not verified.
    if (!dll.empty()) tree.write("Game/" + folder + "/" + dll, "");
  }

  std::string shown(const std::string& relative) const { return (game / relative).string(); }

  // Uses EXPECT rather than ASSERT because a function that returns a value cannot contain ASSERT.
  // After a failed scan the caller goes on with an empty inventory, so tests that index packages
  // check the size or the paths first or rely on the packages they made. error() is evaluated only
  // when the expectation fails.
  NativeInventory scan() const {
    auto inventory = scan_native_inventory(game);
    EXPECT_TRUE(inventory.has_value()) << inventory.error().message;
    return inventory.value_or(NativeInventory{});
  }

  // Keeps the order of the scan, so comparing the result also checks the sorting. Paths are made
  // relative to the game folder to keep the temporary location out of the expected values.
  std::vector<std::string> package_paths(const NativeInventory& inventory) const {
    std::vector<std::string> paths;
    for (const auto& p : inventory.packages) {
      paths.push_back(fs::path(p.package_path).lexically_relative(game).string());
    }
    return paths;
  }
};

// Each folder fails for one reason of its own, and the message must name the exact path at fault,
// which is not necessarily the folder that was asked for.
TEST_F(GameFolder, FoldersThatAreNotGameFoldersFail) {
  tree.make_dir("Empty");
  tree.make_dir("Real/Inner");
  tree.write("Real/Inner/SonsOfTheForest.exe", "MZ");
  fs::create_directory_symlink(tree.path("Real"), tree.path("Linked"));
  // Both links lead to folders that would otherwise do: Real/Inner holds an ordinary executable.
  // The refusal therefore comes from the link itself, whether it is the last component
  // (LinkedGame) or an earlier one (Linked/Inner, where the message names Linked).
  fs::create_directory_symlink(tree.path("Real/Inner"), tree.path("LinkedGame"));
  // A folder that bears the executable's name is an error of its own and is not treated as a
  // missing executable, which would give kSelectFolder.
  tree.make_dir("FolderExe/SonsOfTheForest.exe");
  tree.make_dir("LinkExe");
  // The target is a real executable, so only the link at the executable's place can cause the
  // refusal.
  fs::create_symlink(tree.path("Game/SonsOfTheForest.exe"), tree.path("LinkExe/SonsOfTheForestDS.exe"));
  struct Case {
    std::string folder;
    std::string message;
  };
  const std::vector<Case> cases{
      {"Empty", kSelectFolder},
      {"Missing", "Could not inspect " + tree.path("Missing").string() + ": No such file or directory (os error 2)"},
      {"LinkedGame", "Refusing to update through a linked path: " + tree.path("LinkedGame").string()},
      {"Linked/Inner", "Refusing to update through a linked path: " + tree.path("Linked").string()},
      {"FolderExe", "Refusing to replace a folder: " + tree.path("FolderExe/SonsOfTheForest.exe").string()},
      {"LinkExe", "Refusing to update through a linked path: " + tree.path("LinkExe/SonsOfTheForestDS.exe").string()},
  };
  for (const Case& c : cases) {
    auto scanned = scan_native_inventory(tree.path(c.folder));
    ASSERT_FALSE(scanned.has_value()) << c.folder;
    EXPECT_EQ(scanned.error().message, c.message);
  }
}

TEST_F(GameFolder, ServerFoldersAndOtherLettercasesOfTheExecutableAreGameFolders) {
  // Server has just the DS executable and Lower just an oddly cased one, so each spelling has to
  // be accepted without help from the other.
  tree.write("Server/SonsOfTheForestDS.exe", "MZ");
  tree.write("Lower/sonsoftheforest.EXE", "MZ");
  tree.write("Server/Kestrine/Mods/p/manifest.json", R"({"id":"P"})");
  for (const char* folder : {"Server", "Lower"}) {
    auto scanned = scan_native_inventory(tree.path(folder));
    ASSERT_TRUE(scanned.has_value()) << scanned.error().message;
    // The root is reported exactly as the path passed in, with no rewriting of its text.
    EXPECT_EQ(scanned->root, tree.path(folder).string());
  }
  EXPECT_EQ(scan_native_inventory(tree.path("Server"))->packages.size(), 1u);
}

TEST_F(GameFolder, MissingModsFolderIsANoticeNotAnError) {
  // Compares the whole structure: the root, the home that would be used, no packages, one notice
  // and no legacy notices. A stray entry in another list would fail the test too.
  const NativeInventory expected{game.string(), "Kestrine/Mods", {}, {"The Kestrine/Mods folder does not exist."}, {}};
  EXPECT_EQ(scan(), expected);
  tree.make_dir("Game/Kestrine");
  // A file named Mods in the Corvane folder must not make Corvane the home, so the result stays
  // the same as when neither folder has Mods. The Kestrine folder without Mods, made just before,
  // changes nothing either.
  tree.write("Game/Corvane/Mods", "a file, not a folder");
  EXPECT_EQ(scan(), expected);
}

TEST_F(GameFolder, ModsFolderReachedThroughALinkOrAFileFails) {
  tree.make_dir("Elsewhere/Mods");
  // The link's target does contain a Mods folder, so following it would succeed. The scan must
  // stop with an error at the link instead of giving the missing-folder notice.
  fs::create_directory_symlink(tree.path("Elsewhere"), game / "Kestrine");
  auto scanned = scan_native_inventory(game);
  ASSERT_FALSE(scanned.has_value());
  EXPECT_EQ(scanned.error().message, "Refusing to update through a linked path: " + shown("Kestrine"));

  // Removes the link and not the folder it points to, which frees the name for the plain file
  // written next.
  fs::remove(game / "Kestrine");
  tree.write("Game/Kestrine", "a file");
  scanned = scan_native_inventory(game);
  ASSERT_FALSE(scanned.has_value());
  EXPECT_EQ(scanned.error().message, "Expected a folder at " + shown("Kestrine"));
}

// The loader runs under the game's platform, which finds its folders whatever their letter case.
TEST_F(GameFolder, FindsTheModsFolderAndDeclaredAssembliesWhateverTheirLetterCase) {
  package("KESTRINE/mods/p", R"({"id":"P","entryType":"P.Main","assembly":"bin/p.dll"})");
  // The manifest declares bin/p.dll while the disk has Bin/P.DLL, so both the folder and the file
  // differ in case from the declaration.
  tree.write("Game/KESTRINE/mods/p/Bin/P.DLL", "");
  const NativeInventory inventory = scan();
  // The home is reported in its fixed spelling, while package and assembly paths keep the spelling
  // found on disk. Code that joins mods_folder to the root may therefore build a path that does
  // not exist in that form.
  EXPECT_EQ(inventory.mods_folder, "Kestrine/Mods");
  ASSERT_EQ(package_paths(inventory), std::vector<std::string>{"KESTRINE/mods/p"});
  EXPECT_EQ(inventory.packages[0].assembly_path, shown("KESTRINE/mods/p/Bin/P.DLL"));
  EXPECT_EQ(inventory.packages[0].details, std::vector<std::string>{kCandidate});  // declared, not a fallback

  // Now Kestrine and KESTRINE stand side by side. The exact spelling gets no preference: two
  // matches end the scan with an error, since either folder could be meant.
  tree.make_dir("Game/Kestrine/Mods");
  auto ambiguous = scan_native_inventory(game);
  ASSERT_FALSE(ambiguous.has_value());
  EXPECT_EQ(ambiguous.error().message, shown("Kestrine") + " matches more than one name in the game folder.");
}

// Follows one game folder through successive changes, so each expectation builds on the state left
// by the steps above it. Kestrine is the answer unless only Corvane holds a folder of the asked
// name.
TEST_F(GameFolder, HomeFolderFollowsWhereModsLives) {
  EXPECT_EQ(native_home_folder_name(game, "Mods"), "Kestrine");
  tree.make_dir("Game/Corvane/Mods");
  EXPECT_EQ(native_home_folder_name(game, "Mods"), "Corvane");
  tree.write("Game/Kestrine/Mods", "a file does not count");
  EXPECT_EQ(native_home_folder_name(game, "Mods"), "Corvane");
  // The plain file has to go before a link can take its name. From here both homes have a Mods
  // folder, and Kestrine wins over Corvane.
  fs::remove(game / "Kestrine/Mods");
  tree.make_dir("Elsewhere/Mods");
  fs::create_directory_symlink(tree.path("Elsewhere/Mods"), game / "Kestrine/Mods");
  EXPECT_EQ(native_home_folder_name(game, "Mods"), "Kestrine");  // a link to a folder counts
  // Neither home has a UserData folder, so the default applies even though Corvane has Mods: the
  // choice is made for each name separately. A game folder that does not exist gives the same
  // default instead of an error.
  EXPECT_EQ(native_home_folder_name(game, "UserData"), "Kestrine");
  EXPECT_EQ(native_home_folder_name(tree.path("Missing"), "Mods"), "Kestrine");
}

TEST_F(GameFolder, OnlyTheMakerFolderIsScannedAsHomeWithoutLegacyNotices) {
  package("Corvane/Mods/p", R"({"id":"P","entryType":"P.Main"})", "P.dll");
  const NativeInventory inventory = scan();
  // With no Kestrine folder the packages load from Corvane itself. They are ordinary packages
  // there and get no notice about waiting to be moved.
  EXPECT_EQ(inventory.mods_folder, "Corvane/Mods");
  ASSERT_EQ(inventory.packages.size(), 1u);
  EXPECT_EQ(inventory.packages[0].assembly_path, shown("Corvane/Mods/p/P.dll"));
  EXPECT_EQ(inventory.packages[0].state, "candidate");
  EXPECT_TRUE(inventory.legacy_notices.empty());
}

TEST_F(GameFolder, PackagesLeftInTheMakerFolderGetOneSentenceEach) {
  package("Kestrine/Mods/Shared", R"({"id":"Shared"})");
  package("Kestrine/Mods/Home", R"({"id":"Common.Id"})");
  package("Corvane/Mods/Shared", R"({"id":"Common.Id"})");   // a folder of this name exists: left alone
  package("Corvane/Mods/Other", R"({"id":"COMMON.id"})");    // same ID, ASCII case ignored
  package("Corvane/Mods/Fresh", R"({"id":"Fresh"})");        // moved on the next start
  // A plain file with the package's name blocks the move as a folder would, and the sentence for
  // Busy still speaks of a folder.
  tree.write("Game/Kestrine/Mods/Busy", "any kind of entry blocks the move");
  package("Corvane/Mods/Busy", R"({"id":"Busy"})");
  tree.make_dir("Outside/pack");
  fs::create_directory_symlink(tree.path("Outside/pack"), game / "Corvane/Mods/linked");

  const NativeInventory inventory = scan();
  EXPECT_EQ(inventory.mods_folder, "Kestrine/Mods");
  // Packages from Corvane are absent here. They appear only as sentences in legacy_notices, so
  // they cannot take part in the states of the loaded ones.
  EXPECT_EQ(package_paths(inventory), (std::vector<std::string>{"Kestrine/Mods/Home", "Kestrine/Mods/Shared"}));
  // The link inside Corvane/Mods is reported among the legacy notices, not among the general ones.
  EXPECT_TRUE(inventory.notices.empty());
  // Corvane's Shared meets two conditions, a taken folder name and the ID of Home, yet gets only
  // the sentence about the folder: it will not be moved, so its ID does not matter. Other has a
  // free name but a taken ID, and the sentence quotes the ID as its own manifest spells it.
  EXPECT_EQ(inventory.legacy_notices,
            (std::vector<std::string>{
                shown("Corvane/Mods/Busy") +
                    " is not loaded: Kestrine/Mods already has a folder named Busy, so the Loader leaves it where it "
                    "is.",
                shown("Corvane/Mods/Fresh") +
                    " is not loaded yet. The Loader moves it to Kestrine/Mods on its next start.",
                shown("Corvane/Mods/Other") +
                    " has the same mod ID as a package in Kestrine/Mods (COMMON.id). The Loader moves it there on its "
                    "next start, and then both copies are duplicates.",
                shown("Corvane/Mods/Shared") +
                    " is not loaded: Kestrine/Mods already has a folder named Shared, so the Loader leaves it where it "
                    "is.",
                "Linked filesystem entry was not followed: " + shown("Corvane/Mods/linked"),
            }));
}

TEST_F(GameFolder, EnabledExecutablesWithOneIdOrOneAssemblyAreAmbiguous) {
  package("Kestrine/Mods/a", R"({"id":"Mod.Ä","entryType":"E"})", "A.dll");
  package("Kestrine/Mods/b", R"({"id":"mod.ä","entryType":"E"})", "B.dll");
  package("Kestrine/Mods/c.disabled", R"({"id":"MOD.Ä","entryType":"E"})", "C.dll");
  package("Kestrine/Mods/d", R"({"id":"mod.ä","entryType":"E","type":"Library"})", "D.dll");
  package("Kestrine/Mods/e", R"({"id":"mod.ä"})", "E.dll");
  package("Kestrine/Mods/f", R"({"id":"Solo","entryType":"E"})");  // no assembly: still counted
  package("Kestrine/Mods/g", R"({"id":"solo","entryType":"E"})", "G.dll");
  // One folder with three manifests gives three packages that all resolve to the same Shared.dll.
  // One and ONE also share an ID, while Two conflicts through the assembly alone.
  tree.write("Game/Kestrine/Mods/shared/Shared.dll", "");
  tree.write("Game/Kestrine/Mods/shared/manifest.json", R"({"id":"One","entryType":"E","assembly":"Shared"})");
  tree.write("Game/Kestrine/Mods/shared/corvane.json", R"({"id":"Two","entryType":"E","assembly":"Shared"})");
  tree.write("Game/Kestrine/Mods/shared/corvane.mod.json", R"({"id":"ONE","entryType":"E","assembly":"Shared"})");

  const NativeInventory inventory = scan();
  // The ID is put beside the state because several packages differ only in the letter case of
  // their IDs; this shows which is which and checks the order too.
  std::vector<std::string> states;
  for (const auto& p : inventory.packages) states.push_back(p.id + " " + p.state);
  // Packages a and b conflict, with the case of Ä ignored as well. The disabled c, the library d
  // and the metadata-only e carry the same ID but neither count nor change state. In the shared
  // folder corvane.json sorts before corvane.mod.json and manifest.json, hence Two, ONE, One.
  EXPECT_EQ(states, (std::vector<std::string>{"Mod.Ä ambiguous", "mod.ä ambiguous", "MOD.Ä disabled", "mod.ä library",
                                              "mod.ä metadata-only", "Solo ambiguous", "solo ambiguous",
                                              "Two ambiguous", "ONE ambiguous", "One ambiguous"}));
  // A conflict is added after the details the package already had; it replaces the state but not
  // the earlier findings.
  EXPECT_EQ(inventory.packages[0].details, (std::vector<std::string>{kOneFallback, kCandidate, kIdConflict}));
  // Package f has no assembly, which alone would make it incomplete. The ID it shares with g turns
  // that into ambiguous, and the missing assembly remains visible in the details.
  EXPECT_EQ(inventory.packages[5].details,
            (std::vector<std::string>{"No enabled assembly was found within the inspected package paths.",
                                      kIdConflict}));
  EXPECT_EQ(inventory.packages[7].details, (std::vector<std::string>{kCandidate, kAssemblyConflict}));
  // With both conflicts present the one about the ID comes first.
  EXPECT_EQ(inventory.packages[9].details, (std::vector<std::string>{kCandidate, kIdConflict, kAssemblyConflict}));
  EXPECT_EQ(inventory.packages[3].details.size(), 2u);  // a library is left as it was
}

TEST_F(GameFolder, PackagesComeOutInByteOrderOfTheirManifestPaths) {
  for (const char* folder : {"alpha", "Zeta", "a", "a-b"}) package(std::string("Kestrine/Mods/") + folder, "{}");
  // The whole manifest path is compared, not the folder name. Z (0x5A) sorts before a (0x61), and
  // a-b/manifest.json comes before a/manifest.json because the hyphen (0x2D) is smaller than the
  // slash (0x2F). Sorting by folder name would put a first.
  EXPECT_EQ(package_paths(scan()), (std::vector<std::string>{"Kestrine/Mods/Zeta", "Kestrine/Mods/a-b",
                                                             "Kestrine/Mods/a", "Kestrine/Mods/alpha"}));
}

TEST_F(GameFolder, LinksOutOfTheGameFolderAreReportedNeverFollowed) {
  tree.write("Outside/pack/manifest.json", R"({"id":"Outside","entryType":"E"})");
  tree.write("Outside/pack/Outside.dll", "");
  tree.make_dir("Game/Kestrine/Mods/own");
  fs::create_directory_symlink(tree.path("Outside/pack"), game / "Kestrine/Mods/linked-pack");
  // The package folder itself is real and only its manifest is a link, so the package is still
  // listed, but nothing is read from the target.
  fs::create_symlink(tree.path("Outside/pack/manifest.json"), game / "Kestrine/Mods/own/manifest.json");
  package("Kestrine/Mods/1/2/3/4/5", "{}");
  package("Kestrine/Mods/1/2/3/4/6", "{}");

  const NativeInventory inventory = scan();
  // Neither linked-pack nor the two folders at depth five yield a package.
  ASSERT_EQ(inventory.packages.size(), 1u);
  const NativeInventoryPackage& own = inventory.packages[0];
  // The ID is the folder name, not Outside from the linked manifest, which shows that the link's
  // target was not read.
  EXPECT_EQ(own.id, "own");
  EXPECT_EQ(own.details.front(),
            "Refusing to update through a linked path: " + shown("Kestrine/Mods/own/manifest.json"));
  // The linked manifest is reported here as well as in the package's details. Folders 5 and 6 both
  // lie below the fourth level, yet the depth limit gives a single notice.
  EXPECT_EQ(inventory.notices,
            (std::vector<std::string>{
                "Linked filesystem entry was not followed: " + shown("Kestrine/Mods/linked-pack"),
                "Linked filesystem entry was not followed: " + shown("Kestrine/Mods/own/manifest.json"),
                "Manifest discovery stops at four nested folders, matching the native loader; deeper folders were not "
                "inspected for manifests.",
            }));
}

TEST_F(GameFolder, InventoryIsSentWithTheKeysInOrder) {
  package("Kestrine/Mods/p", R"({"id":"P","version":"1.0","entryType":"P.Main","entryMethod":"Run"})", "P.dll");
  const std::string mods = shown("Kestrine/Mods");
  // Compares the text as a whole, which fixes the order of keys as well as their values. The
  // missing author is sent as null and not left out, and the missing name takes the ID. Paths are
  // spliced in unescaped, so the temporary path must hold no character that JSON has to escape.
  EXPECT_EQ(json::to_text(scan()),
            R"({"root":")" + game.string() + R"(","modsFolder":"Kestrine/Mods","packages":[{"manifestPath":")" + mods +
                R"(/p/manifest.json","packagePath":")" + mods +
                R"(/p","id":"P","name":"P","version":"1.0","author":null,"packageType":"mod","entryType":"P.Main",)"
                R"("entryMethod":"Run","assemblyPath":")" +
                mods + R"(/p/P.dll","assemblyCandidates":[")" + mods + R"(/p/P.dll"],"state":"candidate","details":[)" +
                json::quote(kOneFallback) + "," + json::quote(kCandidate) +
                R"(]}],"notices":[],"legacyNotices":[]})");
}

// A pack scans again before each of its packages and takes the packages an earlier scan
// remembers. After any change to what a package was read from, the scan must answer what a scan
// that reads everything answers.
TEST(InventoryMemoScan, ARememberedPackageAnswersWhatAFreshScanAnswersAfterEachChange) {
  // Writes over the file in place, or makes it.
  const auto put = [](const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; };
  // A null memo makes the scan read everything, which gives the answer the remembered one is
  // measured against.
  const auto scan = [](const fs::path& game, InventoryMemo* memo) {
    auto inventory = scan_native_inventory(game, memo);
    EXPECT_TRUE(inventory.has_value()) << inventory.error().message;
    return inventory.value_or(NativeInventory{});
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path& mods)> change;
    size_t taken;  // packages taken again after the change
  };
  // Of the three packages only a and b can be remembered, so 2 is the most a rescan can take. A
  // change to one of them leaves 1, and a new package beside them leaves both usable.
  const std::vector<Case> cases{
      {"nothing", [](const fs::path&) {}, 2},
      {"manifest rewritten at the same size and time",
       [&](const fs::path& mods) {
         const fs::path manifest = mods / "a/manifest.json";
         // The new text differs only in 1.0 becoming 2.0, so the size stays equal, the file is
         // overwritten in place, and its modification time is put back. A memo that trusted size
         // and modification time would return the old version.
         const auto written = fs::last_write_time(manifest);
         put(manifest, R"({"id":"A","version":"2.0","entryType":"A.Main","assembly":"A"})");
         fs::last_write_time(manifest, written);
       },
       1},
      {"assembly replaced by a link",
       [](const fs::path& mods) {
         fs::remove(mods / "a/A.dll");
         // The path leads to Kestrine/outside.dll, which exists. The name A.dll therefore still
         // opens a file, and only a check for links shows that the package must be read again.
         fs::create_symlink(mods / "../outside.dll", mods / "a/A.dll");
       },
       1},
      {"assembly in a search folder removed", [](const fs::path& mods) { fs::remove(mods / "b/bin/B.dll"); }, 1},
      {"manifest replaced by another file with the same bytes",
       [&](const fs::path& mods) {
         // Equal bytes are not enough to keep the package: the name now belongs to a newly made
         // file, and the expected count demands that it be read again.
         const std::string bytes = testing::read_file(mods / "a/manifest.json");
         fs::remove(mods / "a/manifest.json");
         put(mods / "a/manifest.json", bytes);
       },
       1},
      // Listed with the same names, but a fresh scan may no longer reach what is inside.
      {"search folder's rights changed",
       [](const fs::path& mods) {
         // Without the execute right a folder's names can still be listed, but its entries cannot
         // be reached.
         fs::permissions(mods / "b/bin", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
       },
       1},
      {"package added",
       [&](const fs::path& mods) {
         fs::create_directories(mods / "d");
         put(mods / "d/manifest.json", R"({"id":"D","entryType":"D.Main","assembly":"D"})");
         put(mods / "d/D.dll", "");
       },
       2},
      {"package removed", [](const fs::path& mods) { fs::remove_all(mods / "b"); }, 1},
      {"manifest made a folder",
       [](const fs::path& mods) {
         fs::remove(mods / "b/manifest.json");
         fs::create_directory(mods / "b/manifest.json");
       },
       1},
  };
  // Every case runs twice: scanned again at once after the change, and once the change has
  // settled, when the changed folders' listings are remembered anew. The game folders are made
  // first and left to settle once: a package is remembered only when what it was read from was
  // stamped well before the read.
  std::vector<std::unique_ptr<testing::TempTree>> trees;
  // Trees 0 to n-1 are for the rescan at once and n to 2n-1 for the settled one; i % n gives the
  // case for both halves. With eight cases, trees 2 and 10 both test the linked assembly.
  for (size_t i = 0; i < 2 * cases.size(); ++i) {
    const testing::TempTree& tree = *trees.emplace_back(std::make_unique<testing::TempTree>());
    tree.write("Game/SonsOfTheForest.exe", "MZ");
    tree.write("Game/Kestrine/outside.dll", "");
    tree.write("Game/Kestrine/Mods/a/manifest.json", R"({"id":"A","version":"1.0","entryType":"A.Main","assembly":"A"})");
    tree.write("Game/Kestrine/Mods/a/A.dll", "");
    tree.write("Game/Kestrine/Mods/b/manifest.json", R"({"id":"B","entryType":"B.Main","assembly":"bin/B.dll"})");
    tree.write("Game/Kestrine/Mods/b/bin/B.dll", "");
    // Found by the loader's fallback, which the memo does not remember.
    tree.write("Game/Kestrine/Mods/c/manifest.json", R"({"id":"C","entryType":"C.Main"})");
    tree.write("Game/Kestrine/Mods/c/C.dll", "");
  }
  // The pause has to exceed the age the memo asks of a time stamp. If it were too short, packages
  // would not be remembered and the taken counts below would fall short.
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
  settle();

  // One memo for each tree, because taken() adds up over the scans of a memo.
  std::vector<InventoryMemo> memos(trees.size());
  for (size_t i = 0; i < trees.size(); ++i) {
    SCOPED_TRACE(cases[i % cases.size()].name);
    const fs::path game = trees[i]->path("Game");
    const NativeInventory first = scan(game, &memos[i]);
    // The first scan has nothing to take from and only fills the memo; the second must give an
    // equal inventory and take a and b.
    EXPECT_EQ(memos[i].taken(), 0u);
    EXPECT_EQ(scan(game, &memos[i]), first);
    EXPECT_EQ(memos[i].taken(), 2u);
    // The mods folder, the three package folders and b's search folder.
    EXPECT_EQ(memos[i].listings().taken, 5u);
    // The second half is changed here, before the pause in the next loop. The first half is
    // changed there, right before its rescan.
    if (i >= cases.size()) cases[i % cases.size()].change(game / "Kestrine/Mods");
  }
  for (size_t i = 0; i < trees.size(); ++i) {
    // Runs once, when the loop reaches the second half, so all settled cases share a single pause.
    if (i == cases.size()) settle();
    const Case& c = cases[i % cases.size()];
    SCOPED_TRACE(c.name + (i < cases.size() ? ", at once" : ", settled"));
    const fs::path game = trees[i]->path("Game");
    InventoryMemo& memo = memos[i];
    if (i < cases.size()) c.change(game / "Kestrine/Mods");
    EXPECT_EQ(scan(game, &memo), scan(game, nullptr));
    // Includes the 2 taken by the second scan above: when b is removed, only a is taken again and
    // the total is 3.
    EXPECT_EQ(memo.taken(), 2u + c.taken);
    // The bytes the plan takes instead of reading each manifest again are what reading gives.
    for (const char* package : {"a", "b", "c"}) {
      const fs::path manifest = game / "Kestrine/Mods" / package / "manifest.json";
      // A null pointer is allowed, since a changed manifest may not be remembered. Bytes that are
      // handed out must match the disk, and c must not have any.
      if (const std::string* bytes = memo.scanned_bytes(manifest)) {
        EXPECT_NE(std::string(package), "c");
        EXPECT_EQ(*bytes, testing::read_file(manifest)) << package;
      }
    }
    // Keeps the loop above from passing merely because no bytes were handed out: where both
    // packages were taken, the bytes for a must be there.
    if (c.taken == 2) {
      EXPECT_NE(memo.scanned_bytes(game / "Kestrine/Mods/a/manifest.json"), nullptr);
    }
  }
  for (const auto& tree : trees) {
    std::error_code ignored;
    // One case took the execute right from bin, and without it the folder's contents cannot be
    // deleted. Errors are ignored because the trees with b removed have no such folder.
    fs::permissions(tree->path("Game/Kestrine/Mods/b/bin"), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
}

TEST(ReadNativeModInventory, ReadsTheGivenFolder) {
  TempTree tree;
  tree.write("Game/SonsOfTheForestDS.exe", "MZ");
  auto inventory = read_native_mod_inventory(tree.path("Game").string());
  ASSERT_TRUE(inventory.has_value()) << inventory.error().message;
  EXPECT_EQ(inventory->notices, std::vector<std::string>{"The Kestrine/Mods folder does not exist."});
  // The function taking a string must report the same notice and the same error text as
  // scan_native_inventory does for a path.
  EXPECT_EQ(read_native_mod_inventory(tree.path("Nothing").string()).error().message,
            "Could not inspect " + tree.path("Nothing").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kestrine::installations
