// Crash consistency of a world restore and of its recovery: the command is stopped at each of its
// mutating operations in turn, in a forked child that then exits without cleaning anything up, as
// if the process had died there. What the page offers next (World recovery's finish or undo when a
// journal is pending, else the restore again) must bring the live save folder to the world from
// before the restore or to the backup's, with neither world lost.
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "fixtures/memory_temp.h"
#include "fixtures/power_cut.h"
#include "fixtures/stop_points.h"
#include "fixtures/update_workspace.h"
#include "fixtures/world_restore_setup.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using kestrine::testing::Files;
using kestrine::testing::LiveFolder;
using kestrine::testing::names_in;
using kestrine::testing::RestoreSetup;
using kestrine::testing::SwapPoint;
using kestrine::testing::world_a;
using kestrine::testing::world_files;

bool pending(const RestoreSetup& setup) { return fs::exists(setup.world.store() / "pending.json"); }

// The journal of the restore's workspace was moved there as its completion record.
bool filed_away(const RestoreSetup& setup) {
  const fs::path transactions = setup.world.store() / "transactions";
  return fs::exists(transactions) && names_in(transactions).size() == 1 &&
         fs::exists(setup.workspace() / "finished.json");
}

// What stood at the live folder before the restore, and nothing else, is live after an undo and
// kept in the workspace after a finish: a missing folder is missing again, and not displaced.
void check_ended(const RestoreSetup& setup, std::string_view direction) {
  const bool finish = direction == "finish";
  const std::optional<Files> before = setup.before_files();
  EXPECT_FALSE(pending(setup));
  if (finish || before) {
    EXPECT_EQ(world_files(setup.world.save), finish ? world_a() : *before);
  } else {
    EXPECT_FALSE(fs::exists(setup.world.save));
  }
  const fs::path workspace = setup.workspace();
  if (finish) {
    EXPECT_EQ(names_in(workspace), before ? (std::vector<std::string>{"displaced", "finished.json"})
                                          : (std::vector<std::string>{"finished.json"}));
    if (before) {
      EXPECT_EQ(world_files(workspace / "displaced"), *before);
    }
  } else {
    EXPECT_EQ(names_in(workspace), (std::vector<std::string>{"staged", "undone.json"}));
    EXPECT_EQ(world_files(workspace / "staged"), world_a());
  }
}

// Ends a pending restore in `direction` and checks where each world ended up: the chosen one live,
// the other kept in the workspace, the journal filed beside it.
void recover_and_check(const RestoreSetup& setup, std::string_view direction) {
  auto recovered = setup.recover(direction);
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_FALSE(recovered->pending);
  check_ended(setup, direction);
}

// The backup being restored is never touched.
void check_backup_kept(const RestoreSetup& setup) {
  EXPECT_EQ(world_files(setup.world.store() / "backups" / setup.backup_id / "payload"), world_a());
}

struct Coverage {
  uint64_t stop_points = 0;
  uint64_t ended_before = 0;  // the stop left no journal and the live world as before
  uint64_t turned = 0;        // the next recovery went the other way
};

// A restore stopped while preparing left the live world as it was, and asked again it restores.
void check_untouched_and_restore_again(const RestoreSetup& setup, Coverage& coverage) {
  if (const std::optional<Files> before = setup.before_files()) {
    EXPECT_EQ(world_files(setup.world.save), *before);
  } else {
    EXPECT_FALSE(fs::exists(setup.world.save));
  }
  ++coverage.ended_before;
  auto again = setup.restore();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(world_files(setup.world.save), world_a());
}

// Each stop point pays for a fork and a fresh server with a backup, which the address sanitizer
// makes slow: the stop points are dealt out over several tests.
constexpr uint64_t kShards = 4;

std::string live_folder_name(LiveFolder live) {
  switch (live) {
    case LiveFolder::WorldB: return "OverAWorld";
    case LiveFolder::WithoutSaveData: return "OverAFolderWithoutSaveData";
    case LiveFolder::Missing: return "OverAMissingFolder";
  }
  return "";
}

// The live folder the restore replaces, and the shard of stop points.
using RestoreCrashCase = std::tuple<LiveFolder, uint64_t>;

std::string restore_crash_name(const ::testing::TestParamInfo<RestoreCrashCase>& info) {
  return live_folder_name(std::get<0>(info.param)) + "Shard" + std::to_string(std::get<1>(info.param));
}

class RestoreCrashShard : public ::testing::TestWithParam<RestoreCrashCase> {
 protected:
  // Stopped by the seam, not by a power cut: the flushes would only cost time.
  testing::TempTreeInMemory in_memory;
};

TEST_P(RestoreCrashShard, EveryStopPointEndsInTheOldWorldOrTheRestoredOne) {
  const auto [live, shard] = GetParam();
  Coverage coverage;
  for (uint64_t n = 1 + shard;; n += kShards) {
    SCOPED_TRACE(::testing::Message() << "stopped at operation " << n);
    RestoreSetup setup(live);
    const auto outcome = testing::stop_in_child(n, [&] { return setup.restore().has_value(); });
    if (outcome == testing::StopOutcome::kCompleted) {
      check_ended(setup, "finish");
      break;
    }
    EXPECT_EQ(outcome, testing::StopOutcome::kStopped);
    if (outcome != testing::StopOutcome::kStopped) break;
    ++coverage.stop_points;
    check_backup_kept(setup);

    if (pending(setup)) {
      // Stopped during the swap: either direction ends it.
      recover_and_check(setup, n % 2 == 0 ? "finish" : "undo");
    } else if (filed_away(setup)) {
      // Stopped after the journal was filed away, while its folders were flushed: done.
      check_ended(setup, "finish");
    } else {
      // Stopped while preparing: the live world is untouched, and the restore can simply be asked again.
      check_untouched_and_restore_again(setup, coverage);
    }
    check_backup_kept(setup);
    if (::testing::Test::HasFailure()) break;
  }
  testing::report_stop_points("world restore " + live_folder_name(live), shard, kShards, coverage.stop_points,
                              coverage.ended_before, "left the live world as before");
  EXPECT_GT(coverage.stop_points, 5u);
  EXPECT_GT(coverage.ended_before, 0u);
}

INSTANTIATE_TEST_SUITE_P(Shards, RestoreCrashShard,
                         ::testing::Combine(::testing::Values(LiveFolder::WorldB, LiveFolder::WithoutSaveData,
                                                              LiveFolder::Missing),
                                            ::testing::Range<uint64_t>(0, kShards)),
                         restore_crash_name);

// A recovery stopped part-way, from where a stopped restore left its swap, in the first direction;
// the next recovery goes the same way or, at every other stop point, the other way.
struct RecoveryCase {
  SwapPoint stopped;
  const char* direction;
  LiveFolder live = LiveFolder::WorldB;
};

std::string recovery_case_name(const ::testing::TestParamInfo<RecoveryCase>& info) {
  const char* const stops[] = {"Before", "Between", "After"};
  return std::string(info.param.direction) + "From" + stops[static_cast<int>(info.param.stopped)] +
         live_folder_name(info.param.live);
}

class RecoveryCrash : public ::testing::TestWithParam<RecoveryCase> {
 protected:
  testing::TempTreeInMemory in_memory;
};

TEST_P(RecoveryCrash, EveryStopPointCanBeFinishedOrUndoneAfterwards) {
  const RecoveryCase& c = GetParam();
  const std::string other = std::string_view(c.direction) == "finish" ? "undo" : "finish";
  Coverage coverage;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(::testing::Message() << "stopped at operation " << n);
    RestoreSetup setup(c.live);
    testing::stop_restore_at(setup, c.stopped);
    ASSERT_TRUE(pending(setup));
    const auto outcome = testing::stop_in_child(n, [&] { return setup.recover(c.direction).has_value(); });
    if (outcome == testing::StopOutcome::kCompleted) {
      check_ended(setup, c.direction);
      break;
    }
    EXPECT_EQ(outcome, testing::StopOutcome::kStopped);
    if (outcome != testing::StopOutcome::kStopped) break;
    ++coverage.stop_points;
    check_backup_kept(setup);
    if (pending(setup)) {
      if (n % 2 == 1) ++coverage.turned;
      recover_and_check(setup, n % 2 == 0 ? c.direction : other);
    } else {
      // Stopped after the journal was filed away, while its folders were flushed.
      check_ended(setup, c.direction);
    }
    check_backup_kept(setup);
    if (::testing::Test::HasFailure()) break;
  }
  testing::report_stop_points("world recovery, " + recovery_case_name({c, 0}),
                              0, 1, coverage.stop_points, coverage.turned, "ended the other way");
  EXPECT_GT(coverage.stop_points, 0u);
}

INSTANTIATE_TEST_SUITE_P(FromEachState, RecoveryCrash,
                         ::testing::Values(RecoveryCase{SwapPoint::Before, "finish"},
                                           RecoveryCase{SwapPoint::Between, "finish"},
                                           RecoveryCase{SwapPoint::Between, "undo"},
                                           RecoveryCase{SwapPoint::After, "undo"},
                                           RecoveryCase{SwapPoint::Before, "finish", LiveFolder::WithoutSaveData},
                                           RecoveryCase{SwapPoint::After, "undo", LiveFolder::WithoutSaveData},
                                           RecoveryCase{SwapPoint::Before, "finish", LiveFolder::Missing},
                                           RecoveryCase{SwapPoint::After, "undo", LiveFolder::Missing}),
                         recovery_case_name);

// The same after a power cut, which keeps only what was flushed: the restore, and a recovery from
// each state a stopped restore leaves, run once while their operations are recorded; at each cut
// point the data folder is rebuilt as the disk would hold it, and what the page offers next must
// end as after a kill. A restore or recovery once answered stays done.
class RestorePowerCut : public ::testing::TestWithParam<LiveFolder> {
 protected:
  testing::TempTreeInMemory in_memory;
};

TEST_P(RestorePowerCut, EveryCutEndsInTheOldWorldOrTheRestoredOne) {
  const LiveFolder live = GetParam();
  RestoreSetup setup(live);
  testing::PowerCutReplay replay(setup.world.server.data());
  replay.record([&] {
    auto restored = setup.restore();
    ASSERT_TRUE(restored) << restored.error().message;
  });
  Coverage coverage;
  const uint64_t cuts = replay.each_cut([&](uint64_t n) {
    check_backup_kept(setup);
    if (n == replay.cut_points()) {
      check_ended(setup, "finish");
    } else if (pending(setup)) {
      if (n % 2 == 1) ++coverage.turned;
      recover_and_check(setup, n % 2 == 0 ? "finish" : "undo");
    } else if (filed_away(setup)) {
      check_ended(setup, "finish");
    } else {
      check_untouched_and_restore_again(setup, coverage);
    }
    check_backup_kept(setup);
  });
  testing::report_stop_points("world restore " + live_folder_name(live) + ", power cut", 0, 1, cuts,
                              coverage.ended_before, "left the live world as before");
  EXPECT_GT(coverage.ended_before, 0u);
  EXPECT_GT(coverage.turned, 0u);
}

INSTANTIATE_TEST_SUITE_P(OverEachLiveFolder, RestorePowerCut,
                         ::testing::Values(LiveFolder::WorldB, LiveFolder::WithoutSaveData, LiveFolder::Missing),
                         [](const auto& info) { return live_folder_name(info.param); });

class RecoveryPowerCut : public ::testing::TestWithParam<RecoveryCase> {
 protected:
  testing::TempTreeInMemory in_memory;
};

TEST_P(RecoveryPowerCut, EveryCutCanBeFinishedOrUndoneAfterwards) {
  const RecoveryCase& c = GetParam();
  const std::string other = std::string_view(c.direction) == "finish" ? "undo" : "finish";
  RestoreSetup setup(c.live);
  testing::stop_restore_at(setup, c.stopped);
  ASSERT_TRUE(pending(setup));
  testing::PowerCutReplay replay(setup.world.server.data());
  replay.record([&] {
    auto recovered = setup.recover(c.direction);
    ASSERT_TRUE(recovered) << recovered.error().message;
  });
  Coverage coverage;
  const uint64_t cuts = replay.each_cut([&](uint64_t n) {
    check_backup_kept(setup);
    if (n == replay.cut_points()) {
      check_ended(setup, c.direction);
    } else if (pending(setup)) {
      if (n % 2 == 1) ++coverage.turned;
      recover_and_check(setup, n % 2 == 0 ? c.direction : other);
    } else {
      check_ended(setup, c.direction);
    }
    check_backup_kept(setup);
  });
  testing::report_stop_points("world recovery, power cut, " + recovery_case_name({c, 0}), 0, 1, cuts,
                              coverage.turned, "ended the other way");
  EXPECT_GT(cuts, 1u);
}

INSTANTIATE_TEST_SUITE_P(FromEachState, RecoveryPowerCut,
                         ::testing::Values(RecoveryCase{SwapPoint::Before, "finish"},
                                           RecoveryCase{SwapPoint::Between, "finish"},
                                           RecoveryCase{SwapPoint::Between, "undo"},
                                           RecoveryCase{SwapPoint::After, "undo"},
                                           RecoveryCase{SwapPoint::Before, "finish", LiveFolder::Missing},
                                           RecoveryCase{SwapPoint::After, "undo", LiveFolder::Missing}),
                         recovery_case_name);

}  // namespace
}  // namespace kestrine
