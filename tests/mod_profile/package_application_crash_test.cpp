// Crash consistency of applying a catalog package: the command is stopped at each of its mutating
// operations in turn (the archive copy, the transaction, the pack receipt, each profile write). The
// next profile command must find the installed files and the step both from before ("downloaded",
// old files) or both from after ("applied", new files), and applying again must then succeed.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/fault_injection.h"
#include "base/sha256.h"
#include "fixtures/catalog_packages.h"
#include "fixtures/crash_sweep.h"
#include "fixtures/pack_install.h"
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

// Whether the pack store's staging copy of an original is in the recovery point's workspace.
bool retained_copy_under_way(const fs::path& game) {
  for (const auto& entry : fs::directory_iterator(game)) {
    if (!entry.path().filename().string().starts_with(kPackWorkspacePrefix) || !fs::exists(entry.path() / "backup")) continue;
    for (const auto& slot : fs::directory_iterator(entry.path() / "backup")) {
      for (const auto& file : fs::directory_iterator(slot.path())) {
        if (file.path().filename().string().starts_with("pending-")) return true;
      }
    }
  }
  return false;
}

// Stopped while the store copies an original for the recovery point: applying again succeeds, and
// the page's next plan, which releases that recovery point, finds nothing in its way. Nothing the
// stopped command staged (the archive copy, the original's copy) stays behind.
TEST_F(ApplicationCrash, AStopWhileAnOriginalIsRetainedLeavesNothingInTheNextPlansWay) {
  fresh_game();
  uint64_t operations = 0;
  uint64_t copying = 0;  // the operation that finds the store's staging copy just made
  {
    auto observed = FaultPlan::observe([&](std::string_view) {
      ++operations;
      if (copying == 0 && retained_copy_under_way(game)) copying = operations;
    });
    auto applied = run_command();
    ASSERT_TRUE(applied) << applied.error().message;
  }
  ASSERT_GT(copying, 0u);

  fresh_game();
  ASSERT_EQ(testing::stop_in_child(copying, [this] { return run_command().has_value(); }), testing::StopOutcome::kStopped);
  ASSERT_TRUE(retained_copy_under_way(game));
  auto retried = retry();
  ASSERT_TRUE(retried) << retried.error().message;
  EXPECT_EQ(testing::unrecorded_leftovers(game), std::vector<std::string>{});

  // The page finishes the plan, then starts the next one over this recovery point.
  ModProfileRead read = testing::stored_profile(game);
  ModProfile finished = *read.profile;
  finished.pending_plan.reset();
  auto written = write_mod_profile(game.string(), read.revision, finished, processes, record);
  ASSERT_TRUE(written) << written.error().message;
  testing::write_catalog_plan(game, {testing::sample_install_step(testing::sample_catalog_package("bar", "1.0.0"))},
                              processes, record);
  const ModProfileRead next = testing::stored_profile(game);
  ASSERT_TRUE(next.profile->rollback);
  EXPECT_EQ(next.profile->rollback->phase, kPhaseAvailable);
  EXPECT_EQ(testing::unrecorded_leftovers(game), std::vector<std::string>{});
}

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

// The same after a power cut, which keeps only what was flushed.
TEST_P(ApplicationCrashShard, EveryPowerCutEndsBeforeOrAfterAndTheRetrySucceeds) {
  const Coverage coverage = power_cut_at_every_point(GetParam(), kApplicationShards);
  testing::report_stop_points("catalog package application, power cut", GetParam(), kApplicationShards,
                              coverage.stop_points, coverage.ended_before, "ended as before");
  EXPECT_GT(coverage.stop_points, 10u);
}

// The same stops, followed by a rollback instead of a retry: the recovery point takes the folder
// and the profile back to where they were before the plan, and nothing the stopped command left
// stays behind.
TEST_P(ApplicationCrashShard, EveryStopPointRolledBackEndsAsBeforeThePlan) {
  uint64_t stop_points = 0;
  for (uint64_t n = 1 + GetParam();; n += kApplicationShards) {
    SCOPED_TRACE(::testing::Message() << "stopped at operation " << n);
    fresh_game();
    const ModProfileRead planned = testing::stored_profile(game);
    ASSERT_TRUE(planned.profile->rollback);
    State files_before = observed_state();
    std::erase_if(files_before, [](const auto& entry) { return entry.first.starts_with("("); });

    const auto outcome = testing::stop_in_child(n, [this] { return run_command().has_value(); });
    if (outcome == testing::StopOutcome::kCompleted) break;
    ASSERT_EQ(outcome, testing::StopOutcome::kStopped);
    ++stop_points;

    // The page reads the profile (which settles an interrupted step) and rolls back what it shows.
    auto shown = read_mod_profile(game.string(), processes, record);
    ASSERT_TRUE(shown) << shown.error().message;
    auto rolled_back = rollback_mod_profile(game.string(), shown->revision, planned.profile->pending_plan->id,
                                            processes, record);
    ASSERT_TRUE(rolled_back) << rolled_back.error().message;
    const ModProfile now = *testing::stored_profile(game).profile;
    EXPECT_FALSE(now.pending_plan);
    EXPECT_FALSE(now.rollback);
    EXPECT_EQ(now.packages, planned.profile->rollback->before_packages);
    EXPECT_EQ(observed_state(), files_before);
    EXPECT_EQ(testing::unrecorded_leftovers(game), std::vector<std::string>{});
    if (HasFailure()) break;
  }
  testing::report_stop_points("catalog package application rolled back", GetParam(), kApplicationShards, stop_points,
                              stop_points, "rolled back");
  EXPECT_GT(stop_points, 10u);
}

}  // namespace
}  // namespace kestrine::mod_profile
