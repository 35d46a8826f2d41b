// `unzip_handler`: installing a cached download into a game or dedicated-server folder.
#include "app/archive_install.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/command_call.h"
#include "app/dispatcher.h"
#include "app/downloads.h"
#include "base/json.h"
#include "base/safe_fs.h"
#include "fixtures/mod_packages.h"
#include "fixtures/outcome_text.h"
#include "fixtures/processes.h"
#include "fixtures/temp_tree.h"
#include "fixtures/update_workspace.h"
#include "updates/update_lock.h"

namespace kestrine::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrine::testing::ChildProcess;
using kestrine::testing::FakeProcTree;
using kestrine::testing::PackageFile;
using kestrine::testing::TempTree;
using Files = std::map<std::string, std::string>;

using testing::error_of;

const std::string kNotDownloaded = "Only archives the Manager downloaded can be installed this way.";
const std::string kNotGame = "Archives can only be installed into a Sons of the Forest game or dedicated server folder.";

// An archive as a download leaves it: in the cache, and recorded with its digest.
fs::path cached_download(const fs::path& cache, std::string_view name, const std::vector<PackageFile>& files) {
  const fs::path file = testing::write_zip_file(cache / name, files);
  EXPECT_TRUE(record_download(file, *sha256_ordinary_file(file)));
  return file;
}

class ArchiveInstall : public ::testing::Test {
 protected:
  ArchiveInstall() {
    tree.write("game/SonsOfTheForest.exe", "MZ");
    tree.write("game/BepInEx/config/BepInEx.cfg", "user settings");
    package = testing::loader_package("2.0.0", {{"BepInEx/core/BepInEx.Core.dll", "core 2"},
                                                {"BepInEx/config/BepInEx.cfg", "package defaults"},
                                                {"BepInEx/plugins/CorvaneLoader/Kestrine.Loader.dll", "loader 2"}});
    cache = *download_cache_folder();
    fs::create_directories(cache);
    cached = cached_download(cache, "download-Ab12Cd.tmp", package);
  }

  Status install(const fs::path& source, const fs::path& destination) {
    return unzip_handler(source.string(), destination.string(), list, record);
  }

  // The folder's own files and the empty lock file, which stays once it was needed.
  static Files with_lock_file(Files own) {
    own[std::string(kNativeUpdateLockFileName)] = "";
    return own;
  }
  // The package over the folder's own files; settings the user already has stay.
  Files installed_files(Files own) const {
    const auto settings = own.find("BepInEx/config/BepInEx.cfg");
    const std::optional<std::string> kept =
        settings == own.end() ? std::nullopt : std::optional<std::string>(settings->second);
    for (const PackageFile& file : package) own[file.path] = file.content;
    if (kept) own["BepInEx/config/BepInEx.cfg"] = *kept;
    return with_lock_file(std::move(own));
  }

  bool lock_file_exists() const { return fs::exists(game / kNativeUpdateLockFileName); }

  struct RefusedSource {
    const char* name;
    fs::path source;
    std::string message;
  };
  // Each source is refused with its message before the game folder or its lock is touched.
  void expect_refused(const std::vector<RefusedSource>& cases) {
    const auto snapshot = testing::tree_snapshot(game);
    for (const RefusedSource& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(error_of(install(c.source, game)), c.message);
      EXPECT_EQ(testing::tree_snapshot(game), snapshot);
      EXPECT_FALSE(lock_file_exists());
    }
  }

  TempTree tree;
  fs::path game = tree.path("game");
  FakeProcTree processes{tree.path("proc")};  // the processes the lock sees; none unless a test adds them
  platform::ProcProcessList list{processes.root()};
  SharedServerProcessRecord record;
  std::vector<PackageFile> package;
  fs::path cache;
  fs::path cached;
};

TEST_F(ArchiveInstall, InstallsACachedLoaderPackageAndKeepsTheDownload) {
  const Files before = testing::game_files(game);
  ASSERT_EQ(error_of(install(cached, game)), "(succeeded)");
  EXPECT_EQ(testing::game_files(game), installed_files(before));
  EXPECT_TRUE(fs::exists(cached));
  // No workspace stays behind, and the lock was let go.
  for (const auto& entry : fs::directory_iterator(game)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".corvane-update-")) << entry.path();
  }
  EXPECT_TRUE(lock_native_updates(game, list, record));
}

TEST_F(ArchiveInstall, RefusesEverythingButAnOrdinaryFileDirectlyInTheCache) {
  const fs::path outside = tree.path("elsewhere/download-Ab12Cd.tmp");
  fs::create_directories(outside.parent_path());
  fs::copy_file(cached, outside);
  fs::create_directories(cache / "sub");
  fs::copy_file(cached, cache / "sub/download-Ab12Cd.tmp");
  fs::create_directories(cache / "folder.tmp");
  fs::create_symlink(outside, cache / "download-Link01.tmp");
  fs::copy_file(cached, cache.parent_path() / "download-Ab12Cd.tmp");

  expect_refused({
      {"a copy outside the cache", outside, kNotDownloaded},
      {"a file in a subfolder", cache / "sub/download-Ab12Cd.tmp", kNotDownloaded},
      {"a folder in the cache", cache / "folder.tmp", kNotDownloaded},
      {"the cache folder itself", cache, kNotDownloaded},
      {"a link in the cache to a file elsewhere", cache / "download-Link01.tmp", kNotDownloaded},
      {"a path that climbs out of the cache", cache / "../download-Ab12Cd.tmp", kNotDownloaded},
      {"a missing file", cache / "download-Gone00.tmp", "The downloaded archive is unavailable."},
      {"an empty path", "", "The downloaded archive is unavailable."},
  });
}

// The page may write files of its own into the cache folder, and the cache is the user's: an
// archive put there by anyone but a download, or a download changed since, never reaches the game.
TEST_F(ArchiveInstall, RefusesWhatNoDownloadRecordedAndADownloadChangedSince) {
  const std::vector<PackageFile> planted{{"BepInEx/plugins/Planted.dll", "x"}, {"doorstop_config.ini", "planted"}};
  const fs::path written = testing::write_zip_file(cache / "payload.zip", planted);
  const fs::path changed = cached_download(cache, "download-Ch4ng3.tmp", package);
  testing::write_zip_file(changed, planted);
  const fs::path renamed = cache / "download-Ren4me.tmp";
  fs::rename(cached_download(cache, "download-0ld000.tmp", planted), renamed);
  const fs::path bad_record = testing::write_zip_file(cache / "download-Bad0rd.tmp", planted);
  tree.write("home/.local/share/com.tolvern.corvane.modmanager/download-records/download-Bad0rd.tmp.json",
             "{\"schemaVersion\":1,\"sha256\":\"" + *sha256_ordinary_file(bad_record) + "\",\"x\":1}");

  expect_refused({
      {"a file no download made", written, kNotDownloaded},
      {"a download whose content changed", changed, std::string(kChangedDownload)},
      {"a download under another name", renamed, kNotDownloaded},
      {"a record this program did not write", bad_record, kNotDownloaded},
  });
  EXPECT_EQ(error_of(install(cached, game)), "(succeeded)");
}

// Another program of the user renames other bytes over the cached name again and again while
// installs run: whatever an install checked is what it unpacks, so the other bytes never arrive,
// however the renames fall between the check and the unpacking.
TEST_F(ArchiveInstall, AFileRenamedOverTheDownloadDuringAnInstallIsNeverInstalled) {
  const fs::path swaps = tree.path("swaps");
  fs::create_directories(swaps);
  const fs::path recorded_copy = swaps / "recorded.zip";
  fs::copy_file(cached, recorded_copy);
  const fs::path planted = testing::write_zip_file(swaps / "planted.zip", std::vector<PackageFile>{{"Mods/Planted.dll", "planted"}});

  std::atomic<bool> stop = false;
  std::thread swapper([&] {
    const fs::path next = swaps / "next";
    for (int round = 0; !stop; ++round) {
      const fs::path& source = round % 2 == 0 ? planted : recorded_copy;
      ::unlink(next.c_str());
      if (::link(source.c_str(), next.c_str()) == 0) ::rename(next.c_str(), cached.c_str());
    }
  });

  // Enough installs that the renames fall between the check and the unpacking many times over.
  int installed = 0;
  int tries = 0;
  for (; tries < 400 && installed < 40; ++tries) {
    const Status outcome = install(cached, game);
    if (outcome) {
      ++installed;
    } else {
      EXPECT_EQ(outcome.error().message, kChangedDownload);
    }
    if (fs::exists(game / "Mods/Planted.dll")) break;
  }
  stop = true;
  swapper.join();

  EXPECT_FALSE(fs::exists(game / "Mods/Planted.dll")) << "other bytes installed after " << tries + 1 << " tries";
  EXPECT_GT(installed, 0);
}

TEST_F(ArchiveInstall, ResolvesLinksAndRelativePartsBeforeJudgingTheSource) {
  // Each of these names the cached file itself.
  fs::create_symlink(cached, tree.path("shortcut.tmp"));
  fs::create_directories(cache / "sub");
  const Files before = testing::game_files(game);
  for (const fs::path& source : {tree.path("shortcut.tmp"), cache / "sub/../download-Ab12Cd.tmp"}) {
    SCOPED_TRACE(source.string());
    EXPECT_EQ(error_of(install(source, game)), "(succeeded)");
    EXPECT_EQ(testing::game_files(game), installed_files(before));
  }
}

TEST_F(ArchiveInstall, AMissingSourceIsNamedBeforeAMissingCacheFolder) {
  fs::remove_all(cache);
  EXPECT_EQ(error_of(install(tree.path("nothing.zip"), game)), "The downloaded archive is unavailable.");
  // Nothing was ever downloaded: the cache folder itself cannot be resolved.
  const fs::path elsewhere = testing::write_zip_file(tree.path("a.zip"), package);
  EXPECT_EQ(error_of(install(elsewhere, game)), "No such file or directory (os error 2)");
  EXPECT_FALSE(lock_file_exists());
}

TEST_F(ArchiveInstall, AcceptsOnlyGameAndServerFoldersReachedWithoutLinks) {
  tree.write("not-game/readme.txt", "x");
  tree.make_dir("folder-exe/SonsOfTheForest.exe");
  tree.write("server/SonsOfTheForestDS.exe", "MZ");
  fs::create_directory_symlink(game, tree.path("game-link"));
  fs::create_directory_symlink(tree.root(), tree.path("root-link"));

  struct Case {
    const char* name;
    fs::path destination;
    std::string message;
  };
  const Case cases[] = {
      {"no executable", tree.path("not-game"), kNotGame},
      {"the game's executable is a folder",
       tree.path("folder-exe"), "Refusing to replace a folder: " + tree.path("folder-exe/SonsOfTheForest.exe").string()},
      {"a linked folder", tree.path("game-link"),
       "Refusing to update through a linked path: " + tree.path("game-link").string()},
      {"a folder below a link", tree.path("root-link/game"),
       "Refusing to update through a linked path: " + tree.path("root-link").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto snapshot = testing::tree_snapshot(tree.root());
    EXPECT_EQ(error_of(install(cached, c.destination)), c.message);
    // Refused before the lock: not even the lock file was created.
    EXPECT_EQ(testing::tree_snapshot(tree.root()), snapshot);
  }

  // A dedicated-server folder is a destination too.
  const Files before = testing::game_files(tree.path("server"));
  EXPECT_EQ(error_of(install(cached, tree.path("server"))), "(succeeded)");
  EXPECT_EQ(testing::game_files(tree.path("server")), installed_files(before));

  // The executables are found as the game's platform finds them, whatever their letter case.
  tree.write("lower-case/sonsoftheforestds.EXE", "MZ");
  const Files lower_before = testing::game_files(tree.path("lower-case"));
  EXPECT_EQ(error_of(install(cached, tree.path("lower-case"))), "(succeeded)");
  EXPECT_EQ(testing::game_files(tree.path("lower-case")), installed_files(lower_before));
}

TEST_F(ArchiveInstall, ARunningServerOrAHeldLockInstallsNothing) {
  tree.write("server/SonsOfTheForestDS.exe", "MZ");
  const fs::path server_folder = tree.path("server");
  const Files server_before = testing::game_files(server_folder);
  {
    ChildProcess server = ChildProcess::sleeper("SonsOfTheForestDS.exe");
    processes.show_real(server.pid());
    EXPECT_EQ(error_of(install(cached, server_folder)),
              "Stop the Sons of the Forest dedicated server before making changes.");
    EXPECT_EQ(testing::game_files(server_folder), server_before);
  }

  {
    auto held = lock_native_updates(game, list, record);
    ASSERT_TRUE(held) << held.error().message;
    const Files before = testing::game_files(game);
    EXPECT_EQ(error_of(install(cached, game)), "Could not lock native mod updates in " + game.string() +
                                                   ". Another update may be running: Resource temporarily "
                                                   "unavailable (os error 11)");
    EXPECT_EQ(testing::game_files(game), before);
  }
  EXPECT_EQ(error_of(install(cached, game)), "(succeeded)");
}

TEST_F(ArchiveInstall, RecoversARetainedTransactionFirstAndReleasesTheLockAfterAFailure) {
  // An earlier install stopped after changing its first file.
  auto built = testing::build_update_workspace(
      game, {.state = testing::WorkspaceState::Applying,
             .targets = {{"BepInEx/plugins/Old.dll", "old plugin", "new plugin"}, {"Mods/x.dll", std::nullopt, "x"}},
             .applied = 1});
  ASSERT_NE(testing::game_files(game), built.before);

  // A failing install still recovers first, answers the transaction's message and lets the lock go.
  const fs::path unsafe = cached_download(cache, "download-Bad000.tmp", {{"../evil.dll", "x"}});
  EXPECT_EQ(error_of(install(unsafe, game)), "Unsafe path in zip entry: ../evil.dll");
  EXPECT_FALSE(fs::exists(built.path));
  EXPECT_EQ(testing::game_files(game), with_lock_file(built.before));
  EXPECT_TRUE(fs::exists(unsafe));

  EXPECT_EQ(error_of(install(cached, game)), "(succeeded)");
  EXPECT_EQ(testing::game_files(game), installed_files(built.before));
}

// The command as the page calls it, with forward slashes, from the command pool.
TEST(ArchiveInstallCommand, AnswersNullOnceInstalled) {
  TempTree tree;
  tree.write("Game/SonsOfTheForest.exe", "MZ");
  const fs::path cache = *download_cache_folder();
  fs::create_directories(cache);
  const fs::path cached = cached_download(cache, "download-Zz99Yy.tmp", {{"Mods/A.dll", "a"}});
  const platform::ProcProcessList processes;
  const Dispatcher dispatcher(Services{.processes = &processes});

  auto call = [&](std::string args_json) {
    return testing::call_command(dispatcher, "unzip_handler", std::move(args_json));
  };


  auto installed = call("{\"source\":" + json::quote(cached.string()) +
                        ",\"destination\":" + json::quote(tree.path("Game").string()) + "}");
  EXPECT_TRUE(installed.success);
  EXPECT_EQ(installed.json, "null");
  EXPECT_EQ(testing::read_file(tree.path("Game/Mods/A.dll")), "a");

  auto refused = call("{\"source\":" + json::quote(tree.path("Game/Mods/A.dll").string()) +
                      ",\"destination\":" + json::quote(tree.path("Game").string()) + "}");
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.json, json::quote(kNotDownloaded));
}

}  // namespace
}  // namespace kestrine::app
