/*
 * Checks how an executable path becomes an installation with a stable id. The path is first judged
 * as text, giving a kind and a parent folder; the inspection then looks on disk for the executable
 * and reports either an available installation or a problem. The id is the SHA-256 of the folder's
 * normalised path, so it can be computed even when the executable is missing. The saved-target and
 * identity checks repeat the inspection and compare its id with a stored one. The on-disk tests
 * build their folders in a temporary tree and need a case-sensitive file system.
 */
#include "installations/installation_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "fixtures/temp_tree.h"

namespace kestrine::installations {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// Refusals come in two sorts: this one for a path whose form is unacceptable, the next for a
// well-formed path whose last name is neither executable.
const std::string kNotOrdinary = "Select an ordinary absolute path to the game or dedicated-server executable.";
const std::string kSelectExecutable = "Select SonsOfTheForest.exe or SonsOfTheForestDS.exe.";

TEST(InstallationIdentity, CaseAndSeparatorVariantsOfOneFolderShareOneId) {
  // Hashes the normalised path directly, which fixes the hash input itself: lower case, forward
  // slashes, no separator at the end. Changing that form would orphan every id already saved.
  const std::string expected = sha256_hex("/games/sons of the forest");
  for (const char* variant : {"/games/sons of the forest", "/Games/Sons Of The Forest", "/GAMES/SONS OF THE FOREST/",
                              "\\games\\sons of the forest", "/games\\Sons of the Forest\\", "/games/sons of the forest//"}) {
    EXPECT_EQ(installation_identity(variant), expected) << variant;
  }
  // One more character in the name is another folder, so another id.
  EXPECT_NE(installation_identity("/games/sons of the forest2"), expected);
}

// Lower-casing has to look at whole words: a capital sigma at the end of a word becomes ς, where a
// mapping of single characters would give σ.
TEST(InstallationIdentity, KeyUsesFullUnicodeLowerCasing) {
  // Final sigma and a multi-character mapping (U+0130 becomes "i" and a combining dot).
  EXPECT_EQ(installation_path_key("/Spiele/ΟΔΟΣ/"), "/spiele/οδος");
  // The key can be longer than the path: "/İ" is 3 bytes in UTF-8 and its key is 4.
  EXPECT_EQ(installation_path_key("/İ"), "/i\u0307");
  EXPECT_EQ(installation_path_key("/Ä\\Ö"), "/ä/ö");
  // A root loses every separator: the key of "/" is empty.
  EXPECT_EQ(installation_path_key("//"), "");
}

// One row of the table below; parent is compared only for accepted paths, so refused rows leave it
// out.
struct PathCase {
  std::string path;
  std::string outcome;  // "player" / "server" or the message
  std::string parent = "";
};

TEST(CheckExecutablePath, RulesApplyInOrder) {
  // None of these folders need exist, as the check works on the text alone. Doubled slashes inside
  // the path are kept in the parent, and a file directly under the root has the parent "/". A
  // no-break space is accepted while control characters, U+0085 and 0x7F included, are not.
  // Backslashes count as separators when looking for "." and ".." or a trailing separator, but not
  // when splitting off the file name.
  const std::vector<PathCase> cases = {
      {"/games/sons/SonsOfTheForest.exe", "player", "/games/sons"},
      {"/games/sons/sonsoftheforest.EXE", "player", "/games/sons"},
      {"/games/sons/SonsOfTheForestDS.exe", "server", "/games/sons"},
      {"/SonsOfTheForest.exe", "player", "/"},
      {"/games//sons//SonsOfTheForest.exe", "player", "/games//sons"},
      {"/games/no\u00a0break/SonsOfTheForest.exe", "player", "/games/no\u00a0break"},
      {"", kNotOrdinary},
      {"sons/SonsOfTheForest.exe", kNotOrdinary},
      {"C:\\Games\\Sons\\SonsOfTheForest.exe", kNotOrdinary},
      {"\\\\?\\C:\\Games\\SonsOfTheForest.exe", kNotOrdinary},
      {"/games/./SonsOfTheForest.exe", kNotOrdinary},
      {"/games/../SonsOfTheForest.exe", kNotOrdinary},
      {"/games\\..\\SonsOfTheForest.exe", kNotOrdinary},
      {"/games/SonsOfTheForest.exe/", kNotOrdinary},
      {"/games/SonsOfTheForest.exe\\", kNotOrdinary},
      {"/games/\tx/SonsOfTheForest.exe", kNotOrdinary},
      {"/games/\u0085/SonsOfTheForest.exe", kNotOrdinary},
      {"/games/\x7f/SonsOfTheForest.exe", kNotOrdinary},
      {"/games/sons/Game.exe", kSelectExecutable},
      {"/games/sons/SonsOfTheForest.exe.bak", kSelectExecutable},
      // A backslash is part of the name here, so this names the file "sons\SonsOfTheForest.exe".
      {"/games/sons\\SonsOfTheForest.exe", kSelectExecutable},
  };
  for (const PathCase& c : cases) {
    auto checked = check_executable_path(c.path);
    // Any other outcome text is the exact error message expected.
    if (c.outcome == "player" || c.outcome == "server") {
      ASSERT_TRUE(checked) << c.path << ": " << checked.error().message;
      EXPECT_EQ(kind_text(checked->kind), c.outcome) << c.path;
      EXPECT_EQ(checked->parent, c.parent) << c.path;
    } else {
      ASSERT_FALSE(checked) << c.path;
      EXPECT_EQ(checked.error().message, c.outcome) << c.path;
    }
  }
}

TEST(CheckExecutablePath, LengthLimitIs32767Bytes) {
  const std::string tail = "/SonsOfTheForest.exe";
  // The tail is 20 bytes, so 32746 letters between it and the leading slash give exactly 32767.
  const std::string longest = "/" + std::string(32767 - 1 - tail.size(), 'a') + tail;
  ASSERT_EQ(longest.size(), 32767u);
  EXPECT_TRUE(check_executable_path(longest));
  // Two bytes longer, 32769, and still well formed, so length is the only ground for refusal.
  EXPECT_EQ(check_executable_path("/a" + longest).error().message, kNotOrdinary);
}

class InspectionTest : public ::testing::Test {
 protected:
  TempTree tree;
  // Declared after the tree, which must exist before a folder can be made in it.
  fs::path games = tree.make_dir("games");

  // The argument must not begin with a slash: joining an absolute path would discard the games
  // folder.
  std::string path(std::string_view relative) const { return (games / relative).string(); }
};

TEST_F(InspectionTest, AvailableInstallationResolvesTheNameAsOnDisk) {
  tree.write("games/Sons/SonsOfTheForest.exe", "MZ");
  const std::string root = path("Sons");
  // Two spellings differ from the disk only in the executable's letter case; the third also
  // doubles a slash in the folder path.
  for (const std::string& asked : {path("Sons/SonsOfTheForest.exe"), path("Sons/sonsoftheforest.EXE"),
                                   games.string() + "//Sons/SONSOFTHEFOREST.exe"}) {
    auto inspection = inspect_installation(asked);
    ASSERT_TRUE(inspection) << inspection.error().message;
    EXPECT_TRUE(inspection->available) << asked << ": " << inspection->problem.value_or("");
    // The answer carries the name as stored on disk and a root with single slashes, whatever was
    // asked, so the id is the same for all three.
    EXPECT_EQ(inspection->target.executable, root + "/SonsOfTheForest.exe") << asked;
    EXPECT_EQ(inspection->root, root) << asked;
    EXPECT_EQ(inspection->target.id, installation_identity(root)) << asked;
    EXPECT_EQ(inspection->target.name, "Sons of the Forest");
    EXPECT_EQ(inspection->target.kind, TargetKind::Player);
    EXPECT_EQ(inspection->problem, std::nullopt);
  }
}

// Only the executable's name is matched without regard to case. Folder names must be exact here,
// although both spellings would give the same id.
TEST_F(InspectionTest, OtherFolderLetterCaseIsAnotherFolderHere) {
  tree.write("games/Sons/SonsOfTheForest.exe", "MZ");
  auto inspection = inspect_installation(path("sons/SonsOfTheForest.exe"));
  ASSERT_TRUE(inspection);
  EXPECT_FALSE(inspection->available);
  // The problem names the first part of the path that cannot be found, the folder, and not the
  // executable.
  EXPECT_EQ(inspection->problem, "Could not inspect " + path("sons") + ": No such file or directory (os error 2)");
}

// The game's platform cannot tell two spellings of one name apart, so neither is taken, not even
// the one asked for.
TEST_F(InspectionTest, TwoSpellingsOfTheExecutableMakeItAmbiguous) {
  tree.write("games/Sons/sonsoftheforest.exe", "lower");
  tree.write("games/Sons/SONSOFTHEFOREST.EXE", "upper");
  // The first request matches one file exactly and the second matches neither exactly; both must
  // be refused alike.
  for (const char* asked : {"Sons/SONSOFTHEFOREST.EXE", "Sons/SonsOfTheForest.exe"}) {
    auto inspection = inspect_installation(path(asked));
    ASSERT_TRUE(inspection);
    EXPECT_FALSE(inspection->available);
    EXPECT_EQ(inspection->problem, path(asked) + " matches more than one name in the game folder.");
  }
}

TEST_F(InspectionTest, BothExecutablesInOneFolderShareTheId) {
  tree.write("games/Both/SonsOfTheForest.exe", "MZ");
  tree.write("games/Both/SonsOfTheForestDS.exe", "MZ");
  auto player = inspect_installation(path("Both/SonsOfTheForest.exe")).value();
  auto server = inspect_installation(path("Both/SonsOfTheForestDS.exe")).value();
  EXPECT_TRUE(player.available && server.available);
  // The id comes from the folder alone, so the kind is what tells the two installations apart.
  EXPECT_EQ(player.target.id, server.target.id);
  EXPECT_EQ(player.target.kind, TargetKind::Player);
  EXPECT_EQ(server.target.kind, TargetKind::Server);
  EXPECT_EQ(server.target.name, "Dedicated server");
}

TEST_F(InspectionTest, MissingExecutableIsUnavailableNotAFailure) {
  // The folder exists, so the problem concerns the executable and not the way to it.
  tree.make_dir("games/Empty");
  const std::string asked = path("Empty/sonsoftheforest.exe");
  auto inspection = inspect_installation(asked);
  // The call itself succeeds; the missing file is reported inside the inspection, which still
  // carries a usable target.
  ASSERT_TRUE(inspection) << inspection.error().message;
  EXPECT_FALSE(inspection->available);
  EXPECT_EQ(inspection->problem, "The installation executable is missing: " + asked);
  EXPECT_EQ(inspection->root, std::nullopt);
  // With no file on disk to take the spelling from, the requested text is kept, and the id comes
  // from its parent folder.
  EXPECT_EQ(inspection->target.executable, asked);
  EXPECT_EQ(inspection->target.id, installation_identity(path("Empty")));
  // Fixes the JSON field order and the text of the kind. An empty root is written as null, not
  // left out.
  EXPECT_EQ(json::to_text(*inspection),
            "{\"target\":{\"id\":\"" + installation_identity(path("Empty")) +
                "\",\"name\":\"Sons of the Forest\",\"executable\":" + json::quote(asked) +
                ",\"kind\":\"player\"},\"available\":false,\"problem\":" +
                json::quote("The installation executable is missing: " + asked) + ",\"root\":null}");
}

TEST_F(InspectionTest, LinksAndFoldersOnTheWayAreRefused) {
  tree.write("games/Real/SonsOfTheForest.exe", "MZ");
  // The executable behind the link is a real file; a link anywhere on the way is enough to refuse,
  // and the message names the link and not the executable.
  fs::create_directory_symlink(games / "Real", games / "Linked");
  auto linked = inspect_installation(path("Linked/SonsOfTheForest.exe")).value();
  EXPECT_FALSE(linked.available);
  EXPECT_EQ(linked.problem, "Refusing to update through a linked path: " + path("Linked"));

  tree.write("games/FileLink/target.exe", "MZ");
  // Here the link is the executable itself, under the expected name.
  fs::create_symlink(games / "FileLink/target.exe", games / "FileLink/SonsOfTheForest.exe");
  EXPECT_EQ(inspect_installation(path("FileLink/SonsOfTheForest.exe"))->problem,
            "Refusing to update through a linked path: " + path("FileLink/SonsOfTheForest.exe"));

  // A folder bearing the executable's name is told apart from a missing file.
  tree.make_dir("games/Folder/SonsOfTheForest.exe");
  EXPECT_EQ(inspect_installation(path("Folder/SonsOfTheForest.exe"))->problem,
            "Refusing to replace a folder: " + path("Folder/SonsOfTheForest.exe"));
}

// A path refused as text gives an error and no inspection at all, unlike a missing executable,
// which gives an unavailable one.
TEST_F(InspectionTest, UnacceptablePathFailsTheInspection) {
  EXPECT_EQ(inspect_installation("games/SonsOfTheForest.exe").error().message, kNotOrdinary);
  EXPECT_EQ(inspect_installation(path("Game.exe")).error().message, kSelectExecutable);
}

TEST_F(InspectionTest, SavedTargetMustKeepItsIdentityAndKind) {
  tree.write("games/Sons/SonsOfTheForest.exe", "MZ");
  // Asked for in lower case, but the saved target holds the spelling on disk.
  const Target saved = inspect_installation(path("Sons/sonsoftheforest.exe"))->target;

  TargetInspection same = inspect_saved_target(saved);
  EXPECT_TRUE(same.available);
  // The whole target is compared, so inspecting a saved one must not alter it.
  EXPECT_EQ(same.target, saved);
  EXPECT_EQ(same.root, path("Sons"));

  // Written in another letter case, the executable resolves to the same folder; the saved text stays.
  Target other_case = saved;
  other_case.executable = path("Sons/SONSOFTHEFOREST.EXE");
  TargetInspection other = inspect_saved_target(other_case);
  EXPECT_TRUE(other.available);
  EXPECT_EQ(other.target.executable, other_case.executable);

  Target wrong_id = saved;
  // The executable is still there and valid; only the id differs, and that alone makes the target
  // unavailable and withholds the root.
  wrong_id.id = installation_identity(path("Elsewhere"));
  TargetInspection changed = inspect_saved_target(wrong_id);
  EXPECT_FALSE(changed.available);
  EXPECT_EQ(changed.problem,
            "The installation no longer matches its saved identity. Remove it and add its current executable again.");
  EXPECT_EQ(changed.root, std::nullopt);

  fs::remove(games / "Sons/SonsOfTheForest.exe");
  TargetInspection gone = inspect_saved_target(saved);
  EXPECT_FALSE(gone.available);
  EXPECT_EQ(gone.problem, "The installation executable is missing: " + saved.executable);
  // The saved target comes back unchanged even when the file is gone, so the caller can still show
  // what it was.
  EXPECT_EQ(gone.target, saved);
}

TEST_F(InspectionTest, IdentityCheckGivesTheCallersSentences) {
  tree.write("games/Server/SonsOfTheForestDS.exe", "MZ");
  const std::string executable = path("Server/SonsOfTheForestDS.exe");
  const std::string id = installation_identity(path("Server"));
  // In order: the sentence for a wrong kind, for an unavailable installation and for a changed id.
  const IdentityMessages messages{"wrong kind", "unavailable", "changed"};

  auto ok = check_installation_identity(executable, id, TargetKind::Server, messages);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->root, path("Server"));
  // Without an expected kind, either executable is accepted.
  EXPECT_TRUE(check_installation_identity(executable, id, std::nullopt, messages));

  EXPECT_EQ(check_installation_identity(executable, id, TargetKind::Player, messages).error().message, "wrong kind");
  std::string upper = id;
  // The cast avoids passing a negative char to toupper, which is undefined. Ids are compared
  // letter for letter, so the upper-case form counts as changed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(check_installation_identity(executable, upper, TargetKind::Server, messages).error().message, "changed");
  // An unavailable installation reports its own problem, not the caller's sentence.
  const std::string missing = path("Nowhere/SonsOfTheForestDS.exe");
  // The folder must exist, or the problem would name it and not the executable. The id passed
  // belongs to another folder, which shows that a missing executable is reported ahead of a
  // mismatch.
  tree.make_dir("games/Nowhere");
  EXPECT_EQ(check_installation_identity(missing, id, TargetKind::Server, messages).error().message,
            "The installation executable is missing: " + missing);
  // The text check's own message also passes through unchanged.
  EXPECT_EQ(check_installation_identity("relative.exe", id, std::nullopt, messages).error().message, kNotOrdinary);

  // Takes no kind and returns just the root folder; a mismatch has a fixed sentence here, not one
  // from the caller.
  EXPECT_EQ(resolve_saved_installation(executable, id).value(), path("Server"));
  EXPECT_EQ(resolve_saved_installation(executable, installation_identity("/elsewhere")).error().message,
            "The installation no longer matches its saved identity. Select it again.");
}

TEST(TargetKindJson, OnlyTheTwoLowerCaseTextsAreKinds) {
  // The kind is inserted as raw JSON, so callers add the quotes themselves and can also pass a
  // number.
  auto read = [](std::string_view kind) {
    return json::from_text<Target>(std::string("{\"id\":\"x\",\"name\":\"n\",\"executable\":\"e\",\"kind\":") +
                                   std::string(kind) + "}");
  };
  // The text before the kind is 45 characters long, so the value starts at column 46. The number
  // is reported there, while "Player" with its quotes takes 8 columns and is reported at its
  // closing quote, column 53.
  EXPECT_EQ(read("\"server\"")->kind, TargetKind::Server);
  EXPECT_EQ(read("\"Player\"").error().message,
            "unknown variant `Player`, expected `player` or `server` at line 1 column 53");
  EXPECT_EQ(read("1").error().message, "invalid type: integer `1`, expected enum TargetKind at line 1 column 46");
}

}  // namespace
}  // namespace kestrine::installations
