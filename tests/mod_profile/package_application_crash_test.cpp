// Crash consistency of applying a catalog package: the command is stopped at each of its mutating
// operations in turn (the archive copy, the transaction, the pack receipt, each profile write). The
// next profile command must find the installed files and the step both from before ("downloaded",
// old files) or both from after ("applied", new files), and applying again must then succeed.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "fixtures/catalog_packages.h"
#include "fixtures/crash_sweep.h"
#include "fixtures/profile_samples.h"
#include "fixtures/stop_points.h"
#include "fixtures/update_workspace.h"
#include "mod_profile/package_application.h"
#include "mod_profile/profile_commands.h"
#include "mod_profile/profile_messages.h"
#include "mod_profile/rollback_store/pack_store.h"

namespace kestrine::mod_profile {
namespace {

namespace fs = std::filesystem;

class ApplicationCrash : public testing::CrashSweep {
 protected:
  // foo 1.0.0 is installed and updated to 2.0.0, so originals are backed up, retained for the
  // recovery point, replaced and one of them removed from nowhere: every kind of change.
  void set_up_game() override {
    tree.write("game/SonsOfTheForest.exe", "MZ");
    testing::install_base_mod(game);
    testing::write_files(game, testing::catalog_mod_files("foo", "Foo", "1.0.0", "foo 1"));
    InstallStep step = testing::sample_install_step(testing::sample_catalog_package("foo", "2.0.0"));
    step.action = kActionUpdate;
    step.before = testing::installed_observation(game, "foo", "1.0.0", true, "Mods/Foo/manifest.json", "Mods/Foo",
                                                 "Mods/Foo.dll");
    testing::write_catalog_plan(game, {step}, processes, record);
    testing::mark_catalog_step_downloaded(game, 0, sha256_hex(testing::read_file(archive)), processes, record);
  }

  Status run_command() override {
    std::vector<ExpectedFile> expected = testing::observed_base_mod(game);
    for (ExpectedFile& file : testing::observed_mod_files(game, "Mods/Foo/manifest.json", "Mods/Foo.dll")) {
      expected.push_back(std::move(file));
    }
    KS_TRY_ASSIGN(read, read_profile_lock(fs::canonical(game)));
    KS_TRY(apply_mod_profile_package(game.string(), read.revision, "foo", archive.string(), expected,
                                     testing::protected_base_mod(game), processes, record));
    return {};
  }

  // Reading the profile settles a step an interruption left "applying".
  Status next_command() override {
    KS_TRY(read_mod_profile(game.string(), processes, record));
    return {};
  }

  // The installed files, the step's status and the recorded version. Left out: the recovery
  // point's workspace (its retained copies serve a later rollback, and a retry reuses them), the
  // profile file itself, and staging files that died with the process (they hold nothing anyone
  // relies on).
  State observed_state() override {
    State state;
    for (auto& [path, content] : testing::game_files(game)) {
      if (path.starts_with(".kestrine-profile-") || path.starts_with(kPackWorkspacePrefix) ||
          path == kProfileLockFileName) {
        continue;
      }
      state.emplace(path, std::move(content));
    }
    auto read = read_profile_lock(fs::canonical(game));
    EXPECT_TRUE(read) << read.error().message;
    if (!read || !read->profile || !read->profile->pending_plan) return state;
    state["(step)"] = read->profile->pending_plan->steps[0].status;
    for (const ProfilePackage& package : read->profile->packages) state["(recorded) " + package.id] = package.version;
    return state;
  }

  // An interruption before the step was recorded "applying" may leave the transaction's workspace;
  // the next command that changes files recovers it, as every retry below shows.
  bool nothing_to_recover() override { return true; }

  Status retry() override {
    KS_TRY_ASSIGN(read, read_profile_lock(fs::canonical(game)));
    if (read.profile->pending_plan->steps[0].status == kStatusApplied) return {};
    return run_command();
  }

  SharedServerProcessRecord record;
  fs::path archive = testing::write_zip_file(
      tree.path("foo-2.zip"), std::vector<testing::PackageFile>{{"Mods/Foo.dll", "foo 2"},
                                                                {"Mods/Foo/manifest.json",
                                                                 testing::catalog_manifest_json("foo", "2.0.0")},
                                                                {"Mods/Foo/data.json", "new data"}});
};

// Each stop point pays for a fork: the stop points are dealt out over several tests.
constexpr uint64_t kApplicationShards = 4;

class ApplicationCrashShard : public ApplicationCrash, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(ApplicationCrashShard, EveryStopPointEndsBeforeOrAfterAndTheRetrySucceeds) {
  const Coverage coverage = stop_at_every_operation(GetParam(), kApplicationShards, 1);
  testing::report_stop_points("catalog package application", GetParam(), kApplicationShards, coverage.stop_points,
                              coverage.unrecorded_workspaces_kept, "left a workspace for the next change");
  EXPECT_GT(coverage.stop_points, 10u);
}

INSTANTIATE_TEST_SUITE_P(Shards, ApplicationCrashShard, ::testing::Range<uint64_t>(0, kApplicationShards));

}  // namespace
}  // namespace kestrine::mod_profile
