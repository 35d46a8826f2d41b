// Crash consistency of creating a world backup: the command is stopped at each of its mutating
// operations in turn, in a forked child that then exits without cleaning anything up, as if the
// process had died there. The live save folder is never touched, the store never lists a backup
// that is not whole, and the command asked again publishes one.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/memory_temp.h"
#include "fixtures/power_cut.h"
#include "fixtures/server_world.h"
#include "fixtures/stop_points.h"
#include "fixtures/update_workspace.h"
#include "worlds/world_backup.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using kestrine::testing::Files;
using kestrine::testing::names_in;
using kestrine::testing::ServerWorld;
using kestrine::testing::world_files;

// Files side by side and in folders of their own, copied at once and moved into place together.
Files saved_world() {
  return {{"SaveData.json", "{\"day\":12}"},
          {"Player/inventory.json", "[1,2,3]"},
          {"World/Chunks/0.bin", std::string(5000, 'c')}};
}

// Every backup the store holds is a whole copy of the world, with its manifest.
void check_published_backups(const ServerWorld& world) {
  const fs::path backups = world.store() / "backups";
  if (!fs::exists(backups)) return;
  for (const std::string& id : names_in(backups)) {
    EXPECT_EQ(names_in(backups / id), (std::vector<std::string>{"manifest.json", "payload"})) << id;
    EXPECT_EQ(world_files(backups / id / "payload"), saved_world()) << id;
  }
}

size_t published_count(const ServerWorld& world) {
  const fs::path backups = world.store() / "backups";
  return fs::exists(backups) ? names_in(backups).size() : 0;
}

// Each stop point pays for a fork and a fresh server, which the address sanitizer makes slow: the
// stop points are dealt out over several tests.
constexpr uint64_t kShards = 2;

// The files of a copy go in groups, the next copied while the last is placed: with one file to a
// group, the three files take that path twice; with the usual size, one group holds them all.
constexpr size_t kOneFileAtATime = 1;

class FilesCopiedTogether {
 public:
  explicit FilesCopiedTogether(size_t count) { set_files_copied_together(count); }
  ~FilesCopiedTogether() { set_files_copied_together(usual_); }
  FilesCopiedTogether(const FilesCopiedTogether&) = delete;
  FilesCopiedTogether& operator=(const FilesCopiedTogether&) = delete;

 private:
  size_t usual_ = files_copied_together();
};

struct SweepCase {
  uint64_t shard;
  size_t together;
};

class CreateWorldBackupCrash : public ::testing::TestWithParam<SweepCase> {
 protected:
  // Stopped by the seam, not by a power cut: the flushes would only cost time.
  testing::TempTreeInMemory in_memory;
  FilesCopiedTogether together{GetParam().together};
};

TEST_P(CreateWorldBackupCrash, EveryStopPointLeavesTheWorldAloneAndOnlyWholeBackups) {
  uint64_t stop_points = 0;
  uint64_t published_before_the_end = 0;
  const uint64_t shard = GetParam().shard;
  for (uint64_t n = 1 + shard;; n += kShards) {
    SCOPED_TRACE(::testing::Message() << "stopped at operation " << n);
    ServerWorld world(saved_world());
    const std::string revision = world.world_revision();
    const auto outcome = testing::stop_in_child(n, [&] {
      return create_server_world_backup(world.server.services, world.request(), revision).has_value();
    });
    if (outcome == testing::StopOutcome::kCompleted) {
      EXPECT_EQ(published_count(world), 1u);
      check_published_backups(world);
      break;
    }
    EXPECT_EQ(outcome, testing::StopOutcome::kStopped);
    if (outcome != testing::StopOutcome::kStopped) break;
    ++stop_points;
    EXPECT_EQ(world_files(world.save), saved_world());
    check_published_backups(world);
    const size_t published = published_count(world);
    if (published > 0) ++published_before_the_end;

    // Asked again, the command publishes one more backup, and the answer lists every one.
    auto again = create_server_world_backup(world.server.services, world.request(), revision);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->backups.size(), published + 1);
    EXPECT_EQ(world_files(world.save), saved_world());
    check_published_backups(world);
    if (::testing::Test::HasFailure()) break;
  }
  testing::report_stop_points(GetParam().together == kOneFileAtATime ? "world backup, one file at a time" : "world backup",
                              shard, kShards, stop_points, published_before_the_end, "stopped after the publication");
  EXPECT_GT(stop_points, 10u);
}

INSTANTIATE_TEST_SUITE_P(Shards, CreateWorldBackupCrash,
                         ::testing::Values(SweepCase{0, files_copied_together()}, SweepCase{1, files_copied_together()},
                                           SweepCase{0, kOneFileAtATime}, SweepCase{1, kOneFileAtATime}),
                         [](const auto& info) {
                           return (info.param.together == kOneFileAtATime ? std::string("OneFileAtATime") : "Together") +
                                  std::to_string(info.param.shard);
                         });

// The same after a power cut, which keeps only what was flushed: at each cut point the data folder
// is rebuilt as the disk would hold it. A backup once answered is still there and whole, and no
// backup is published with a copy that did not reach the disk.
class CreateWorldBackupPowerCut : public ::testing::TestWithParam<size_t> {};

TEST_P(CreateWorldBackupPowerCut, EveryCutLeavesTheWorldAloneAndOnlyWholeBackups) {
  testing::TempTreeInMemory in_memory;
  FilesCopiedTogether together(GetParam());
  ServerWorld world(saved_world());
  const std::string revision = world.world_revision();
  testing::PowerCutReplay replay(world.server.data());
  replay.record([&] {
    auto created = create_server_world_backup(world.server.services, world.request(), revision);
    ASSERT_TRUE(created) << created.error().message;
  });
  uint64_t published_before_the_end = 0;
  const uint64_t cuts = replay.each_cut([&](uint64_t n) {
    EXPECT_EQ(world_files(world.save), saved_world());
    EXPECT_EQ(world.world_revision(), revision);
    check_published_backups(world);
    const size_t published = published_count(world);
    if (n == replay.cut_points()) {
      EXPECT_EQ(published, 1u) << "the answered backup is gone";
    } else if (published > 0) {
      ++published_before_the_end;
    }
    auto again = create_server_world_backup(world.server.services, world.request(), revision);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->backups.size(), published + 1);
    EXPECT_EQ(world_files(world.save), saved_world());
    check_published_backups(world);
  });
  testing::report_stop_points(GetParam() == kOneFileAtATime ? "world backup, power cut, one file at a time"
                                                             : "world backup, power cut",
                              0, 1, cuts, published_before_the_end, "cut after the publication, before the answer");
  EXPECT_GT(cuts, 10u);
}

INSTANTIATE_TEST_SUITE_P(Groups, CreateWorldBackupPowerCut, ::testing::Values(files_copied_together(), kOneFileAtATime),
                         [](const auto& info) {
                           return std::string(info.param == kOneFileAtATime ? "OneFileAtATime" : "Together");
                         });

}  // namespace
}  // namespace kestrine
