/*
 * Checks how a backup store is opened, created, listed and written to, using real folders under a
 * TempTree. The store is built in a separate preparation folder and then moved into place, so the
 * tests look both at the store and at what is left beside it. Races, failures and crashes come
 * from a FaultPlan kept in an inner block, which ends before the results are checked. Results
 * carry either a value or an error, and most error texts are compared in full, so rewording a
 * message breaks these tests.
 */
#include "worlds/backup_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/fault_injection.h"
#include "fixtures/temp_tree.h"
#include "worlds/pending_restore.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using kestrine::testing::names_in;
using kestrine::testing::read_file;
using kestrine::testing::TempTree;

// Compared byte for byte and also hashed, so the two-space indent and the missing final newline
// both matter.
const std::string kMarkerText = "{\n  \"schemaVersion\": 1,\n  \"format\": \"kestrine-native-world-backups\"\n}";
const std::string kUnsupported =
    "The selected data folder contains an unsupported backup store. Its files were preserved.";
const std::string kUnrecognized = "The backup store contains an unrecognized folder. Its files were preserved.";

// Entries of the data folder that are stores being prepared.
std::vector<std::string> preparations_in(const fs::path& data) {
  std::vector<std::string> found;
  for (const std::string& name : names_in(data)) {
    // The match is case-sensitive, which is enough for folders the store code names itself; the
    // limit of 64 also counts names in other letter cases.
    if (name.starts_with(".kestrine-world-store-")) found.push_back(name);
  }
  return found;
}

// Opens the same data folder three times: without creating, creating, and without creating again.
// The last call must find what the second one made.
TEST(OpenBackupStoreTest, OnlyCreationMakesAStoreAndItIsPublishedWhole) {
  TempTree tree;
  const fs::path data = tree.make_dir("data");
  const fs::path store = data / ".kestrine-world-backups";

  auto absent = open_backup_store(data, false);
  ASSERT_TRUE(absent) << absent.error().message;
  // Two layers are checked here: the Result succeeded, and the optional inside it is empty. A
  // store that does not exist is no error when creation was not asked for.
  EXPECT_FALSE(*absent);
  EXPECT_TRUE(names_in(data).empty());

  auto created = open_backup_store(data, true);
  ASSERT_TRUE(created) << created.error().message;
  ASSERT_TRUE(*created);
  EXPECT_EQ(**created, store);
  // The store is the only entry, so the preparation folder was moved into place and not copied or
  // left behind.
  EXPECT_EQ(names_in(data), std::vector<std::string>{".kestrine-world-backups"});
  EXPECT_EQ(names_in(store), (std::vector<std::string>{"backups", "preparations", "store.json", "transactions"}));
  EXPECT_EQ(read_file(store / "store.json"), kMarkerText);

  auto opened = open_backup_store(data, false);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, store);
}

// A marker can fail by form, by value or by size, and each kind has its own message. The array
// form is accepted, so the cases without a message must open.
TEST(OpenBackupStoreTest, RefusesABrokenOrForeignStoreAndChangesNothing) {
  TempTree tree;
  const fs::path data = tree.make_dir("data");
  const fs::path store = data / ".kestrine-world-backups";
  // Valid JSON of version 2, filled up with spaces to exactly the limit. Being refused as
  // unsupported shows that it was read and parsed; one more space gives the size message instead.
  std::string padded = "{\"schemaVersion\":2,\"format\":\"kestrine-native-world-backups\"}";
  padded.resize(kRecoveryMetadataByteLimit, ' ');
  const struct {
    const char* label;
    std::string marker;
    std::optional<std::string> message;
  } cases[] = {
      {"the array form", "[1, \"kestrine-native-world-backups\"]", std::nullopt},
      {"an extra key", "{\"schemaVersion\":1,\"format\":\"kestrine-native-world-backups\",\"x\":1}",
       std::string(kInvalidRecoveryMetadataMessage)},
      {"a repeated key", "{\"schemaVersion\":1,\"schemaVersion\":1,\"format\":\"kestrine-native-world-backups\"}",
       std::string(kInvalidRecoveryMetadataMessage)},
      {"no format", "{\"schemaVersion\":1}", std::string(kInvalidRecoveryMetadataMessage)},
      {"a version as text", "{\"schemaVersion\":\"1\",\"format\":\"kestrine-native-world-backups\"}",
       std::string(kInvalidRecoveryMetadataMessage)},
      {"trailing text", kMarkerText + "x", std::string(kInvalidRecoveryMetadataMessage)},
      {"version 2", "{\"schemaVersion\":2,\"format\":\"kestrine-native-world-backups\"}", kUnsupported},
      {"another letter case", "{\"schemaVersion\":1,\"format\":\"Kestrine-native-world-backups\"}", kUnsupported},
      {"exactly 40 MiB", padded, kUnsupported},
      {"40 MiB + 1", padded + " ", "Recovery metadata exceeds the supported size. It was preserved."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The folders are built afresh around each marker, so store.json is the only thing that
    // differs between cases.
    fs::remove_all(store);
    tree.make_dir("data/.kestrine-world-backups/backups");
    tree.make_dir("data/.kestrine-world-backups/preparations");
    tree.make_dir("data/.kestrine-world-backups/transactions");
    tree.write("data/.kestrine-world-backups/store.json", c.marker);
    // Creation is allowed here, yet an existing store with a bad marker must be refused and not
    // repaired or replaced.
    auto opened = open_backup_store(data, true);
    if (!c.message) {
      EXPECT_TRUE(opened) << opened.error().message;
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().message, *c.message);
    }
    // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing two strings of 40 MiB.
    EXPECT_TRUE(read_file(store / "store.json") == c.marker);
  }

  // With a good marker back in place, the missing transactions folder is the only fault left, and
  // its path is the one the message names.
  tree.write("data/.kestrine-world-backups/store.json", kMarkerText);
  fs::remove(store / "transactions");
  auto incomplete = open_backup_store(data, false);
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().message,
            "Could not inspect " + (store / "transactions").string() + ": No such file or directory (os error 2)");

  // The link leads to an empty folder. It must stay empty, which shows that nothing was created
  // through the link.
  fs::remove_all(store);
  fs::create_directory_symlink(tree.make_dir("elsewhere"), store);
  auto linked = open_backup_store(data, true);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "Refusing to update through a linked path: " + store.string());
  EXPECT_TRUE(names_in(tree.path("elsewhere")).empty());
}

// The limit is tested from both sides: 63 leftovers still allow a new store, 64 do not.
TEST(OpenBackupStoreTest, SixtyFourLeftoverPreparationsRefuseANewStore) {
  TempTree tree;
  const fs::path data = tree.make_dir("data");
  // Odd numbers get a mixed-case prefix. If letter case counted, only the 32 even ones would
  // match, and the refusal further down would not happen with just one more folder.
  for (int i = 0; i < 63; ++i) {
    tree.make_dir("data/" + std::string(i % 2 ? ".Kestrine-World-Store-" : ".kestrine-world-store-") +
                  std::to_string(i));
  }
  tree.make_dir("data/.kestrine-world-storage");  // not one of them
  auto created = open_backup_store(data, true);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(names_in(data).size(), 63u + 2);  // the store and the other folder besides

  // The finished preparation became the store, so removing the store leaves the 63 old ones.
  // Adding number 63 brings the count to 64.
  fs::remove_all(data / ".kestrine-world-backups");
  tree.make_dir("data/.kestrine-world-store-63");
  const std::vector<std::string> before = names_in(data);
  auto refused = open_backup_store(data, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "There are already 64 retained backup-store preparations. Preserve or archive them before continuing.");
  // The refusal must come before a new preparation is made, or the list would have grown.
  EXPECT_EQ(names_in(data), before);

  // A plain file with the prefix is an error of its own, not skipped or counted. Writing it also
  // brings back the data folder removed here.
  fs::remove_all(data);
  tree.write("data/.kestrine-world-store-file", "");
  auto file = open_backup_store(data, true);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, "Expected a folder at " + (data / ".kestrine-world-store-file").string());
}

// The observer plays a second process that makes the store at a chosen moment. The early case is
// caught by the check for an existing destination, the late one by the move itself, which must
// fail and not overwrite.
TEST(OpenBackupStoreTest, NeverReplacesAStoreThatAppearsMeanwhile) {
  TempTree tree;
  const fs::path data = tree.make_dir("data");
  const fs::path store = data / ".kestrine-world-backups";
  const struct {
    const char* label;
    const char* at;  // the operation before which another process makes the store
    int occurrence;  // counting from 1
    std::string message_start;
  } cases[] = {
      // The prepared folder itself is the first folder made.
      {"before the check", "create folder", 1, "A restore destination already exists. Its contents were preserved."},
      // store.json moves into the prepared folder first; then the store is published.
      {"between the check and the move", "move", 2, "Could not move "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(data);
    fs::create_directory(data);
    bool made = false;
    int seen = 0;
    // Declared outside the block so that the result outlives the plan.
    Result<std::optional<fs::path>> opened;
    {
      auto plan = FaultPlan::observe([&](std::string_view what) {
        // The name is compared first, so seen counts only operations of that name. For "move" and
        // 2, the first move raises seen to 1 and passes, and the second raises it to 2 and
        // triggers the write.
        if (what == c.at && ++seen == c.occurrence) {
          made = true;
          tree.write("data/.kestrine-world-backups/theirs.txt", "theirs");
        }
      });
      opened = open_backup_store(data, true);
    }
    // Without this, a renamed operation would leave the race untested, and the failure would be
    // harder to understand.
    ASSERT_TRUE(made);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().message.starts_with(c.message_start)) << opened.error().message;
    // The foreign file must be the only entry, so the two stores were neither merged nor
    // exchanged.
    EXPECT_EQ(names_in(store), std::vector<std::string>{"theirs.txt"});
    // The complete preparation stays for the user to look at.
    const std::vector<std::string> prepared = preparations_in(data);
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(names_in(data / prepared[0]),
              (std::vector<std::string>{"backups", "preparations", "store.json", "transactions"}));
  }
}

// Fails step 1, then step 2 and so on, each time in an empty data folder. The loop ends at the
// first n the call never reaches, so no number of steps is written down: a call with 5 steps would
// end the loop at n = 6.
TEST(OpenBackupStoreTest, AFailureAtAnyStepLeavesNoStoreOrAWholeOne) {
  TempTree tree;
  const fs::path data = tree.make_dir("data");
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    fs::remove_all(data);
    fs::create_directory(data);
    bool reached = false;
    Result<std::optional<fs::path>> created;
    {
      auto plan = FaultPlan::fail_at(n);
      created = open_backup_store(data, true);
      reached = plan.reached();
    }
    // Opening without creation cannot hide the damage by making a new store. It succeeds for an
    // absent or a whole store, and an error here means a half-made one was published.
    auto reopened = open_backup_store(data, false);
    ASSERT_TRUE(reopened) << reopened.error().message;
    // Checked in one direction only: a call that reports failure may still have left a whole store
    // behind.
    if (created) {
      EXPECT_TRUE(*reopened);
    }
    for (const std::string& prepared : preparations_in(data)) {
      for (const std::string& name : names_in(data / prepared)) {
        // A leftover preparation is allowed after a failure, but temporary files inside it must
        // have been cleaned up.
        EXPECT_FALSE(name.starts_with(".tmp")) << name;
      }
    }
    // No step failed in this round, so the call must have succeeded.
    if (!reached) {
      ASSERT_TRUE(created) << created.error().message;
      break;
    }
  }
}

// Like the failure test, but the run stops as in a crash, so leftover temporary files are not
// checked. What counts is that a second, undisturbed run ends with a whole store.
TEST(OpenBackupStoreTest, AfterACrashAtAnyStepTheNextRunGetsAWholeStore) {
  TempTree tree;
  const fs::path data = tree.make_dir("data");
  const fs::path store = data / ".kestrine-world-backups";
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    // Starting empty each round also keeps leftover preparations from adding up to the limit of
    // 64.
    fs::remove_all(data);
    fs::create_directory(data);
    bool reached = false;
    {
      auto plan = FaultPlan::crash_at(n);
      (void)open_backup_store(data, true);
      reached = plan.reached();
    }
    // Whatever the crash left, the store is absent or whole, and the next run completes it.
    auto next = open_backup_store(data, true);
    ASSERT_TRUE(next) << next.error().message;
    ASSERT_TRUE(*next);
    EXPECT_EQ(read_file(store / "store.json"), kMarkerText);
    EXPECT_EQ(names_in(store), (std::vector<std::string>{"backups", "preparations", "store.json", "transactions"}));
    if (!reached) break;
  }
}

// Covers the order of names, the names and entry types that are refused, and the limit on their
// number.
TEST(StoreFolderTest, ListsPlainFoldersInByteOrderWithinTheLimit) {
  TempTree tree;
  const fs::path backups = tree.make_dir("backups");
  for (const char* name : {"backup-b", "Backup-Z", "backup-a", "1"}) tree.make_dir(std::string("backups/") + name);
  auto listed = list_store_folder(backups, 64);
  ASSERT_TRUE(listed) << listed.error().message;
  // Byte order puts digits before capitals and capitals before small letters, so "Backup-Z" comes
  // ahead of "backup-a".
  EXPECT_EQ(*listed, (std::vector<std::string>{"1", "Backup-Z", "backup-a", "backup-b"}));

  // Each case adds one bad entry beside the four good folders, and that single entry must make the
  // whole listing fail.
  const struct {
    const char* label;
    std::function<void()> add;
    std::string message;
  } cases[] = {
      {"an underscore", [&] { tree.make_dir("backups/backup_1"); }, kUnrecognized},
      {"a dot", [&] { tree.make_dir("backups/backup.1"); }, kUnrecognized},
      {"81 bytes", [&] { tree.make_dir("backups/" + std::string(81, 'a')); }, kUnrecognized},
      {"not UTF-8", [&] { tree.make_dir("backups/\xff"); }, "A recovery folder name is invalid."},
      {"a file", [&] { tree.write("backups/backup-c", ""); }, "Expected a folder at " + (backups / "backup-c").string()},
      {"a link", [&] { fs::create_directory_symlink(tree.make_dir("other"), backups / "backup-c"); },
       "Refusing to update through a linked path: " + (backups / "backup-c").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.add();
    auto refused = list_store_folder(backups, 64);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message);
    for (const std::string& name : names_in(backups)) {
      // Removes only what the case added, so the next one starts from the four good folders. For a
      // link this removes the link and not its target.
      if (name != "1" && name != "Backup-Z" && name != "backup-a" && name != "backup-b") fs::remove(backups / name);
    }
  }
  // The limit is inclusive: four folders pass with 4 and fail with 3.
  EXPECT_TRUE(list_store_folder(backups, 4));
  auto over = list_store_folder(backups, 3);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "The backup store exceeds its retained-folder limit. No files were removed.");
}

// At 64 folders creation is refused with advice to archive; beyond 64 the listing limit answers
// first, with a different message.
TEST(StoreFolderTest, WorkspacesUpToSixtyFour) {
  TempTree tree;
  const fs::path preparations = tree.make_dir("preparations");
  for (int i = 0; i < 63; ++i) tree.make_dir("preparations/backup-" + std::to_string(i));
  auto created = create_store_workspace(preparations, "backup-");
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->parent_path(), preparations);
  const std::string name = created->filename().string();
  // The name is the prefix plus 16 characters, here 7 + 16 = 23. Only the length is checked, not
  // the characters.
  EXPECT_EQ(name.size(), std::string("backup-").size() + 16);
  EXPECT_TRUE(fs::is_directory(*created) && fs::is_empty(*created));

  auto refused = create_store_workspace(preparations, "backup-");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "The backup store already has 64 retained workspaces of this kind. Preserve or archive them before "
            "continuing; Manager does not prune them.");
  // Makes the 65th folder by hand, since the function itself stops at 64.
  tree.make_dir("preparations/backup-64");
  auto over = create_store_workspace(preparations, "backup-");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "The backup store exceeds its retained-folder limit. No files were removed.");
  // 63 from the loop, one created and one made by hand: the two refused calls added nothing.
  EXPECT_EQ(names_in(preparations).size(), 65u);
}

// Follows one metadata file through writing, reading, a refused second write and a lost race.
TEST(RecoveryMetadataTest, WritesOnceAndNeverReplaces) {
  TempTree tree;
  const fs::path folder = tree.make_dir("store");
  auto written = write_store_marker(folder, StoreMarker{});
  ASSERT_TRUE(written) << written.error().message;
  // The returned revision is the hash of the exact bytes written, and reading the file gives the
  // same one.
  EXPECT_EQ(*written, sha256_hex(kMarkerText));
  auto read = read_recovery_metadata<StoreMarker>(folder, "store.json");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->revision, *written);

  // Different contents are offered on purpose, so a replacement would show up in the file.
  auto again = write_store_marker(folder, StoreMarker{7, "other"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Recovery metadata already exists. Its contents were preserved.");
  EXPECT_EQ(read_file(folder / "store.json"), kMarkerText);

  // Another process writes the file between the check and the move.
  Result<std::string> raced;
  {
    auto plan = FaultPlan::observe([&](std::string_view what) {
      // By the time of the move the check for an existing file has passed, so only a move that
      // refuses to replace can protect the other file.
      if (what == "move") tree.write("store/pending.json", "theirs");
    });
    raced = write_recovery_metadata(folder, "pending.json", StoreMarker{});
  }
  ASSERT_FALSE(raced);
  EXPECT_TRUE(raced.error().message.starts_with("Could not move ")) << raced.error().message;
  EXPECT_EQ(read_file(folder / "pending.json"), "theirs");
  // The losing write must also remove its temporary file.
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"pending.json", "store.json"}));

  // Unlike a store that is absent, a missing metadata file is an error here.
  auto missing = read_recovery_metadata<StoreMarker>(folder, "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "A required save or recovery file is missing. Current files were preserved.");
}

}  // namespace
}  // namespace kestrine
