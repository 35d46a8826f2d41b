// Crash consistency of a whole native package update: the install of version 2 over version 1 is
// stopped at each of its mutating operations in turn, in a forked child that then exits without
// cleaning anything up, as if the process had died there. Reading the profile again (as the page
// does next) must leave the package's files as they were before or after, and installing the same
// ZIP again must finish the update with the user's settings kept and the profile recording
// version 2.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "fixtures/memory_temp.h"
#include "fixtures/native_zips.h"
#include "fixtures/processes.h"
#include "fixtures/stop_points.h"
#include "fixtures/temp_tree.h"
#include "fixtures/update_workspace.h"
#include "mod_profile/profile_commands.h"
#include "mod_profile/profile_lock.h"
#include "native_packages/native_install.h"
#include "updates/update_lock.h"

namespace kestrine::native_packages {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

constexpr uint64_t kShards = 3;

testing::NativePackageSample version(const std::string& number, std::vector<testing::PackageFile> extra) {
  return {.version = number, .extra_files = std::move(extra), .dll_content = "dll of " + number};
}

class NativeInstallCrash : public ::testing::TestWithParam<uint64_t> {
 protected:
  void SetUp() override {
    tree.write("game/SonsOfTheForest.exe", "MZ");
    game = fs::canonical(tree.path("game"));
    const fs::path v1 = testing::write_native_zip(
        tree.path("v1.zip"), version("1.0.0", {{"Old.dll", "old"}, {"config/example.cfg", "defaults 1"}}));
    auto first = inspect_native_package(game.string(), v1.string(), processes, server_record);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(install(v1.string(), *first));
    tree.write("game/Kestrine/Mods/Example/config/example.cfg", "the user's choice");
    fs::copy(game, tree.path("template"), fs::copy_options::recursive);
    auto second = inspect_native_package(game.string(), v2.string(), processes, server_record);
    ASSERT_TRUE(second) << second.error().message;
    reviewed = *second;
  }

  Result<mod_profile::ModProfileRead> install(const std::string& source, const NativePackageReview& review) {
    return install_native_package(game.string(), source, review.profile_revision, review.archive.sha256, review.plan_id,
                                  processes, server_record);
  }

  void fresh_game() {
    fs::remove_all(game);
    fs::copy(tree.path("template"), game, fs::copy_options::recursive);
  }

  // The files of the package folder (update workspaces and the recovery point are the program's).
  Files package_files() const {
    Files files;
    for (const auto& [path, content] : testing::game_files(game)) {
      if (path.starts_with("Kestrine/")) files[path] = content;
    }
    return files;
  }

  // What the page does next: read the profile (which settles an interrupted step), finish a release
  // of the old recovery point that was cut short, then review and install the same ZIP again with
  // what it read.
  // Answers whether the new files were in place once the profile was read.
  bool resume_as_the_page_does(const Files& before, const Files& after) {
    auto read = mod_profile::read_mod_profile(game.string(), processes, server_record);
    EXPECT_TRUE(read) << read.error().message;
    if (!read) return false;
    const Files settled = package_files();
    EXPECT_TRUE(settled == before || settled == after);
    if (read->profile && read->profile->rollback && read->profile->rollback->phase != "available") {
      read = mod_profile::discard_mod_profile_rollback(game.string(), read->revision, read->profile->rollback->plan_id,
                                                       processes, server_record);
      EXPECT_TRUE(read) << read.error().message;
      if (!read) return false;
    }
    NativePackageReview again = reviewed;
    again.profile_revision = read->revision;
    again.plan_id.reset();
    if (read->profile && read->profile->pending_plan) again.plan_id = read->profile->pending_plan->id;
    auto installed = install(v2.string(), again);
    EXPECT_TRUE(installed) << installed.error().message;
    if (!installed) return false;
    EXPECT_EQ(package_files(), after);

    const mod_profile::ModProfile& profile = *installed->profile;
    EXPECT_FALSE(profile.pending_plan);
    EXPECT_EQ(profile.packages.size(), 1u);
    EXPECT_EQ(profile.packages.at(0).version, "2.0.0");
    EXPECT_EQ(profile.packages.at(0).native, reviewed.archive);
    EXPECT_EQ(profile.requested_roots, std::vector<std::string>{"kestrine.example"});
    EXPECT_EQ(profile.archives.size(), 2u);
    EXPECT_TRUE(refuse_retained_updates(game));
    for (const auto& entry : fs::directory_iterator(game)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(mod_profile::kProfileStagingPrefix)) << entry.path();
    }
    return settled == after;
  }

  testing::TempTreeInMemory in_memory;
  testing::TempTree tree;
  fs::path game;
  fs::path v2 = testing::write_native_zip(
      tree.path("v2.zip"), version("2.0.0", {{"config/example.cfg", "defaults 2"}, {"Data/new.json", "{}"}}));
  NativePackageReview reviewed;
  testing::FakeProcTree proc_tree{tree.make_dir("proc")};
  platform::ProcProcessList processes{proc_tree.root()};
  SharedServerProcessRecord server_record;
};

TEST_P(NativeInstallCrash, EveryStopPointResumesToTheNewVersionWithTheUsersSettings) {
  const Files before = package_files();
  ASSERT_TRUE(install(v2.string(), reviewed));
  const Files after = package_files();
  ASSERT_NE(before, after);
  ASSERT_EQ(after.at("Kestrine/Mods/Example/config/example.cfg"), "the user's choice");

  testing::StopPointServer stops([&] { return install(v2.string(), reviewed).has_value(); });
  uint64_t stop_points = 0;
  uint64_t ended_after = 0;
  for (uint64_t n = 1 + GetParam();; n += kShards) {
    SCOPED_TRACE(::testing::Message() << "stopped at operation " << n);
    fresh_game();
    const auto outcome = stops.stop_at(n);
    if (outcome == testing::StopOutcome::kCompleted) break;  // the install completed in fewer operations
    ASSERT_EQ(outcome, testing::StopOutcome::kStopped);
    ++stop_points;
    ended_after += resume_as_the_page_does(before, after) ? 1 : 0;
    if (HasFailure()) break;
  }
  testing::report_stop_points("native package install", GetParam(), kShards, stop_points, ended_after,
                              "had the new files in place before the retry");
  EXPECT_GT(stop_points, 10u);
  EXPECT_GT(ended_after, 0u);
}

INSTANTIATE_TEST_SUITE_P(Shards, NativeInstallCrash, ::testing::Range<uint64_t>(0, kShards));

}  // namespace
}  // namespace kestrine::native_packages
