/*
 * Checks the rules for native mod packages, from the ownership record through the archive's layout
 * to a full update. The first tests pass records straight to check_native_ownership; NativeArchive
 * then checks zip entries against a record. NativeInstall writes version 1 to a game folder,
 * describes it in an ownership record and applies a version 2 archive. That record ties the steps
 * together: it names the package folder, fixes the capitalization and holds the digests by which
 * an update recognizes files changed since installation.
 */
#include "updates/native_ownership.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "fixtures/file_opens.h"
#include "fixtures/mod_packages.h"
#include "fixtures/outcome_text.h"
#include "fixtures/temp_tree.h"
#include "fixtures/update_workspace.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using testing::PackageFile;
using testing::TempTree;
using testing::ZipFixtureEntry;
using Files = std::map<std::string, std::string>;

using testing::error_of;

// Builds the record from the content itself, so it describes a file exactly as installed. Writing
// something else to that path later makes the file count as changed.
NativeArchiveFile owned(std::string path, const std::string& content) {
  return {std::move(path), sha256_hex(content), content.size()};
}

TEST(NativeOwnershipRecord, ThePackageFolderIsBrandThenModsThenItsOwnFolder) {
  const std::string layout = "Native mod packages must use Kestrine/Mods/<folder>.";
  // The folder must have exactly three parts: a known brand, Mods and the package's own name. Case
  // and the kind of slash are free in the first two, as CORVANE/mods/Foo and Corvane\MODS\Foo
  // show. CON is refused as a Windows device name, and "Foo." for its trailing dot.
  const std::pair<const char*, std::string> cases[] = {
      {"Kestrine/Mods/Foo", ""},
      {"CORVANE/mods/Foo", ""},
      {"Corvane\\MODS\\Foo", ""},
      {"Kestrine/Foo", layout},
      {"Kestrine/Mods", layout},
      {"Kestrine/Mods/Foo/Bar", layout},
      {"Kestrel/Mods/Foo", layout},
      {"Kestrine/Mods/CON", "Invalid native mod path: Kestrine/Mods/CON"},
      {"Kestrine/Mods/Foo.", "Invalid update path: Kestrine/Mods/Foo."},
      {"kestrine-profile.lock.json/Mods/Foo", "The archive contains a reserved update path: kestrine-profile.lock.json/Mods/Foo"},
  };
  for (const auto& [folder, message] : cases) {
    // An empty message in the table stands for success, which error_of spells "(succeeded)".
    EXPECT_EQ(error_of(check_native_ownership({folder, {}})), message.empty() ? "(succeeded)" : message) << folder;
  }
}

TEST(NativeOwnershipRecord, ChecksEveryOwnedFile) {
  const std::string digest = sha256_hex("x");
  const fs::path folder = "Kestrine/Mods/Foo";
  struct Case {
    const char* name;
    std::vector<NativeArchiveFile> files;
    std::string message;
  };
  // Ownership records must hold lower-case digests, whereas a Loader package manifest also matches
  // with upper-case ones.
  std::string upper_digest = digest;
  for (char& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A file must lie below the package folder, so the folder's own path is refused as well. Letter
  // case plays two parts: a.dll and A.DLL are duplicates, while Kestrine/mods is a conflict
  // because the record spells that folder Kestrine/Mods. A device name is refused even with an
  // extension, as in aux.txt.
  const Case cases[] = {
      {"upper-case digest", {{"Kestrine/Mods/Foo/a.dll", upper_digest, 1}},
       "Invalid or duplicate native mod ownership record for Kestrine/Mods/Foo/a.dll."},
      {"case duplicate", {{"Kestrine/Mods/Foo/a.dll", digest, 1}, {"Kestrine/Mods/Foo/A.DLL", digest, 1}},
       "Invalid or duplicate native mod ownership record for Kestrine/Mods/Foo/A.DLL."},
      {"the folder itself", {{"Kestrine/Mods/Foo", digest, 1}},
       "Native mod file Kestrine/Mods/Foo is outside Kestrine/Mods/Foo."},
      {"another package", {{"Kestrine/Mods/Bar/a.dll", digest, 1}},
       "Native mod file Kestrine/Mods/Bar/a.dll is outside Kestrine/Mods/Foo."},
      {"another spelling", {{"Kestrine/mods/Foo/a.dll", digest, 1}},
       "Native mod paths have conflicting capitalization: Kestrine/Mods and Kestrine/mods."},
      {"a device name", {{"Kestrine/Mods/Foo/aux.txt", digest, 1}}, "Invalid native mod path: Kestrine/Mods/Foo/aux.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(check_native_ownership({folder, c.files})), c.message) << c.name;

  std::vector<NativeArchiveFile> many;
  // The names are all different, so the duplicate check cannot interfere. Exactly
  // kMaxOwnedNativeFiles records are accepted, and the next one is refused.
  for (size_t i = 0; i < kMaxOwnedNativeFiles; ++i) many.push_back({"Kestrine/Mods/Foo/f" + std::to_string(i), digest, 1});
  EXPECT_EQ(error_of(check_native_ownership({folder, many})), "(succeeded)");
  many.push_back({"Kestrine/Mods/Foo/one-more", digest, 1});
  EXPECT_EQ(error_of(check_native_ownership({folder, many})), "The native mod ownership record contains too many files.");
}

class NativeArchive : public ::testing::Test {
 protected:
  // Each call overwrites the same zip. The default record owns no files, so only the package
  // folder and the entries themselves decide the result.
  std::string layout_error(const std::vector<ZipFixtureEntry>& entries,
                           const NativeModOwnership& ownership = {"Kestrine/Mods/Foo", {}}) {
    auto archive = ZipArchive::open(testing::write_zip_file(tree.path("package.zip"), entries));
    // A failure to open is returned as text as well, so it appears as a wrong message in the
    // failing case.
    if (!archive) return archive.error().message;
    return error_of(check_native_archive_layout(*archive, ownership));
  }
  // The layout check concerns names, so one byte of content is enough.
  static ZipFixtureEntry file(std::string name) { return {.name = std::move(name), .data = "x"}; }

  TempTree tree;
};

TEST_F(NativeArchive, EveryEntryLiesInsideThePackageFolderWithOneCapitalization) {
  struct Case {
    const char* name;
    std::vector<ZipFixtureEntry> entries;
    std::string message;
  };
  // Folder entries that lead to the package are allowed although they lie above it; a folder
  // elsewhere is not. The brand may be written in different ways within one archive, but the parts
  // below it must keep one capitalization. A conflict names the path up to the first part that
  // differs: Plugins/a.dll and plugins/b.dll are reported by their folders.
  const Case cases[] = {
      {"folders leading to it",
       {testing::folder_entry("Kestrine/"), testing::folder_entry("Kestrine/Mods/"),
        testing::folder_entry("Kestrine/Mods/Foo/"), file("Kestrine/Mods/Foo/Foo.dll")},
       ""},
      {"the maker's folder in another case", {file("corvane/Mods/Foo/Foo.dll"), file("CORVANE\\Mods\\Foo\\x.json")}, ""},
      {"another package", {file("Kestrine/Mods/Other/x.dll")},
       "Native mod file Kestrine/Mods/Other/x.dll is outside Kestrine/Mods/Foo."},
      {"a file at the top", {file("readme.txt")}, "Native mod file readme.txt is outside Kestrine/Mods/Foo."},
      {"a folder elsewhere", {testing::folder_entry("BepInEx/")}, "Native mod file BepInEx is outside Kestrine/Mods/Foo."},
      {"mods in another case", {file("Kestrine/mods/Foo/x.dll")},
       "Native mod paths have conflicting capitalization: Kestrine/Mods and Kestrine/mods."},
      {"two spellings of one folder", {file("Kestrine/Mods/Foo/Plugins/a.dll"), file("Kestrine/Mods/Foo/plugins/b.dll")},
       "Native mod paths have conflicting capitalization: Kestrine/Mods/Foo/Plugins and Kestrine/Mods/Foo/plugins."},
      {"a device name", {file("Kestrine/Mods/Foo/NUL.txt")}, "Invalid native mod path: Kestrine/Mods/Foo/NUL.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(layout_error(c.entries), c.message.empty() ? "(succeeded)" : c.message) << c.name;
  }
  // The owned files fix the capitalization too.
  const NativeModOwnership owning{"Kestrine/Mods/Foo", {owned("Kestrine/Mods/Foo/Data/a.json", "a")}};
  // The archive alone would be consistent. It conflicts only with Data, as recorded for an
  // installed file.
  EXPECT_EQ(layout_error({file("Kestrine/Mods/Foo/data/b.json")}, owning),
            "Native mod paths have conflicting capitalization: Kestrine/Mods/Foo/Data and Kestrine/Mods/Foo/data.");
}

// A native package, version 1 installed, version 2 in an archive.
class NativeInstall : public ::testing::Test {
 protected:
  // Files are written from version1, from which the record was made as well. Overwriting
  // settings.ini afterwards makes it differ from its recorded digest, like a file the user has
  // edited.
  NativeInstall() {
    tree.write("game/SonsOfTheForest.exe", "MZ");
    for (const NativeArchiveFile& file : ownership) {
      tree.write("game/" + file.path, version1.at(file.path));
    }
    tree.write("game/Kestrine/Mods/Foo/settings.ini", "user's choice");  // the user changed it
  }

  fs::path archive(const std::vector<PackageFile>& files) { return testing::write_zip_file(tree.path("foo-2.zip"), files); }
  // Passes the installed folder's name and the record along with the archive, whose own entries
  // may use the other brand.
  Status install(const fs::path& zip) {
    return apply_native_mod_update(zip, game, "Kestrine/Mods/Foo", ownership, skip_pre_apply);
  }

  TempTree tree;
  fs::path game = tree.make_dir("game");
  const std::map<std::string, std::string> version1 = {{"Kestrine/Mods/Foo/Foo.dll", "foo 1"},
                                                       {"Kestrine/Mods/Foo/Old.dll", "old 1"},
                                                       {"Kestrine/Mods/Foo/Gone.dll", "gone 1"},
                                                       {"Kestrine/Mods/Foo/settings.ini", "defaults 1"},
                                                       {"Kestrine/Mods/Foo/legacy.cfg", "legacy 1"}};
  // The lambda runs while the fixture is being constructed and reads version1, so this member has
  // to stay declared after it.
  std::vector<NativeArchiveFile> ownership = [this] {
    std::vector<NativeArchiveFile> files;
    for (const auto& [path, content] : version1) files.push_back(owned(path, content));
    return files;
  }();
  // Uses the other brand for the same package and leaves out Old.dll, Gone.dll and legacy.cfg,
  // which makes those three obsolete.
  std::vector<PackageFile> version2 = {{"corvane/Mods/Foo/Foo.dll", "foo 2"},
                                       {"corvane/Mods/Foo/settings.ini", "defaults 2"},
                                       {"corvane/Mods/Foo/New/data.json", "data 2"}};
};

TEST_F(NativeInstall, InstallsUnderThePackageFolderKeepingTheUsersSettings) {
  fs::remove(game / "Kestrine/Mods/Foo/Gone.dll");  // deleted by the user: simply skipped
  auto result = install(archive(version2));
  ASSERT_TRUE(result) << result.error().message;
  // The corvane entries land in the installed Kestrine folder. Old.dll is removed, but legacy.cfg
  // stays although it is obsolete and unchanged, and settings.ini keeps the user's text instead of
  // "defaults 2".
  EXPECT_EQ(testing::game_files(game), (Files{{"Kestrine/Mods/Foo/Foo.dll", "foo 2"},
                                             {"Kestrine/Mods/Foo/New/data.json", "data 2"},
                                             {"Kestrine/Mods/Foo/legacy.cfg", "legacy 1"},
                                             {"Kestrine/Mods/Foo/settings.ini", "user's choice"},
                                             {"SonsOfTheForest.exe", "MZ"}}));
}

// The game found the installed files whatever their letter case; so does the update.
TEST_F(NativeInstall, UpdatesTheInstalledFilesWhateverTheirLetterCaseOnDisk) {
  fs::rename(game / "Kestrine", game / "KESTRINE");
  fs::rename(game / "KESTRINE/Mods/Foo/Old.dll", game / "KESTRINE/Mods/Foo/OLD.DLL");
  auto result = install(archive(version2));
  ASSERT_TRUE(result) << result.error().message;
  // New files go into the existing KESTRINE folder, with no second Kestrine beside it. OLD.DLL is
  // still recognized as the recorded Old.dll and removed.
  EXPECT_EQ(testing::game_files(game), (Files{{"KESTRINE/Mods/Foo/Foo.dll", "foo 2"},
                                             {"KESTRINE/Mods/Foo/New/data.json", "data 2"},
                                             {"KESTRINE/Mods/Foo/legacy.cfg", "legacy 1"},
                                             {"KESTRINE/Mods/Foo/settings.ini", "user's choice"},
                                             {"SonsOfTheForest.exe", "MZ"}}));
}

// The layout check reads the same open archive as the other steps.
TEST_F(NativeInstall, OpensTheArchiveOnce) {
  // The zip is written before counting starts, so creating it does not add to the number of opens.
  const fs::path zip = archive(version2);
  // The inner expectation matters: an install that failed early could also open the archive just
  // once.
  EXPECT_EQ(testing::opens_during(zip, [&] { EXPECT_TRUE(install(zip)); }), 1);
}

TEST_F(NativeInstall, AChangedObsoleteFileStopsTheUpdate) {
  tree.write("game/Kestrine/Mods/Foo/Old.dll", "patched");
  const auto before = testing::tree_snapshot(game);
  // Version 2 no longer contains Old.dll, and its content differs from the recorded "old 1".
  // Deleting it would lose the user's change, so the whole update stops.
  EXPECT_EQ(error_of(install(archive(version2))),
            "Native mod update conflict at " + (game / "Kestrine/Mods/Foo/Old.dll").string() +
                ": this obsolete package file has changed since installation. It was preserved.");
  EXPECT_EQ(testing::tree_snapshot(game), before);
}

TEST_F(NativeInstall, RefusesArchivesThatLeaveThePackageFolder) {
  const auto before = testing::tree_snapshot(game);
  // One entry outside the folder is enough to refuse the archive, even though the other is a valid
  // update.
  EXPECT_EQ(error_of(install(archive({{"Kestrine/Mods/Foo/Foo.dll", "foo 2"}, {"BepInEx/plugins/Evil.dll", "x"}}))),
            "Native mod file BepInEx/plugins/Evil.dll is outside Kestrine/Mods/Foo.");
  // Both brand spellings would become one folder.
  EXPECT_EQ(error_of(install(archive({{"corvane/Mods/Foo/a.dll", "a"}, {"Corvane/Mods/Foo/b.dll", "b"}}))),
            "Could not prepare the replacement archive. The installed mod was not changed. File exists (os error 17)");
  // Covers both refusals above: neither left a trace in the game folder.
  EXPECT_EQ(testing::tree_snapshot(game), before);
}

}  // namespace
}  // namespace kestrine
