// Reading a server's world and backing it up, through the commands the page calls.
#include "worlds/world_backup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/fault_injection.h"
#include "base/sha256.h"
#include "fixtures/memory_temp.h"
#include "fixtures/server_world.h"
#include "fixtures/update_workspace.h"
#include "base/temp_name.h"
#include "worlds/pending_restore.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using kestrine::testing::Files;
using kestrine::testing::ServerWorld;
using kestrine::testing::names_in;
using kestrine::testing::small_world;
using kestrine::testing::tree_snapshot;

// Drives reading, copying and backing up a save folder against real files on disk, and checks both
// the answer and what is left behind. A read yields a world revision; a backup must hand that
// revision back, and the copy inside it is judged against an inventory scanned beforehand. Work in
// progress sits under the store's preparations folder and a finished backup under backups, so the
// tests tell the two outcomes apart by listing those folders. Failures are provoked by changing
// the source after its inventory or revision was taken, by a clock passed in, or by a FaultPlan
// that first counts or names operations and then fails the nth one. Refusals are mostly compared
// with their exact text.
constexpr std::string_view kSaveChanged =
    "The native save folder changed. Read its current state before creating a backup.";

// Checks the form of an id, not its value, because the random part differs from run to run.
bool is_random_backup_id(const std::string& id) { return is_random_name(id, "backup-", 16); }

// Takes the revision right at the call, so a backup made here is not refused as stale unless
// something changes the folder meanwhile. A refusal is thrown, which GoogleTest reports as a
// failure of the running test, so callers can use the returned state without checking it.
WorldState create_backup(const ServerWorld& world) {
  auto created = create_server_world_backup(world.server.services, world.request(), world.world_revision());
  if (!created) throw std::runtime_error(created.error().message);
  return std::move(*created);
}

// A clock that answers the given times one after another.
UtcClock clock_at(std::vector<std::chrono::system_clock::time_point> times) {
  // The position lives in the lambda itself, hence mutable. Past the end the last time is
  // repeated: given two times a and b, three calls answer a, b, b. At least one time is required,
  // since size() - 1 wraps around for an empty list.
  return [times = std::move(times), next = size_t{0}]() mutable { return times[std::min(next++, times.size() - 1)]; };
}

// Counts from the system clock's epoch, the start of 1970 in UTC. A negative count gives a time
// before it, which utc_text refuses.
std::chrono::system_clock::time_point at_seconds(int64_t seconds) {
  return std::chrono::system_clock::time_point{std::chrono::seconds(seconds)};
}

TEST(UtcTextTest, WritesWholeSecondsSince1970) {
  // The cases cover the epoch itself, a leap day in a year divisible by 400, a fraction of a
  // second and a late date. In the third, 999 ms past second 09 still reads 09: fractions are cut
  // off, not rounded up to 10.
  const struct {
    std::chrono::system_clock::time_point time;
    const char* text;
  } cases[] = {
      {at_seconds(0), "1970-01-01T00:00:00Z"},
      {at_seconds(951782400), "2000-02-29T00:00:00Z"},
      {at_seconds(1741370649) + std::chrono::milliseconds(999), "2025-03-07T18:04:09Z"},
      {at_seconds(4102444799), "2099-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto text = utc_text(c.time);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, c.text);
  }
  // One nanosecond is the smallest step below the epoch. Cutting the fraction toward zero before
  // the check would turn it into second 0 and answer 1970-01-01T00:00:00Z instead of an error.
  auto before = utc_text(at_seconds(0) - std::chrono::nanoseconds(1));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message, "second time provided was later than self");
}

TEST(ReadServerWorldTest, DescribesTheWorldWithoutCreatingAStore) {
  ServerWorld world;
  const WorldState state = world.read();
  EXPECT_EQ(state.installation_id, world.server.installation_id());
  EXPECT_EQ(state.data_directory, world.server.data().string());
  EXPECT_EQ(state.save_directory, world.save.string());
  EXPECT_EQ(state.save_slot, 1u);
  EXPECT_EQ(state.world_revision, world.world_revision());
  EXPECT_EQ(state.files, 2u);
  // The fixture's world has two files; the 5 is the size in bytes of the one that is not
  // SaveData.json.
  EXPECT_EQ(state.bytes, small_world().at("SaveData.json").size() + 5);
  EXPECT_TRUE(state.backups.empty());
  EXPECT_FALSE(state.pending);
  EXPECT_FALSE(state.problem);
  // Reading must have no side effect on disk: the store appears only once a backup is asked for.
  EXPECT_FALSE(fs::exists(world.store()));
  // The 18 characters are exactly the opening brace, the quoted key and its colon. This pins
  // installationId as the first key, and no spacing around it, without pinning the rest of the
  // text.
  EXPECT_EQ(json::to_checked_text(state).value().substr(0, 18), "{\"installationId\":");

  // Without a save folder there is no state to describe, so the read itself fails. A folder that
  // was chosen but is missing or incomplete is instead answered with a state whose problem is set,
  // as the next test shows.
  auto empty = read_server_world(world.server.services, world.request_for(""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message,
            "Choose the existing native save folder containing SaveData.zip or SaveData.json. No pending restore was "
            "found.");
}

TEST(ReadServerWorldTest, ReportsWhatIsUnavailableAndStillAnswers) {
  const std::string missing = "The selected native save folder is missing. Existing backups were preserved.";
  const std::string list_prefix = "The backup list is unavailable: ";
  // world_readable says whether a revision could be computed, which is not the same as the folder
  // being usable: the first case has a revision and a problem at once. folder_state speaks of the
  // save folder alone, so the case where just the backup list fails keeps the default "complete".
  const struct {
    const char* label;
    std::function<void(const ServerWorld&)> arrange;
    bool world_readable;
    size_t backups;
    std::optional<std::string> problem;
    std::string folder_state = "complete";
  } cases[] = {
      // Still a revision, of what the folder holds: a restore over it checks it is unchanged.
      {"no SaveData file", [](const ServerWorld& w) { w.write_world({{"notes.txt", "x"}}); }, true, 1,
       "Select the complete native save folder containing SaveData.zip or SaveData.json at its root.", "incomplete"},
      {"a missing save folder", [](const ServerWorld& w) { fs::remove_all(w.save); }, false, 1, missing, "missing"},
      {"a name the game's platform cannot hold",
       [](const ServerWorld& w) { w.write_world({{"SaveData.json", "{}"}, {"a:b.json", "x"}}); }, false, 1,
       "A save-folder path is unsafe or exceeds the depth limit of 16.", "unreadable"},
      {"a 65th backup folder",
       [](const ServerWorld& w) {
         // These 64 folders join the backup made before arrange runs, giving 65. The list is then
         // withheld as a whole, so the expected count is 0 although one sound backup is among
         // them.
         for (int i = 0; i < 64; ++i) fs::create_directory(w.store() / "backups" / ("extra-" + std::to_string(i)));
       },
       true, 0, list_prefix + "The backup store exceeds its retained-folder limit. No files were removed."},
      {"a damaged backup and a missing save folder",
       [](const ServerWorld& w) {
         // One damaged folder also empties the whole list, hiding the sound backup beside it. With
         // the save folder gone too, both problems are reported in one text, the save folder's
         // first, joined by a space.
         fs::create_directory(w.store() / "backups/backup-damaged");
         fs::remove_all(w.save);
       },
       false, 0, missing + " " + list_prefix + "The backup is incomplete. Its files were preserved.", "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ServerWorld world;
    // Made before the damage for two reasons: the store's backups folder must exist for the cases
    // that add to it, and the single backup shows that a bad save folder does not hide the list.
    create_backup(world);
    c.arrange(world);
    const WorldState state = world.read();
    EXPECT_EQ(state.world_revision.has_value(), c.world_readable);
    // Without a revision the totals must be zero rather than a partial count of what was seen
    // before the scan gave up.
    if (!c.world_readable) {
      EXPECT_EQ(state.files, 0u);
      EXPECT_EQ(state.bytes, 0u);
    }
    EXPECT_EQ(state.backups.size(), c.backups);
    EXPECT_EQ(state.problem, c.problem);
    EXPECT_EQ(state.save_folder_state, c.folder_state);
    EXPECT_EQ(state.save_directory, world.save.string());
  }
}

TEST(ReadServerWorldTest, ListsOnlyThisSaveFoldersBackupsNewestFirst) {
  ServerWorld world;
  Files other_world = small_world("9");
  const fs::path other = world.server.data() / "Saves" / "Other";
  world.write_folder(other, other_world);
  // The newest time comes last, so newest first can result only from sorting and not from the
  // order of creation. The two equal times force the tie to be settled by id.
  const std::vector times = {at_seconds(1700000000), at_seconds(1700000000), at_seconds(1800000000)};
  for (const auto& time : times) {
    // A clock holding a single time answers it however often it is asked, so the test does not
    // depend on how many times a backup reads the clock.
    auto created = create_server_world_backup(world.server.services, world.request(), world.world_revision(),
                                              clock_at({time}));
    ASSERT_TRUE(created) << created.error().message;
  }
  auto of_other = create_server_world_backup(world.server.services, world.request_for(other.string()),
                                             world.revision_of(other));
  ASSERT_TRUE(of_other) << of_other.error().message;
  // Three backups of the first folder already exist, so a count of one shows that the filter works
  // in this direction as well.
  ASSERT_EQ(of_other->backups.size(), 1u);

  const WorldState state = world.read();
  ASSERT_EQ(state.backups.size(), 3u);
  EXPECT_EQ(state.backups[0].created_utc, "2027-01-15T08:00:00Z");
  EXPECT_EQ(state.backups[1].created_utc, "2023-11-14T22:13:20Z");
  EXPECT_EQ(state.backups[2].created_utc, "2023-11-14T22:13:20Z");
  // Equal times: the larger id first.
  EXPECT_GT(state.backups[1].id, state.backups[2].id);
  for (const BackupSummary& backup : state.backups) {
    EXPECT_EQ(backup.label, "Manual backup");
    EXPECT_EQ(backup.files, 2u);
    EXPECT_EQ(backup.bytes, state.bytes);
    EXPECT_NE(backup.id, of_other->backups[0].id);
  }
}

TEST(ReadServerWorldTest, FailsWhenTheServerChangedWhileReading) {
  ServerWorld world;
  // The edit comes after the fixture was set up, and the request made below must still describe
  // the settings as they were before it. If request() reread the file, nothing would be out of
  // date and the read would succeed.
  world.server.write_config("{\"ServerName\":\"Edited\",\"SaveSlot\":1}");
  auto edited = read_server_world(world.server.services, world.request());
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().message, "dedicatedserver.cfg changed. Read the server settings again before continuing.");
}

// Two backups of an unchanged world are made on purpose: the second gets its own id and its own
// full copy instead of being merged with the first. The live snapshot is taken beforehand, so one
// comparison covers both the live folder and each payload.
TEST(CreateServerWorldBackupTest, PublishesAVerifiedCopyAndLeavesTheLiveFolderAlone) {
  ServerWorld world;
  const Files live = tree_snapshot(world.save);
  const WorldState first = create_backup(world);
  const WorldState second = create_backup(world);
  EXPECT_EQ(tree_snapshot(world.save), live);
  ASSERT_EQ(first.backups.size(), 1u);
  ASSERT_EQ(second.backups.size(), 2u);
  EXPECT_NE(second.backups[0].id, second.backups[1].id);
  for (const BackupSummary& backup : second.backups) {
    EXPECT_TRUE(is_random_backup_id(backup.id)) << backup.id;
    EXPECT_EQ(backup.label, "Manual backup");
    const fs::path folder = world.store() / "backups" / backup.id;
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"manifest.json", "payload"}));
    EXPECT_EQ(tree_snapshot(folder / "payload"), live);
  }
  // Nothing is left behind in the preparations.
  EXPECT_TRUE(names_in(world.store() / "preparations").empty());
}

TEST(CreateServerWorldBackupTest, RefusesAStaleWorldAPendingRestoreAndA65thBackup) {
  ServerWorld world;
  std::string upper = world.world_revision();
  // The revision now differs in letter case alone, so the comparison has to be exact. The cast to
  // unsigned char is needed because std::toupper is undefined for negative values other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto stale = create_server_world_backup(world.server.services, world.request(), upper);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, kSaveChanged);
  // The stale revision is refused before the store is created, so a refusal leaves no empty
  // folders behind.
  EXPECT_FALSE(fs::exists(world.store()));

  create_backup(world);
  const fs::path backups = world.store() / "backups";
  // One real backup plus 62 empty folders makes 63, leaving room for exactly one more. The limit
  // counts folders whatever their names or contents.
  for (int i = 0; i < 62; ++i) fs::create_directory(backups / ("kept-" + std::to_string(i)));
  EXPECT_EQ(names_in(backups).size(), 63u);
  create_backup(world);  // the 64th
  // Covers the entire data folder, not just backups, so a preparation begun before the limit was
  // noticed would show up as a difference.
  const Files before = tree_snapshot(world.server.data());
  auto full = create_server_world_backup(world.server.services, world.request(), world.world_revision());
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message,
            "This data folder already contains 64 backups. Preserve or archive them before creating another; Manager "
            "does not prune backups.");
  EXPECT_EQ(tree_snapshot(world.server.data()), before);

  // A folder stands in for the journal, so the mere presence of the name is enough to block a
  // backup. The store is still full at this point, and the answer is about the restore: that check
  // comes before the limit.
  fs::create_directory(world.store() / "pending.json");
  auto pending = create_server_world_backup(world.server.services, world.request(), world.world_revision());
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().message,
            "A native save-folder restore is pending. Read World recovery and explicitly finish or undo it before "
            "launching or changing the data folder.");
}

TEST(CreateServerWorldBackupTest, AClockBefore1970FailsAfterTheCopyAndKeepsThePreparation) {
  ServerWorld world;
  auto refused = create_server_world_backup(world.server.services, world.request(), world.world_revision(),
                                            clock_at({at_seconds(-1)}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "second time provided was later than self");
  const std::vector<std::string> preparations = names_in(world.store() / "preparations");
  ASSERT_EQ(preparations.size(), 1u);
  const fs::path preparation = world.store() / "preparations" / preparations[0];
  // The payload stands alone, with no manifest beside it, because the time was refused before one
  // was written. The copy is complete and is kept rather than cleaned up.
  EXPECT_EQ(names_in(preparation), std::vector<std::string>{"payload"});
  EXPECT_EQ(tree_snapshot(preparation / "payload"), tree_snapshot(world.save));
  EXPECT_TRUE(names_in(world.store() / "backups").empty());
}

TEST(CopySaveFolderTest, RefusesASourceThatNoLongerMatchesItsInventory) {
  ServerWorld world(Files{{"SaveData.json", "{\"day\":3}"}, {"empty.bin", ""}});
  // Scanned once and reused for each copy below, while the source changes underneath it. It is the
  // record the copies are judged by.
  const Inventory inventory = scan_save_inventory(world.save).value();
  const fs::path prepared = world.server.data() / "prepared";
  ASSERT_TRUE(copy_save_folder(world.save, prepared, inventory));
  EXPECT_EQ(tree_snapshot(prepared), tree_snapshot(world.save));
  // An empty file still gets a hash, that of zero bytes, so it is compared like the others.
  EXPECT_EQ(inventory.files[1].sha256, sha256_hex(""));

  // The destination must not exist yet, even when it already holds an identical copy. This is also
  // why each case below copies to a new folder.
  auto again = copy_save_folder(world.save, prepared, inventory);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "The prepared save folder already exists. It was preserved.");

  // The recorded content is 9 bytes long. The first case keeps 9 bytes, so only the content can
  // give it away; the second has 10, which is more than recorded and gets the size message; the
  // third has 2 and counts as changed.
  const struct {
    const char* label;
    std::string content;
    std::string message;
  } cases[] = {
      {"changed, same size", "{\"day\":4}",
       "The source save changed while copying. The prepared folder was retained and no live folder was replaced."},
      {"grown", "{\"day\":40}",
       "A save file exceeds its recorded size, the 1 GiB file limit, or the 4 GiB folder limit."},
      {"shrunk", "{}",
       "The source save changed while copying. The prepared folder was retained and no live folder was replaced."},
  };
  int attempt = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    world.write_world({{"SaveData.json", c.content}, {"empty.bin", ""}});
    const fs::path destination = world.server.data() / ("copy-" + std::to_string(attempt++));
    auto refused = copy_save_folder(world.save, destination, inventory);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_TRUE(fs::is_directory(destination));  // the preparation stays
    EXPECT_EQ(testing::read_file(world.save / "SaveData.json"), c.content);
  }
}

TEST(CopySaveFolderTest, AFailureAtAnyStepLeavesNoStagingFileAndTheSourceAlone) {
  // Files in folders of their own and side by side, copied at once and moved into place together.
  const Files files{{"SaveData.json", "{\"day\":3}"},
                    {"Player/inventory.json", "[1,2]"},
                    {"Player/state.json", std::string(70 * 1024, 's')},
                    {"World/Chunks/0.bin", std::string(3000, 'c')},
                    {"World/objects.json", "{}"}};
  ServerWorld world(files);
  const Inventory inventory = scan_save_inventory(world.save).value();
  uint64_t failures = 0;
  // Has no upper bound of its own: n rises until a copy finishes before its nth operation. That
  // last run doubles as the check that an undisturbed copy is complete.
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(::testing::Message() << "failed at operation " << n);
    const fs::path destination = world.server.data() / ("copy-" + std::to_string(n));
    Status copied;
    bool reached = false;
    {
      // The plan is confined to this block so that the file operations of the checks below are
      // neither counted nor failed. reached() has to be read before the plan goes away.
      auto plan = FaultPlan::fail_at(n);
      copied = copy_save_folder(world.save, destination, inventory);
      reached = plan.reached();
    }
    EXPECT_EQ(testing::world_files(world.save), files);
    if (!reached) {
      ASSERT_TRUE(copied) << copied.error().message;
      EXPECT_EQ(testing::world_files(destination), files);
      break;
    }
    ++failures;
    ASSERT_FALSE(copied);
    EXPECT_NE(copied.error().message.find("Injected failure"), std::string::npos) << copied.error().message;
    // What was copied is whole; nothing half-written is left.
    for (const auto& [path, bytes] : testing::world_files(destination)) {
      EXPECT_FALSE(fs::path(path).filename().string().starts_with(".tmp")) << path;
      // at() throws for a path that is not in the source, so a stray file in the copy fails the
      // test as well.
      EXPECT_EQ(bytes, files.at(path)) << path;
    }
  }
  // Guards against a loop that proves nothing: if the operations were not passing through the
  // fault plan, the first run would succeed and leave this count at zero.
  EXPECT_GT(failures, files.size());
}

// A folder of more files than are copied at once goes in batches, each flushed and placed while
// the next is copied. Stopped anywhere, by a failure in one batch's placing or in the next one's
// copy, it leaves only whole files and no staging file; a file of a later batch that changed is
// still judged after the earlier batches were placed whole.
TEST(CopySaveFolderTest, ABatchedCopyStoppedAnywhereLeavesOnlyWholeFiles) {
  // Declared ahead of the world, so it is already in effect when the world's folders are made.
  testing::TempTreeInMemory in_memory;
  Files files{{"SaveData.json", "{\"day\":3}"}};
  // Together with SaveData.json this makes 300 files over three folders, with sizes from 0 to 600
  // bytes. For i = 8 the file is Chunks2/008.bin, holding 100 times the letter i. Every seventh
  // file is empty, so empty files pass through the batches too.
  for (int i = 0; i < 299; ++i) {
    files.emplace(fmt::format("Chunks{}/{:03}.bin", i % 3, i),
                  std::string(static_cast<size_t>(i % 7) * 100, static_cast<char>('a' + i % 26)));
  }
  ServerWorld world(files);
  const Inventory inventory = scan_save_inventory(world.save).value();
  uint64_t operations = 0;
  {
    // An undisturbed run, needed to learn how many operations there are before choosing where to
    // stop.
    auto plan = FaultPlan::observe();
    ASSERT_TRUE(copy_save_folder(world.save, world.server.data() / "whole", inventory));
    operations = plan.operations();
  }
  EXPECT_EQ(testing::world_files(world.server.data() / "whole"), files);

  // Looks only at what is present. Files may be missing from a stopped copy, but one that is there
  // must have its final name and its full content.
  auto only_whole_files = [&](const fs::path& destination) {
    for (const auto& [path, bytes] : testing::world_files(destination)) {
      EXPECT_FALSE(fs::path(path).filename().string().starts_with(".tmp")) << path;
      EXPECT_EQ(bytes, files.at(path)) << path;
    }
  };
  // Every 47th operation, so both batches' copies and placings are met, and each of the last ones.
  int stopped = 0;
  for (uint64_t n = 1; n <= operations; n += (n + 30 < operations ? 47 : 1)) {
    SCOPED_TRACE(::testing::Message() << "failed at operation " << n << " of " << operations);
    const fs::path destination = world.server.data() / fmt::format("copy-{}", n);
    Status copied;
    {
      auto plan = FaultPlan::fail_at(n);
      copied = copy_save_folder(world.save, destination, inventory);
      // A run that ended before its nth operation had no failure injected, so it tells nothing
      // about stopping and is not counted.
      if (!plan.reached()) continue;
    }
    ++stopped;
    ASSERT_FALSE(copied);
    EXPECT_NE(copied.error().message.find("Injected failure"), std::string::npos) << copied.error().message;
    only_whole_files(destination);
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(stopped, 40);

  // The last file changes without growing: the batches before it are placed whole.
  const std::string last = inventory.files.back().path;
  // Writes the same number of bytes as before, so the size still agrees with the inventory and
  // only the content differs.
  testing::overwrite_file(world.save / last, std::string(files.at(last).size(), 'z'));
  const fs::path destination = world.server.data() / "changed";
  auto refused = copy_save_folder(world.save, destination, inventory);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "The source save changed while copying. The prepared folder was retained and no live folder was replaced.");
  only_whole_files(destination);
  // Of the 300 files the first 256 form the batch already placed. The other 44 share the batch
  // with the changed file, and none of them is placed, although 43 are unaltered.
  EXPECT_EQ(testing::world_files(destination).size(), 256u);
  EXPECT_EQ(testing::world_files(world.save).at(last), std::string(files.at(last).size(), 'z'));
}

// A change to the live folder after the copy was checked, just before publication, is caught by
// the last look at the live folder: the backup is not published as if it held the current world.
TEST(CreateServerWorldBackupTest, ALiveFolderChangedJustBeforePublicationIsNotPublished) {
  ServerWorld world;
  // The clock is read after the copy and its checks, before the manifest and the last checks.
  UtcClock change_live = [&] {
    world.write_world(small_world("4"));
    return at_seconds(1741370649);
  };
  // The revision argument is evaluated before the call, while the folder is still unchanged, so
  // the first check passes and only the later one can notice the change.
  auto refused =
      create_server_world_backup(world.server.services, world.request(), world.world_revision(), change_live);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "A save or recovery folder changed after it was read. Current files were preserved; read its state again.");
  EXPECT_TRUE(names_in(world.store() / "backups").empty());
  // The prepared copy is kept for inspection under preparations; it just never becomes a backup.
  EXPECT_EQ(names_in(world.store() / "preparations").size(), 1u);
}

// Each flush of a backup that fails says what was being done and what state it left, not the bare
// system error, and never that a move failed when it was made.
TEST(CreateServerWorldBackupTest, AFailedFlushSaysWhatWasBeingDoneAndWhatRemains) {
  std::vector<std::string> steps;
  {
    ServerWorld scratch;
    // Records the name of each operation of one good backup. The loop below assumes that a backup
    // of another fresh world runs through the same sequence, so that a number found here hits a
    // flush there.
    auto plan = FaultPlan::observe();
    create_backup(scratch);
    steps = plan.steps();
  }
  int flushes = 0;
  for (size_t n = 1; n <= steps.size(); ++n) {
    // Operations are numbered from 1 and the list is indexed from 0, hence n - 1.
    if (steps[n - 1] != "sync file" && steps[n - 1] != "sync folder") continue;
    SCOPED_TRACE(::testing::Message() << "flush failed at operation " << n << " (" << steps[n - 1] << ")");
    ++flushes;
    ServerWorld world;
    const Files live = tree_snapshot(world.save);
    // A Result must hold something before it is assigned inside the block; this placeholder would
    // show up in the message checks if the call were ever skipped.
    Result<WorldState> created = fail("not run");
    {
      auto plan = FaultPlan::fail_at(n);
      created = create_server_world_backup(world.server.services, world.request(), world.world_revision());
      ASSERT_TRUE(plan.reached());
    }
    ASSERT_FALSE(created);
    const std::string& message = created.error().message;
    // The underlying cause must appear in the message, but not at its start: the text first says
    // what was being done.
    EXPECT_NE(message.find("Injected failure at sync"), std::string::npos) << message;
    EXPECT_FALSE(message.starts_with("Injected failure")) << message;
    EXPECT_FALSE(message.starts_with("Could not move")) << message;
    // The store and workspace folders are made before anything is copied, and say so themselves.
    if (!message.starts_with("Could not prepare")) {
      EXPECT_TRUE(message.ends_with("no live folder was replaced.") ||
                  message.ends_with("the live save folder was not changed.") ||
                  message.ends_with("no save folder was changed."))
          << message;
    }
    EXPECT_EQ(tree_snapshot(world.save), live);
  }
  // Fails if the recorded steps hold few or no flushes, for instance after a step is renamed, when
  // the loop would otherwise pass without testing anything.
  EXPECT_GE(flushes, 4);
}

// A copy keeps the permission bits of each file and folder, and the folders' modes are set before
// the flush that makes their entries durable, so a power cut cannot leave a copy with the
// defaults of its staging files or of the umask.
TEST(CopySaveFolderTest, CopiesKeepTheirModesAndTheFolderFlushComesAfterThem) {
  ServerWorld world(Files{{"SaveData.json", "{\"day\":3}"},
                          {"Player/inventory.json", "[1,2]"},
                          {"Player/Notes/a.txt", "a"},
                          {"readonly.json", "{}"}});
  const struct {
    const char* path;
    unsigned mode;
  } modes[] = {{"SaveData.json", 0640}, {"Player/inventory.json", 0604}, {"Player/Notes/a.txt", 0664},
               {"readonly.json", 0444}, {"Player/Notes", 0750},          {"Player", 0711},
               {"", 0755}};
  // The table lists files before folders, inner folders before outer ones and the root last. The
  // empty path appended to the save folder names that folder itself.
  for (const auto& m : modes) fs::permissions(world.save / m.path, fs::perms(m.mode));
  const Inventory inventory = scan_save_inventory(world.save).value();
  const fs::path prepared = world.server.data() / "prepared";
  std::vector<std::string> steps;
  {
    auto plan = FaultPlan::observe();
    ASSERT_TRUE(copy_save_folder(world.save, prepared, inventory));
    steps = plan.steps();
  }
  for (const auto& m : modes) {
    EXPECT_EQ(fs::status(prepared / m.path).permissions() & fs::perms::all, fs::perms(m.mode)) << m.path;
  }
  // Every folder of the copy is flushed after the last mode is set.
  const auto last_mode = std::find(steps.rbegin(), steps.rend(), "set permissions");
  ASSERT_NE(last_mode, steps.rend());
  // Both iterators run backwards, so the range from rbegin to last_mode holds exactly the steps
  // that came after the last mode was set.
  const auto folder_flushes_after = std::count(steps.rbegin(), last_mode, "sync folder");
  // The inventory lists Player and Player/Notes; the 1 added is the root of the copy, so at least
  // three flushes are expected. More are allowed.
  EXPECT_GE(folder_flushes_after, static_cast<long>(inventory.directories.size() + 1));
}

// The copies are made at once, largest first, but judged in inventory order: the first file in
// that order that differs from its record decides the answer.
TEST(CopySaveFolderTest, TheFirstFileInInventoryOrderDecidesTheAnswer) {
  ServerWorld world(Files{{"SaveData.json", "{\"day\":3}"}, {"big.bin", std::string(200 * 1024, 'b')}});
  const Inventory inventory = scan_save_inventory(world.save).value();
  // The test rests on this order: the small file must come first in the inventory while the large
  // one, at 200 KiB, is copied first.
  ASSERT_EQ(inventory.files[0].path, "SaveData.json");
  // The small first file changes; the large last one is gone.
  testing::overwrite_file(world.save / "SaveData.json", "{\"day\":4}");
  fs::remove(world.save / "big.bin");
  // Two files are now wrong in different ways. If the first failure in time decided, the missing
  // big.bin could be reported; the expected message is the one for the changed SaveData.json.
  auto refused = copy_save_folder(world.save, world.server.data() / "prepared", inventory);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "The source save changed while copying. The prepared folder was retained and no live folder was replaced.");
}

}  // namespace
}  // namespace kestrine
