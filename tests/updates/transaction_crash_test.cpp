// Crash consistency of whole update transactions: the transaction is stopped at each of its
// mutating operations in turn, in a forked child that then exits without cleaning anything up,
// as if the process had died there. The next command in the folder (lock, recover) must bring the
// game folder back to its files from before or after the transaction, with no file of the user's
// lost, and a retried install must then succeed.
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "fixtures/memory_temp.h"
#include "fixtures/mod_packages.h"
#include "fixtures/processes.h"
#include "fixtures/stop_points.h"
#include "fixtures/temp_tree.h"
#include "fixtures/update_workspace.h"
#include "platform/process_list.h"
#include "updates/native_ownership.h"
#include "updates/update_lock.h"
#include "updates/update_recovery.h"
#include "updates/update_transaction.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using testing::PackageFile;
using testing::TempTree;
using Files = std::map<std::string, std::string>;

class CrashConsistency : public ::testing::Test {
 protected:
  // The game folder before the transaction: the same for every stop point.
  virtual void set_up_game() = 0;
  // The transaction, as a command runs it after locking and recovering.
  virtual Status install() = 0;

  Status locked_install() {
    SharedServerProcessRecord record;
    KS_TRY_ASSIGN(lock, lock_native_updates(game, processes, record));
    KS_TRY(recover_retained_updates(game));
    return install();
  }
  // The next command: lock, recover, nothing else.
  Status recover() {
    SharedServerProcessRecord record;
    KS_TRY_ASSIGN(lock, lock_native_updates(game, processes, record));
    return recover_retained_updates(game);
  }

  void fresh_game() {
    fs::remove_all(game);
    fs::create_directories(game);
    // Every command takes the lock; its file is part of the folder from the first one on.
    tree.write("game/.corvane-native-update.lock", "");
    set_up_game();
  }

  struct Coverage {
    uint64_t stop_points = 0;
    // Stops during the backups: the game folder is unchanged, and recovery leaves the workspace,
    // which holds copies of the user's files but no record, to the user.
    uint64_t unrecorded_workspaces_kept = 0;
  };

  // Stops the transaction at every mutating operation whose number leaves `shard` when divided by
  // `shards`.
  Coverage stop_at_every_operation(uint64_t shard, uint64_t shards) {
    fresh_game();
    const Files before = testing::game_files(game);
    EXPECT_TRUE(locked_install());
    const Files after = testing::game_files(game);
    EXPECT_NE(before, after);

    Coverage coverage;
    size_t ended_before = 0;
    for (uint64_t n = 1 + shard;; n += shards) {
      SCOPED_TRACE(::testing::Message() << "stopped at operation " << n);
      fresh_game();
      const auto outcome = testing::stop_in_child(n, [&] { return locked_install().has_value(); });
      if (outcome == testing::StopOutcome::kCompleted) break;  // the transaction ended in fewer operations
      EXPECT_EQ(outcome, testing::StopOutcome::kStopped);
      if (outcome != testing::StopOutcome::kStopped) break;
      ++coverage.stop_points;

      auto recovered = recover();
      EXPECT_TRUE(recovered) << recovered.error().message;
      const Files now = testing::game_files(game);
      EXPECT_TRUE(now == before || now == after);
      if (now == before) ++ended_before;
      // Nothing is left that a later command would have to recover.
      EXPECT_TRUE(refuse_retained_updates(game));
      for (const auto& entry : fs::directory_iterator(game)) {
        if (entry.path().filename().string().starts_with(kUpdateWorkspacePrefix)) ++coverage.unrecorded_workspaces_kept;
      }

      // The install itself, retried, is such a next command too. Every stop point pays for a fork
      // already, so a sample of them shows it.
      if (coverage.stop_points % 4 == 1) {
        auto retried = locked_install();
        EXPECT_TRUE(retried) << retried.error().message;
        EXPECT_EQ(testing::game_files(game), after);
      }
      if (HasFailure()) break;
    }
    EXPECT_GT(ended_before, 0u);
    EXPECT_LT(ended_before, coverage.stop_points);
    return coverage;
  }

  // Stopped by the seam, not by a power cut: the flushes would only cost time.
  testing::TempTreeInMemory in_memory;
  TempTree tree;
  fs::path game = tree.path("game");
  testing::FakeProcTree proc_tree{tree.make_dir("proc")};
  platform::ProcProcessList processes{proc_tree.root()};
};

class LoaderCrash : public CrashConsistency {
 protected:
  void set_up_game() override {
    testing::write_files(game, testing::loader_package("1.0.0", {{"BepInEx/core/BepInEx.Core.dll", "core 1"},
                                                                 {"BepInEx/plugins/CorvaneLoader/Old.Helper.dll", "helper 1"},
                                                                 {"winhttp.dll", "doorstop 1"}}));
    tree.write("game/BepInEx/config/BepInEx.cfg", "user settings");
    tree.write("game/BepInEx/plugins/UserMod.dll", "the user's own mod");
    tree.write("game/BepInEx/plugins/CorvaneLoader/corvane-loader.manifest.json", "stale copy");
    tree.write("game/SonsOfTheForest.exe", "MZ");
  }
  Status install() override { return run_update_transaction(archive, game, std::nullopt, nullptr, skip_pre_apply); }

  fs::path archive = testing::write_zip_file(
      tree.path("loader-2.zip"),
      testing::loader_package("2.0.0", {{"BepInEx/core/BepInEx.Core.dll", "core 2"},
                                        {"BepInEx/config/BepInEx.cfg", "package defaults"},
                                        {"BepInEx/plugins/CorvaneLoader/Kestrine.Loader.dll", "loader 2"},
                                        {"winhttp.dll", "doorstop 2"}}));
};

// Each stop point pays for a fork, which the address sanitizer makes slow: the stop points are dealt
// out over several tests, each taking every few of them through the whole transaction.
constexpr uint64_t kLoaderShards = 4;
constexpr uint64_t kNativeShards = 2;

class LoaderCrashShard : public LoaderCrash, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(LoaderCrashShard, EveryStopPointEndsInTheOldOrTheNewLoader) {
  const Coverage coverage = stop_at_every_operation(GetParam(), kLoaderShards);
  testing::report_stop_points("loader transaction", GetParam(), kLoaderShards, coverage.stop_points,
                              coverage.unrecorded_workspaces_kept, "left an unrecorded workspace");
  EXPECT_GT(coverage.stop_points, 10u);
}

INSTANTIATE_TEST_SUITE_P(Shards, LoaderCrashShard, ::testing::Range<uint64_t>(0, kLoaderShards));

class NativeCrash : public CrashConsistency {
 protected:
  void set_up_game() override {
    for (const auto& [path, content] : version1) tree.write("game/" + path, content);
    tree.write("game/Kestrine/Mods/Foo/settings.ini", "user's choice");
    tree.write("game/Kestrine/Mods/Other/Other.dll", "another package");
    tree.write("game/SonsOfTheForest.exe", "MZ");
  }
  Status install() override {
    std::vector<NativeArchiveFile> files;
    for (const auto& [path, content] : version1) files.push_back({path, sha256_hex(content), content.size()});
    return apply_native_mod_update(archive, game, "Kestrine/Mods/Foo", files, skip_pre_apply);
  }

  const Files version1 = {{"Kestrine/Mods/Foo/Foo.dll", "foo 1"},
                          {"Kestrine/Mods/Foo/Old.dll", "old 1"},
                          {"Kestrine/Mods/Foo/settings.ini", "defaults 1"}};
  fs::path archive = testing::write_zip_file(tree.path("foo-2.zip"),
                                             std::vector<PackageFile>{{"corvane/Mods/Foo/Foo.dll", "foo 2"},
                                                                      {"corvane/Mods/Foo/settings.ini", "defaults 2"},
                                                                      {"corvane/Mods/Foo/Data/new.json", "data 2"}});
};

class NativeCrashShard : public NativeCrash, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(NativeCrashShard, EveryStopPointEndsInTheOldOrTheNewPackage) {
  const Coverage coverage = stop_at_every_operation(GetParam(), kNativeShards);
  testing::report_stop_points("native package transaction", GetParam(), kNativeShards, coverage.stop_points,
                              coverage.unrecorded_workspaces_kept, "left an unrecorded workspace");
  EXPECT_GT(coverage.stop_points, 10u);
}

INSTANTIATE_TEST_SUITE_P(Shards, NativeCrashShard, ::testing::Range<uint64_t>(0, kNativeShards));

}  // namespace
}  // namespace kestrine
