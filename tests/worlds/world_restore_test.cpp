// Restoring a world backup and finishing or undoing an interrupted restore, through the commands
// the page calls.
#include "worlds/world_restore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "base/fault_injection.h"
#include "base/json.h"
#include "base/sha256.h"
#include "fixtures/processes.h"
#include "fixtures/update_workspace.h"
#include "fixtures/world_restore_setup.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using kestrine::testing::Files;
using kestrine::testing::names_in;
using kestrine::testing::read_file;
using kestrine::testing::RestoreSetup;
using kestrine::testing::SwapPoint;
using kestrine::testing::tree_snapshot;
using kestrine::testing::world_a;
using kestrine::testing::world_b;
using kestrine::testing::world_files;

// The leading space lets this follow directly on a sentence that ends in a full stop. The tests
// compare whole messages, so a case has to add the suffix exactly where the command does; the
// refusal for a running server, for one, comes without it.
const std::string kRestoreSuffix =
    " Read World recovery before taking another action; a prepared or pending restore may have been retained.";
// Recovery adds this to some refusals and not to others. A wrong direction, an empty save folder
// text, an absent journal and a revision that does not match at the start are answered without it,
// so the expected texts below spell out which form applies.
const std::string kRecoverySuffix = " Recovery remains pending. Read its current state before choosing another action.";

// The fixture's tree writes to paths relative to its root, while the tests hold absolute paths, so
// the path is converted first. The file has to lie under that root: a path outside it would come
// out starting with "..".
void write_into(const RestoreSetup& setup, const fs::path& file, std::string_view bytes) {
  setup.world.server.tree.write(fs::relative(file, setup.world.server.tree.root()).string(), bytes);
}

// This is the plain case the others build on: world_b is live, world_a is in the backup, and after
// the restore the old world exists both as an undo backup and as the displaced folder in the
// workspace.
TEST(RestoreServerWorldBackupTest, SwapsInTheBackupAndKeepsTheOldWorldTwice) {
  RestoreSetup setup;
  // Taken before the restore, because afterwards the live folder holds another world and this
  // revision could no longer be read from it. It is what the journal must give as its before
  // revision.
  const std::string before_world = setup.world.world_revision();
  auto restored = setup.restore();
  ASSERT_TRUE(restored) << restored.error().message;

  EXPECT_EQ(world_files(setup.world.save), world_a());
  // The answer is compared with a fresh reading of the folder, so a revision merely copied from
  // the backup's record would not be enough if the files on disk differed from it.
  EXPECT_EQ(restored->world_revision, setup.world.world_revision());
  EXPECT_FALSE(restored->pending);
  EXPECT_FALSE(fs::exists(setup.world.store() / "pending.json"));

  // One more backup, "Before restore", holding the old world.
  ASSERT_EQ(restored->backups.size(), 2u);
  // The backup is looked up by its label because the test does not depend on the order of the
  // list. The check that follows must stop the test on a miss, since the iterator is dereferenced
  // right after it.
  const auto undo = std::find_if(restored->backups.begin(), restored->backups.end(),
                                 [](const BackupSummary& b) { return b.label == "Before restore"; });
  ASSERT_NE(undo, restored->backups.end());
  EXPECT_EQ(world_files(setup.world.store() / "backups" / undo->id / "payload"), world_b());

  // The workspace keeps the displaced world and the journal, filed as finished.
  const fs::path workspace = setup.workspace();
  EXPECT_TRUE(workspace.filename().string().starts_with("restore-"));
  // There is no "staged" here: that folder was the copy of the backup, and it became the live save
  // folder when it was moved into place.
  EXPECT_EQ(names_in(workspace), (std::vector<std::string>{"displaced", "finished.json"}));
  EXPECT_EQ(world_files(workspace / "displaced"), world_b());
  const PendingRecord journal = json::from_text<PendingRecord>(read_file(workspace / "finished.json")).value();
  EXPECT_EQ(journal.transaction_id, workspace.filename().string());
  // In the journal "after" stands for the selected backup and the world it brings in, "before" for
  // the displaced world and the undo backup made of it. Recovery's finish leads to the after side
  // and undo to the before side.
  EXPECT_EQ(journal.after_backup_id, setup.backup_id);
  EXPECT_EQ(journal.after_backup_revision, setup.backup_revision);
  EXPECT_EQ(journal.before_backup_id, undo->id);
  EXPECT_EQ(journal.before_backup_revision, undo->revision);
  EXPECT_EQ(journal.before_world_revision, before_world);
  EXPECT_EQ(journal.after_world_revision, *restored->world_revision);
  EXPECT_EQ(journal.save_directory, setup.world.save.string());
}

// The commonest reasons to want a backup back: the save folder was deleted, or lost its SaveData
// file. The backup takes the folder's place; there is nothing to make an undo backup of, and what a
// damaged folder held is kept in the workspace, which the answer names.
TEST(RestoreServerWorldBackupTest, RestoresOverAMissingFolderOrOneWithoutSaveData) {
  // The workspace lists differ by one name. With a missing folder nothing is moved out, so no
  // "displaced" appears; a folder without SaveData is still moved out and kept.
  const struct {
    testing::LiveFolder live;
    std::vector<std::string> workspace;
  } cases[] = {
      {testing::LiveFolder::Missing, {"finished.json"}},
      {testing::LiveFolder::WithoutSaveData, {"displaced", "finished.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.live));
    RestoreSetup setup(c.live);
    const WorldState read = setup.world.read();
    // What the page reads and sends back: the folder's state and the revision of what it holds.
    EXPECT_EQ(read.save_folder_state, c.live == testing::LiveFolder::Missing ? "missing" : "incomplete");
    // An absent revision is compared as empty text, so the same line serves a state that has no
    // revision and one that has.
    EXPECT_EQ(read.world_revision.value_or(""), setup.live_revision());
    const std::string before_world = setup.live_revision();

    auto restored = setup.restore();
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(world_files(setup.world.save), world_a());
    EXPECT_EQ(restored->world_revision, setup.world.world_revision());
    EXPECT_EQ(restored->save_folder_state, "complete");
    EXPECT_EQ(restored->problem, std::nullopt);
    EXPECT_FALSE(restored->pending);
    // The one backup is the one the setup made. In the ordinary case above the count is 2, because
    // the undo backup is added to it.
    EXPECT_EQ(restored->backups.size(), 1u);  // no "Before restore" backup
    const fs::path workspace = setup.workspace();
    EXPECT_EQ(names_in(workspace), c.workspace);
    const PendingRecord journal = json::from_text<PendingRecord>(read_file(workspace / "finished.json")).value();
    // Empty text in both undo fields is how the journal records that no undo backup exists. The
    // before world revision is still filled from what was read, so recovery can tell what stood
    // there.
    EXPECT_EQ(journal.before_backup_id, "");
    EXPECT_EQ(journal.before_backup_revision, "");
    EXPECT_EQ(journal.before_world_revision, before_world);
    EXPECT_EQ(journal.after_backup_id, setup.backup_id);
    // The notice tells where displaced files were kept, so it has to be absent when there were
    // none to keep.
    if (c.live == testing::LiveFolder::Missing) {
      EXPECT_EQ(restored->notice, std::nullopt);
    } else {
      EXPECT_EQ(world_files(workspace / "displaced"), testing::world_b_without_save_data());
      EXPECT_EQ(restored->notice, "The save folder held no SaveData file, so no undo backup could be made of it. Its "
                                  "files were kept in " +
                                      (workspace / "displaced").string() + ".");
    }
  }
}

// A restore brings the world back as it was: each file's modification time and the folders' modes
// come from the backup, not from the time and the defaults of the restore.
TEST(RestoreServerWorldBackupTest, FileTimesAndFolderModesAreRestored) {
  // This test builds the world itself instead of using RestoreSetup, because the times and modes
  // have to be in place before the backup is taken.
  testing::ServerWorld world(world_a());
  const fs::path save = world.save;
  // utimensat takes the access time first and the modification time second. Both are set to a
  // moment well in the past, so a file that simply got the time of the restore cannot pass the
  // check below.
  const timespec old_times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  for (const auto& [path, bytes] : world_a()) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (save / path).c_str(), old_times, 0), 0) << path;
  }
  // The two folders get different modes, so a restore that gave one mode to both would fail one of
  // the checks. Both modes keep the owner's full access, which the test needs to go on reading and
  // replacing the files.
  fs::permissions(save, fs::perms(0750));
  fs::permissions(save / "Player", fs::perms(0700));
  auto created = create_server_world_backup(world.server.services, world.request(), world.world_revision());
  ASSERT_TRUE(created) << created.error().message;
  // The live world has to differ from the backup before the restore, which is otherwise refused
  // because the backup already matches the save folder.
  world.write_world(world_b());
  auto restored = restore_server_world_backup(world.server.services, world.request(), world.world_revision(),
                                              created->backups[0].id, created->backups[0].revision);
  ASSERT_TRUE(restored) << restored.error().message;
  ASSERT_EQ(world_files(save), world_a());
  for (const auto& [path, bytes] : world_a()) {
    struct stat st;
    ASSERT_EQ(::stat((save / path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000) << path;
  }
  // The mask keeps the nine permission bits and drops the special ones. A folder that inherited
  // the set-group-ID bit from its parent would read as 02750, and 02750 masked with 0777 is 0750,
  // as expected.
  EXPECT_EQ(fs::status(save).permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_EQ(fs::status(save / "Player").permissions() & fs::perms::all, fs::perms(0700));
}

// The journal must be on disk before the first live folder moves: its bytes are flushed before it
// is renamed into place, and its folder is flushed after; a flush that fails stops the restore
// there, before anything live moves.
TEST(RestoreServerWorldBackupTest, TheJournalIsOnDiskBeforeTheFirstLiveFolderMoves) {
  // The test has two runs. This one records the disk's state at each file operation to learn the
  // order and the number of the flush after the journal's move; the second run, on a fresh setup,
  // makes exactly that operation fail. It relies on both runs performing the same number of
  // operations up to that point.
  RestoreSetup scratch;
  const fs::path store = scratch.world.store();
  const fs::path journal = store / "pending.json";
  // One record is made per file operation, and the observer is called before the operation is
  // carried out. The three flags therefore show what earlier operations left behind, not the
  // effect of the one named in "what".
  struct Step {
    std::string what;
    bool journal_staged;  // a staging file holding the journal's bytes lies in the store
    bool journal_in_place;
    bool live_in_place;
  };
  std::vector<Step> steps;
  std::mutex steps_mutex;  // the backup before the restore copies its files on several threads
  {
    auto plan = FaultPlan::observe([&](std::string_view what) {
      std::lock_guard lock(steps_mutex);
      bool staged = false;
      for (const std::string& name : names_in(store)) {
        // Other files can be staged under a ".tmp" name too, so the content decides: the journal
        // is recognised by its transactionId key. The name is tested first so that folders and
        // other entries in the store are not opened as files.
        if (name.starts_with(".tmp") && read_file(store / name).find("\"transactionId\"") != std::string::npos) {
          staged = true;
        }
      }
      steps.push_back({std::string(what), staged, fs::exists(journal), fs::exists(scratch.world.save)});
    });
    auto restored = scratch.restore();
    ASSERT_TRUE(restored) << restored.error().message;
  }
  // These are the first steps at which the journal is seen in place and the live folder is seen
  // gone. As states are recorded before the operation, the move that caused the change is the step
  // before the one found.
  const auto placed = std::find_if(steps.begin(), steps.end(), [](const Step& s) { return s.journal_in_place; });
  const auto live_moved = std::find_if(steps.begin(), steps.end(), [](const Step& s) { return !s.live_in_place; });
  ASSERT_NE(placed, steps.end());
  ASSERT_NE(live_moved, steps.end());
  // Besides being the point of the test, this order is needed by the search below, which walks
  // from placed up to live_moved and would run past the end if they were the other way round.
  ASSERT_LT(placed, live_moved);
  // The step just before the journal appears is its move; the staged journal was flushed before it.
  const auto move = placed - 1;
  EXPECT_EQ(move->what, "move");
  // The flag is true at the flush itself, which shows that the journal's bytes were already in the
  // staging file when it was flushed. A flush of an empty file followed by the write would not
  // count.
  EXPECT_TRUE(std::any_of(steps.begin(), move, [](const Step& s) { return s.what == "sync file" && s.journal_staged; }));
  // Its folder is flushed before the live folder moves.
  EXPECT_TRUE(std::any_of(placed, live_moved, [](const Step& s) { return s.what == "sync folder"; }));

  // That flush failing fails the restore with the move's message; nothing live has moved, and the
  // journal left in place can be ended either way.
  const uint64_t flush = static_cast<uint64_t>(placed - steps.begin()) + 1;
  RestoreSetup setup;
  {
    auto plan = FaultPlan::fail_at(flush);
    ::testing::internal::CaptureStderr();
    auto restored = setup.restore();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(plan.stopped_at(), "sync folder");
    ASSERT_FALSE(restored);
    // The staging file's full name is not known to the test, so the message is checked by its
    // beginning and its end, leaving out the part after ".tmp".
    EXPECT_TRUE(restored.error().message.starts_with("Could not move " + (setup.world.store() / ".tmp").string()))
        << restored.error().message;
    EXPECT_TRUE(restored.error().message.ends_with(" to " + (setup.world.store() / "pending.json").string() +
                                                   ": Injected failure at sync folder" + kRestoreSuffix))
        << restored.error().message;
  }
  EXPECT_EQ(world_files(setup.world.save), world_b());
  // The staged copy alone shows how far the restore came: no "displaced", so the live folder was
  // not moved, and no filed journal, so the restore still counts as pending.
  EXPECT_EQ(names_in(setup.workspace()), std::vector<std::string>{"staged"});
  // With no live folder moved, undo has no world to put back. What it has to do is end the pending
  // state and leave the old world where it is.
  auto undone = setup.recover("undo");
  ASSERT_TRUE(undone) << undone.error().message;
  EXPECT_EQ(world_files(setup.world.save), world_b());
}

// The cases share one pattern: spoil a fresh setup, take a snapshot, run the command, then compare
// the message and the snapshot. Each case has its own setup, so damage done by one cannot cause
// the refusal of the next.
TEST(RestoreServerWorldBackupTest, RefusesBadRequestsWithoutChangingAnything) {
  const struct {
    const char* label;
    // Runs before the snapshot is taken, so its own changes belong to the expected state and are
    // not mistaken for changes made by the command.
    std::function<void(RestoreSetup&)> arrange;
    std::function<Result<WorldState>(const RestoreSetup&)> run;
    // Holds the complete text, suffix included, because the refusal for a running server has none
    // and a shared ending would be wrong for it.
    std::string message;
  } cases[] = {
      {"a pending restore", [](RestoreSetup& s) { fs::create_directory(s.world.store() / "pending.json"); },
       [](const RestoreSetup& s) { return s.restore(); },
       "A native save-folder restore is pending. Read World recovery and explicitly finish or undo it before "
       "launching or changing the data folder." + kRestoreSuffix},
      {"a backup id with a separator", [](RestoreSetup& s) { s.backup_id = "../backups"; },
       [](const RestoreSetup& s) { return s.restore(); }, "The backup ID is invalid." + kRestoreSuffix},
      {"a backup id with an underscore", [](RestoreSetup& s) { s.backup_id = "backup_1"; },
       [](const RestoreSetup& s) { return s.restore(); }, "The backup ID is invalid." + kRestoreSuffix},
      {"a stale backup revision", [](RestoreSetup& s) { s.backup_revision = sha256_hex("older"); },
       [](const RestoreSetup& s) { return s.restore(); },
       "The selected backup changed. Read its current revision before continuing." + kRestoreSuffix},
      {"a stale world revision", [](RestoreSetup&) {},
       [](const RestoreSetup& s) {
         // The command is called directly here so that a wrong world revision can be sent; the
         // setup's own restore() supplies the current one and would never reach this refusal.
         return restore_server_world_backup(s.world.server.services, s.world.request(), sha256_hex("older"),
                                            s.backup_id, s.backup_revision);
       },
       "The current save folder changed. Read its state again before restoring." + kRestoreSuffix},
      {"a live world that already matches", [](RestoreSetup& s) { s.world.write_world(world_a()); },
       [](const RestoreSetup& s) { return s.restore(); },
       "The selected backup already matches the complete native save folder. No restore is needed." +
           kRestoreSuffix},
      {"64 backups",
       [](RestoreSetup& s) {
         // The setup already holds one backup, so 63 more folders bring the count to 64. They are
         // empty, which is enough: entries are counted, and the restore must stop before it makes
         // the undo backup that would be number 65.
         for (int i = 0; i < 63; ++i) fs::create_directory(s.world.store() / "backups" / ("kept-" + std::to_string(i)));
       },
       [](const RestoreSetup& s) { return s.restore(); },
       "A restore needs space for a retained undo backup, but this data folder already has 64 backups. No files "
       "were changed." + kRestoreSuffix},
      {"no store", [](RestoreSetup& s) { fs::rename(s.world.store(), s.world.server.tree.path("moved-store")); },
       [](const RestoreSetup& s) { return s.restore(); },
       "No save backups were found in this data folder." + kRestoreSuffix},
      {"a running server", [](RestoreSetup& s) { s.world.server.run("SonsOfTheForestDS.exe"); },
       [](const RestoreSetup& s) { return s.restore(); },
       "Stop the Sons of the Forest dedicated server before making changes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RestoreSetup setup;
    c.arrange(setup);
    const Files before = tree_snapshot(setup.world.server.data());
    auto refused = c.run(setup);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message);
    // An unchanged live world would not be enough. The snapshot covers the whole data folder, so a
    // workspace, a staging file or an undo backup left behind by a refused restore would also show
    // up here.
    EXPECT_EQ(tree_snapshot(setup.world.server.data()), before);
  }
}

// A missing folder or one without SaveData is restored over only while it is as the page read it.
TEST(RestoreServerWorldBackupTest, AMissingOrIncompleteFolderMustBeAsItWasRead) {
  const std::string changed = "The current save folder changed. Read its state again before restoring." + kRestoreSuffix;
  const struct {
    const char* label;
    testing::LiveFolder live;
    // Runs after the revision was read, in the gap between the page showing the state and the user
    // asking for the restore.
    std::function<void(RestoreSetup&)> arrange;
  } cases[] = {
      {"a missing folder made again", testing::LiveFolder::Missing,
       [](RestoreSetup& s) { s.world.write_world({{"notes.txt", "x"}}); }},
      {"a folder read as missing that holds a world", testing::LiveFolder::Missing,
       [](RestoreSetup& s) { s.world.write_world(world_b()); }},
      {"an incomplete folder that changed", testing::LiveFolder::WithoutSaveData,
       [](RestoreSetup& s) { write_into(s, s.world.save / "notes.txt", "x"); }},
      {"an incomplete folder that is gone", testing::LiveFolder::WithoutSaveData,
       [](RestoreSetup& s) { fs::remove_all(s.world.save); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RestoreSetup setup(c.live);
    // Read before the folder is changed and sent unaltered below. Using setup.restore() instead
    // would send the revision as it is after the change, and nothing would look stale.
    const std::string read = setup.live_revision();
    c.arrange(setup);
    const Files before = tree_snapshot(setup.world.server.data());
    auto refused = restore_server_world_backup(setup.world.server.services, setup.world.request(), read,
                                               setup.backup_id, setup.backup_revision);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, changed);
    EXPECT_EQ(tree_snapshot(setup.world.server.data()), before);
  }
}

// The swap has two moves: live to "displaced", then "staged" to live. The cases stop it before the
// first, between the two and after the second, and recovery has to reach the same end result from
// each point in both directions.
TEST(RecoverServerWorldRestoreTest, EndsAnInterruptedRestoreInEitherDirectionFromEveryState) {
  const struct {
    SwapPoint stopped;
    const char* direction;
    Files live;
    // The workspace keeps the world that is not live: "displaced" after a finish, "staged" after
    // an undo. The second name is the filed journal, and the check below reads it by that
    // position, so the order of the two names matters.
    std::vector<std::string> workspace;
  } cases[] = {
      {SwapPoint::Before, "finish", world_a(), {"displaced", "finished.json"}},
      {SwapPoint::Before, "undo", world_b(), {"staged", "undone.json"}},
      {SwapPoint::Between, "finish", world_a(), {"displaced", "finished.json"}},
      {SwapPoint::Between, "undo", world_b(), {"staged", "undone.json"}},
      {SwapPoint::After, "finish", world_a(), {"displaced", "finished.json"}},
      {SwapPoint::After, "undo", world_b(), {"staged", "undone.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "stopped at " << static_cast<int>(c.stopped) << ", " << c.direction);
    RestoreSetup setup;
    testing::stop_restore_at(setup, c.stopped);
    // The bytes are kept now because recovery moves the journal out of the store. They serve
    // twice: their hash must be the revision the page is given, and the filed journal must hold
    // exactly the same bytes.
    const std::string journal = read_file(setup.world.store() / "pending.json");

    const WorldState pending = setup.world.read();
    ASSERT_TRUE(pending.pending);
    EXPECT_EQ(pending.pending->revision, sha256_hex(journal));
    EXPECT_EQ(pending.pending->detail, kPendingRestoreDetail);
    EXPECT_EQ(pending.problem, std::nullopt);  // a live folder moved away by the restore is no problem
    // With an empty save folder text the read describes the journal's save folder.
    auto of_journal = read_server_world(setup.world.server.services, setup.world.request_for(""));
    ASSERT_TRUE(of_journal) << of_journal.error().message;
    EXPECT_EQ(of_journal->save_directory, setup.world.save.string());

    auto recovered = setup.recover(c.direction);
    ASSERT_TRUE(recovered) << recovered.error().message;
    EXPECT_FALSE(recovered->pending);
    EXPECT_EQ(world_files(setup.world.save), c.live);
    EXPECT_EQ(names_in(setup.workspace()), c.workspace);
    EXPECT_EQ(read_file(setup.workspace() / c.workspace[1]), journal);
    EXPECT_FALSE(fs::exists(setup.world.store() / "pending.json"));
    // One is the setup's backup and the other the undo backup made before the swap. Undoing the
    // restore does not remove it, so the count is the same in both directions.
    EXPECT_EQ(recovered->backups.size(), 2u);
  }
}

// A restore over a missing folder, or one without SaveData, is recovered like any other: finish
// brings the backup in, undo brings back what stood there (nothing, or the incomplete folder).
TEST(RecoverServerWorldRestoreTest, EndsARestoreOverAMissingOrIncompleteFolderEitherWay) {
  // Missing has no Between case: with no live folder to move out, the swap is the single move of
  // "staged" into place, so there is no state between two moves to stop in.
  const struct {
    testing::LiveFolder live;
    SwapPoint stopped;
  } cases[] = {
      {testing::LiveFolder::Missing, SwapPoint::Before},
      {testing::LiveFolder::Missing, SwapPoint::After},
      {testing::LiveFolder::WithoutSaveData, SwapPoint::Before},
      {testing::LiveFolder::WithoutSaveData, SwapPoint::Between},
      {testing::LiveFolder::WithoutSaveData, SwapPoint::After},
  };
  for (const auto& c : cases) {
    // The loop variable is a std::string so that the comparison with "finish" below compares text;
    // with plain character pointers it would compare addresses.
    for (const std::string direction : {"finish", "undo"}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(c.live) << " stopped at " << static_cast<int>(c.stopped)
                                        << ", " << direction);
      RestoreSetup setup(c.live);
      testing::stop_restore_at(setup, c.stopped);
      const WorldState pending = setup.world.read();
      ASSERT_TRUE(pending.pending);
      auto recovered = setup.recover(direction);
      ASSERT_TRUE(recovered) << recovered.error().message;
      EXPECT_FALSE(recovered->pending);
      EXPECT_FALSE(fs::exists(setup.world.store() / "pending.json"));
      // Empty when the save folder was missing to begin with. It then stands for "no folder",
      // which the checks below keep apart from a folder without files.
      const std::optional<Files> before = setup.before_files();
      if (direction == "finish") {
        EXPECT_EQ(world_files(setup.world.save), world_a());
        if (before) {
          EXPECT_EQ(world_files(setup.workspace() / "displaced"), *before);
        }
        EXPECT_TRUE(fs::exists(setup.workspace() / "finished.json"));
      } else {
        if (before) {
          EXPECT_EQ(world_files(setup.world.save), *before);
        } else {
          // Undoing a restore over a missing folder has to leave no folder at all. An empty one
          // would be a different state from the one the restore started with.
          EXPECT_FALSE(fs::exists(setup.world.save));
        }
        EXPECT_EQ(names_in(setup.workspace()), (std::vector<std::string>{"staged", "undone.json"}));
        EXPECT_EQ(world_files(setup.workspace() / "staged"), world_a());
      }
      // No undo backup was made for these folders, so the setup's own backup is still the only
      // one, whichever way the restore ended.
      EXPECT_EQ(recovered->backups.size(), 1u);
    }
  }
}

// The journal is checked again just before every folder move of a recovery: one replaced after the
// last recognition, just before the move, stops the move.
TEST(RecoverServerWorldRestoreTest, AJournalReplacedJustBeforeAMoveStopsIt) {
  // The guards read the process list last just before a move: count the readings up to the
  // recovery's first move in a scratch run.
  uint64_t last_reading_before_move = 0;
  {
    // Stopped between the moves, a finish has one world folder left to move, so the first move
    // seen in this run is the one the test wants to catch.
    RestoreSetup scratch;
    testing::stop_restore_at(scratch, SwapPoint::Between);
    testing::WatchedProcessList watched(scratch.world.server.process_list, {});
    bool moved = false;
    auto plan = FaultPlan::observe([&](std::string_view what) {
      // The flag keeps the first move and ignores later ones such as the filing of the journal,
      // which would overwrite the count with a larger one.
      if (what == "move" && !moved) {
        moved = true;
        last_reading_before_move = watched.calls();
      }
    });
    // The services are put together by hand so that the guards read the process list through the
    // watcher; the setup's own services would go round it.
    ServerGuardServices services{watched, scratch.world.server.record};
    ASSERT_TRUE(recover_server_world_restore(services, scratch.world.request(), scratch.pending_revision(), "finish"));
    // Without a move the number would still be 0 and could match no reading, so the second run
    // would test nothing.
    ASSERT_TRUE(moved);
  }
  RestoreSetup setup;
  testing::stop_restore_at(setup, SwapPoint::Between);
  const fs::path journal = setup.world.store() / "pending.json";
  // Read before the command starts, so the request is valid when it is first checked. The journal
  // is changed only later, while the command is running.
  const std::string revision = setup.pending_revision();
  testing::WatchedProcessList watched(setup.world.server.process_list, [&](uint64_t call) {
    // The same journal, written in its other valid form: another revision.
    if (call == last_reading_before_move) {
      const PendingRecord record = json::from_text<PendingRecord>(read_file(journal)).value();
      // The record's values stay the same and only the way the text is written differs. As the
      // revision is a hash of the journal's bytes, that is enough to make it another journal for
      // the guard.
      write_into(setup, journal, json::to_text(record));
    }
  });
  const Files before = world_files(setup.world.server.data());
  ServerGuardServices services{watched, setup.world.server.record};
  auto refused = recover_server_world_restore(services, setup.world.request(), revision, "finish");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "The pending restore changed. Read its current state before choosing finish or undo." + kRecoverySuffix);
  // Also proves that the watcher's callback really ran and rewrote the journal; otherwise the
  // refusal could have had another cause.
  EXPECT_NE(setup.pending_revision(), revision);
  EXPECT_FALSE(fs::exists(setup.world.save));
  EXPECT_EQ(names_in(setup.workspace()), (std::vector<std::string>{"displaced", "staged"}));
  Files after = world_files(setup.world.server.data());
  // The journal is taken out of both sets because the test itself rewrote it. The files that
  // remain must be the same as before the call.
  after.erase(fs::relative(journal, setup.world.server.data()).string());
  Files expected = before;
  expected.erase(fs::relative(journal, setup.world.server.data()).string());
  EXPECT_EQ(after, expected);
}

// Nothing seen before a move is trusted after it: a folder changed between the two moves of a
// finish is seen by the recognition that follows the first move, and the second never happens.
TEST(RecoverServerWorldRestoreTest, AFolderChangedBetweenTwoMovesStopsTheSecond) {
  RestoreSetup setup;
  testing::stop_restore_at(setup, SwapPoint::Before);
  const fs::path displaced = setup.workspace() / "displaced";
  // Limits the edit to one time, and lets the test check afterwards that the edit happened at all.
  bool changed = false;
  auto plan = FaultPlan::observe([&](std::string_view what) {
    // The flush after the live folder's move: it stands in the workspace now.
    if (!changed && what == "sync folder" && fs::exists(displaced)) {
      changed = true;
      write_into(setup, displaced / "Player/inventory.json", "[9]");
    }
  });
  auto refused = setup.recover("finish");
  ASSERT_TRUE(changed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "The live save or retained restore folders no longer match a recognized before, between, or after state. "
            "All folders were preserved; finish and undo are blocked." + kRecoverySuffix);
  // The first move is not taken back when recovery stops. The save folder stays absent, both
  // worlds lie in the workspace, and the journal below keeps the restore pending.
  EXPECT_FALSE(fs::exists(setup.world.save));
  EXPECT_EQ(names_in(setup.workspace()), (std::vector<std::string>{"displaced", "staged"}));
  EXPECT_EQ(world_files(setup.workspace() / "staged"), world_a());
  EXPECT_TRUE(fs::exists(setup.world.store() / "pending.json"));
}

// The state is recognised again after the last move too: a live folder that changes just after
// the restored world moved in is not filed as finished.
TEST(RecoverServerWorldRestoreTest, TheLiveFolderIsRecognizedAgainAfterTheLastMove) {
  RestoreSetup setup;
  // From this point a finish has just one world folder to move, so the edit below falls between
  // the last move and the filing of the journal.
  testing::stop_restore_at(setup, SwapPoint::Between);
  const fs::path staged = setup.workspace() / "staged";
  bool changed = false;
  auto plan = FaultPlan::observe([&](std::string_view what) {
    // The flush after staged's move: the restored world is live now.
    if (!changed && what == "sync folder" && !fs::exists(staged) && fs::exists(setup.world.save)) {
      changed = true;
      write_into(setup, setup.world.save / "Player/inventory.json", "[9]");
    }
  });
  auto refused = setup.recover("finish");
  ASSERT_TRUE(changed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "The live save or retained restore folders no longer match a recognized before, between, or after state. "
            "All folders were preserved; finish and undo are blocked." + kRecoverySuffix);
  EXPECT_TRUE(fs::exists(setup.world.store() / "pending.json"));
  // "displaced" alone means that the second move was made and that the journal was not filed; a
  // finish accepted in this state would have added "finished.json".
  EXPECT_EQ(names_in(setup.workspace()), std::vector<std::string>{"displaced"});
}

// The journal names the staged copy, so the copy's entry in its workspace is flushed before the
// journal is written; that flush failing stops the restore with nothing live moved.
TEST(RestoreServerWorldBackupTest, AFailedFlushOfTheStagedCopysFolderStopsBeforeTheJournal) {
  // Zero means not found, which works because operations are counted from 1: the counter is raised
  // before it is compared or stored.
  uint64_t flush = 0;
  {
    RestoreSetup scratch;
    const fs::path transactions = scratch.world.store() / "transactions";
    uint64_t operation = 0;
    // The first flush of the workspace itself; the journal's filing flushes it again at the end.
    auto plan = FaultPlan::observe_targets([&](std::string_view what, FaultTarget target) {
      ++operation;
      // With AT_FDCWD the path can be used as it stands, not relative to some open folder.
      // Comparing the parent picks out the workspace itself: transactions/restore-1 matches, while
      // transactions and transactions/restore-1/staged do not.
      if (flush == 0 && what == "sync folder" && target.dir == AT_FDCWD && target.known() &&
          fs::path(target.path).parent_path() == transactions) {
        flush = operation;
      }
    });
    ASSERT_TRUE(scratch.restore());
  }
  // Stops the test if the flush was never seen, since the fault plan below would otherwise be
  // given a number that no operation has.
  ASSERT_GT(flush, 0u);
  RestoreSetup setup;
  auto plan = FaultPlan::fail_at(flush);
  auto restored = setup.restore();
  EXPECT_EQ(plan.stopped_at(), "sync folder");
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message, "Could not flush the restore workspace " + setup.workspace().string() +
                                          " to disk: Injected failure at sync folder. No live folder was replaced." +
                                          kRestoreSuffix);
  // Without a journal nothing is pending, so no recovery is needed and the restore can simply be
  // asked for again, as the next lines do.
  EXPECT_FALSE(fs::exists(setup.world.store() / "pending.json"));
  EXPECT_EQ(world_files(setup.world.save), world_b());
  // The plan is still in place, but it fails a single numbered operation and that one has passed.
  // The workspace left by the failed attempt must not stand in the way of a new restore.
  auto again = setup.restore();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(world_files(setup.world.save), world_a());
}

// A flush that fails after a move was made says that the move was made, and a restore that only
// failed to flush the filing of its journal says that it is done.
TEST(RestoreServerWorldBackupTest, AFailedFlushAfterAMoveSaysTheMoveWasMade) {
  {
    SCOPED_TRACE("the live folder's move");
    RestoreSetup setup;
    // The setup's helper gives the number of the move that the stop point lies before, here the
    // live folder's. The operation after it is that move's flush; stopped_at() confirms it.
    auto plan = FaultPlan::fail_at(testing::swap_move_operation(SwapPoint::Before) + 1);
    auto restored = setup.restore();
    EXPECT_EQ(plan.stopped_at(), "sync folder");
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().message, "Moved " + setup.world.save.string() + " to " +
                                            (setup.workspace() / "displaced").string() +
                                            ", but the move could not be flushed to disk: Injected failure at sync "
                                            "folder." + kRestoreSuffix);
    // The move did take place although the restore reports a failure, which is why the message
    // says "Moved". The state is the one between the two moves, and finishing from it works as
    // usual.
    EXPECT_FALSE(fs::exists(setup.world.save));
    auto finished = setup.recover("finish");
    ASSERT_TRUE(finished) << finished.error().message;
    EXPECT_EQ(world_files(setup.world.save), world_a());
  }
  {
    SCOPED_TRACE("the journal's filing");
    RestoreSetup setup;
    // The stop point after the swap lies before the journal's filing, so its number plus one is
    // the flush of that filing.
    auto plan = FaultPlan::fail_at(testing::swap_move_operation(SwapPoint::After) + 1);
    auto restored = setup.restore();
    EXPECT_EQ(plan.stopped_at(), "sync folder");
    ASSERT_FALSE(restored);
    // Only the beginning is compared; the advice that follows the semicolon is left out of this
    // check. The undo case below compares its message in full.
    EXPECT_TRUE(restored.error().message.starts_with(
        "The restore was finished, but filing its journal as finished.json could not be flushed to disk: Injected "
        "failure at sync folder. The save folder holds the restored world;"))
        << restored.error().message;
    EXPECT_EQ(world_files(setup.world.save), world_a());
    // The journal has already left the store, so there is nothing pending to recover, even though
    // the command returned an error.
    EXPECT_FALSE(fs::exists(setup.world.store() / "pending.json"));
  }
  {
    SCOPED_TRACE("the journal's filing by recovery");
    std::vector<std::string> steps;
    {
      RestoreSetup scratch;
      testing::stop_restore_at(scratch, SwapPoint::Between);
      auto plan = FaultPlan::observe();
      ASSERT_TRUE(scratch.recover("undo"));
      steps = plan.steps();
    }
    // Searching from the end finds the last move, which is the journal's filing; the world
    // folder's move comes earlier in the list.
    const auto filing = std::find(steps.rbegin(), steps.rend(), "move");
    ASSERT_NE(filing, steps.rend());
    RestoreSetup setup;
    testing::stop_restore_at(setup, SwapPoint::Between);
    // The distance from the match to rend() is its position counted from 1. With 10 steps and the
    // last move at index 7, the distance is 8, so the move is operation 8 and its flush, the one
    // to fail, is operation 9.
    auto plan = FaultPlan::fail_at(static_cast<uint64_t>(steps.rend() - filing) + 1);
    auto undone = setup.recover("undo");
    EXPECT_EQ(plan.stopped_at(), "sync folder");
    ASSERT_FALSE(undone);
    // Nothing is pending any more, so the message does not say so.
    EXPECT_EQ(undone.error().message,
              "The restore was undone, but filing its journal as undone.json could not be flushed to disk: Injected "
              "failure at sync folder. The save folder holds the original world; should a power cut bring the "
              "pending restore back, undo it again in World recovery.");
    EXPECT_EQ(world_files(setup.world.save), world_b());
    EXPECT_FALSE(fs::exists(setup.world.store() / "pending.json"));
  }
}

// Unlike the refusals of a restore, most of these start from a swap stopped halfway, where a wrong
// move could cost a world. The snapshot comparison at the end therefore matters as much as the
// message.
TEST(RecoverServerWorldRestoreTest, RefusesWhatItCannotRecognizeAndMovesNothing) {
  const std::string unrecognized_state =
      "The live save or retained restore folders no longer match a recognized before, between, or after state. All "
      "folders were preserved; finish and undo are blocked." + kRecoverySuffix;
  const struct {
    const char* label;
    bool pending;  // a restore is stopped between its moves first
    std::function<void(RestoreSetup&)> arrange;
    std::function<Result<WorldState>(const RestoreSetup&)> run;
    std::string message;
  } cases[] = {
      {"a direction in another letter case", true, [](const RestoreSetup&) {},
       [](const RestoreSetup& s) { return s.recover("Finish"); }, "Choose finish or undo for this restore."},
      {"no direction", true, [](const RestoreSetup&) {}, [](const RestoreSetup& s) { return s.recover(""); },
       "Choose finish or undo for this restore."},
      {"no save folder", true, [](const RestoreSetup&) {},
       [](const RestoreSetup& s) {
         // The journal's revision and the direction are valid, so the empty save folder text is
         // the one thing left to refuse. Reading accepts the same empty text.
         return recover_server_world_restore(s.world.server.services, s.world.request_for(""), s.pending_revision(),
                                             "finish");
       },
       "Read pending recovery and use its exact selected save folder before choosing finish or undo."},
      {"no store", false,
       [](const RestoreSetup& s) { fs::rename(s.world.store(), s.world.server.tree.path("moved-store")); },
       [](const RestoreSetup& s) { return s.recover("finish"); }, "No pending save recovery was found."},
      {"no journal", false, [](const RestoreSetup&) {}, [](const RestoreSetup& s) { return s.recover("undo"); },
       "No pending save recovery was found. Read its current state before continuing."},
      {"an upper-case journal revision", true, [](const RestoreSetup&) {},
       [](const RestoreSetup& s) {
         std::string upper = s.pending_revision();
         // The cast to unsigned char is required because toupper is undefined for negative values,
         // which a plain char can have. The result is the same hash in other letters, and it must
         // be refused: revisions are compared as exact text.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return recover_server_world_restore(s.world.server.services, s.world.request(), upper, "finish");
       },
       "The pending save restore changed. Read its current state before choosing finish or undo."},
      {"an edited displaced world", true,
       [](const RestoreSetup& s) { write_into(s, s.workspace() / "displaced/new.txt", "x"); },
       [](const RestoreSetup& s) { return s.recover("finish"); }, unrecognized_state},
      {"a leftover completion record", true,
       [](const RestoreSetup& s) { write_into(s, s.workspace() / "finished.json", "{}"); },
       [](const RestoreSetup& s) { return s.recover("undo"); },
       "The restore workspace contains unrecognized files. All files were preserved; recovery cannot guess their "
       "ownership." + kRecoverySuffix},
      {"another save folder", true,
       [](const RestoreSetup& s) { s.world.write_folder(s.world.server.data() / "Saves/Other", world_a()); },
       [](const RestoreSetup& s) {
         // The other folder holds a complete world, so the refusal cannot come from a damaged
         // folder. It has to come from the path, which is not the one recorded in the journal.
         return recover_server_world_restore(s.world.server.services,
                                             s.world.request_for((s.world.server.data() / "Saves/Other").string()),
                                             s.pending_revision(), "finish");
       },
       "The pending restore belongs to a different installation or selected save folder. Read pending recovery for "
       "its original profile; current files were preserved." + kRecoverySuffix},
      {"a running game", true, [](RestoreSetup& s) { s.world.server.run("SonsOfTheForest.exe"); },
       [](const RestoreSetup& s) { return s.recover("finish"); },
       "Close Sons of the Forest and its dedicated server before changing server settings or accessing world backups "
       "and recovery."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RestoreSetup setup;
    // Stopped between the moves, both worlds lie in the workspace and the save folder is absent.
    // The two cases without a pending restore need a store with no journal and skip this step.
    if (c.pending) testing::stop_restore_at(setup, SwapPoint::Between);
    c.arrange(setup);
    const Files before = tree_snapshot(setup.world.server.data());
    auto refused = c.run(setup);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message);
    // Covers the journal as well as the worlds: a refused recovery must neither file it nor
    // rewrite it, so that the restore can still be ended later.
    EXPECT_EQ(tree_snapshot(setup.world.server.data()), before);
  }
}

}  // namespace
}  // namespace kestrine
