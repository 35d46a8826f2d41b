// Restoring a world backup and finishing or undoing an interrupted restore, through the commands
// the page calls.
#include "worlds/world_restore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/sha256.h"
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

const std::string kRestoreSuffix =
    " Read World recovery before taking another action; a prepared or pending restore may have been retained.";
const std::string kRecoverySuffix = " Recovery remains pending. Read its current state before choosing another action.";

void write_into(const RestoreSetup& setup, const fs::path& file, std::string_view bytes) {
  setup.world.server.tree.write(fs::relative(file, setup.world.server.tree.root()).string(), bytes);
}

TEST(RestoreServerWorldBackupTest, SwapsInTheBackupAndKeepsTheOldWorldTwice) {
  RestoreSetup setup;
  const std::string before_world = setup.world.world_revision();
  auto restored = setup.restore();
  ASSERT_TRUE(restored) << restored.error().message;

  EXPECT_EQ(world_files(setup.world.save), world_a());
  EXPECT_EQ(restored->world_revision, setup.world.world_revision());
  EXPECT_FALSE(restored->pending);
  EXPECT_FALSE(fs::exists(setup.world.store() / "pending.json"));

  // One more backup, "Before restore", holding the old world.
  ASSERT_EQ(restored->backups.size(), 2u);
  const auto undo = std::find_if(restored->backups.begin(), restored->backups.end(),
                                 [](const BackupSummary& b) { return b.label == "Before restore"; });
  ASSERT_NE(undo, restored->backups.end());
  EXPECT_EQ(world_files(setup.world.store() / "backups" / undo->id / "payload"), world_b());

  // The workspace keeps the displaced world and the journal, filed as finished.
  const fs::path workspace = setup.workspace();
  EXPECT_TRUE(workspace.filename().string().starts_with("restore-"));
  EXPECT_EQ(names_in(workspace), (std::vector<std::string>{"displaced", "finished.json"}));
  EXPECT_EQ(world_files(workspace / "displaced"), world_b());
  const PendingRecord journal = json::from_text<PendingRecord>(read_file(workspace / "finished.json")).value();
  EXPECT_EQ(journal.transaction_id, workspace.filename().string());
  EXPECT_EQ(journal.after_backup_id, setup.backup_id);
  EXPECT_EQ(journal.after_backup_revision, setup.backup_revision);
  EXPECT_EQ(journal.before_backup_id, undo->id);
  EXPECT_EQ(journal.before_backup_revision, undo->revision);
  EXPECT_EQ(journal.before_world_revision, before_world);
  EXPECT_EQ(journal.after_world_revision, *restored->world_revision);
  EXPECT_EQ(journal.save_directory, setup.world.save.string());
}

TEST(RestoreServerWorldBackupTest, RefusesBadRequestsWithoutChangingAnything) {
  const struct {
    const char* label;
    std::function<void(RestoreSetup&)> arrange;
    std::function<Result<WorldState>(const RestoreSetup&)> run;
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
    EXPECT_EQ(tree_snapshot(setup.world.server.data()), before);
  }
}

TEST(RecoverServerWorldRestoreTest, EndsAnInterruptedRestoreInEitherDirectionFromEveryState) {
  const struct {
    SwapPoint stopped;
    const char* direction;
    Files live;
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
    EXPECT_EQ(recovered->backups.size(), 2u);
  }
}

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
    if (c.pending) testing::stop_restore_at(setup, SwapPoint::Between);
    c.arrange(setup);
    const Files before = tree_snapshot(setup.world.server.data());
    auto refused = c.run(setup);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(tree_snapshot(setup.world.server.data()), before);
  }
}

}  // namespace
}  // namespace kestrine
