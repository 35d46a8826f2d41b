// A pack of several catalog packages applied step by step into a real game folder, then rolled
// back or released through the page's commands: files, profile records and the pack workspace.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/fault_injection.h"
#include "fixtures/memory_temp.h"
#include "fixtures/pack_install.h"
#include "fixtures/update_workspace.h"
#include "mod_profile/plan_steps.h"
#include "mod_profile/profile_commands.h"
#include "mod_profile/profile_write_rules.h"
#include "mod_profile/rollback/pack_checkpoint.h"

namespace kestrine::mod_profile {
namespace {

namespace fs = std::filesystem;

using testing::message_of;

// The page's commands with the revision it read last.
Result<ModProfileRead> rollback_pack(testing::PackInstall& pack, std::string_view plan_id = "plan") {
  // Reads the revision immediately before the call, so the revision check passes and a test sees
  // the later rules. The default "plan" is the ID of the installed plan.
  return rollback_mod_profile(pack.game().string(), pack.stored().revision, plan_id, pack.processes(),
                              pack.server_record());
}
// Releases the recovery point, or finishes a cleanup that was already under way.
Result<ModProfileRead> discard_pack(testing::PackInstall& pack, std::string_view plan_id = "plan") {
  return discard_mod_profile_rollback(pack.game().string(), pack.stored().revision, plan_id, pack.processes(),
                                      pack.server_record());
}

// The page clears the finished plan; the checkpoint stays "available".
void finish_plan(testing::PackInstall& pack) {
  // Revision and profile come from one read, so the write is based on exactly the state it
  // changes.
  ModProfileRead read = pack.stored();
  ModProfile profile = *read.profile;
  profile.pending_plan.reset();
  auto written = write_mod_profile(pack.game().string(), read.revision, profile, pack.processes(), pack.server_record());
  // A failed assertion returns from this helper alone; the calling test carries on.
  ASSERT_TRUE(written) << written.error().message;
}

// Inheriting from the install gives every test its own game folder and lets it call files() and
// stored() directly.
class PackRollback : public ::testing::Test, public testing::PackInstall {
 protected:
  Result<ModProfileRead> rollback(std::string_view plan_id = "plan") { return rollback_pack(*this, plan_id); }
  Result<ModProfileRead> discard(std::string_view plan_id = "plan") { return discard_pack(*this, plan_id); }
  // Needs a profile with a recovery point, since it reads the folder name from there. A test that
  // looks at the workspace after a release must take the path beforehand.
  fs::path workspace() { return game() / stored().profile->rollback->workspace; }
  // The qualification is required: inside the class the plain name finds this member, which takes
  // no argument.
  void finish_plan() { mod_profile::finish_plan(*this); }
};

TEST_F(PackRollback, RollingBackAWholePackLeavesTheFolderAndRecordsAsBefore) {
  const auto files_before = files();
  const ModProfile profile_before = *stored().profile;
  install_whole_plan();
  // Guards the comparison after the rollback: had the install changed nothing, "as before" would
  // prove nothing.
  ASSERT_NE(files(), files_before);
  const ModProfile installed = *stored().profile;
  ASSERT_TRUE(installed.rollback);
  // The schema version is 2 while the profile holds a recovery point and goes back to 1 once that
  // is gone, as checked after the rollback.
  EXPECT_EQ(installed.schema_version, 2u);
  EXPECT_EQ(installed.rollback->root_name, "gamma mod");
  // These are the records a rollback puts back, so they must equal the list from before the
  // install.
  EXPECT_EQ(installed.rollback->before_packages, profile_before.packages);
  ASSERT_EQ(installed.rollback->receipts.size(), 3u);
  EXPECT_TRUE(fs::is_directory(workspace()));

  auto rolled_back = rollback();
  ASSERT_TRUE(rolled_back) << rolled_back.error().message;
  EXPECT_EQ(files(), files_before) << "every file byte for byte, and no pack workspace left";
  const ModProfile& after = *rolled_back->profile;
  EXPECT_EQ(after.packages, profile_before.packages);
  EXPECT_EQ(after.requested_roots, profile_before.requested_roots);
  EXPECT_FALSE(after.pending_plan);
  EXPECT_FALSE(after.rollback);
  EXPECT_EQ(after.schema_version, 1u);
  // The digests observed during the plan stay.
  EXPECT_EQ(after.archives.size(), profile_before.archives.size() + 3);
  // The command's answer has to match what is on disk, because the page uses the returned revision
  // for its next command.
  EXPECT_EQ(rolled_back->revision, stored().revision);
  EXPECT_EQ(*stored().profile, after);
}

TEST_F(PackRollback, StagingFilesOfAnInterruptedRetainDoNotKeepTheRecoveryPointForever) {
  const auto files_before = files();
  install_whole_plan();
  // A retain stopped part-way leaves its "pending-" staging files: a receipt at the top of the
  // workspace, a part-copied original in a slot folder. Under the lock nobody is writing them. A
  // file of another name is no leftover of ours, and keeps the workspace.
  const fs::path pack = workspace();
  // The prefix alone does not make a leftover. The two files that are cleared have six letters and
  // digits after "pending-", while "pending-notes.txt" does not fit that form and counts as the
  // user's.
  testing::overwrite_file(pack / "pending-Ab12Cd", "{\"vers");
  testing::overwrite_file(pack / "backup/1/pending-Xy34Zw", "par");
  testing::overwrite_file(pack / "backup/0/pending-notes.txt", "mine");
  // The command reports an error because the workspace could not be removed, yet the game files
  // are restored by then: the release further down restores nothing and still ends with the files
  // from before.
  EXPECT_NE(message_of(rollback()).find("Any unexpected files were preserved"), std::string::npos);
  EXPECT_EQ(testing::read_file(pack / "backup/0/pending-notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(pack / "pending-Ab12Cd"));
  EXPECT_FALSE(fs::exists(pack / "backup/1/pending-Xy34Zw"));

  fs::remove(pack / "backup/0/pending-notes.txt");
  // With the foreign file gone, the release completes the cleanup. It is accepted without clearing
  // the plan first, as the rollback has already settled that.
  auto released = discard();
  ASSERT_TRUE(released) << released.error().message;
  EXPECT_EQ(files(), files_before) << "every file as before, and no pack workspace left";
}

// Each stop needs a pack installed afresh: the stops are dealt out over several tests.
constexpr uint64_t kFailureShards = 4;

// Has no install as a fixture, because every failing operation needs a new one inside the loop.
class PackRollbackInterrupted : public ::testing::TestWithParam<uint64_t> {};

TEST_P(PackRollbackInterrupted, EveryFailedOperationIsResumedByTheNextRollback) {
  // Every mutating operation of the rollback in turn fails once, on a pack of its own; the next
  // rollback finishes the work from wherever the first stopped.
  testing::TempTreeInMemory in_memory;
  uint64_t failures = 0;
  // Shard 0 takes operations 1, 5, 9 and so on, shard 1 takes 2, 6, 10. Together the four shards
  // cover every number once, and none has to know the total beforehand.
  for (uint64_t n = 1 + GetParam();; n += kFailureShards) {
    SCOPED_TRACE(::testing::Message() << "failing operation " << n);
    testing::PackInstall pack;
    const auto files_before = pack.files();
    pack.install_whole_plan();
    // Declared outside the block because the failure message of the resumed command quotes its
    // error.
    Result<ModProfileRead> first;
    {
      // Lives in this block alone, so the injected failure is gone before the state is inspected
      // and the rollback resumed.
      auto plan = FaultPlan::fail_at(n);
      first = rollback_pack(pack);
      // The rollback ended before its n-th operation, so there is nothing left to fail in this
      // shard. Such an undisturbed run has to succeed.
      if (!plan.reached()) {
        ASSERT_TRUE(first) << first.error().message;
        break;
      }
    }
    ++failures;
    // A write whose file was moved into place before its folder flush failed has happened.
    if (!first && pack.stored().profile->rollback) {
      // Reached when the command failed and the recovery point still exists. If it succeeded
      // despite the failed operation, nothing needs resuming and the final checks follow at once.
      const ModProfile now = *pack.stored().profile;
      if (now.rollback && now.rollback->phase == kPhaseRestoring) {
        // Slots are restored from the last: no restored receipt comes before an unrestored one.
        bool restored_seen = false;
        // With three slots, restored flags of no, no, yes are a valid halfway state; yes, no, no
        // would mean that an earlier slot was restored before a later one.
        for (const PackReceipt& receipt : now.rollback->receipts) {
          EXPECT_TRUE(!restored_seen || receipt.restored);
          restored_seen = restored_seen || receipt.restored;
        }
        // The plan stays in the profile while restoring is under way.
        EXPECT_TRUE(now.pending_plan);
      }
      // In the discarding phase the game files are already back and just the cleanup remains, so
      // the release finishes it. In any other phase the rollback is given again.
      auto resumed = now.rollback && now.rollback->phase == kPhaseDiscarding ? discard_pack(pack) : rollback_pack(pack);
      ASSERT_TRUE(resumed) << first.error().message << " / " << resumed.error().message;
    }
    EXPECT_EQ(pack.files(), files_before);
    EXPECT_FALSE(pack.stored().profile->rollback);
    // Expectations do not end the loop, so it stops here instead of repeating the same failure for
    // every later operation.
    if (::testing::Test::HasFailure()) break;
  }
  // Protects against a loop that ends early and tests next to nothing: every shard must have seen
  // at least eleven failures, 44 in all.
  EXPECT_GT(failures, 10u);
}

INSTANTIATE_TEST_SUITE_P(Shards, PackRollbackInterrupted, ::testing::Range<uint64_t>(0, kFailureShards));

TEST_F(PackRollback, ReleasingKeepsTheInstalledFilesAndDropsTheRecoveryData) {
  install_whole_plan();
  const auto installed_files = files();
  // While the plan is pending, its rollback may still be needed, so the release is refused until
  // finish_plan() has cleared it.
  EXPECT_EQ(message_of(discard()), "Finish the pending install or its rollback before releasing the recovery point.");
  finish_plan();
  // Taken now because the profile no longer names the workspace after the release.
  const fs::path pack = workspace();
  auto released = discard();
  ASSERT_TRUE(released) << released.error().message;
  EXPECT_FALSE(released->profile->rollback);
  EXPECT_EQ(released->profile->schema_version, 1u);
  EXPECT_EQ(released->profile->packages.size(), 4u);
  EXPECT_FALSE(fs::exists(pack));
  auto expected = installed_files;
  // The snapshot was made while the workspace existed. Removing the entries under its folder name
  // leaves the installed files, which the release must not touch.
  std::erase_if(expected, [&](const auto& entry) { return entry.first.starts_with(pack.filename().string()); });
  EXPECT_EQ(files(), expected);
  // Once released, there is nothing to release again or to roll back to.
  EXPECT_EQ(message_of(discard()), std::string(kNoRetainedOriginals));
  EXPECT_EQ(message_of(rollback()), std::string(kNoRetainedOriginals));
}

TEST_F(PackRollback, TheCommandsCheckRevisionPlanAndRunningGameFirst) {
  install_whole_plan();
  const ModProfileRead installed = stored();
  const auto installed_files = files();
  // The same revision in capitals is refused, so it is compared as exact text.
  std::string upper = *installed.revision;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_EQ(message_of(rollback_mod_profile(game().string(), upper, "plan", processes(), server_record())),
            std::string(kProfileChanged));
  EXPECT_EQ(message_of(rollback_mod_profile(game().string(), std::nullopt, "plan", processes(), server_record())),
            std::string(kProfileChanged));
  // The revision is current here, so the refusal comes from the plan ID alone.
  EXPECT_EQ(message_of(rollback("another plan")), std::string(kRecoveryPointChanged));
  EXPECT_EQ(message_of(discard("another plan")), std::string(kRecoveryPointChanged));
  {
    // The explicit length keeps the zero bytes: 28 characters of path, the written zero and the
    // literal's own terminator make 30. Without it the string would end at the first zero.
    proc_tree().add("4242", std::string("Z:\\games\\SonsOfTheForest.exe\0", 30));
    EXPECT_EQ(message_of(rollback()), "Close Sons of the Forest and its dedicated server before changing native packages.");
    EXPECT_EQ(message_of(discard()), "Close Sons of the Forest and its dedicated server before changing native packages.");
    fs::remove_all(proc_tree().root() / "4242");
  }
  // Equal revision, profile and files show that none of the refused commands wrote anything.
  EXPECT_EQ(stored(), installed);
  EXPECT_EQ(files(), installed_files);
}

// Every case damages a fresh install in one way and runs either command on it. A refused rollback
// leaves all as it was; a refused release has already recorded its discarding phase but deleted
// nothing.
TEST(PackRollbackBadInput, TamperedRecoveryDataStopsRollbackAndReleaseBeforeAnythingChanges) {
  struct Case {
    const char* what;
    // Does the damage and returns the expected sentence, since some sentences contain paths known
    // just at run time.
    std::function<std::string(testing::PackInstall&, const fs::path&)> tamper;  // answers the sentence
    bool release_refuses = true;  // a game file changed after the install is no business of the release
  };
  const Case cases[] = {
      {"a receipt edited by hand",
       [](testing::PackInstall&, const fs::path& pack) {
         // The replacement has the same length and leaves the receipt well formed, so the change
         // shows up by comparison with the profile.
         std::string receipt = testing::read_file(pack / "receipt-1.json");
         receipt.replace(receipt.find("Beta.dll"), 8, "Bets.dll");
         testing::overwrite_file(pack / "receipt-1.json", receipt);
         return std::string("The retained pack receipt for slot 1 does not match the profile.");
       }},
      {"a retained copy whose content changed",
       [](testing::PackInstall&, const fs::path& pack) {
         testing::overwrite_file(pack / "backup/2/0", "other");
         return "The original backup for BepInEx/config/shared.cfg is missing or changed at " +
                (pack / "backup/2/0").string() + ".";
       }},
      {"a file the user changed after the install",
       [](testing::PackInstall& install, const fs::path&) {
         // The new content is neither the original nor the installed one. Restoring over it would
         // lose the user's edit, so the rollback stops; the release does not need this file and
         // goes ahead.
         testing::overwrite_file(install.game() / "BepInEx/plugins/Alpha.dll", "user's");
         return std::string("Pack restore conflict at BepInEx/plugins/Alpha.dll: its current contents match neither the "
                            "original nor the installed file. The current path was left untouched.");
       },
       false},
      {"a receipt of another game folder",
       [](testing::PackInstall&, const fs::path& pack) {
         // A genuine receipt from another install, with the workspace name rewritten to this one.
         // The matching name is not enough for it to be accepted.
         testing::PackInstall other;
         other.install_whole_plan();
         const fs::path other_pack = other.game() / other.stored().profile->rollback->workspace;
         std::string receipt = testing::read_file(other_pack / "receipt-0.json");
         const std::string other_name = other_pack.filename().string();
         receipt.replace(receipt.find(other_name), other_name.size(), pack.filename().string());
         testing::overwrite_file(pack / "receipt-0.json", receipt);
         return "The retained pack receipt at " + (pack / "receipt-0.json").string() + " has an invalid identity.";
       }},
      {"a link placed inside the workspace",
       [](testing::PackInstall& install, const fs::path& pack) {
         // The link leads to an existing file, but a linked path is refused for being a link.
         fs::remove(pack / "backup/2/0");
         fs::create_symlink(install.game() / "BepInEx/config/shared.cfg", pack / "backup/2/0");
         return "Refusing to update through a linked path: " + (pack / "backup/2/0").string();
       }},
  };
  for (const Case& c : cases) {
    for (const bool release : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.what << (release ? ", released" : ", rolled back"));
      testing::PackInstall install;
      install.install_whole_plan();
      // Without this the release would be refused for the pending plan before it looked at the
      // damaged data.
      if (release) finish_plan(install);
      const fs::path pack = install.game() / install.stored().profile->rollback->workspace;
      // Must run before the two snapshots below, so that they include the damage and any later
      // difference comes from the command.
      const std::string expected = c.tamper(install, pack);
      const auto tampered = testing::tree_snapshot(install.game());
      const ModProfileRead before = install.stored();
      if (release) {
        if (!c.release_refuses) {
          EXPECT_TRUE(discard_pack(install));
          continue;
        }
        // The release puts its own cleanup notice in front of the sentence that the rollback
        // reports bare.
        EXPECT_EQ(message_of(discard_pack(install)),
                  "Package changes are settled, but retained-backup cleanup needs attention. Use Finish cleanup on "
                  "the Main page. " +
                      expected);
        // The release is written as under way; nothing else changed.
        ModProfile discarding = *before.profile;
        discarding.rollback->phase = kPhaseDiscarding;
        EXPECT_EQ(*install.stored().profile, discarding);
        auto snapshot = testing::tree_snapshot(install.game());
        // The lock file is left out on both sides, as it belongs to running a command and not to
        // the data compared.
        snapshot.erase(std::string(kProfileLockFileName));
        auto expected_snapshot = tampered;
        expected_snapshot.erase(std::string(kProfileLockFileName));
        EXPECT_EQ(snapshot, expected_snapshot);
      } else {
        EXPECT_EQ(message_of(rollback_pack(install)), expected);
        EXPECT_EQ(testing::tree_snapshot(install.game()), tampered);
        // The unchanged revision shows that the rollback did not even record its restoring phase:
        // the recovery data is checked before the first write.
        EXPECT_EQ(install.stored(), before);
      }
    }
  }
}

}  // namespace
}  // namespace kestrine::mod_profile
