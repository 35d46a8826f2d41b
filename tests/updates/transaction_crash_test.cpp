// Crash consistency of whole update transactions: the transaction is stopped at each of its
// mutating operations in turn, in a forked child that then exits without cleaning anything up,
// as if the process had died there. The next command in the folder (lock, recover) must bring the
// game folder back to its files from before or after the transaction, with no file of the user's
// lost, and a retried install must then succeed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/os_error.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "fixtures/crash_sweep.h"
#include "fixtures/mod_packages.h"
#include "fixtures/stop_points.h"
#include "updates/native_ownership.h"
#include "updates/update_transaction.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using testing::PackageFile;
using Files = std::map<std::string, std::string>;

// The transaction as a command runs it: after locking and recovering.
class CrashConsistency : public testing::CrashSweep {
 protected:
  virtual Status install() = 0;
  Status run_command() override {
    return locked([this] { return install(); });
  }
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

// The same transaction reading an archive the caller holds open, as a cached download's install
// does once it has checked the archive's digest.
class LoaderFromDescriptorCrash : public LoaderCrash {
 protected:
  Status install() override {
    UniqueFd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return fail(os_error(errno));
    return run_update_transaction(file.get(), game, std::nullopt, nullptr, skip_pre_apply);
  }
};

class LoaderFromDescriptorCrashShard : public LoaderFromDescriptorCrash,
                                       public ::testing::WithParamInterface<uint64_t> {};

TEST_P(LoaderFromDescriptorCrashShard, EveryStopPointEndsInTheOldOrTheNewLoader) {
  const Coverage coverage = stop_at_every_operation(GetParam(), kLoaderShards);
  testing::report_stop_points("loader transaction from a descriptor", GetParam(), kLoaderShards,
                              coverage.stop_points, coverage.unrecorded_workspaces_kept,
                              "left an unrecorded workspace");
  EXPECT_GT(coverage.stop_points, 10u);
}

INSTANTIATE_TEST_SUITE_P(Shards, LoaderFromDescriptorCrashShard, ::testing::Range<uint64_t>(0, kLoaderShards));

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
