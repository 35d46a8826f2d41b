// Crash consistency of pack rollback and release: the command is stopped at each of its mutating
// operations in turn, in a forked child that then exits without cleaning anything up, as if the
// process had died there. The next command the page offers for the state left behind (rollback
// again while restoring, Finish cleanup while discarding) must bring the game folder and its
// profile to the state from before the command or after it, with no file of the user's lost.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "fixtures/memory_temp.h"
#include "fixtures/pack_install.h"
#include "fixtures/power_cut.h"
#include "fixtures/stop_points.h"
#include "fixtures/update_workspace.h"
#include "mod_profile/profile_commands.h"
#include "mod_profile/retained_package_rules.h"

namespace kestrine::mod_profile {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

enum class Command { Rollback, Release };

Result<ModProfileRead> run(testing::PackInstall& pack, Command command) {
  const ModProfileRead read = pack.stored();
  if (command == Command::Rollback) {
    return rollback_mod_profile(pack.game().string(), read.revision, "plan", pack.processes(), pack.server_record());
  }
  return discard_mod_profile_rollback(pack.game().string(), read.revision, "plan", pack.processes(),
                                      pack.server_record());
}

// The whole game folder, profile and pack workspace included, without the staging files that a
// profile write stopped part-way leaves: their reserved names say what they are, and no update
// may write them.
Files folder_state(const testing::PackInstall& pack) {
  Files files = testing::tree_snapshot(pack.game());
  std::erase_if(files, [](const auto& entry) { return entry.first.starts_with(".kestrine-profile-"); });
  files.erase(std::string(kProfileLockFileName));
  files.erase(".corvane-native-update.lock");
  return files;
}

// A pack installed whole; for a release, its plan finished by the page.
void install(testing::PackInstall& pack, Command command) {
  pack.install_whole_plan();
  if (command == Command::Release) {
    ModProfileRead read = pack.stored();
    ModProfile profile = *read.profile;
    profile.pending_plan.reset();
    ASSERT_TRUE(write_mod_profile(pack.game().string(), read.revision, profile, pack.processes(), pack.server_record()));
  }
}

struct Coverage {
  uint64_t stop_points = 0;
  uint64_t ended_before = 0;   // the stop left everything as before the command
  uint64_t second_stops = 0;   // the command that finishes it was stopped once too
};

Coverage stop_at_every_operation(Command command, uint64_t shard, uint64_t shards) {
  Coverage coverage;
  for (uint64_t n = 1 + shard;; n += shards) {
    SCOPED_TRACE(::testing::Message() << "stopped at operation " << n);
    testing::PackInstall pack;
    const Files before_install = folder_state(pack);
    const ModProfile profile_before_install = *pack.stored().profile;
    install(pack, command);
    const Files before = folder_state(pack);
    const ModProfile installed = *pack.stored().profile;
    // After a rollback: the files from before the install. After a release: the installed files
    // without the pack workspace.
    Files after = before_install;
    if (command == Command::Release) {
      after = before;
      std::erase_if(after, [&](const auto& entry) { return entry.first.starts_with(installed.rollback->workspace); });
    }
    const std::vector<ProfilePackage>& packages_after =
        command == Command::Rollback ? profile_before_install.packages : installed.packages;

    const auto outcome = testing::stop_in_child(n, [&] { return run(pack, command).has_value(); });
    if (outcome == testing::StopOutcome::kCompleted) break;  // the command ended in fewer operations
    EXPECT_EQ(outcome, testing::StopOutcome::kStopped);
    if (outcome != testing::StopOutcome::kStopped) break;
    ++coverage.stop_points;

    const ModProfile left = *pack.stored().profile;
    if (left.rollback && left.rollback->phase == kPhaseAvailable) {
      // Stopped before its first write: nothing has changed.
      EXPECT_EQ(folder_state(pack), before);
      EXPECT_EQ(left, installed);
      ++coverage.ended_before;
      continue;
    }
    if (left.rollback) {
      // Under way: the command the page offers for this phase finishes it, even when it is itself
      // stopped once on the way (at a point that moves with n).
      auto offered = [&] {
        return pack.stored().profile->rollback->phase == kPhaseRestoring ? Command::Rollback : Command::Release;
      };
      const Command next = offered();
      const auto second = testing::stop_in_child(1 + n % 13, [&] { return run(pack, next).has_value(); });
      EXPECT_NE(second, testing::StopOutcome::kFailed);
      if (second == testing::StopOutcome::kStopped) ++coverage.second_stops;
      if (pack.stored().profile->rollback) {
        auto finished = run(pack, offered());
        EXPECT_TRUE(finished) << finished.error().message;
      }
    }
    EXPECT_EQ(folder_state(pack), after);
    EXPECT_EQ(testing::unrecorded_leftovers(pack.game()), std::vector<std::string>{});
    const ModProfile now = *pack.stored().profile;
    EXPECT_FALSE(now.rollback);
    EXPECT_FALSE(now.pending_plan);
    EXPECT_EQ(now.packages, packages_after);
    EXPECT_EQ(now.schema_version, 1u);
    if (::testing::Test::HasFailure()) break;
  }
  return coverage;
}

// Each stop point pays for a fork and a fresh install, which the address sanitizer makes slow:
// the stop points are dealt out over several tests.
constexpr uint64_t kShards = 4;

class RollbackCrashShard : public ::testing::TestWithParam<uint64_t> {
 protected:
  // Stopped by the seam, not by a power cut: the flushes would only cost time.
  testing::TempTreeInMemory in_memory;
};

TEST_P(RollbackCrashShard, EveryStopPointEndsInTheInstalledPackOrTheFilesFromBefore) {
  const Coverage coverage = stop_at_every_operation(Command::Rollback, GetParam(), kShards);
  testing::report_stop_points("pack rollback", GetParam(), kShards, coverage.stop_points, coverage.ended_before,
                              "left everything as before");
  EXPECT_GT(coverage.stop_points, 10u);
  EXPECT_GT(coverage.ended_before, 0u);
  EXPECT_GT(coverage.second_stops, 0u);
}

INSTANTIATE_TEST_SUITE_P(Shards, RollbackCrashShard, ::testing::Range<uint64_t>(0, kShards));

class ReleaseCrashShard : public RollbackCrashShard {};

TEST_P(ReleaseCrashShard, EveryStopPointEndsWithTheRecoveryPointKeptOrReleased) {
  const Coverage coverage = stop_at_every_operation(Command::Release, GetParam(), kShards);
  testing::report_stop_points("pack release", GetParam(), kShards, coverage.stop_points, coverage.ended_before,
                              "left everything as before");
  EXPECT_GT(coverage.stop_points, 2u);
}

INSTANTIATE_TEST_SUITE_P(Shards, ReleaseCrashShard, ::testing::Range<uint64_t>(0, kShards));

// The same commands cut short by a power cut, which keeps only what was flushed: the page's next
// command for the state the disk holds must end as after a kill.
class PackPowerCutShard : public ::testing::TestWithParam<std::tuple<Command, uint64_t>> {
 protected:
  testing::TempTreeInMemory in_memory;
};

TEST_P(PackPowerCutShard, EveryCutEndsInTheInstalledPackOrTheFilesFromBefore) {
  const auto [command, shard] = GetParam();
  testing::PackInstall pack;
  const Files before_install = folder_state(pack);
  const ModProfile profile_before_install = *pack.stored().profile;
  install(pack, command);
  const Files before = folder_state(pack);
  const ModProfile installed = *pack.stored().profile;
  Files after = before_install;
  if (command == Command::Release) {
    after = before;
    std::erase_if(after, [&](const auto& entry) { return entry.first.starts_with(installed.rollback->workspace); });
  }
  const std::vector<ProfilePackage>& packages_after =
      command == Command::Rollback ? profile_before_install.packages : installed.packages;

  testing::PowerCutReplay replay(pack.game());
  replay.record([&] { ASSERT_TRUE(run(pack, command)); });
  uint64_t finished_later = 0;
  const uint64_t cuts = replay.each_cut(
      [&](uint64_t) {
        if (pack.stored().profile->rollback) ++finished_later;
        for (int tries = 0; tries < 2 && pack.stored().profile->rollback; ++tries) {
          // Cut before its first write, the command is given again; under way, the page offers the
          // command that finishes its phase.
          const ModProfile left = *pack.stored().profile;
          const Command next = left.rollback->phase == kPhaseDiscarding ? Command::Release
                               : left.rollback->phase == kPhaseRestoring ? Command::Rollback
                                                                         : command;
          auto finished = run(pack, next);
          ASSERT_TRUE(finished) << finished.error().message;
        }
        EXPECT_EQ(folder_state(pack), after);
        EXPECT_EQ(testing::unrecorded_leftovers(pack.game()), std::vector<std::string>{});
        const ModProfile now = *pack.stored().profile;
        EXPECT_FALSE(now.rollback);
        EXPECT_FALSE(now.pending_plan);
        EXPECT_EQ(now.packages, packages_after);
      },
      1 + shard, kShards);
  testing::report_stop_points(command == Command::Rollback ? "pack rollback, power cut" : "pack release, power cut",
                              shard, kShards, cuts, finished_later, "needed the command again");
}

INSTANTIATE_TEST_SUITE_P(Shards, PackPowerCutShard,
                         ::testing::Combine(::testing::Values(Command::Rollback, Command::Release),
                                            ::testing::Range<uint64_t>(0, kShards)));

// A new plan started over an available recovery point releases that one first and makes its own.
// Stopped at any operation, the page's next steps (Finish cleanup while the release was under way,
// then the plan again) start the plan over its own empty recovery point, with the installed files
// kept and nothing left behind.
class NewPlanCrashShard : public RollbackCrashShard {};

TEST_P(NewPlanCrashShard, EveryStopPointEndsWithTheNewPlanOverItsOwnRecoveryPoint) {
  uint64_t stop_points = 0;
  uint64_t finished_cleanup = 0;
  ptrdiff_t unnamed_workspaces = 0;
  for (uint64_t n = 1 + GetParam();; n += kShards) {
    SCOPED_TRACE(::testing::Message() << "stopped at operation " << n);
    testing::PackInstall pack;
    install(pack, Command::Release);
    const ModProfile installed = *pack.stored().profile;
    ASSERT_EQ(installed.rollback->phase, kPhaseAvailable);
    auto without_workspaces = [](Files files) {
      std::erase_if(files, [](const auto& entry) { return entry.first.starts_with(kPackWorkspacePrefix); });
      return files;
    };
    const Files installed_files = without_workspaces(folder_state(pack));
    auto start_next_plan = [&]() -> Result<ModProfileRead> {
      const ModProfileRead read = pack.stored();
      ModProfile profile = *read.profile;
      profile.pending_plan = testing::PackInstall::three_package_plan();
      profile.pending_plan->id = "next";
      return write_mod_profile(pack.game().string(), read.revision, profile, pack.processes(), pack.server_record());
    };

    const auto outcome = testing::stop_in_child(n, [&] { return start_next_plan().has_value(); });
    if (outcome == testing::StopOutcome::kCompleted) break;
    ASSERT_EQ(outcome, testing::StopOutcome::kStopped);
    ++stop_points;

    // A stop once the new workspace exists and before the profile names it leaves it behind, as a
    // real one would, even while the new folder is being flushed.
    const std::vector<std::string> left_behind = testing::unrecorded_leftovers(pack.game());
    unnamed_workspaces += std::count_if(left_behind.begin(), left_behind.end(), [](const std::string& name) {
      return name.starts_with(kPackWorkspacePrefix);
    });
    const ModProfile left = *pack.stored().profile;
    if (left.rollback && left.rollback->phase == kPhaseDiscarding) {
      auto cleaned = run(pack, Command::Release);
      ASSERT_TRUE(cleaned) << cleaned.error().message;
      ++finished_cleanup;
    }
    if (!pack.stored().profile->pending_plan) {
      auto started = start_next_plan();
      ASSERT_TRUE(started) << started.error().message;
    }
    const ModProfile now = *pack.stored().profile;
    ASSERT_TRUE(now.pending_plan);
    EXPECT_EQ(now.pending_plan->id, "next");
    ASSERT_TRUE(now.rollback);
    EXPECT_EQ(now.rollback->plan_id, "next");
    EXPECT_EQ(now.rollback->phase, kPhaseAvailable);
    EXPECT_EQ(now.packages, installed.packages);
    EXPECT_EQ(testing::tree_snapshot(pack.game() / now.rollback->workspace), Files{});
    EXPECT_EQ(without_workspaces(folder_state(pack)), installed_files);
    EXPECT_EQ(testing::unrecorded_leftovers(pack.game()), std::vector<std::string>{});
    if (::testing::Test::HasFailure()) break;
  }
  testing::report_stop_points("new plan over a recovery point", GetParam(), kShards, stop_points, finished_cleanup,
                              "needed Finish cleanup");
  EXPECT_GT(stop_points, 2u);
  EXPECT_GT(unnamed_workspaces, 0);
}

INSTANTIATE_TEST_SUITE_P(Shards, NewPlanCrashShard, ::testing::Range<uint64_t>(0, kShards));

}  // namespace
}  // namespace kestrine::mod_profile
