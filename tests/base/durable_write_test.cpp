/*
 * Checks that a file is replaced as a whole or not at all. Each test creates a staging file in the
 * target's folder, writes and flushes it, then moves it over the target by name. Injected faults
 * stop this sequence at a chosen step, counted from the moment the plan is made. Inner scopes end
 * the staging file's life before the folder is counted or read, so that its cleanup is part of
 * what is checked.
 */
#include "base/durable_write.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/fault_injection.h"
#include "fixtures/temp_tree.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempTree;

TEST(DurableWrite, ReplacesTheFileAndLeavesNoStagingFile) {
  TempTree tree;
  tree.write("folder/data", "old");
  {
    auto staging = StagingFile::create(tree.path("folder"), ".tmp");
    ASSERT_TRUE(staging);
    ASSERT_TRUE(write_and_flush(*staging, "new bytes"));
    ASSERT_TRUE(replace_with_staging_file(*staging, "data"));
  }
  EXPECT_EQ(read_file(tree.path("folder/data")), "new bytes");
  // One entry means that only the data file is left and the staging name is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(tree.path("folder")), fs::directory_iterator()), 1);
}

TEST(DurableWrite, FailedReplaceKeepsTheOldFile) {
  TempTree tree;
  tree.write("folder/data", "old");
  tree.make_dir("folder/a folder");
  // Three targets that must be refused: an existing folder, a name that leads into another folder,
  // and an empty name.
  for (const char* name : {"a folder", "sub/data", ""}) {
    {
      auto staging = StagingFile::create(tree.path("folder"), ".tmp");
      ASSERT_TRUE(staging);
      ASSERT_TRUE(write_and_flush(*staging, "new"));
      EXPECT_FALSE(replace_with_staging_file(*staging, name)) << name;
    }
    EXPECT_EQ(read_file(tree.path("folder/data")), "old");
    // The two entries are the data file and the folder made above; a third would be a staging file
    // left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(tree.path("folder")), fs::directory_iterator()), 2) << name;
  }
}

// The new file is in place once renamed, but a failed flush of its folder fails the replacement:
// the caller learns it from the kind and from kept(), and nothing goes to the error output.
TEST(DurableWrite, AFolderFlushThatFailsAfterTheRenameFailsTheReplacement) {
  TempTree tree;
  tree.write("folder/data", "old");
  auto staging = StagingFile::create(tree.path("folder"), ".tmp");
  ASSERT_TRUE(staging);
  ASSERT_TRUE(write_and_flush(*staging, "new"));
  // Made only after the write and flush, so those steps are not counted.
  auto plan = FaultPlan::fail_at(2);  // the move, then the folder's flush
  ::testing::internal::CaptureStderr();
  auto replaced = replace_with_staging_file(*staging, "data");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(plan.stopped_at(), "sync folder");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message, "Injected failure at sync folder");
  EXPECT_EQ(replaced.error().kind, ErrorKind::NotFlushed);
  EXPECT_TRUE(staging->kept());
  EXPECT_EQ(read_file(tree.path("folder/data")), "new");
}

// Crashes at step 1, then 2, and so on, until a run finishes before its crash step comes up; this
// covers each step without knowing how many there are.
TEST(DurableWrite, CrashLeavesTheOldOrTheNewFile) {
  TempTree tree;
  for (uint64_t n = 1;; ++n) {
    // Written anew each round, since an earlier round may already have put the new bytes in place.
    tree.write("folder/data", "old");
    bool reached = false;
    {
      // Made before the staging file, so that creating and writing it count as crash points too.
      auto plan = FaultPlan::crash_at(n);
      auto staging = StagingFile::create(tree.path("folder"), ".tmp");
      if (staging && write_and_flush(*staging, "new")) (void)replace_with_staging_file(*staging, "data");
      reached = plan.reached();
    }
    const std::string bytes = read_file(tree.path("folder/data"));
    EXPECT_TRUE(bytes == "old" || bytes == "new") << n;
    // The crash step lay past the last one, so the replacement ran undisturbed and must have
    // succeeded.
    if (!reached) {
      EXPECT_EQ(bytes, "new");
      break;
    }
  }
}

}  // namespace
}  // namespace kestrine
