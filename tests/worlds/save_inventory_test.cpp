/*
 * Checks how a save folder on disk becomes an inventory of its folders and files, how that
 * inventory is reduced to one revision digest, and which folders are refused with which exact
 * message. Scan tests build a real tree under TempTree, while the digest and validation tests fill
 * in an Inventory by hand, so they can hold states that a scan would not produce. The limits on
 * count and size are tested from both sides, at the last accepted value and one past it. The final
 * test ties the parts together by scanning again and comparing with an earlier record.
 */
#include "worlds/save_inventory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "fixtures/temp_tree.h"
#include "worlds/save_selection.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using kestrine::testing::TempTree;

// Expected from the scan, from validation of a hand-made inventory and from the unchanged check
// alike, so a change of wording in one of them breaks tests of all three.
const std::string kNoSaveData =
    "Select the complete native save folder containing SaveData.zip or SaveData.json at its root.";
const std::string kFolderChanged =
    "A save or recovery folder changed after it was read. Current files were preserved; read its state again.";
// SHA-256 of zero bytes, which the scan must report for an empty file. The validation cases also
// give it to files with a nonzero size: an Inventory carries no contents that the digest could be
// compared with.
const std::string kEmptyFileSha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A file of `size` bytes that takes no room on disk.
void write_sparse(const fs::path& file, uint64_t size) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A fatal assertion needs a function that returns void, and it leaves only this helper: the test
  // that called it goes on, already marked as failed.
  ASSERT_GE(fd, 0);
  // Growing a file this way leaves a hole that reads back as zeros, so the file has its full
  // length for the scan although no data was written.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// Scans the folder and digests the result in one step. It returns a string, so it cannot use fatal
// assertions: a failure is recorded with EXPECT and answered with an empty string, which keeps the
// error result from being dereferenced.
std::string revision_of(const fs::path& folder) {
  auto scanned = scan_save_inventory(folder);
  EXPECT_TRUE(scanned) << scanned.error().message;
  if (!scanned) return {};
  auto revision = inventory_revision(*scanned);
  EXPECT_TRUE(revision);
  return revision ? *revision : std::string();
}

// The entries are created in a mixed order on purpose, so the expected lists can only come from
// sorting. Parent folders such as "b", made only by writing a file below them, must be listed too.
TEST(ScanSaveInventoryTest, ListsFoldersAndFilesInByteOrder) {
  TempTree tree;
  const fs::path save = tree.make_dir("save");
  tree.write("save/b/z.bin", "zz");
  tree.write("save/SaveData.json", "{}");
  tree.write("save/a-b", "");
  tree.make_dir("save/a/c");
  tree.make_dir("save/C");

  auto scanned = scan_save_inventory(save);
  ASSERT_TRUE(scanned) << scanned.error().message;
  // Byte order puts "C" (0x43) before "a" (0x61), where an order that ignores case would put it
  // last. "a/c" comes right after "a" because a prefix sorts before the longer text.
  EXPECT_EQ(scanned->directories, (std::vector<std::string>{"C", "a", "a/c", "b"}));
  EXPECT_EQ(scanned->files, (std::vector<WorldFile>{{"SaveData.json", 2, sha256_hex("{}")},
                                                    {"a-b", 0, kEmptyFileSha256},
                                                    {"b/z.bin", 2, sha256_hex("zz")}}));
}

TEST(ScanSaveInventoryTest, TheRevisionIsTheDigestOfTheCompactText) {
  // Built by hand so that the digested text is known exactly. One path has non-ASCII letters and
  // one file is empty, the two places where a serializer is most likely to differ.
  Inventory inventory{{"World"},
                      {{"SaveData.json", 2, sha256_hex("{}")}, {"World/r\u00e9sum\u00e9", 0, kEmptyFileSha256}}};
  const std::string text =
      "{\"directories\":[\"World\"],\"files\":[{\"path\":\"SaveData.json\",\"bytes\":2,\"sha256\":\"" +
      sha256_hex("{}") + "\"},{\"path\":\"World/r\u00e9sum\u00e9\",\"bytes\":0,\"sha256\":\"" + kEmptyFileSha256 +
      "\"}]}";
  auto revision = inventory_revision(inventory);
  ASSERT_TRUE(revision);
  EXPECT_EQ(*revision, sha256_hex(text));
  // An inventory with nothing in it keeps both keys with empty arrays. It also gets a revision
  // although it has no SaveData, so computing the digest does not depend on the validation rules.
  EXPECT_EQ(inventory_revision(Inventory{}).value(), sha256_hex("{\"directories\":[],\"files\":[]}"));
}

TEST(ScanSaveInventoryTest, TheRevisionIgnoresCreationOrderAndSeesEveryChange) {
  TempTree tree;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"SaveData.json", "{\"a\":1}"}, {"World/one.bin", "1"}, {"World/two.bin", "22"}, {"Other/three", "333"},
      {"zeta", "z"},
  };
  for (const auto& [path, bytes] : files) tree.write("first/" + path, bytes);
  // The second tree gets the same files in reverse, so a listing that followed the order of
  // creation would give the two trees different revisions.
  for (auto it = files.rbegin(); it != files.rend(); ++it) tree.write("second/" + it->first, it->second);
  const std::string revision = revision_of(tree.path("first"));
  EXPECT_EQ(revision_of(tree.path("second")), revision);

  // Each change touches one kind of evidence. "22" becomes "23" with the size still 2, so only the
  // digest shows it; zeta to Zeta alters only a path; the empty folder appears only in the list of
  // directories.
  const struct {
    const char* label;
    std::function<void()> change;
    std::function<void()> undo;
  } changes[] = {
      {"one changed byte", [&] { tree.write("first/World/two.bin", "23"); },
       [&] { tree.write("first/World/two.bin", "22"); }},
      {"a renamed file", [&] { fs::rename(tree.path("first/zeta"), tree.path("first/Zeta")); },
       [&] { fs::rename(tree.path("first/Zeta"), tree.path("first/zeta")); }},
      {"a new empty folder", [&] { tree.make_dir("first/World/Empty"); },
       [&] { fs::remove(tree.path("first/World/Empty")); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.label);
    c.change();
    EXPECT_NE(revision_of(tree.path("first")), revision);
    // Undoing a change restores names and contents but not timestamps, since a rename or a new
    // entry updates its parent folder. The old revision must come back all the same, so times may
    // not enter into it.
    c.undo();
    EXPECT_EQ(revision_of(tree.path("first")), revision);
  }
}

TEST(ScanSaveInventoryTest, RefusesWhatCannotBeBackedUpFaithfully) {
  TempTree tree;
  // Sixteen folders below "save", which itself does not count as a level. Cutting the last "/d" (2
  // characters) leaves 15 folders, so the file "f" is at level 16 and accepted; below the full
  // path it is at level 17 and refused.
  std::string deep = "save";
  for (int i = 0; i < 16; ++i) deep += "/d";
  const struct {
    const char* label;
    std::function<void(const fs::path&)> arrange;
    // A function of the folder, not a fixed text, because the messages about links quote the
    // absolute path of the link inside the temporary tree.
    std::function<std::string(const fs::path&)> message;  // empty text: accepted
  } cases[] = {
      {"a name that is not UTF-8", [&](const fs::path& save) { tree.write("save/\xff", ""); (void)save; },
       [](const fs::path&) { return std::string("Save filenames must be valid Unicode."); }},
      {"two names alike but for letter case",
       [&](const fs::path&) {
         // Nobody creates the folders by name here, yet "World" and "world" clash. The files in
         // them have different names, so the check must cover the folders on the way and not just
         // whole file paths.
         tree.write("save/World/a", "");
         tree.write("save/world/b", "");
       },
       [](const fs::path&) { return std::string("The save folder contains ambiguous filename aliases."); }},
      {"a file and a folder alike but for letter case",
       [&](const fs::path&) {
         tree.write("save/World", "");
         tree.make_dir("save/WORLD");
       },
       [](const fs::path&) { return std::string("The save folder contains ambiguous filename aliases."); }},
      {"an unportable name", [&](const fs::path&) { tree.write("save/aux.txt", ""); },
       [](const fs::path&) { return std::string(kUnsafeSavePathMessage); }},
      {"a file at the 16th level", [&](const fs::path&) { tree.write(deep.substr(0, deep.size() - 2) + "/f", ""); },
       [](const fs::path&) { return std::string(); }},
      {"a file at the 17th level", [&](const fs::path&) { tree.write(deep + "/f", ""); },
       [](const fs::path&) { return std::string(kUnsafeSavePathMessage); }},
      {"a linked file",
       [&](const fs::path& save) { fs::create_symlink(tree.write("outside", "x"), save / "link.json"); },
       [](const fs::path& save) { return "Refusing to update through a linked path: " + (save / "link.json").string(); }},
      {"a linked folder",
       [&](const fs::path& save) { fs::create_directory_symlink(tree.make_dir("outside-dir"), save / "Linked"); },
       [](const fs::path& save) { return "Refusing to update through a linked path: " + (save / "Linked").string(); }},
      {"a FIFO, never opened for a blocking read",
       [&](const fs::path& save) { ASSERT_EQ(::mkfifo((save / "pipe").c_str(), 0600), 0); },
       [](const fs::path&) {
         // A plain open of a FIFO for reading waits for a writer, and there is none here, so a
         // scan that opened it first would hang instead of failing. The type has to be known
         // before any such open.
         return std::string("Save and recovery files must be ordinary files, without links or reparse points.");
       }},
      {"SaveData only in a subfolder", [&](const fs::path&) { tree.write("save/World/SaveData.json", "{}"); },
       [](const fs::path&) { return kNoSaveData; }},
      {"lower-case savedata.ZIP", [&](const fs::path&) { tree.write("save/savedata.ZIP", ""); },
       [](const fs::path&) { return std::string(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one folder name, so what the last case left must go first; otherwise its
    // link or bad name would decide the next result.
    fs::remove_all(tree.path("save"));
    const fs::path save = tree.make_dir("save");
    c.arrange(save);
    // Each case but the two about it has the file a save folder needs.
    if (!fs::exists(save / "World/SaveData.json") && !fs::exists(save / "savedata.ZIP")) {
      // Matters most to the case at the 16th level, which must be accepted: with no SaveData at
      // the root it would end in kNoSaveData instead.
      tree.write("save/SaveData.json", "{}");
    }
    auto scanned = scan_save_inventory(save);
    const std::string message = c.message(save);
    if (message.empty()) {
      EXPECT_TRUE(scanned) << scanned.error().message;
    } else {
      ASSERT_FALSE(scanned);
      EXPECT_EQ(scanned.error().message, message);
    }
  }
  fs::remove_all(tree.make_dir("empty"));
  // A folder with no entries is an error with the same message as a misplaced SaveData, not an
  // empty inventory.
  auto empty = scan_save_inventory(tree.make_dir("empty"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, kNoSaveData);
}

TEST(ScanSaveInventoryTest, CountLimitsOnDisk) {
  TempTree tree;
  const fs::path files = tree.make_dir("files");
  tree.write("files/SaveData.json", "{}");
  // Starts at 1 because SaveData.json takes one place: f1 to f4095 and that file make 4096. The
  // name f0 stays free for the file that goes over the limit.
  for (size_t i = 1; i < kSaveFileCountLimit; ++i) tree.write("files/f" + std::to_string(i), "");
  const fs::path folders = tree.make_dir("folders");
  tree.write("folders/SaveData.json", "{}");
  // Folders are counted apart from files, so all of d0 to d4095 fit beside SaveData.json, and
  // "d-last" is number 4097.
  for (size_t i = 0; i < kSaveFolderCountLimit; ++i) fs::create_directory(folders / ("d" + std::to_string(i)));
  const struct {
    fs::path save;
    const char* one_more;
    std::function<void(const fs::path&)> add;
    std::string message;
  } cases[] = {
      {files, "file", [&](const fs::path&) { tree.write("files/f0", ""); },
       "The save folder exceeds 4096 files."},
      {folders, "folder", [](const fs::path& f) { fs::create_directory(f / "d-last"); },
       "The save folder exceeds 4096 subfolders."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.one_more);
    auto at_limit = scan_save_inventory(c.save);
    ASSERT_TRUE(at_limit) << at_limit.error().message;
    // The larger count is the one under test: the first tree has 4096 files and no folder, the
    // second 4096 folders and one file. The literal number also fixes the value of the two limit
    // constants.
    EXPECT_EQ(std::max(at_limit->files.size(), at_limit->directories.size()), 4096u);
    c.add(c.save);
    auto past_limit = scan_save_inventory(c.save);
    ASSERT_FALSE(past_limit);
    EXPECT_EQ(past_limit.error().message, c.message);
  }
}

TEST(ScanSaveInventoryTest, AFileOfOneGibibyteIsTheLargestRead) {
  TempTree tree;
  const fs::path save = tree.make_dir("save");
  tree.write("save/SaveData.json", "{}");
  // One byte over the limit for a file. Both size limits share one message, but the whole folder
  // is only just above 1 GiB here, so the folder limit of 4 GiB cannot be the cause.
  write_sparse(save / "big.bin", kSaveFileByteLimit + 1);
  auto refused = scan_save_inventory(save);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "A save file exceeds its recorded size, the 1 GiB file limit, or the 4 GiB folder limit.");

  write_sparse(save / "big.bin", kSaveFileByteLimit);
  auto scanned = scan_save_inventory(save);
  ASSERT_TRUE(scanned) << scanned.error().message;
  // Index 1 is big.bin, as "SaveData.json" sorts first: "S" is a lower byte than "b".
  EXPECT_EQ(scanned->files[1].bytes, kSaveFileByteLimit);
}

TEST(ScanSaveInventoryTest, EachFileGetsWhatTheFilesBeforeItLeftOfFourGibibytes) {
  // The files are read at once but judged in the order the walk met them: whichever comes last
  // finds its allowance used up by the others.
  TempTree tree;
  const fs::path save = tree.make_dir("save");
  tree.write("save/SaveData.json", "{}");
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) write_sparse(save / name, kSaveFileByteLimit);
  // SaveData.json has 2 bytes and the three files before this one have 1 GiB each, so 1 GiB - 2
  // brings the folder to exactly 4 GiB.
  write_sparse(save / "d.bin", kSaveFileByteLimit - 2);
  auto exactly = scan_save_inventory(save);
  ASSERT_TRUE(exactly) << exactly.error().message;
  EXPECT_EQ(exactly->files.size(), 5u);

  // One byte more makes the total 4 GiB + 1 while d.bin itself stays below 1 GiB, so only the
  // folder limit can refuse it.
  write_sparse(save / "d.bin", kSaveFileByteLimit - 1);
  auto over = scan_save_inventory(save);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message,
            "A save file exceeds its recorded size, the 1 GiB file limit, or the 4 GiB folder limit.");
}

TEST(ScanSaveInventoryTest, FoldersScannedTogetherAnswerEachForItself) {
  TempTree tree;
  tree.write("good/SaveData.json", "{}");
  tree.write("good/World/a.json", "[1]");
  tree.write("bad/SaveData.json", "{}");
  ASSERT_EQ(::mkfifo(tree.path("bad/pipe").c_str(), 0600), 0);
  tree.write("other/SaveData.json", "{\"day\":2}");

  // The folder that fails is placed in the middle, so the test sees both that results keep the
  // order of the arguments and that one refusal neither stops nor alters its neighbours.
  std::vector<Result<Inventory>> scanned =
      scan_save_inventories({tree.path("good"), tree.path("bad"), tree.path("other")});
  ASSERT_EQ(scanned.size(), 3u);
  ASSERT_TRUE(scanned[0]) << scanned[0].error().message;
  EXPECT_EQ(inventory_revision(*scanned[0]).value(),
            inventory_revision(scan_save_inventory(tree.path("good")).value()).value());
  ASSERT_FALSE(scanned[1]);
  EXPECT_EQ(scanned[1].error().message,
            "Save and recovery files must be ordinary files, without links or reparse points.");
  ASSERT_TRUE(scanned[2]) << scanned[2].error().message;
  EXPECT_EQ(scanned[2]->files, (std::vector<WorldFile>{{"SaveData.json", 9, sha256_hex("{\"day\":2}")}}));
}

TEST(ValidateSaveInventoryTest, RulesInTheirOrder) {
  const WorldFile save_data{"SaveData.json", 2, sha256_hex("{}")};
  // Gives each file the digest of no bytes whatever its size, since these cases need only a digest
  // of valid form.
  auto file = [](std::string path, uint64_t bytes = 0) { return WorldFile{std::move(path), bytes, kEmptyFileSha256}; };
  std::vector<WorldFile> many_files{save_data};
  // Runs until the list holds 4097 entries, SaveData.json included. "f10" after "f9" breaks byte
  // order as well, so the expected message also shows that the count is judged before the order.
  for (size_t i = 0; many_files.size() <= kSaveFileCountLimit; ++i) many_files.push_back(file("f" + std::to_string(i)));
  std::vector<WorldFile> four_gib{save_data};
  for (int i = 0; i < 4; ++i) four_gib.push_back(file("g" + std::to_string(i), kSaveFileByteLimit));
  // Emptying SaveData.json leaves just the four files of 1 GiB, a total of exactly 4 GiB. The copy
  // below gives it a single byte to cross the limit.
  four_gib[0].bytes = 0;
  four_gib[0].sha256 = kEmptyFileSha256;
  std::vector<WorldFile> over_four_gib = four_gib;
  over_four_gib[0].bytes = 1;
  // Where an inventory breaks two rules, the message tells which is judged first: "A/../b" also
  // lacks its parent folders, but is reported as an unsafe path. Names that differ only in case
  // count as duplicates even in correct byte order, and a file is compared with the folders too.
  const struct {
    const char* label;
    Inventory inventory;
    std::optional<std::string> message;
  } cases[] = {
      {"a valid inventory", {{"A", "A/b"}, {file("A/b/c"), save_data}}, std::nullopt},
      {"4097 files", {{}, many_files}, "The save inventory exceeds supported file or folder limits."},
      {"an unsafe folder", {{"A/../b"}, {save_data}}, std::string(kUnsafeSavePathMessage)},
      {"unordered folders", {{"b", "a"}, {save_data}}, "The save inventory contains duplicate or unordered folders."},
      {"duplicate folders", {{"a", "a"}, {save_data}}, "The save inventory contains duplicate or unordered folders."},
      {"folders alike but for case", {{"A", "a"}, {save_data}},
       "The save inventory contains duplicate or unordered folders."},
      {"a folder and a file alike but for case", {{"A"}, {save_data, file("a")}},
       "The save inventory contains invalid or duplicate files."},
      {"an unsafe file", {{}, {save_data, file("con")}}, std::string(kUnsafeSavePathMessage)},
      {"a file of 1 GiB + 1", {{}, {save_data, file("big", kSaveFileByteLimit + 1)}},
       "The save inventory contains invalid or duplicate files."},
      {"an upper-case digest", {{}, {save_data, WorldFile{"x", 0, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"}}},
       "The save inventory contains invalid or duplicate files."},
      {"unordered files", {{}, {file("b"), save_data}}, "The save inventory contains invalid or duplicate files."},
      {"exactly 4 GiB", {{}, four_gib}, std::nullopt},
      {"4 GiB + 1", {{}, over_four_gib}, "The save inventory exceeds 4 GiB."},
      {"a folder without its parent", {{"A/b"}, {save_data}}, "The save inventory omits a parent folder."},
      {"a file without its parent", {{"A"}, {file("B/c"), save_data}}, "The save inventory omits a parent folder."},
      {"no SaveData at the root", {{"A"}, {file("A/SaveData.json")}}, kNoSaveData},
      {"SaveData.zip in any case", {{}, {file("savedata.ZIP")}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto checked = validate_save_inventory(c.inventory);
    if (!c.message) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, *c.message);
    }
  }
}

TEST(EnsureFolderUnchangedTest, ComparesAFreshScanWithTheRecord) {
  TempTree tree;
  const fs::path save = tree.make_dir("save");
  tree.write("save/SaveData.json", "{}");
  tree.write("save/World/a.bin", "a");
  auto recorded = scan_save_inventory(save);
  ASSERT_TRUE(recorded);
  EXPECT_TRUE(ensure_folder_unchanged(save, *recorded));

  // The size stays at one byte, so the difference can only be found by reading the contents again.
  tree.write("save/World/a.bin", "b");
  auto changed = ensure_folder_unchanged(save, *recorded);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, kFolderChanged);
  // The folder now differs from the record and is also no longer a save folder. The error of the
  // fresh scan wins over kFolderChanged, so a caller cannot expect that one message for every
  // difference.
  fs::remove(save / "SaveData.json");
  auto broken = ensure_folder_unchanged(save, *recorded);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, kNoSaveData);
}

}  // namespace
}  // namespace kestrine
