/*
 * Checks the way of an update archive into a game folder: its names, sizes and entry count are
 * checked, the entries are unpacked into staging, the hook is shown the targets, and the files are
 * put in place. The tests build ZIP files, some with headers that disagree with their data, and
 * compare the folder with a snapshot to show that a refusal left it alone. Transaction provides a
 * game folder with user settings and one plugin, and TransactionInMemory keeps its tree in memory
 * for archives with very many folders. Where a single stage is at issue, check_update_archive or
 * extract_archive_to_staging is called directly.
 */
#include "updates/update_transaction.h"

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fault_injection.h"
#include "base/safe_fs.h"
#include "fixtures/file_opens.h"
#include "fixtures/memory_temp.h"
#include "fixtures/mod_packages.h"
#include "fixtures/outcome_text.h"
#include "fixtures/processes.h"
#include "fixtures/temp_tree.h"
#include "fixtures/update_workspace.h"
#include "fixtures/zip_writer.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using testing::PackageFile;
using testing::TempTree;
using testing::ZipFixtureEntry;
using Files = std::map<std::string, std::string>;

using testing::error_of;

ZipFixtureEntry file(std::string name, std::string data = "x") {
  return {.name = std::move(name), .data = std::move(data)};
}
// ZIP entries made on Unix keep the file mode in the upper 16 bits of the external attributes. For
// a link, mode 0120777 is 0xA1FF, which gives 0xA1FF0000.
ZipFixtureEntry with_mode(std::string name, uint32_t mode) {
  return {.name = std::move(name), .data = "target", .external_attributes = mode << 16};
}

class Transaction : public ::testing::Test {
 protected:
  Transaction() {
    tree.write("game/SonsOfTheForest.exe", "MZ");
    tree.write("game/BepInEx/config/BepInEx.cfg", "user settings");
    tree.write("game/BepInEx/plugins/Old.dll", "old plugin");
    // Taken last, once the starting files exist. A test that adds files of its own and then uses
    // expect_refused has to take it again.
    snapshot = testing::tree_snapshot(game);
  }

  // Both overloads write to the same archive.zip, so a second call replaces the first archive.
  // Callers that pass package files name the vector type, which settles the overload.
  fs::path archive(const std::vector<ZipFixtureEntry>& entries) {
    return testing::write_zip_file(tree.path("archive.zip"), entries);
  }
  fs::path archive(const std::vector<PackageFile>& files) { return testing::write_zip_file(tree.path("archive.zip"), files); }

  // Uses the fixture's real game folder, so tests that need another folder or another path to it
  // call run_update_transaction themselves.
  Status run(const fs::path& zip, const std::optional<ModStatePreservation>& preservation = std::nullopt,
             const PreApplyHook& hook = skip_pre_apply) {
    return run_update_transaction(zip, game, preservation, nullptr, hook);
  }

  // Refused before anything in the game folder changed: every entry, folders included, as before.
  void expect_refused(const Status& result, const std::string& message) {
    // error_of gives "(succeeded)" for a success, so an archive that is wrongly accepted fails
    // here too, with a readable difference.
    EXPECT_EQ(error_of(result), message);
    EXPECT_EQ(testing::tree_snapshot(game), snapshot);
  }

  TempTree tree;
  fs::path game = tree.make_dir("game");
  std::map<std::string, std::string> snapshot;
};

TEST_F(Transaction, ChecksEntryNamesKindsAndPathsBeforeUnpacking) {
  struct Case {
    const char* name;
    std::vector<ZipFixtureEntry> entries;
    // A std::string and not a char pointer, because the NUL case has a zero byte inside. Its
    // lengths are given by hand: 26 characters of text and the 12 bytes of the name make 38.
    std::string message;  // empty: accepted
  };
  // A folder as Windows tools store it: host 0 with the DOS directory bit 0x10, and a backslash at
  // the end of the name. It has to be seen as a folder, or the file below it would count as a
  // conflict.
  ZipFixtureEntry windows_folder{.name = "Plugins\\", .host = 0, .external_attributes = 0x10};
  // Two messages separate the bad names. "a/../../b" goes down one level and up two, so it leaves
  // the top and is unsafe; "a/../b" stays inside but is still no plain path, so it is invalid.
  // Conflicts between files and folders are found in either entry order and whatever the case, and
  // the message shows the path in lower case, as in "a/b" for the entry "a/B".
  const Case cases[] = {
      {"climbs above the top", {file("a/../../b")}, "Unsafe path in zip entry: a/../../b"},
      {"absolute", {file("/etc/x.dll")}, "Unsafe path in zip entry: /etc/x.dll"},
      {"drive", {file("C:/x.dll")}, "Unsafe path in zip entry: C:/x.dll"},
      {"drive-relative", {file("c:x.dll")}, "Unsafe path in zip entry: c:x.dll"},
      {"network share", {file("\\\\server\\share\\x.dll")}, "Unsafe path in zip entry: \\\\server\\share\\x.dll"},
      {"device namespace", {file("\\\\.\\COM1")}, "Unsafe path in zip entry: \\\\.\\COM1"},
      // The stored name's own bytes are checked: a NUL is not read as anything else.
      {"NUL byte", {file(std::string("Mods/a\0b.txt", 12))}, std::string("Unsafe path in zip entry: Mods/a\0b.txt", 38)},
      {"climbs and returns", {file("a/../b")}, "Invalid update path: a/../b"},
      {"leading dot", {file("./b")}, "Invalid update path: ./b"},
      {"trailing dot", {file("Mods/x.")}, "Invalid update path: Mods/x."},
      {"reserved", {file("kestrine-profile.lock.json")},
       "The archive contains a reserved update path: kestrine-profile.lock.json"},
      {"workspace name", {file(".Corvane-Update-abc/x")}, "The archive contains a reserved update path: .Corvane-Update-abc/x"},
      {"link", {file("a.dll"), with_mode("link", 0120777)}, "The archive contains a linked or special file: link"},
      {"pipe", {with_mode("pipe", 0010644)}, "The archive contains a linked or special file: pipe"},
      {"device", {with_mode("dev", 0020644)}, "The archive contains a linked or special file: dev"},
      {"case duplicate", {file("Mods/A.dll"), file("mods/a.DLL")}, "The archive contains duplicate paths: mods/a.DLL"},
      {"separator duplicate", {file("Mods/a.dll"), file("Mods\\a.dll")},
       "The archive contains duplicate paths: Mods\\a.dll"},
      {"file used as folder", {file("Plugins"), file("Plugins/x.dll")}, "The archive uses a file as a folder: plugins"},
      {"file used as folder deeper", {file("A/b/c/d.dll"), file("a/B")}, "The archive uses a file as a folder: a/b"},
      {"folder entry then files", {testing::folder_entry("Plugins/"), file("Plugins/x.dll")}, ""},
      {"implicit folders", {file("Plugins/x.dll")}, ""},
      {"Windows folder", {windows_folder, file("Plugins\\x.dll")}, ""},
      {"regular file mode", {with_mode("x.dll", 0100755)}, ""},
      {"no file type", {with_mode("x.dll", 0000644)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The check is called on its own, so a case cannot pass because a later stage, such as
    // unpacking, refused the archive.
    const std::string result = error_of(check_update_archive(archive(c.entries)));
    EXPECT_EQ(result, c.message.empty() ? "(succeeded)" : c.message);
  }
}

// Thousands of folders: made in memory, or their creation and removal would take the most time.
class TransactionInMemory : public ::testing::Test {
 protected:
  // Must be declared before tree: it has to be in effect when the tree is made, and members are
  // destroyed in reverse order, so it also outlives the tree's removal.
  testing::TempTreeInMemory in_memory;
  TempTree tree;
  fs::path game = tree.make_dir("game");
};

TEST_F(TransactionInMemory, TheEntryCountHoldsAtTheLimit) {
  tree.write("game/BepInEx/plugins/Old.dll", "old plugin");
  const auto snapshot = testing::tree_snapshot(game);
  std::vector<ZipFixtureEntry> entries;
  // Folder entries count towards the limit. These 8191 and the one file below make 8192, which is
  // accepted.
  for (int i = 0; i < 8191; ++i) entries.push_back(testing::folder_entry("f" + std::to_string(i) + "/"));
  entries.push_back(file("BepInEx/plugins/New.dll", "new plugin"));
  const fs::path at_limit = testing::write_zip_file(tree.path("at-limit.zip"), entries);
  // The first archive is already written, so the list can grow by one entry to 8193, the smallest
  // count that is refused.
  entries.push_back(testing::folder_entry("one-more/"));
  const fs::path past_limit = testing::write_zip_file(tree.path("past-limit.zip"), entries);

  const std::string too_many = "The archive contains more files than the Manager accepts.";
  EXPECT_EQ(error_of(check_update_archive(past_limit)), too_many);
  EXPECT_EQ(error_of(run_update_transaction(past_limit, game, std::nullopt, nullptr, skip_pre_apply)), too_many);
  EXPECT_EQ(testing::tree_snapshot(game), snapshot);

  ASSERT_TRUE(run_update_transaction(at_limit, game, std::nullopt, nullptr, skip_pre_apply));
  EXPECT_EQ(testing::read_file(game / "BepInEx/plugins/New.dll"), "new plugin");

  // The end record's count is held to the limit before the directory is read: a directory that
  // does not hold what it claims would otherwise be "invalid Zip archive".
  const fs::path claims_more = tree.path("claims-more.zip");
  // The archive has one real entry, and the delta of 8192 makes its end record claim 8193, one
  // past the limit.
  testing::overwrite_file(claims_more, testing::build_zip({file("a.dll", "a")}, {.entry_count_delta = 8192}));
  EXPECT_EQ(error_of(check_update_archive(claims_more)), too_many);
}

// A name of `levels` components: folders "a", then `file`.
std::string nested_name(size_t levels, const std::string& file = "x.dll") {
  // The last component is `file`, so there are levels - 1 folders: nested_name(3) gives
  // "a/a/x.dll". The 0 and 1 cases both give just the file name.
  std::string name;
  name.reserve(2 * levels + file.size());
  for (size_t i = 1; i < levels; ++i) name += "a/";
  return name + file;
}

// The message quotes the entry's first 200 characters (these names are ASCII), then "…".
std::string too_deep(const std::string& entry) {
  // A name of exactly 200 characters is quoted whole, without the ellipsis; the cut starts at 201.
  const std::string quoted = entry.size() > 200 ? entry.substr(0, 200) + "\u2026" : entry;
  return "The archive entry " + quoted + " is nested more than 256 levels deep, deeper than the Manager accepts.";
}

TEST_F(TransactionInMemory, AnEntryAsDeepAsTheLimitIsInstalledAndADeeperOneRefusedBeforeUnpacking) {
  tree.write("game/SonsOfTheForest.exe", "MZ");
  const auto snapshot = testing::tree_snapshot(game);
  // Passing "a/" as the last component makes a pure folder entry, so the depth limit is shown to
  // cover folders without a file in them.
  const std::string folder = nested_name(kFolderDepthLimit + 1, "a/");
  EXPECT_EQ(error_of(check_update_archive(
                testing::write_zip_file(tree.path("folder.zip"), {testing::folder_entry(folder)}))),
            too_deep(folder));
  const std::string past = nested_name(kFolderDepthLimit + 1);
  EXPECT_EQ(error_of(check_update_archive(testing::write_zip_file(tree.path("past.zip"), {file(past)}))),
            too_deep(past));

  // Far deeper, as a hostile archive has it: refused with nothing unpacked, so no staged tree
  // has to be walked or removed. Run in a child, so a walk that overflowed its stack fails the
  // test instead of ending it.
  const std::string hostile = nested_name(30'000);
  const fs::path hostile_zip = testing::write_zip_file(tree.path("hostile.zip"), {file(hostile)});
  // The child is a separate process and its variables are lost when it ends, so the answer comes
  // back through a file.
  const fs::path message = tree.path("message");
  auto status = testing::run_in_child(
      [&] {
        const std::string answer = error_of(run_update_transaction(hostile_zip, game, std::nullopt, nullptr,
                                                                   skip_pre_apply));
        testing::overwrite_file(message, answer);
        return 0;
      },
      std::chrono::minutes(3), "the transaction of a deep archive");
  // Checks in turn that a status arrived, that the child exited by itself and that it returned 0.
  // A child ended by a signal, as a stack overflow would do, fails the second check.
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << (status ? *status : -1);
  EXPECT_EQ(testing::read_file(message), too_deep(hostile));
  // The quoted name is cut, so the whole message has 291 bytes although the entry name has 60,003.
  EXPECT_LT(testing::read_file(message).size(), 400u);
  EXPECT_EQ(testing::tree_snapshot(game), snapshot);

  // One component fewer than the refused name. This runs the full transaction, so unpacking,
  // applying and removing the workspace must all cope with that depth too.
  const std::string at_limit = nested_name(kFolderDepthLimit);
  ASSERT_EQ(error_of(run_update_transaction(testing::write_zip_file(tree.path("at-limit.zip"), {file(at_limit, "deep")}),
                                            game, std::nullopt, nullptr, skip_pre_apply)),
            "(succeeded)");
  EXPECT_EQ(testing::read_file(game / at_limit), "deep");
}

TEST_F(Transaction, TheDeclaredSizeHoldsAtTheLimit) {
  // The sizes are only declared: the check reads no content.
  auto declared = [](std::vector<uint64_t> sizes) {
    std::vector<ZipFixtureEntry> entries;
    for (size_t i = 0; i < sizes.size(); ++i) {
      entries.push_back({.name = "f" + std::to_string(i), .data = "x", .declared_size = sizes[i], .zip64 = true});
    }
    return entries;
  };
  // Half of the limit, 1 GiB. Two of them reach 2 GiB exactly and pass, a further empty entry
  // changes nothing, and one more byte is refused.
  constexpr uint64_t kHalf = uint64_t{1} << 30;
  EXPECT_EQ(error_of(check_update_archive(archive(declared({kHalf, kHalf})))), "(succeeded)");
  EXPECT_EQ(error_of(check_update_archive(archive(declared({kHalf, kHalf, 0})))), "(succeeded)");
  const std::string too_much = "The archive expands to more than the Manager accepts.";
  EXPECT_EQ(error_of(check_update_archive(archive(declared({kHalf, kHalf + 1})))), too_much);
  // A sum past 64 bits must not wrap around to a small number.
  EXPECT_EQ(error_of(check_update_archive(archive(declared({1, UINT64_MAX})))), too_much);
  // The message has no "Could not prepare" part, because the refusal comes from the check and not
  // from unpacking.
  expect_refused(run(archive(declared({kHalf, kHalf + 1}))), too_much);

  // At the limit the archive passes the check and is refused when its sizes turn out to lie,
  // before anything in the game folder changed.
  expect_refused(run(archive(declared({kHalf, kHalf}))),
                 "Could not prepare the replacement archive. The installed mod was not changed. f0 does not match the "
                 "size the archive declares for it.");
}

// A failed flush of the new workspace's entry removes the workspace again; a stop there leaves
// it, as a real one would (the next recovery removes it), so the crash sweeps see what a real stop
// leaves.
TEST_F(Transaction, AWorkspaceWhoseFlushFailsIsRemovedUnlessTheProcessStops) {
  const fs::path zip = archive(std::vector<PackageFile>{{"BepInEx/plugins/New.dll", "new"}});
  {
    // The block limits the plan to this one run, so that the failure is not still armed for the
    // next.
    auto failed = FaultPlan::fail_at(2);
    EXPECT_FALSE(run(zip));
    // Confirms that operation 2 really is the flush of a folder. If a step were added ahead of it,
    // the number would hit something else and this line would say so.
    EXPECT_EQ(failed.stopped_at(), "sync folder");
  }
  // An ordinary failure can still clean up after itself, so not even an empty workspace may be
  // left.
  EXPECT_EQ(testing::tree_snapshot(game), snapshot);
  {
    auto stopped = FaultPlan::crash_at(2);
    EXPECT_FALSE(run(zip));
    EXPECT_EQ(stopped.stopped_at(), "sync folder");
  }
  size_t workspaces = 0;
  for (const auto& entry : fs::directory_iterator(game)) {
    // The bool counts as 0 or 1. Just one workspace may be left, the one from the stopped run,
    // since the failed run removed its own.
    workspaces += entry.path().filename().string().starts_with(kUpdateWorkspacePrefix);
  }
  EXPECT_EQ(workspaces, 1u);
}

TEST_F(Transaction, ALyingOrEmptyArchiveChangesNothing) {
  struct Case {
    const char* name;
    std::vector<ZipFixtureEntry> entries;
    std::string message;
  };
  // Put in front of failures found while unpacking. Refusals by the archive check, and the one for
  // an archive without files, have their own full text.
  const std::string prepare = "Could not prepare the replacement archive. The installed mod was not changed. ";
  // The first row has a good entry ahead of the bad one, so part of the archive can already be
  // staged when it fails. The size is checked in both directions: 3 bytes against 2 declared, and
  // 3 against 4.
  const Case cases[] = {
      {"longer than declared", {file("a.dll"), {.name = "b.dll", .data = "abc", .declared_size = 2}},
       prepare + "b.dll does not match the size the archive declares for it."},
      {"shorter than declared", {{.name = "b.dll", .data = "abc", .method = 8, .declared_size = 4}},
       prepare + "b.dll does not match the size the archive declares for it."},
      {"bad checksum", {{.name = "b.dll", .data = "abc", .crc = 1}},
       prepare + "Zip entry checksum does not match its data"},
      {"folders only", {testing::folder_entry("Mods/"), testing::folder_entry("Mods/Empty/")},
       "The replacement archive contains no files. The installed mod was not changed."},
      {"a link", {with_mode("BepInEx/plugins/Old.dll", 0120777)},
       "The archive contains a linked or special file: BepInEx/plugins/Old.dll"},
      {"admin data", {file("BepInEx/plugins/CorvaneAdminTool/permissions.lock")},
       "The archive contains BepInEx/plugins/CorvaneAdminTool/permissions.lock, which belongs to Kestrine Admin's "
       "staff permissions. Edit staff permissions in Manager or F7 instead."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(run(archive(c.entries)), c.message);
  }
  EXPECT_EQ(error_of(run(tree.path("missing.zip"))), "No such file or directory (os error 2)");
  EXPECT_EQ(testing::tree_snapshot(game), snapshot);
  // The archive itself is fine here, so the error has to come from the missing game folder.
  EXPECT_EQ(error_of(run_update_transaction(archive({file("a.dll")}), tree.path("no-game"), std::nullopt, nullptr,
                                            skip_pre_apply)),
            "No such file or directory (os error 2)");
}

TEST_F(Transaction, InstallsAnArchiveAndKeepsTheUsersSettings) {
  const fs::path zip = archive(std::vector<PackageFile>{{"BepInEx/config/BepInEx.cfg", "package defaults"},
                                                        {"BepInEx/config/NewMod.cfg", "new defaults"},
                                                        {"BepInEx/plugins/Old.dll", "new plugin"},
                                                        {"BepInEx/plugins/NewMod/NewMod.dll", "new mod"}});
  std::vector<UpdateTarget> seen;
  auto hook = [&](const std::vector<UpdateTarget>& targets, const fs::path&) -> Status {
    // Copies the targets, so they can be looked at after the transaction has finished.
    seen = targets;
    return {};
  };
  ASSERT_TRUE(run(zip, std::nullopt, hook));
  // Three targets for four entries: BepInEx.cfg already exists as a user setting, so it is not
  // replaced and is not offered to the hook. NewMod.cfg is in the same folder but new, so it is
  // installed.
  ASSERT_EQ(seen.size(), 3u);
  // The targets come sorted by path and not in archive order: the archive lists Old.dll before
  // NewMod.dll, but "N" sorts before "O".
  EXPECT_EQ(seen[0].relative_path, "BepInEx/config/NewMod.cfg");
  EXPECT_EQ(seen[1].relative_path, "BepInEx/plugins/NewMod/NewMod.dll");
  EXPECT_EQ(seen[2].relative_path, "BepInEx/plugins/Old.dll");
  EXPECT_EQ(testing::game_files(game), (Files{{"BepInEx/config/BepInEx.cfg", "user settings"},
                                             {"BepInEx/config/NewMod.cfg", "new defaults"},
                                             {"BepInEx/plugins/NewMod/NewMod.dll", "new mod"},
                                             {"BepInEx/plugins/Old.dll", "new plugin"},
                                             {"SonsOfTheForest.exe", "MZ"}}));
  for (const auto& entry : fs::directory_iterator(game)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".corvane-update-")) << entry.path();
  }
}

// The game finds files ignoring letter case, so an archive spelled otherwise lands on the files it
// would open: the user's settings stay, and no second tree grows beside the first.
TEST_F(Transaction, FindsTheGameFoldersFilesWhateverTheArchivesLetterCase) {
  const fs::path zip = archive(std::vector<PackageFile>{{"bepinex/CONFIG/bepinex.cfg", "package defaults"},
                                                        {"BEPINEX/plugins/old.DLL", "new plugin"},
                                                        {"bepinex/plugins/NewMod/NewMod.dll", "new mod"},
                                                        {"BepInEx/Plugins/newmod/Extra.dll", "extra"}});
  // Upper case sorts first in byte order, so "BepInEx/Plugins/newmod" is staged ahead of
  // "bepinex/plugins/NewMod" and its spelling is used for the new folder. The folders that already
  // exist keep their own names.
  auto result = run(zip);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(testing::game_files(game), (Files{{"BepInEx/config/BepInEx.cfg", "user settings"},
                                             {"BepInEx/plugins/Old.dll", "new plugin"},
                                             // A new folder is spelled as the first staged path
                                             // (in byte order) spells it.
                                             {"BepInEx/plugins/newmod/Extra.dll", "extra"},
                                             {"BepInEx/plugins/newmod/NewMod.dll", "new mod"},
                                             {"SonsOfTheForest.exe", "MZ"}}));
}

TEST_F(Transaction, RefusesAPathThatTwoNamesInTheGameFolderMatch) {
  tree.write("game/BepInEx/Plugins/Other.dll", "a second tree");
  // The fixture's snapshot does not have the second tree added above, so it is taken again.
  snapshot = testing::tree_snapshot(game);
  // The archive's spelling matches one of the two folders exactly, yet it is refused: ignoring
  // case, both "plugins" and "Plugins" fit, and the choice is not guessed.
  expect_refused(run(archive(std::vector<PackageFile>{{"BepInEx/plugins/New.dll", "new"}})),
                 (game / "BepInEx/plugins").native() + " matches more than one name in the game folder.");
}

// One open for the count, the checks and the unpacking: the file checked is the file unpacked.
TEST_F(Transaction, OpensTheArchiveOnce) {
  const fs::path zip = archive(std::vector<PackageFile>{{"BepInEx/plugins/New.dll", "new"}});
  EXPECT_EQ(testing::opens_during(zip, [&] { EXPECT_TRUE(run(zip)); }), 1);
}

TEST_F(Transaction, AnArchiveWithNothingToChangeStillCallsTheHook) {
  bool called = false;
  auto hook = [&](const std::vector<UpdateTarget>& targets, const fs::path& staging) -> Status {
    called = true;
    EXPECT_TRUE(targets.empty());
    // The package's settings file is unpacked even though the user's own file wins, so the hook
    // can still read it in staging.
    EXPECT_TRUE(fs::exists(staging / "BepInEx/config/BepInEx.cfg"));
    return {};
  };
  ASSERT_TRUE(run(archive(std::vector<PackageFile>{{"BepInEx/config/BepInEx.cfg", "package defaults"}}), std::nullopt,
                  hook));
  EXPECT_TRUE(called);
  // The full tree is compared, so the workspace has to be gone as well, even though no file was
  // replaced.
  EXPECT_EQ(testing::tree_snapshot(game), snapshot);
}

TEST_F(Transaction, ADisabledModStaysDisabledUnderItsDisabledName) {
  // The mod is present only under its disabled names, while the archive below uses the enabled
  // ones. The transaction has to map both the assembly and the data folder.
  tree.write("game/BepInEx/plugins/Foo.dll.disabled", "foo 1.0");
  tree.write("game/BepInEx/disabled/Foo/data.json", "foo data 1.0");
  // The caller resolved the folder through a link; the workspace goes into the real folder.
  const fs::path through_link = tree.path("game-link");
  fs::create_directory_symlink(game, through_link);
  const ModStatePreservation disabled{.assemblyPath = through_link / "BepInEx/plugins/Foo.dll.disabled",
                                      .enabledAssemblyPath = through_link / "BepInEx/plugins/Foo.dll",
                                      .disabledFolder = through_link / "BepInEx/disabled/Foo",
                                      .enabledFolder = through_link / "BepInEx/plugins/Foo",
                                      .enabled = false};
  const fs::path zip = archive(std::vector<PackageFile>{{"BepInEx/plugins/Foo.dll", "foo 2.0"},
                                                        {"BepInEx/plugins/Foo/data.json", "foo data 2.0"}});
  auto result = run_update_transaction(zip, through_link, disabled, nullptr, skip_pre_apply);
  ASSERT_TRUE(result) << result.error().message;
  // Read through the real folder and not through the link, which shows where the files ended up.
  const Files files = testing::game_files(game);
  EXPECT_EQ(files.at("BepInEx/plugins/Foo.dll.disabled"), "foo 2.0");
  EXPECT_EQ(files.at("BepInEx/disabled/Foo/data.json"), "foo data 2.0");
  // A copy under the enabled name would switch the mod on, so finding the new content under the
  // disabled name is not enough.
  EXPECT_FALSE(files.contains("BepInEx/plugins/Foo.dll"));
  EXPECT_FALSE(files.contains("BepInEx/plugins/Foo/data.json"));
}

// Entries are unpacked on several threads at once. Whichever failure is found first in time, the
// one reported is the first in directory order; and no entry's file grows past its declared size.
TEST_F(Transaction, UnpackingReportsTheFirstFailingEntryInDirectoryOrder) {
  // Its fault shows only at the end of 8 MiB, long after the small entries behind it have failed.
  const ZipFixtureEntry slow_short{.name = "Mods/slow.dll", .data = std::string(size_t{8} << 20, 's'),
                                   .declared_size = (uint64_t{8} << 20) + 1};
  const ZipFixtureEntry slow_bad_sum{.name = "Mods/slow.dll", .data = std::string(size_t{8} << 20, 's'), .crc = 7};
  // Holds 4000 bytes but declares 1000. It fails quickly, and it would leave an oversized file if
  // unpacking wrote first and compared afterwards.
  auto fast_long = [](int i) {
    return ZipFixtureEntry{.name = "Mods/long" + std::to_string(i) + ".dll", .data = std::string(4000, 'l'),
                           .declared_size = 1000};
  };
  const ZipFixtureEntry fast_unsupported{.name = "Mods/packed.dll", .data = "data", .method = 95};
  // There is no "Could not prepare" in front, since extract_archive_to_staging is called here
  // without the transaction around it.
  const std::string size_lie = " does not match the size the archive declares for it.";
  struct Case {
    const char* name;
    // An empty map does not mean that nothing fails: the loop below then makes all 48 entries
    // fail, and the first one, long0, must be reported.
    std::map<size_t, ZipFixtureEntry> failing;  // by position among 48 entries
    std::string message;
  };
  // The first two rows put the slow entry ahead of faster failures, so reporting whichever comes
  // first in time would give another message. The third turns it round, with a fast failure at
  // position 2 and the slow one at 10.
  const Case cases[] = {
      {"slow failure first", {{5, slow_short}, {20, fast_long(20)}, {40, fast_long(40)}}, "Mods/slow.dll" + size_lie},
      {"slow data failure before a header failure", {{3, slow_bad_sum}, {30, fast_unsupported}},
       "Zip entry checksum does not match its data"},
      {"fast failure first", {{2, fast_long(2)}, {10, slow_short}, {11, fast_long(11)}}, "Mods/long2.dll" + size_lie},
      {"every entry fails", {}, "Mods/long0.dll" + size_lie},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ZipFixtureEntry> entries;
    for (size_t i = 0; i < 48; ++i) {
      if (auto found = c.failing.find(i); found != c.failing.end()) {
        entries.push_back(found->second);
      } else if (c.failing.empty()) {
        entries.push_back(fast_long(static_cast<int>(i)));
      } else {
        entries.push_back(file("Mods/ok" + std::to_string(i) + ".dll", "fine"));
      }
    }
    const fs::path zip = archive(entries);
    // Repeated because the order in which the threads finish can differ from run to run.
    for (int round = 0; round < 3; ++round) {
      const fs::path staging = tree.make_dir("staging-" + std::to_string(round));
      auto opened = open_update_archive(zip);
      ASSERT_TRUE(opened) << opened.error().message;
      EXPECT_EQ(error_of(extract_archive_to_staging(*opened, staging)), c.message);
      for (const ZipFixtureEntry& entry : entries) {
        std::error_code ec;
        // The error code form does not throw when a file is missing, as happens for entries that
        // were not unpacked before the failure; those are skipped.
        const uintmax_t size = fs::file_size(staging / entry.name, ec);
        if (!ec) {
          // An entry without a declared size of its own is held to the length of its data. A
          // partial file is fine after a failure, a longer one is not.
          EXPECT_LE(size, entry.declared_size.value_or(entry.data.size())) << entry.name;
        }
      }
      // The next case uses the same folder names, and files left here would be measured against
      // its entries.
      fs::remove_all(staging);
    }
  }
}

}  // namespace
}  // namespace kestrine
