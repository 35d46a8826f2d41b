/*
 * Checks the file operations beneath backup and restore: opening a file without following links,
 * hashing or copying it within a size limit, and moving a folder to a free place. Sources must
 * stay unchanged, existing destinations are never replaced, and a failed copy leaves no staging
 * file. One test reads from /proc and therefore needs Linux.
 */
#include "worlds/save_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/fault_injection.h"
#include "base/sha256.h"
#include "fixtures/temp_tree.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using kestrine::testing::names_in;
using kestrine::testing::read_file;
using kestrine::testing::TempTree;

// Written out and not computed, so the check of the empty file does not rest on sha256_hex.
const std::string kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Builds one entry for each kind of obstacle, then opens them by path relative to the root.
TEST(ReadOrdinaryFileTest, OpensOnlyOrdinaryFilesReachedWithoutLinks) {
  TempTree tree;
  const fs::path root = tree.make_dir("save");
  tree.write("save/World/SaveData.json", "{}");
  tree.write("elsewhere/SaveData.json", "{}");
  fs::create_symlink(tree.path("elsewhere/SaveData.json"), root / "linked.json");
  fs::create_directory_symlink(tree.path("elsewhere"), root / "LinkedFolder");
  tree.make_dir("save/Folder.json");
  ASSERT_EQ(::mkfifo((root / "pipe.json").c_str(), 0600), 0);
  // For a file behind a linked folder the message names the folder, which shows that parents are
  // checked as well as the file itself.
  const struct {
    const char* relative;
    std::optional<std::string> message;  // none: opened
  } cases[] = {
      {"World/SaveData.json", std::nullopt},
      {"World/Missing.json", std::string(kSaveFileMissingMessage)},
      {"Missing/SaveData.json", std::string(kSaveFileMissingMessage)},
      {"linked.json", "Refusing to update through a linked path: " + (root / "linked.json").string()},
      {"LinkedFolder/SaveData.json", "Refusing to update through a linked path: " + (root / "LinkedFolder").string()},
      {"Folder.json", "Refusing to replace a folder: " + (root / "Folder.json").string()},
      // Refused by its type: an open for reading would wait for a writer that never comes.
      {"pipe.json", std::string(kNotOrdinarySaveFileMessage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto opened = read_ordinary_file(root, c.relative);
    if (!c.message) {
      ASSERT_TRUE(opened) << opened.error().message;
      char byte = 0;
      // Reading one byte proves that the descriptor is usable; the accepted file holds two.
      EXPECT_EQ(::read(opened->get(), &byte, 1), 1);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().message, *c.message);
    }
  }
}

// Without a destination the function only reads. The limit is inclusive, so 3 bytes pass with a
// limit of 3, and an empty file passes with 0.
TEST(CopySaveFileTest, HashesWithoutWritingAnything) {
  TempTree tree;
  const fs::path root = tree.make_dir("save");
  tree.write("save/SaveData.json", "abc");
  tree.write("save/empty.bin", "");
  const std::vector<std::string> before = names_in(root);

  auto hashed = copy_save_file(root, "SaveData.json", std::nullopt, 3);
  ASSERT_TRUE(hashed) << hashed.error().message;
  EXPECT_EQ(hashed->bytes, 3u);
  EXPECT_EQ(hashed->sha256, sha256_hex("abc"));
  auto empty = copy_save_file(root, "empty.bin", std::nullopt, 0);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->bytes, 0u);
  EXPECT_EQ(empty->sha256, kEmptySha256);
  EXPECT_EQ(names_in(root), before);
}

// There are two guards: the size reported before reading, and the count of bytes as they are read.
// The first stops 4 bytes against a limit of 3.
TEST(CopySaveFileTest, RefusesAFileBeyondTheLimitBySizeOrByWhatIsRead) {
  TempTree tree;
  const fs::path root = tree.make_dir("save");
  tree.write("save/SaveData.json", "abcd");
  auto too_big = copy_save_file(root, "SaveData.json", tree.path("copy/SaveData.json"), 3);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message,
            "A save file exceeds its recorded size, the 1 GiB file limit, or the 4 GiB folder limit.");

  // A file that says it is empty and then yields more: one that grew while it was read.
  const fs::path process = fs::path("/proc") / std::to_string(::getpid());
  // Makes sure of what the next call relies on: a reported size of 0 passes the first guard, so
  // only the count during reading can refuse the more than 8 bytes that follow.
  ASSERT_EQ(fs::file_size(process / "status"), 0u);
  auto grown = copy_save_file(process, "status", std::nullopt, 8);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().message,
            "A save file grew beyond its recorded size or supported limits. Current files were preserved.");
}

// Copies once and then tries the same destination again with other contents, which must fail at
// the move.
TEST(CopySaveFileTest, CopiesBytesAndPermissionsAndNeverReplaces) {
  TempTree tree;
  const fs::path root = tree.make_dir("save");
  // 200 * 1024 + 7 = 204807 bytes, so the end of the copy does not fall on a round block size.
  const std::string content(200 * 1024 + 7, 'x');  // several blocks and a partial one
  const fs::path source = tree.write("save/World/SaveData.zip", content);
  fs::permissions(source, fs::perms(0640));
  const fs::path destination = tree.make_dir("copy") / "SaveData.zip";

  auto copied = copy_save_file(root, "World/SaveData.zip", destination, content.size());
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(copied->bytes, content.size());
  EXPECT_EQ(copied->sha256, sha256_hex(content));
  EXPECT_EQ(read_file(destination), content);
  // The mask keeps only the read, write and execute bits for the comparison.
  EXPECT_EQ(fs::status(destination).permissions() & fs::perms::all, fs::perms(0640));

  // The source changes first, so an overwritten destination could not go unnoticed.
  tree.write("save/World/SaveData.zip", "new");
  auto again = copy_save_file(root, "World/SaveData.zip", destination, 3);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message.starts_with("Could not move ")) << again.error().message;
  EXPECT_EQ(read_file(destination), content);
  // A single entry also shows that the failed second copy removed its staging file.
  EXPECT_EQ(names_in(tree.path("copy")), std::vector<std::string>{"SaveData.zip"});

  // A bare file name has an empty parent path, which leaves no folder to stage the copy in.
  auto no_parent = copy_save_file(root, "World/SaveData.zip", fs::path("SaveData.zip"), 3);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message, "Missing copy destination parent.");
}

// Fails one step after another until the copy runs through without reaching step n. The
// destination must then hold either nothing or the full contents.
TEST(CopySaveFileTest, AFailureAtAnyStepLeavesNoStagingFile) {
  TempTree tree;
  const fs::path root = tree.make_dir("save");
  const std::string content(70 * 1024, 'y');
  tree.write("save/SaveData.json", content);
  const fs::path copies = tree.make_dir("copy");
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    fs::remove_all(copies);
    fs::create_directory(copies);
    Result<CopiedSaveFile> copied;
    bool reached = false;
    std::string stopped_at;
    {
      auto plan = FaultPlan::fail_at(n);
      copied = copy_save_file(root, "SaveData.json", copies / "SaveData.json", content.size());
      reached = plan.reached();
      stopped_at = plan.stopped_at();
    }
    const std::vector<std::string> left = names_in(copies);
    // A copy whose folder could not be flushed is in place, but the copy fails: nothing may rely on it.
    const bool unflushed = !copied && copied.error().kind == ErrorKind::NotFlushed;
    // Holds in both directions: the NotFlushed error appears exactly when the folder sync was the
    // step that failed.
    EXPECT_EQ(unflushed, stopped_at == "sync folder");
    if (copied || unflushed) {
      EXPECT_EQ(left, std::vector<std::string>{"SaveData.json"});
      EXPECT_EQ(read_file(copies / "SaveData.json"), content);
    } else {
      // The streamed value is evaluated only when the expectation fails, so front() is not called
      // on an empty list.
      EXPECT_TRUE(left.empty()) << left.front();
    }
    if (!reached) {
      ASSERT_TRUE(copied);
      break;
    }
  }
  EXPECT_EQ(read_file(root / "SaveData.json"), content);
}

// Despite its name, the function under test moves the first folder to the second path when nothing
// is there.
TEST(EnsureRestoreDestinationAbsentTest, MovesOnlyOntoNothing) {
  TempTree tree;
  tree.write("data/prepared/SaveData.json", "new");
  tree.write("data/existing/SaveData.json", "old");

  auto refused = ensure_restore_destination_absent(tree.path("data/prepared"), tree.path("data/existing"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kRestoreDestinationExistsMessage);
  // After a refusal both folders must still hold their own contents.
  EXPECT_EQ(read_file(tree.path("data/prepared/SaveData.json")), "new");
  EXPECT_EQ(read_file(tree.path("data/existing/SaveData.json")), "old");

  // Here the source is the link. It is refused even though the destination is free, and the real
  // folder stays for the last step.
  fs::create_directory_symlink(tree.path("data/prepared"), tree.path("data/linked"));
  auto linked = ensure_restore_destination_absent(tree.path("data/linked"), tree.path("data/moved"));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "Refusing to update through a linked path: " + tree.path("data/linked").string());

  // Comes last because it takes away the prepared folder that the earlier steps need.
  ASSERT_TRUE(ensure_restore_destination_absent(tree.path("data/prepared"), tree.path("data/moved")));
  EXPECT_FALSE(fs::exists(tree.path("data/prepared")));
  EXPECT_EQ(read_file(tree.path("data/moved/SaveData.json")), "new");
}

}  // namespace
}  // namespace kestrine
