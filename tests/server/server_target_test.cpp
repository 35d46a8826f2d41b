/*
 * Checks how a dedicated server's installation and data folder are resolved, and how its saves are
 * locked before a change. The lock tests save settings and a configuration through a fixture, keep
 * the revisions that a page would have read, and pass them to lock_server_saves. A successful call
 * answers a target that holds three file locks for as long as it lives, and
 * ensure_server_changes_allowed then checks that target again before a change. Most refusals are
 * compared by their full message, since the message shows which check came first.
 */
#include "server/server_target.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/dedicated_server.h"
#include "fixtures/processes.h"
#include "fixtures/profile_samples.h"
#include "installations/installation_identity.h"
#include "server/launch_settings.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using kestrine::testing::DedicatedServer;
using Stage = platform::ProcessListFailure::Stage;

// Expected from the lock, from the recheck and from the plain process check, so the three must
// keep the same wording.
const std::string kCloseBoth =
    "Close Sons of the Forest and its dedicated server before changing server settings or accessing world backups and "
    "recovery.";
// The lock gives this one answer for a different revision, a missing settings file and a missing
// settings folder. The recheck words a settings change differently.
const std::string kSaveSettingsChanged = "Server launch settings changed. Read them again before accessing saves.";
// The system's text for EAGAIN on Linux, which ends the message when another holder has the lock
// file.
const std::string kHeld = "Resource temporarily unavailable (os error 11)";

TEST(ServerInstallationTest, ResolvesAVerifiedServerInstallation) {
  DedicatedServer server;
  auto resolved = resolve_server_installation(server.executable(), server.installation_id());
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(resolved->root, server.root().string());
  EXPECT_EQ(resolved->executable, server.executable());

  const fs::path player = server.tree.write("game/SonsOfTheForest.exe", "MZ");
  // The player case passes the identity computed from its own folder, so only the kind of
  // installation can cause its refusal. The missing executable comes with the same id as the case
  // before it, yet the answer is the inspection error: the path is inspected before the ids are
  // compared. That error names the parent folder, not the executable.
  const struct {
    const char* label;
    std::string executable;
    std::string id;
    std::string message;
  } cases[] = {
      {"a player installation", player.string(), installations::installation_identity(player.parent_path().string()),
       "Select a dedicated-server installation before preparing its launch."},
      {"another id", server.executable(), std::string(64, '0'),
       "The dedicated-server installation changed. Select its current executable again."},
      {"a missing executable", server.tree.path("gone/SonsOfTheForestDS.exe").string(), std::string(64, '0'),
       "Could not inspect " + server.tree.path("gone").string() + ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto refused = resolve_server_installation(c.executable, c.id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message);
  }
}

TEST(DataFolderResolutionTest, GivesTheCanonicalLinkFreeFolder) {
  DedicatedServer server;
  const fs::path data = server.data();
  fs::create_directory_symlink(data, server.tree.path("linked-data"));
  fs::create_directory_symlink(server.tree.root(), server.tree.path("linked-root"));
  // A trailing or doubled slash is tidied away, but a relative path or one with `..` is refused,
  // even where the `..` leads back to the same folder. A link is refused at the end of the path
  // and also higher up; the message then names the linked part, not the whole path.
  const struct {
    std::string text;
    std::optional<std::string> answer;
    std::string message;
  } cases[] = {
      {data.string(), data.string(), ""},
      {data.string() + "/", data.string(), ""},
      {server.tree.root().string() + "//" + data.filename().string(), data.string(), ""},
      {"relative/data", std::nullopt, "Select an ordinary absolute path to an existing server data folder."},
      {data.string() + "/../" + data.filename().string(), std::nullopt,
       "Select an ordinary absolute path to an existing server data folder."},
      {server.tree.path("missing").string(), std::nullopt,
       "Could not inspect " + server.tree.path("missing").string() + ": No such file or directory (os error 2)"},
      {server.tree.path("linked-data").string(), std::nullopt,
       "Refusing to update through a linked path: " + server.tree.path("linked-data").string()},
      {server.tree.path("linked-root").string() + "/" + data.filename().string(), std::nullopt,
       "Refusing to update through a linked path: " + server.tree.path("linked-root").string()},
      {(data / "dedicatedserver.cfg").string(), std::nullopt,
       "Expected a folder at " + (data / "dedicatedserver.cfg").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto resolved = resolve_data_folder(c.text);
    // The presence of an answer decides which branch applies, so the message of a successful case
    // is left empty and not compared.
    if (c.answer) {
      ASSERT_TRUE(resolved) << resolved.error().message;
      EXPECT_EQ(*resolved, *c.answer);
    } else {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().message, c.message);
    }
  }
}

TEST(ServerDataFolderTest, IsNoneWithoutSettingsOrWhenTheSavedFolderIsGone) {
  DedicatedServer server;
  auto read = resolve_server_data_folder(server.executable(), server.installation_id());
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->root, server.root().string());
  // Settings that were never saved are not an error: the call succeeds, still answers the root,
  // and leaves the data folder empty.
  EXPECT_FALSE(read->data_folder);

  server.save_settings();
  read = resolve_server_data_folder(server.executable(), server.installation_id());
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->data_folder, server.data().string());

  // The settings still name this folder after it is gone. This lookup then answers none, whereas
  // lock_server_saves refuses the same state with an inspection error.
  fs::remove_all(server.data());
  read = resolve_server_data_folder(server.executable(), server.installation_id());
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_FALSE(read->data_folder);
}

// A server whose launch settings were saved, and the revisions a page would have read.
struct ReadServer {
  // Without arguments this passes the revisions recorded when the struct was built. A test hands
  // in a value only to play a page that read something else.
  Result<ServerTarget> lock(std::optional<std::string> revision = std::nullopt,
                            std::optional<std::string> config_revision = std::nullopt) {
    return lock_server_saves(server.services, server.executable(), server.installation_id(),
                             revision.value_or(settings_revision), config_revision.value_or(config));
  }
  // The three locks lie in three different folders: the installation root, the launch settings
  // folder and the data folder.
  fs::path update_lock_path() const { return server.root() / ".corvane-native-update.lock"; }
  fs::path settings_lock_path() const { return server.launch_folder() / ".launch.lock"; }
  fs::path server_lock_path() const { return server.data() / ".kestrine-server.lock"; }

  // Must stay the first of the three data members: members are initialised in declaration order,
  // and the initialisers of the next two call into this one.
  DedicatedServer server;
  std::string config = server.write_config("{\"ServerName\":\"Test\",\"SaveSlot\":2}");
  std::string settings_revision = server.save_settings();
};

TEST(LockServerSavesTest, AnswersTheLockedTargetHoldingItsThreeLocks) {
  ReadServer read;
  auto target = read.lock();
  ASSERT_TRUE(target) << target.error().message;
  EXPECT_EQ(target->installation_id, read.server.installation_id());
  EXPECT_EQ(target->root, read.server.root().string());
  EXPECT_EQ(target->data_directory, read.server.data().string());
  EXPECT_EQ(target->data_folder(), read.server.data());
  EXPECT_EQ(target->executable, read.server.executable());
  EXPECT_EQ(target->launch_folder, read.server.launch_folder());
  EXPECT_EQ(target->expected_revision, read.settings_revision);
  EXPECT_EQ(target->expected_config_revision, read.config);
  // Comes from the SaveSlot value in the configuration that ReadServer wrote.
  EXPECT_EQ(target->save_slot, 2u);
  EXPECT_TRUE(ensure_server_changes_allowed(*target));

  const fs::path locks[] = {read.update_lock_path(), read.settings_lock_path(), read.server_lock_path()};
  // A lock counts as taken even for the process that holds it, so the test can probe the locks
  // from here while the target is alive.
  for (const fs::path& path : locks) EXPECT_FALSE(platform::LockFile::acquire(path)) << path;
  // A second lock of the same server fails at once on the first lock it needs.
  auto second = read.lock();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Could not lock native mod updates in " + read.server.root().string() +
                                        ". Another update may be running: " + kHeld);

  // Assigning an error destroys the target held in the result, and its locks go with it. There is
  // no separate unlock call, so whoever changes the saves has to keep the target until the work is
  // done.
  target = fail("released");
  for (const fs::path& path : locks) EXPECT_TRUE(platform::LockFile::acquire(path)) << path;
}

TEST(LockServerSavesTest, TakesTheLocksInOrderAndHoldsNoneWhenOneIsTaken) {
  ReadServer read;
  const fs::path update = read.update_lock_path();
  const fs::path settings = read.settings_lock_path();
  const fs::path server = read.server_lock_path();
  const std::string update_held = "Could not lock native mod updates in " + read.server.root().string() +
                                  ". Another update may be running: " + kHeld;
  const std::string settings_held =
      "Could not lock " + settings.string() + ". Another Manager operation may be using it: " + kHeld;
  const std::string server_held =
      "Could not lock " + server.string() + ". Another Manager operation may be using it: " + kHeld;
  // The cases with several locks held show the order. With settings and server both taken the
  // message names settings, and with all three taken it names update, so the order is update,
  // settings, server. A failure further along must also give back what was already taken: when
  // only the server lock is held elsewhere, update and settings have to be free again afterwards.
  const struct {
    const char* label;
    std::vector<fs::path> held;
    std::string message;
    std::vector<fs::path> free_afterwards;  // taken by the failed lock and released again
  } cases[] = {
      {"the update lock", {update}, update_held, {settings, server}},
      {"the settings lock", {settings}, settings_held, {update, server}},
      {"the server lock", {server}, server_held, {update, settings}},
      {"the settings and server locks", {settings, server}, settings_held, {update}},
      {"all three", {update, settings, server}, update_held, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Declared inside the loop so that the locks held by the other side are released before the
    // next case, and before the final lock that must succeed.
    std::vector<platform::LockFile> others;
    for (const fs::path& path : c.held) others.push_back(platform::LockFile::acquire(path).value());
    auto target = read.lock();
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error().message, c.message);
    for (const fs::path& path : c.free_afterwards) EXPECT_TRUE(platform::LockFile::acquire(path)) << path;
  }
  EXPECT_TRUE(read.lock());
}

TEST(LockServerSavesTest, RefusesWhatThePageDidNotRead) {
  const struct {
    const char* label;
    std::function<void(DedicatedServer&)> arrange;
    std::optional<std::string> revision;
    std::optional<std::string> config_revision;
    std::string message;
  } cases[] = {
      {"another settings revision", [](DedicatedServer&) {}, std::string(64, '0'), std::nullopt, kSaveSettingsChanged},
      {"no settings file", [](DedicatedServer& s) { fs::remove(s.settings_file()); }, std::nullopt, std::nullopt,
       kSaveSettingsChanged},
      {"no settings folder", [](DedicatedServer& s) { fs::remove_all(s.launch_folder()); }, std::nullopt, std::nullopt,
       kSaveSettingsChanged},
      {"another configuration revision", [](DedicatedServer&) {}, std::nullopt, std::string(64, '0'),
       "dedicatedserver.cfg changed. Read the server settings again before continuing."},
      {"a deleted data folder", [](DedicatedServer& s) { fs::remove_all(s.data()); }, std::nullopt, std::nullopt,
       "Could not inspect {data}: No such file or directory (os error 2)"},
      {"a data folder turned into a link",
       [](DedicatedServer& s) {
         // The moved folder keeps its contents and can still be reached under the old path, so the
         // refusal is due to the link alone.
         fs::rename(s.data(), s.tree.path("moved-data"));
         fs::create_directory_symlink(s.tree.path("moved-data"), s.data());
       },
       std::nullopt, std::nullopt, "Refusing to update through a linked path: {data}"},
      {"no dedicatedserver.cfg", [](DedicatedServer& s) { fs::remove(s.data() / "dedicatedserver.cfg"); }, std::nullopt,
       std::nullopt,
       "The server data folder has no dedicatedserver.cfg. Create the native server configuration before launching."},
      {"a pending package plan",
       [](DedicatedServer& s) {
         s.store_profile(
             [](mod_profile::ModProfile& p) { p.pending_plan = testing::sample_catalog_plan("plan", "alpha"); });
       },
       std::nullopt, std::nullopt,
       "This installation has an unfinished Manager package plan. Finish or roll back that plan before starting; "
       "launch does not install or recover packages."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ReadServer read;
    // Runs after ReadServer has recorded its revisions, so each arrangement is a change that the
    // page has not seen.
    c.arrange(read.server);
    auto target = read.lock(c.revision, c.config_revision);
    ASSERT_FALSE(target);
    std::string expected = c.message;
    // The temporary folder's path is known only at run time, so the table writes {data} and the
    // six characters of that mark are replaced here.
    if (auto at = expected.find("{data}"); at != std::string::npos) {
      expected.replace(at, 6, read.server.data().string());
    }
    EXPECT_EQ(target.error().message, expected);
    // Nothing stays locked.
    EXPECT_TRUE(platform::LockFile::acquire(read.update_lock_path()));
  }
}

TEST(LockServerSavesTest, RefusesWhileTheGameOrAServerRuns) {
  // The game and the server are refused at different points. A running server is caught while the
  // update lock is being taken and gets that step's message; a running game passes that question
  // and meets the later check, which asks for both to be closed. Letter case makes no difference
  // to the match.
  const struct {
    const char* label;
    std::string process;
    std::string message;
  } cases[] = {
      {"the game", "SonsOfTheForest.exe", kCloseBoth},
      {"the game in other letter case", "SONSOFTHEFOREST.EXE", kCloseBoth},
      // The update lock of a server folder asks about the server first.
      {"a server", "SonsOfTheForestDS.exe", "Stop the Sons of the Forest dedicated server before making changes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ReadServer read;
    read.server.run(c.process);
    auto target = read.lock();
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error().message, c.message);
  }
}

// Process names are compared as a whole. Both names here begin with a real executable name, so a
// prefix match would wrongly refuse the lock.
TEST(LockServerSavesTest, AProgramWithALongerNameIsNotTheGame) {
  ReadServer read;
  read.server.run("SonsOfTheForest.exe.old");
  read.server.run("SonsOfTheForestDS.exe2");
  auto target = read.lock();
  EXPECT_TRUE(target) << target.error().message;
}

TEST(LockServerSavesTest, AnUnreadableProcessListRefusesTheChange) {
  ReadServer read;
  const testing::UnreadableProcessList unreadable(Stage::Walk, 5);
  // Calls the function directly because read.lock() would pass the fixture's own process list. An
  // unreadable list must refuse the change, since an unknown status does not mean that nothing is
  // running.
  auto target = lock_server_saves(ServerGuardServices{unreadable, read.server.record}, read.server.executable(),
                                  read.server.installation_id(), read.settings_revision, read.config);
  ASSERT_FALSE(target);
  // The update lock of a server folder asks about the server first.
  EXPECT_EQ(target.error().message,
            "Could not enumerate running processes (Windows error 5). Dedicated server changes require a known process "
            "status.");
}

TEST(LockServerSavesTest, TheRecheckSeesWhatChangedSinceTheLock) {
  // Each change comes after a successful lock. The configuration cases alter one value each,
  // SaveSlot or ServerName, and get the same answer: the revision covers more than the slot.
  const struct {
    const char* label;
    std::function<void(DedicatedServer&)> change;
    std::string message;
  } cases[] = {
      {"SaveSlot alone", [](DedicatedServer& s) { s.write_config("{\"ServerName\":\"Test\",\"SaveSlot\":3}"); },
       "dedicatedserver.cfg changed. Read the server settings again before continuing."},
      {"another value of the configuration",
       [](DedicatedServer& s) { s.write_config("{\"ServerName\":\"Other\",\"SaveSlot\":2}"); },
       "dedicatedserver.cfg changed. Read the server settings again before continuing."},
      {"the settings file rewritten",
       [](DedicatedServer& s) {
         // Adds just a line end, so the settings keep their values while the file's text differs.
         // That is enough for the recheck to refuse.
         const std::string text = testing::read_file(s.settings_file());
         // The path is made relative to the tree's root because the fixture's write takes paths
         // below that root.
         s.tree.write(fs::relative(s.settings_file(), s.tree.root()).string(), text + "\n");
       },
       "Server data-folder settings changed. Read them again before continuing."},
      {"the settings file removed", [](DedicatedServer& s) { fs::remove(s.settings_file()); },
       "Server data-folder settings changed. Read them again before continuing."},
      {"the game started", [](DedicatedServer& s) { s.run("SonsOfTheForest.exe"); }, kCloseBoth},
      {"a pack recovery under way",
       [](DedicatedServer& s) {
         // A recorded rollback in the discarding phase must block the change, as the pending plan
         // does when the lock is taken.
         s.store_profile([](mod_profile::ModProfile& p) {
           p.schema_version = 2;
           p.rollback = testing::sample_checkpoint("plan");
           p.rollback->phase = "discarding";
         });
       },
       "This installation has unfinished pack recovery. Finish recovery before starting."},
      {"the installation removed", [](DedicatedServer& s) { fs::remove(s.root() / "SonsOfTheForestDS.exe"); },
       "The installation executable is missing: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ReadServer read;
    auto target = read.lock();
    ASSERT_TRUE(target) << target.error().message;
    // The target still holds its locks here, and the change goes through all the same. The locks
    // keep out only those who ask for them, which is why the state has to be read again.
    c.change(read.server);
    auto allowed = ensure_server_changes_allowed(*target);
    ASSERT_FALSE(allowed);
    // Compares only the beginning, because the message for the removed installation goes on after
    // the text in the table.
    EXPECT_TRUE(allowed.error().message.starts_with(c.message)) << allowed.error().message;
  }
}

TEST(GameAndServerStoppedTest, AnswersFromTheWholeProcessList) {
  DedicatedServer server;
  EXPECT_TRUE(ensure_game_and_server_stopped(server.process_list));
  // Here a running server gets the message about closing both, unlike in lock_server_saves, where
  // the update lock answers first with its own wording. The lower-case name must match too.
  server.run("sonsoftheforestds.exe");
  auto refused = ensure_game_and_server_stopped(server.process_list);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kCloseBoth);

  // The stage of the failure selects the message: failing to open the list gives the system's
  // error text, while failing during the walk gives the bare Windows error number. Neither may
  // pass as stopped.
  const testing::UnreadableProcessList unreadable(Stage::Open, 2);
  refused = ensure_game_and_server_stopped(unreadable);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Could not determine whether Sons of the Forest is running: No such file or directory (os error 2)");
  // The same stage fails in the lock test above, but the end of the message differs: this check
  // speaks of server settings and world backups, the update lock of dedicated server changes.
  const testing::UnreadableProcessList broken_walk(Stage::Walk, 13);
  refused = ensure_game_and_server_stopped(broken_walk);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Could not enumerate running processes (Windows error 13). Server settings and world backups cannot be "
            "changed until process status is known.");
}

}  // namespace
}  // namespace kestrine
