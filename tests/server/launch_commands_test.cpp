/*
 * Checks the saving of a server's launch settings against a fixture installation on disk. A save
 * passes the revision its caller last read. It is refused when that revision is stale, the data
 * folder is unusable, the server runs, a restore is pending or the lock is held. The tests then
 * look at the settings file and its folder to see that a refused save left the old state and no
 * staging files. The last test repeats a save with a fault injected at one step after another.
 */
#include "server/launch_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/fault_injection.h"
#include "base/sha256.h"
#include "fixtures/dedicated_server.h"
#include "server/launch_settings.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using kestrine::testing::DedicatedServer;

const std::string kChanged = "Server launch settings changed. Read them again before saving.";
const std::string kPendingRestore =
    "A native save-folder restore is pending. Read World recovery and explicitly finish or undo it before launching "
    "or changing the data folder.";

// GoogleTest builds a new fixture object for each test, so each starts with its own installation
// and without saved settings.
class SaveLaunchSettingsTest : public ::testing::Test {
 protected:
  // `expected` is the revision the caller last read; nullopt says that it found no settings, which
  // is right only for a first save.
  Result<ServerLaunchState> save(const std::optional<std::string>& expected, const std::string& data_directory) {
    return save_launch_settings(server.services, server.launch_folder(), server.executable(),
                                server.installation_id(), expected, data_directory);
  }

  // Names in the settings folder other than settings files and the lock: staging leftovers.
  std::vector<std::string> strays() const {
    std::vector<std::string> names;
    // The folder does not exist before the first save, and directory_iterator would throw on a
    // missing folder.
    if (!fs::exists(server.launch_folder())) return names;
    for (const auto& entry : fs::directory_iterator(server.launch_folder())) {
      const std::string name = entry.path().filename().string();
      if (name != ".launch.lock" && !name.ends_with(".json")) names.push_back(name);
    }
    return names;
  }

  DedicatedServer server;
};

TEST_F(SaveLaunchSettingsTest, TheFirstSaveCreatesTheFileAndAnswersItsState) {
  auto saved = save(std::nullopt, server.data().string());
  ASSERT_TRUE(saved) << saved.error().message;
  const std::string bytes = testing::read_file(server.settings_file());
  // The full text is spelled out because the revision is a hash of these bytes: a change of
  // spacing or key order would give the same settings another revision.
  EXPECT_EQ(bytes, "{\n"
                   "  \"schemaVersion\": 1,\n"
                   "  \"installationId\": \"" + server.installation_id() + "\",\n"
                   "  \"executable\": \"" + server.executable() + "\",\n"
                   "  \"dataDirectory\": \"" + server.data().string() + "\"\n"
                   "}");
  EXPECT_EQ(saved->revision, sha256_hex(bytes));
  EXPECT_EQ(saved->data_directory, server.data().string());
  EXPECT_TRUE(saved->config);
  EXPECT_TRUE(saved->can_launch) << saved->launch_problem.value_or("");
  EXPECT_TRUE(strays().empty());

  // A second save that read no settings is stale.
  auto again = save(std::nullopt, server.data().string());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, kChanged);
  EXPECT_EQ(testing::read_file(server.settings_file()), bytes);
}

TEST_F(SaveLaunchSettingsTest, SavingTheSameFolderAgainGivesTheSameBytes) {
  const std::string first = server.save_settings();
  auto again = save(first, server.data().string());
  ASSERT_TRUE(again) << again.error().message;
  // With no timestamp or other varying part in the file, an unchanged save gives the revision the
  // caller already holds, so its next save is not stale.
  EXPECT_EQ(again->revision, first);
}

TEST_F(SaveLaunchSettingsTest, AStaleRevisionWritesNothing) {
  const std::string first = server.save_settings();
  // The second save needs a different folder. With the same one the bytes, and so the revision,
  // would not change and `first` would still be valid.
  const fs::path other = server.tree.make_dir("other-data");
  auto second = save(first, other.string());
  ASSERT_TRUE(second) << second.error().message;
  const std::string bytes = testing::read_file(server.settings_file());

  // Still holding the first revision: another save came between.
  auto stale = save(first, server.data().string());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, kChanged);
  EXPECT_EQ(testing::read_file(server.settings_file()), bytes);
  EXPECT_TRUE(strays().empty());
}

TEST_F(SaveLaunchSettingsTest, TheFolderIsSavedInItsCanonicalForm) {
  // Doubles the slash before the last name and adds one at the end. The rule on the path's text
  // accepts both, so the path has to be normalised before it is stored.
  const std::string written = server.tree.root().string() + "//" + server.data().filename().string() + "/";
  auto saved = save(std::nullopt, written);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->data_directory, server.data().string());
}

TEST_F(SaveLaunchSettingsTest, UnusableDataFoldersAreRefusedAndNothingIsWritten) {
  // The link points to a usable data folder, so the link itself is the only ground for refusal.
  fs::create_directory_symlink(server.data(), server.tree.path("linked-data"));
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"relative/data", "Select an ordinary absolute path to an existing server data folder."},
      {server.data().string() + "/../x", "Select an ordinary absolute path to an existing server data folder."},
      {"\\\\?\\C:\\Data", "Select an ordinary absolute path to an existing server data folder."},
      {server.tree.path("missing").string(),
       "Could not inspect " + server.tree.path("missing").string() + ": No such file or directory (os error 2)"},
      {server.tree.path("linked-data").string(),
       "Refusing to update through a linked path: " + server.tree.path("linked-data").string()},
  };
  // The first three texts fail on their form alone, before the disk matters. The missing and the
  // linked folder pass that check and are refused when the path is inspected, hence the messages
  // that name the path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto saved = save(std::nullopt, c.text);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, c.message);
    EXPECT_FALSE(fs::exists(server.settings_file()));
  }
}

TEST_F(SaveLaunchSettingsTest, ARunningServerRefusesTheSaveButNotTheRead) {
  const std::string first = server.save_settings();
  server.run("SonsOfTheForestDS.exe");
  auto saved = save(first, server.data().string());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "Stop the Sons of the Forest dedicated server before making changes.");

  // Reading stays possible while the server runs. It reports through can_save that a save would be
  // refused, and the revision shows that the refused save changed nothing.
  auto read = read_launch_state(server.services, server.launch_folder(), server.executable(), server.installation_id());
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_FALSE(read->can_save);
  EXPECT_EQ(read->revision, first);
}

TEST_F(SaveLaunchSettingsTest, APendingRestoreInTheOldOrTheNewFolderRefusesTheSave) {
  const std::string first = server.save_settings();
  const fs::path other = server.tree.make_dir("other-data");
  // Both ends of a move are checked: the save goes from server.data() to `other`, and a pending
  // restore in either one must stop it.
  const struct {
    const char* label;
    fs::path pending_in;
  } cases[] = {{"the saved folder", server.data()}, {"the new folder", other}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::create_directories(c.pending_in / ".kestrine-world-backups");
    // The fixture tree takes paths relative to its root, hence the conversion from the absolute
    // path.
    server.tree.write(fs::relative(c.pending_in / ".kestrine-world-backups/pending.json", server.tree.root()).string(),
                      "{}");
    auto saved = save(first, other.string());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, kPendingRestore);
    EXPECT_TRUE(strays().empty());
    // Removed again so that the next case has a pending restore in its own folder alone.
    fs::remove_all(c.pending_in / ".kestrine-world-backups");
  }
  // With both restores gone, saving works again. It also shows that neither refused save replaced
  // the settings, since `first` would then be stale.
  EXPECT_EQ(server.save_settings(first), first);
}

TEST_F(SaveLaunchSettingsTest, AHeldSettingsLockRefusesTheSaveAtOnce) {
  // The lock file lies inside the settings folder, which has to exist before the test can take the
  // lock.
  ASSERT_TRUE(ensure_server_launch_folder(server.launch_folder()));
  auto held = platform::LockFile::acquire(server.launch_folder() / ".launch.lock");
  ASSERT_TRUE(held);
  // `held` lives until the end of the test, so the save meets a taken lock. The "temporarily
  // unavailable" error shows that it gives up and does not wait.
  auto saved = save(std::nullopt, server.data().string());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "Could not lock " + (server.launch_folder() / ".launch.lock").string() +
                                       ". Another Manager operation may be using it: Resource temporarily unavailable "
                                       "(os error 11)");
  EXPECT_FALSE(fs::exists(server.settings_file()));
}

TEST_F(SaveLaunchSettingsTest, AFailureAtAnyStepLeavesTheOldFileAndNoStagingFile) {
  const std::string first = server.save_settings();
  const std::string before = testing::read_file(server.settings_file());
  const fs::path other = server.tree.make_dir("other-data");
  // The loop has no upper bound because the number of steps is not fixed here. It ends at the
  // first n past the last step: if a save had 5 steps, rounds 1 to 5 would each hit a fault and
  // round 6 would run through.
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    // A failed flush after the move leaves the new file; each attempt starts from the old one.
    server.tree.write(fs::relative(server.settings_file(), server.tree.root()).string(), before);
    Result<ServerLaunchState> saved = fail("not run");
    {
      // The plan lives only in this inner block, so it is destroyed before the next round puts the
      // old file back.
      auto plan = FaultPlan::fail_at(n);
      saved = save(first, other.string());
      if (!plan.reached()) {
        ASSERT_TRUE(saved) << saved.error().message;
        break;
      }
      EXPECT_TRUE(strays().empty());
      // Only a folder flush can fail once the new file is in place; the save then fails too, and
      // the page asks the user to read the settings again.
      if (plan.stopped_at() == "sync folder") {
        ASSERT_FALSE(saved);
        EXPECT_TRUE(saved.error().message.starts_with("Could not move ")) << saved.error().message;
        // A save may get past a fault in a step it can do without. Only a save that reports
        // failure must have kept the old bytes.
        EXPECT_TRUE(saved.error().message.ends_with(": Injected failure at sync folder")) << saved.error().message;
      } else if (!saved) {
        EXPECT_EQ(testing::read_file(server.settings_file()), before);
      }
    }
  }
  // The round without a fault must really have written the new folder; otherwise the comparisons
  // with `before` would prove nothing.
  EXPECT_NE(testing::read_file(server.settings_file()), before);
}

}  // namespace
}  // namespace kestrine
