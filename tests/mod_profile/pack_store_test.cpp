// The retained pack store on a real game folder: steps retained and then made, restored last to
// first, and the workspace discarded, with receipts, copies and game files tampered with on the way.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/fault_injection.h"
#include "base/sha256.h"
#include "fixtures/file_opens.h"
#include "fixtures/pack_steps.h"
#include "fixtures/profile_samples.h"
#include "fixtures/temp_tree.h"
#include "fixtures/update_workspace.h"
#include "mod_profile/retained_package_rules.h"
#include "mod_profile/rollback_store/pack_discard.h"
#include "mod_profile/rollback_store/pack_restore.h"
#include "mod_profile/rollback_store/pack_retain.h"
#include "mod_profile/rollback_store/pack_store.h"

namespace kestrine::mod_profile {
namespace {

namespace fs = std::filesystem;
using testing::StepChange;
using Files = std::map<std::string, std::string>;

using testing::message_of;

// Every test gets its own sample game folder and one workspace in it, made by
// create_pack_workspace itself. Tests compare the game's files and the workspace's files
// separately, because a step that is refused may leave something in the store but must not alter
// the game.
class PackStore : public ::testing::Test {
 protected:
  // The four files give the steps one file to replace, one to remove and one that stays out of
  // every plan. A failed ASSERT here keeps the test body from running, so the bodies can rely on
  // name and workspace being set.
  void SetUp() override {
    write("SonsOfTheForest.exe", "MZ");
    write("Mods/X.dll", "A");
    write("Mods/old.txt", "old");
    write("BepInEx/plugins/a.dll", "plugin");
    auto created = create_pack_workspace(game);
    ASSERT_TRUE(created) << created.error().message;
    name = *created;
    workspace = game / name;
  }

  void write(const std::string& relative, const std::string& content) { testing::overwrite_file(game / relative, content); }

  // The game folder's own files: the pack workspace left out.
  Files game_files() const {
    Files files = testing::game_files(game);
    // Matching by prefix drops the workspace folder's own entry along with everything below it.
    // Only this fixture's workspace is dropped: a second one made by a test would still show up.
    std::erase_if(files, [&](const auto& entry) { return entry.first.starts_with(name); });
    return files;
  }

  // Retains the step's originals into its slot, then makes its changes; answers the retained slot.
  RetainedSlot apply_step(uint64_t slot, const std::vector<StepChange>& changes) {
    // The plan and the retain both have to come before make_changes, while the game still holds
    // the originals. If the retain fails, the changes are made anyway and the returned slot has no
    // targets, so the recorded failure is the one to look at first.
    auto retained = retain_pack_originals(game, name, slot, testing::plan_changes(game, changes));
    EXPECT_TRUE(retained) << retained.error().message;
    testing::make_changes(game, changes);
    return {slot, RetainedPackage{retained ? *retained : std::vector<RetainedTarget>{}}};
  }

  // Three steps: the first replaces X.dll and adds a file, the second removes one, the third
  // replaces X.dll again.
  std::vector<RetainedSlot> apply_three_steps() {
    // Elements of a braced list are evaluated left to right, so the steps run in slot order. Slot
    // 2 therefore finds B, the file slot 0 installed, and keeps that as its original rather than
    // A.
    return {apply_step(0, {{"Mods/X.dll", "B"}, {"Mods/new.txt", "new"}}), apply_step(1, {{"Mods/old.txt", std::nullopt}}),
            apply_step(2, {{"Mods/X.dll", "C"}})};
  }

  testing::SampleGame sample;
  // Initialised from sample, so it has to stay declared after it: members are built in the order
  // of their declaration.
  fs::path game = sample.folder();
  std::string name;
  fs::path workspace;
};

TEST_F(PackStore, CreatesAPrivateWorkspaceNamedByTheRule) {
  EXPECT_TRUE(check_pack_workspace_name(name));
  EXPECT_TRUE(fs::is_directory(workspace));
  EXPECT_TRUE(fs::is_empty(workspace));
  struct stat st;
  ASSERT_EQ(::stat(workspace.c_str(), &st), 0);
  // The mask leaves only the permission bits, dropping the file type that st_mode also carries.
  // 0700 gives the owner full access and nobody else any.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto second = create_pack_workspace(game);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, name);
}

// A failed flush of the new folder's entry removes the folder again; a stop there leaves it, as a
// real one would (the next profile write removes it), so the crash sweeps see what a real stop
// leaves.
TEST_F(PackStore, AWorkspaceWhoseFlushFailsIsRemovedUnlessTheProcessStops) {
  // The calls below fail and so return no name, which leaves counting by prefix as the way to see
  // whether a folder stayed behind.
  auto workspaces = [&] {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(game)) count += entry.path().filename().string().starts_with(kPackWorkspacePrefix);
    return count;
  };
  // Already counts the workspace from SetUp, so the checks below compare with this number and not
  // with zero.
  const size_t before = workspaces();
  {
    // The block limits how long the plan is in force. The check of stopped_at ties number 2 to the
    // folder flush, so a change in the order of operations fails here instead of quietly testing
    // another step.
    auto failed = FaultPlan::fail_at(2);
    EXPECT_FALSE(create_pack_workspace(game));
    EXPECT_EQ(failed.stopped_at(), "sync folder");
  }
  EXPECT_EQ(workspaces(), before);
  {
    auto stopped = FaultPlan::crash_at(2);
    EXPECT_FALSE(create_pack_workspace(game));
    EXPECT_EQ(stopped.stopped_at(), "sync folder");
  }
  // The failed attempt cleaned up after itself and the stopped one could not, so both together add
  // exactly one folder.
  EXPECT_EQ(workspaces(), before + 1);
}

TEST_F(PackStore, RestoringEverySlotLastFirstBringsBackTheFilesAndDiscardLeavesNothing) {
  const Files before = game_files();
  const std::vector<RetainedSlot> pack = apply_three_steps();
  const Files after = game_files();
  // Without this, steps that changed nothing would let the final comparison with before succeed
  // too.
  ASSERT_NE(before, after);
  // A copy's path is the slot number followed by the target's index in that slot's plan: X.dll is
  // target 0 of slot 0, and new.txt would be backup/0/1.
  EXPECT_EQ(testing::read_file(workspace / "backup/0/0"), "A");
  EXPECT_FALSE(fs::exists(workspace / "backup/0/1"));  // an added file has no original
  EXPECT_EQ(testing::read_file(workspace / "backup/1/0"), "old");
  EXPECT_EQ(testing::read_file(workspace / "backup/2/0"), "B");
  // The receipt's targets spell the path with backslashes, although the file on disk is reached
  // with ordinary separators.
  EXPECT_EQ(pack[0].package.targets[0].backup_path, "backup\\0\\0");

  ASSERT_TRUE(check_pack_restore(game, name, pack));
  // The order matters because two slots changed X.dll. Slot 2 turns C into B, and only then does
  // slot 0 find the B it installed and put A back. Going forwards, slot 0 would meet C, which is
  // neither its original nor its installed file.
  for (auto entry = pack.rbegin(); entry != pack.rend(); ++entry) {
    auto restored = restore_pack_slot(game, name, entry->slot, entry->package.targets);
    ASSERT_TRUE(restored) << restored.error().message;
    // Repeating a slot changes nothing.
    auto observer = FaultPlan::observe();
    EXPECT_TRUE(restore_pack_slot(game, name, entry->slot, entry->package.targets));
    EXPECT_EQ(observer.operations(), 0u);
  }
  EXPECT_EQ(game_files(), before);
  // The added file was moved aside, not deleted.
  EXPECT_EQ(testing::read_file(workspace / "removed-0-1"), "new");

  // The receipts and copies are still there after the restore, since restoring a slot does not
  // clear its part of the store. Removing them is a separate step.
  auto discarded = discard_pack_workspace(game, name, pack);
  ASSERT_TRUE(discarded) << discarded.error().message;
  EXPECT_FALSE(fs::exists(workspace));
  EXPECT_EQ(game_files(), before);
  EXPECT_TRUE(discard_pack_workspace(game, name, pack)) << "a missing workspace is already discarded";
}

TEST_F(PackStore, RetainingAgainWritesNothingAndChecksWhatIsThere) {
  // The same plan serves every call below. Its changes are never made, so X.dll keeps holding A
  // and a lost copy can be made from it again.
  const auto changes = testing::plan_changes(game, {{"Mods/X.dll", "B"}, {"Mods/new.txt", "new"}});
  auto first = retain_pack_originals(game, name, 3, changes);
  ASSERT_TRUE(first) << first.error().message;
  const Files stored = testing::tree_snapshot(workspace);
  {
    auto observer = FaultPlan::observe();
    auto second = retain_pack_originals(game, name, 3, changes);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(*second, *first);
    // Equal results alone could come from writing the same bytes again; the count of zero shows
    // that nothing was written.
    EXPECT_EQ(observer.operations(), 0u);
  }
  EXPECT_EQ(testing::tree_snapshot(workspace), stored);

  // A copy lost after the receipt was written is made again.
  fs::remove(workspace / "backup/3/0");
  // The snapshot taken earlier includes the receipt, so the comparison after this call also shows
  // that only the copy was made anew and the receipt kept its bytes.
  EXPECT_TRUE(retain_pack_originals(game, name, 3, changes));
  EXPECT_EQ(testing::tree_snapshot(workspace), stored);

  // Other targets for a slot that has its receipt change nothing.
  const auto other = testing::plan_changes(game, {{"Mods/X.dll", "D"}});
  // The receipt decides what a slot stands for. Accepting another plan would replace the record of
  // originals that a restore of slot 3 depends on.
  EXPECT_EQ(message_of(retain_pack_originals(game, name, 3, other)),
            "The retained pack receipt for slot 3 differs from this package. Its original backups were left untouched.");
  EXPECT_EQ(testing::tree_snapshot(workspace), stored);
}

TEST_F(PackStore, OnlyTheSlotsTheWorkspaceListsAreReadForReceipts) {
  // The answer expected when the listing cannot be relied on: each slot from 0 up to and including
  // kMaxRetainedSlot.
  std::vector<uint64_t> every;
  for (uint64_t slot = 0; slot <= kMaxRetainedSlot; ++slot) every.push_back(slot);
  EXPECT_EQ(slots_listing_receipts(workspace), std::vector<uint64_t>{});

  write(name + "/receipt-5.json", "{}");
  write(name + "/RECEIPT-2.JSON", "{}");    // a file system that ignores letter case finds it
  write(name + "/receipt-07.json", "{}");   // never the name of slot 7
  write(name + "/receipt-128.json", "{}");  // past the last slot
  write(name + "/folders-9.json", "{}");
  fs::create_directories(workspace / "backup/3");
  // The result is in ascending order, although receipt 5 was written first. The folder receipt and
  // the backup folder add no slots: 9 and 3 are missing from the answer.
  EXPECT_EQ(slots_listing_receipts(workspace), (std::vector<uint64_t>{2, 5}));

  // A name beyond ASCII could match a receipt's name where letter case is folded, and a listing
  // that cannot be made tells nothing: every slot is read then.
  write(name + "/r\xc3\xa9" "ceipt-1.json", "{}");
  // The file name above is split into two literals because a hex escape takes in all hex digits
  // after it, and "\xa9" would otherwise swallow the "ce" of "ceipt".
  EXPECT_EQ(slots_listing_receipts(workspace), every);
  EXPECT_EQ(slots_listing_receipts(game / "missing"), every);
  fs::create_directory_symlink(workspace, game / "linked");
  // The link leads to a real workspace, but it is treated like a folder that cannot be listed.
  EXPECT_EQ(slots_listing_receipts(game / "linked"), every);
}

TEST_F(PackStore, RetainingAStepThatOnlyAddsFilesMakesItsFoldersAndNoCopy) {
  ASSERT_TRUE(retain_pack_originals(game, name, 4, testing::plan_changes(game, {{"Mods/new.txt", "new"}})));
  // The slot's folder is made even though no copy goes into it. The receipt's text is compared
  // with itself, so this pins that the file exists and that nothing else does, not what it says.
  EXPECT_EQ(testing::tree_snapshot(workspace),
            (Files{{"backup/", ""}, {"backup/4/", ""}, {"receipt-4.json", testing::read_file(workspace / "receipt-4.json")}}));
}

TEST_F(PackStore, RetainingRefusesBadChangesAndChangedFilesBeforeTouchingTheGame) {
  // One more target than allowed. The game folder passed below does not exist, so getting the
  // message about the count shows that this check comes before the folder is looked at.
  std::vector<UpdateTarget> too_many(kMaxRetainedTargets + 1, UpdateTarget{"Mods/x", false, {}, {}, sha256_hex("x")});
  EXPECT_EQ(message_of(retain_pack_originals(game / "missing", name, 0, too_many)),
            "A retained package contains too many files.");

  auto inconsistent = testing::plan_changes(game, {{"Mods/X.dll", "B"}});
  // X.dll exists, so its target has to carry the hash of the original. Without it there would be
  // nothing to check a copy against.
  inconsistent[0].original_sha256.reset();
  EXPECT_EQ(message_of(retain_pack_originals(game, name, 0, inconsistent)),
            "The retained package has an invalid original-file state.");

  const auto changes = testing::plan_changes(game, {{"Mods/X.dll", "B"}});
  // The edit comes after the plan, so the file no longer has the hash of A that the plan recorded.
  write("Mods/X.dll", "edited by the user");
  EXPECT_EQ(message_of(retain_pack_originals(game, name, 0, changes)),
            "Mods/X.dll changed before its pack backup could be retained.");
  // Had the edited file been copied, a later restore would have put it back as the original.
  EXPECT_FALSE(fs::exists(workspace / "backup/0/0"));
  // The receipt stays for a retry; the game file is untouched.
  EXPECT_TRUE(fs::exists(workspace / "receipt-0.json"));
  EXPECT_EQ(testing::read_file(game / "Mods/X.dll"), "edited by the user");

  // Target 0 of the plan below adds a file and so has no original. A file already lying at its
  // copy's place contradicts that, and it is refused rather than ignored.
  testing::overwrite_file(workspace / "backup/5/0", "stray");
  EXPECT_EQ(message_of(retain_pack_originals(game, name, 5, testing::plan_changes(game, {{"Mods/new.txt", "n"}}))),
            "An unexpected original backup exists at " + (workspace / "backup/5/0").string() + ".");
}

TEST_F(PackStore, RetainingRefusesAVortexManagedTargetWhenItsBackupIsMadeAndWhenItIsCheckedAgain) {
  const auto changes = testing::plan_changes(game, {{"Mods/X.dll", "B"}, {"Mods/new.txt", "new"}});
  const std::string managed =
      "Mods/new.txt is managed by Vortex. Its current contents were not changed; resolve its ownership in Vortex "
      "before retrying.";
  // In JSON the doubled backslash stands for one, so the entry reads mods\NEW.txt. It has to match
  // the target Mods/new.txt in spite of the other separator and the other letter case.
  const std::string metadata = R"({"files": [{"relPath": "mods\\NEW.txt"}]})";

  // Deployed before the retain: refused where the backups are made.
  write("vortex.deployment.json", metadata);
  EXPECT_EQ(message_of(retain_pack_originals(game, name, 0, changes)), managed);
  // The second half must start with no deployment file, or the retain would be refused at the
  // first check again.
  fs::remove(game / "vortex.deployment.json");

  // Deployed once every backup is made: refused where they are checked again.
  bool deployed = false;
  // The callback runs during the retain's own operations and waits for the copy of X.dll, the only
  // original in this plan, to exist. The flag is set before the write, so the file is written once
  // however many operations follow.
  auto watch = FaultPlan::observe([&](std::string_view) {
    if (deployed || !fs::exists(workspace / "backup/1/0")) return;
    deployed = true;
    write("vortex.deployment.json", metadata);
  });
  EXPECT_EQ(message_of(retain_pack_originals(game, name, 1, changes)), managed);
  // Shows that the callback got as far as writing the deployment file, so the refusal came from
  // the later check.
  EXPECT_TRUE(deployed);
  EXPECT_EQ(testing::read_file(game / "Mods/X.dll"), "A");
}

TEST_F(PackStore, RetainingRefusesACopyThatChanged) {
  const auto changes = testing::plan_changes(game, {{"Mods/X.dll", "B"}});
  ASSERT_TRUE(retain_pack_originals(game, name, 0, changes));
  // The game still holds A, so a new copy could be made. The retain refuses instead of
  // overwriting: a copy that is missing is replaced, one that is there but differs is not.
  testing::overwrite_file(workspace / "backup/0/0", "tampered");
  EXPECT_EQ(message_of(retain_pack_originals(game, name, 0, changes)), "The retained original for Mods/X.dll has changed.");
}

TEST_F(PackStore, ReceiptsOfAWorkspaceTogetherStayWithinFourMebibytes) {
  // A sound receipt of another slot, padded with white space to fill the budget but 300 bytes.
  ASSERT_TRUE(retain_pack_originals(game, name, 1, testing::plan_changes(game, {{"Mods/new.txt", "n"}})));
  std::string padded = testing::read_file(workspace / "receipt-1.json");
  // White space after a JSON value is allowed, so the padded receipt still parses. It leaves 300
  // bytes of the budget, too few for the receipt slot 0 needs.
  padded.append(kRetainedReceiptByteLimit - 300 - padded.size(), ' ');
  testing::overwrite_file(workspace / "receipt-1.json", padded);
  const auto changes = testing::plan_changes(game, {{"Mods/X.dll", "B"}});
  EXPECT_EQ(message_of(retain_pack_originals(game, name, 0, changes)),
            "The retained pack receipts exceed their combined size limit.");
  // The limit is applied before the new receipt is written, so the refused slot leaves none
  // behind.
  EXPECT_FALSE(fs::exists(workspace / "receipt-0.json"));

  // Receipts of exactly the budget together are read.
  ASSERT_TRUE(retain_pack_originals(game, name, 2, {}));
  const uint64_t second = fs::file_size(workspace / "receipt-2.json");
  // The new length may be above or below the old one; either way only trailing spaces are added or
  // cut. If the second receipt had 250 bytes, this one would be the limit less 250.
  padded.resize(kRetainedReceiptByteLimit - second, ' ');
  testing::overwrite_file(workspace / "receipt-1.json", padded);
  const fs::path root = *resolve_retained_game_root(game);
  // read_slot_receipt takes the budget by reference and subtracts what it reads, so a caller
  // shares one variable across all the slots of a workspace.
  uint64_t budget = kRetainedReceiptByteLimit;
  EXPECT_TRUE(read_slot_receipt(root, workspace, name, 1, budget));
  EXPECT_TRUE(read_slot_receipt(root, workspace, name, 2, budget));
  EXPECT_EQ(budget, 0u);
  // One byte over. The first receipt still fits, but what remains is one byte less than the second
  // needs: 249 for a receipt of 250.
  padded.push_back(' ');
  testing::overwrite_file(workspace / "receipt-1.json", padded);
  budget = kRetainedReceiptByteLimit;
  EXPECT_TRUE(read_slot_receipt(root, workspace, name, 1, budget));
  EXPECT_EQ(message_of(read_slot_receipt(root, workspace, name, 2, budget)),
            "The retained pack receipts exceed their combined size limit.");
}

TEST_F(PackStore, ARememberedReceiptAnswersWhatReadingItAgainAnswersAfterEachChange) {
  ASSERT_TRUE(retain_pack_originals(game, name, 2, testing::plan_changes(game, {{"Mods/X.dll", "B"}})));
  const fs::path file = workspace / "receipt-2.json";
  const std::string receipt = testing::read_file(file);
  const fs::path root = *resolve_retained_game_root(game);
  // File times have a limited resolution, so a change made right after the first write could get
  // the same stamp. Waiting makes the later changes distinguishable by time.
  testing::wait_until_settled(file);
  struct stat written {};
  ASSERT_EQ(::lstat(file.c_str(), &written), 0);
  // The same bytes with another slot's identity, and the old modification time put back: only the
  // change time the system stamps tells them apart.
  std::string other_slot = receipt;
  // The replaced text and its replacement are both 8 characters long, so the file's size stays the
  // same.
  other_slot.replace(other_slot.find("\"slot\":2"), 8, "\"slot\":3");
  // utimensat can set the access and modification times only. The system stamps the change time
  // itself, at this call as well.
  const auto put_back_time = [&] {
    const timespec times[2] = {written.st_atim, written.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };

  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // The cases run in this order and build on each other: the second name is given to the
  // moved.json that the link case left, and the last one removes that same file.
  const Case cases[] = {
      {"nothing", [] {}},
      {"rewritten at the same size and time", [&] {
         testing::overwrite_file(file, other_slot);
         put_back_time();
       }},
      {"put back", [&] { testing::overwrite_file(file, receipt); }},
      {"replaced by a link", [&] {
         fs::rename(file, workspace / "moved.json");
         fs::create_symlink(workspace / "moved.json", file);
       }},
      {"given a second name", [&] {
         fs::remove(file);
         fs::rename(workspace / "moved.json", file);
         fs::create_hard_link(file, sample.tree().path("elsewhere.json"));
       }},
      {"removed", [&] { fs::remove(file); }},
  };
  // One memo lives through all cases, so each change meets what was remembered from the state
  // before it.
  SlotReceiptMemo memo;
  // Turns each outcome into one string that can be compared: the receipt's hash, "none" when there
  // is no receipt, or the error's message. Passing nullptr reads without a memo.
  const auto read = [&](SlotReceiptMemo* with, uint64_t& budget) {
    auto found = read_slot_receipt(root, workspace, name, 2, budget, with);
    return found ? (*found ? (*found)->sha256 : std::string("none")) : found.error().message;
  };
  uint64_t budget = kRetainedReceiptByteLimit;
  // Fills the memo, so that the first case, which changes nothing, can be answered from it.
  EXPECT_EQ(read(&memo, budget), sha256_hex(receipt));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    uint64_t fresh_budget = kRetainedReceiptByteLimit;
    // The read without a memo sets the expected answer, so no case needs one written out. It has
    // its own budget, as both reads subtract from theirs.
    const std::string fresh = read(nullptr, fresh_budget);
    uint64_t remembered_budget = kRetainedReceiptByteLimit;
    const uint64_t before = testing::bytes_read_by_this_thread();
    EXPECT_EQ(read(&memo, remembered_budget), fresh);
    // The string_view makes this a comparison of text; two const char pointers would be compared
    // by address.
    if (std::string_view(c.what) == "nothing") {
      // Answered without reading it again (the count's own reading is what it counts then).
      EXPECT_LT(testing::bytes_read_by_this_thread() - before, receipt.size());
    }
    // A remembered receipt costs as much of the budget as one that is read. Otherwise the combined
    // limit would depend on what the memo happened to hold.
    EXPECT_EQ(remembered_budget, fresh_budget);
  }
}

TEST_F(PackStore, AReceiptBelongsToItsGameFolderWorkspaceAndSlot) {
  ASSERT_TRUE(retain_pack_originals(game, name, 2, testing::plan_changes(game, {{"Mods/X.dll", "B"}})));
  const std::string receipt = testing::read_file(workspace / "receipt-2.json");
  const fs::path root = *resolve_retained_game_root(game);

  testing::SampleGame other_game;
  auto other_name = create_pack_workspace(other_game.folder());
  ASSERT_TRUE(other_name);
  // The foreign receipt is made for slot 2 and changed to slot 3 below. The slot then agrees with
  // the file's name, and only the game folder and workspace it belongs to are left to give it
  // away.
  ASSERT_TRUE(retain_pack_originals(other_game.folder(), *other_name, 2, {}));
  const std::string foreign = testing::read_file(other_game.folder() / *other_name / "receipt-2.json");

  struct Case {
    const char* what;
    std::string file;
    std::string bytes;
    uint64_t slot;
    std::string expected;
  };
  const fs::path copy = workspace / "receipt-3.json";
  // The repeated key is refused by the parser, before any identity is compared. Column 22 is the
  // closing quote of the second "version", counted from 1.
  const Case cases[] = {
      {"copied to another slot", "receipt-3.json", receipt, 3,
       "The retained pack receipt at " + copy.string() + " has an invalid identity."},
      {"from another game folder", "receipt-3.json", std::string(foreign).replace(foreign.find("\"slot\":2"), 8, "\"slot\":3"), 3,
       "The retained pack receipt at " + copy.string() + " has an invalid identity."},
      {"a repeated key", "receipt-3.json", R"({"version":1,"version":1})", 3,
       "The retained pack receipt at " + copy.string() + " is invalid: duplicate field `version` at line 1 column 22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::overwrite_file(workspace / c.file, c.bytes);
    uint64_t budget = kRetainedReceiptByteLimit;
    EXPECT_EQ(message_of(read_slot_receipt(root, workspace, name, c.slot, budget)), c.expected);
  }
  // Another workspace's receipt, renamed into this one.
  testing::overwrite_file(workspace / "receipt-2.json", receipt);
  // This name passes the naming rule, and the game folder and slot are those of the receipt. The
  // workspace name is the only part of the identity that differs.
  fs::create_directories(game / ".kestrine-pack-OtherOther12");
  fs::copy_file(workspace / "receipt-2.json", game / ".kestrine-pack-OtherOther12/receipt-2.json");
  uint64_t budget = kRetainedReceiptByteLimit;
  EXPECT_EQ(message_of(read_slot_receipt(root, game / ".kestrine-pack-OtherOther12", ".kestrine-pack-OtherOther12", 2,
                                         budget)),
            "The retained pack receipt at " + (game / ".kestrine-pack-OtherOther12/receipt-2.json").string() +
                " has an invalid identity.");
}

TEST_F(PackStore, LinkedFilesAreNeverTrusted) {
  const std::vector<RetainedSlot> pack = {apply_step(0, {{"Mods/X.dll", "B"}})};
  // A correct copy with a second name elsewhere could change behind the store's back.
  fs::create_hard_link(workspace / "backup/0/0", sample.tree().path("elsewhere"));
  // The copy still has the right contents, so comparing hashes would accept it. It is the second
  // name that gets it refused.
  EXPECT_EQ(message_of(check_pack_restore(game, name, pack)),
            "Refusing a linked retained pack file: " + (workspace / "backup/0/0").string());
  // Brings the copy back to a single name, so that the next check reaches the game file instead of
  // stopping here again.
  fs::remove(sample.tree().path("elsewhere"));

  fs::remove(game / "Mods/X.dll");
  // The link's target does not exist. The refusal is about the path being a link, whatever it
  // leads to.
  fs::create_symlink(sample.tree().path("elsewhere-file"), game / "Mods/X.dll");
  EXPECT_EQ(message_of(check_pack_restore(game, name, pack)),
            "Refusing to update through a linked path: " + (game / "Mods/X.dll").string());
  fs::remove(game / "Mods/X.dll");
  // Puts back the installed file the pack expects.
  write("Mods/X.dll", "B");

  fs::remove_all(workspace / "backup/0");
  fs::create_directories(sample.tree().path("outside/0"));
  // The slot's folder now leads outside the workspace, and removing the copies by path would reach
  // into that other folder.
  fs::create_directory_symlink(sample.tree().path("outside/0"), workspace / "backup/0");
  EXPECT_EQ(message_of(discard_pack_workspace(game, name, pack)),
            "Refusing to update through a linked path: " + (workspace / "backup/0").string());
  // The refusal comes before the receipt is removed, so the store still knows what slot 0 holds.
  EXPECT_TRUE(fs::exists(workspace / "receipt-0.json"));
}

TEST_F(PackStore, ARestoreCheckFollowsAPathThroughEveryStepThatChangedIt) {
  const std::vector<RetainedSlot> pack = apply_three_steps();
  const std::string conflict =
      "Pack restore conflict at Mods/X.dll: its current contents match neither the original nor the installed file. "
      "The current path was left untouched.";
  EXPECT_TRUE(check_pack_restore(game, name, pack));  // X.dll holds C
  write("Mods/X.dll", "B");                           // as if step 2 were restored already
  EXPECT_TRUE(check_pack_restore(game, name, pack));
  // A is the original of slot 0, but slot 2 is looked at first and knows only C and B. Being known
  // to an older step is not enough.
  for (const char* content : {"A", "something else"}) {
    write("Mods/X.dll", content);
    EXPECT_EQ(message_of(check_pack_restore(game, name, pack)), conflict) << content;
  }
  // A missing file is a conflict as well, because both steps that changed X.dll replaced an
  // existing file and neither knows it as absent.
  fs::remove(game / "Mods/X.dll");
  EXPECT_EQ(message_of(check_pack_restore(game, name, pack)), conflict);
}

TEST_F(PackStore, ARestoreStopsBeforeAnyFileChangesWhenTheStoreDisagrees) {
  const std::vector<RetainedSlot> pack = apply_three_steps();
  const Files after = game_files();
  struct Case {
    const char* what;
    std::function<void()> tamper;
    std::function<void()> undo;
    std::string expected;
  };
  const std::string receipt0 = testing::read_file(workspace / "receipt-0.json");
  // Each case undoes its own change, so they do not depend on each other. removed-0-1 is where
  // new.txt, target 1 of slot 0, goes when it is restored; other contents already lying there
  // would get in its way.
  const Case cases[] = {
      {"a deleted copy", [&] { fs::remove(workspace / "backup/1/0"); },
       [&] { testing::overwrite_file(workspace / "backup/1/0", "old"); },
       "The original backup for Mods/old.txt is missing or changed at " + (workspace / "backup/1/0").string() + "."},
      {"a changed moved-aside file", [&] { testing::overwrite_file(workspace / "removed-0-1", "x"); },
       [&] { fs::remove(workspace / "removed-0-1"); },
       "The removed pack file at " + (workspace / "removed-0-1").string() + " has changed."},
      {"a missing receipt", [&] { fs::remove(workspace / "receipt-0.json"); },
       [&] { testing::overwrite_file(workspace / "receipt-0.json", receipt0); },
       "The retained pack receipt for slot 0 is missing."},
      {"a file the user changed", [&] { write("Mods/new.txt", "mine"); }, [&] { write("Mods/new.txt", "new"); },
       "Pack restore conflict at Mods/new.txt: its current contents match neither the original nor the installed "
       "file. The current path was left untouched."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.tamper();
    // Taken after the tampering, since the last case edits a game file itself. The comparison is
    // then about what the check did.
    const Files tampered = game_files();
    EXPECT_EQ(message_of(check_pack_restore(game, name, pack)), c.expected);
    EXPECT_EQ(game_files(), tampered);
    c.undo();
    // Accepting the pack again shows that the tampering alone caused the refusal and that the
    // failed check left nothing behind.
    EXPECT_TRUE(check_pack_restore(game, name, pack));
  }
  EXPECT_EQ(game_files(), after);

  // Restoring one slot checks it the same way first.
  fs::remove(workspace / "backup/2/0");
  // X.dll holds C, which slot 2 expects, so the missing copy of B is the only reason to refuse.
  // The path must stay as it is, since there is nothing to put in its place.
  EXPECT_EQ(message_of(restore_pack_slot(game, name, 2, pack[2].package.targets)),
            "The original backup for Mods/X.dll is missing or changed at " + (workspace / "backup/2/0").string() + ".");
  EXPECT_EQ(game_files(), after);

  // A profile whose receipt differs from the one on disk.
  std::vector<RetainedSlot> edited = pack;
  // Changes a copy of the pack, so the receipt on disk and the original list stay as they were.
  edited[1].package.targets[0].relative_path = "Mods/other.txt";
  EXPECT_EQ(message_of(check_pack_restore(game, name, edited)),
            "The retained pack receipt for slot 1 does not match the profile.");
}

TEST_F(PackStore, ATargetUnderAnAbandonedBrandFolderIsRestoredUnderTheCurrentOne) {
  const fs::path root = *resolve_retained_game_root(game);
  // Only the current brand's Mods folder exists at first, so paths under the old one have nowhere
  // else to go.
  fs::create_directories(game / "Kestrine/Mods");
  EXPECT_EQ(rebase_retained_path(root, "Corvane/Mods/Foo/Foo.dll"), fs::path("Kestrine/Mods/Foo/Foo.dll"));
  // The old folder's name is recognised in lower case and with backslashes, and the result uses
  // the current spelling and separators.
  EXPECT_EQ(rebase_retained_path(root, "corvane\\userdata\\Foo.cfg"), fs::path("Kestrine/userdata/Foo.cfg"))
      << "the home folder of UserData is Kestrine when neither has one";
  EXPECT_EQ(rebase_retained_path(root, "Kestrine/Mods/Foo/Foo.dll"), fs::path("Kestrine/Mods/Foo/Foo.dll"));
  EXPECT_EQ(rebase_retained_path(root, "BepInEx/plugins/a.dll"), fs::path("BepInEx/plugins/a.dll"));
  // Once the old location exists, the same path that was moved to Kestrine above is left alone.
  fs::create_directories(game / "Corvane/Mods/Foo");
  EXPECT_EQ(rebase_retained_path(root, "Corvane/Mods/Foo/Foo.dll"), fs::path("Corvane/Mods/Foo/Foo.dll"));
}

TEST_F(PackStore, DiscardRemovesWhatTheReceiptsAndTheProfileKnow) {
  const std::vector<RetainedSlot> pack = apply_three_steps();
  // Slot 5 reached the disk but never the profile; slot 1's receipt is gone.
  apply_step(5, {{"Mods/late.txt", "late"}});
  fs::remove(workspace / "receipt-1.json");
  // Neither source is enough alone: slot 5 is known only from its receipt on disk, slot 1 only
  // from pack. The steps are still in effect here, so a discard does not require that they were
  // restored first.
  ASSERT_TRUE(discard_pack_workspace(game, name, pack));
  EXPECT_FALSE(fs::exists(workspace));
}

TEST_F(PackStore, DiscardLeavesAnythingUnexpected) {
  const std::vector<RetainedSlot> pack = apply_three_steps();
  testing::overwrite_file(workspace / "backup/2/0", "edited by hand");
  // Compared after the refusal to show that all copies are checked before the first one is
  // removed. Slots 0 and 1 are in order and still lose nothing.
  const Files stored = testing::tree_snapshot(workspace);
  EXPECT_EQ(message_of(discard_pack_workspace(game, name, pack)),
            "The original backup for Mods/X.dll is missing or changed at " + (workspace / "backup/2/0").string() + ".");
  EXPECT_EQ(testing::tree_snapshot(workspace), stored);
  testing::overwrite_file(workspace / "backup/2/0", "B");

  // A file placed by hand stops the discard at its folder, after the copies beside it are gone.
  testing::overwrite_file(workspace / "backup/0/notes.txt", "mine");
  // Folders are removed only when empty, which is what preserves files the store does not know.
  // Error 39 is the number Linux gives for a folder that is not empty.
  const std::string kept = "Could not remove the retained pack folder " + (workspace / "backup/0").string() +
                           ". Any unexpected files were preserved: Directory not empty (os error 39)";
  EXPECT_EQ(message_of(discard_pack_workspace(game, name, pack)), kept);
  // Unlike the changed copy, a stray file is noticed only while removing, so this discard stops
  // halfway. The calls below have to carry on from there.
  EXPECT_FALSE(fs::exists(workspace / "backup/0/0"));
  EXPECT_EQ(testing::read_file(workspace / "backup/0/notes.txt"), "mine");
  fs::remove(workspace / "backup/0/notes.txt");

  // Staging files an interrupted receipt write or original copy left are the store's own: they go
  // with the workspace. A file of another name beside them stops the discard.
  testing::overwrite_file(workspace / "pending-Ab12Cd", "{\"vers");
  testing::overwrite_file(workspace / "backup/1/pending-Cd34Ef", "part of an original");
  // Starting with pending- does not make a file the store's own: "notes" has five characters where
  // the two staging files have six after the prefix.
  testing::overwrite_file(workspace / "pending-notes", "mine");
  EXPECT_EQ(message_of(discard_pack_workspace(game, name, pack)),
            "Could not remove the retained pack folder " + workspace.string() +
                ". Any unexpected files were preserved: Directory not empty (os error 39)");
  // All the rest went, including the copies and receipts of every slot and both staging files.
  // Only the unknown file holds the workspace folder in place.
  EXPECT_EQ(testing::tree_snapshot(workspace), (Files{{"pending-notes", "mine"}}));
  fs::remove(workspace / "pending-notes");
  // No receipts are left by now, so pack alone says what to expect, and copies that are already
  // gone do not count as missing.
  EXPECT_TRUE(discard_pack_workspace(game, name, pack));
  EXPECT_FALSE(fs::exists(workspace));
}

TEST_F(PackStore, AWorkspaceNameIsCheckedBeforeItIsUsed) {
  // Joined to the game folder, this name would mean its parent. The second one has the right
  // prefix but climbs out through the part after it, so the whole name has to be checked.
  EXPECT_EQ(message_of(retain_pack_originals(game, "..", 0, {})), "Invalid retained pack folder name.");
  EXPECT_EQ(message_of(discard_pack_workspace(game, ".kestrine-pack-../../../..", {})),
            "Invalid retained pack folder name.");
  // This name passes the rule, so the error comes from looking at the disk. Opening a missing
  // workspace fails, whereas discarding one counts as done.
  EXPECT_EQ(message_of(open_pack_workspace(game, ".kestrine-pack-Missing12345")),
            "Could not inspect " + (game / ".kestrine-pack-Missing12345").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kestrine::mod_profile
