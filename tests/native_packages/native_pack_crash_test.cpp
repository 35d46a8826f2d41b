// Crash consistency of a whole native pack install: a pack of two packages (an update of an
// installed package and a new one that requires it) is stopped at each mutating operation of its
// install in turn, in a forked child that then exits without cleaning anything up, as if the
// process had died there. The page then reads the profile, and the user either resumes the pack
// (installs it again with the revision and plan ID read) or rolls it back from Pack recovery; stop points
// alternate between the two. A resumed pack must end with every package installed, a rolled-back
// one with every file as before; the user's own files are kept either way.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/json.h"
#include "fixtures/memory_temp.h"
#include "fixtures/native_zips.h"
#include "fixtures/power_cut.h"
#include "fixtures/processes.h"
#include "fixtures/stop_points.h"
#include "fixtures/temp_tree.h"
#include "fixtures/update_workspace.h"
#include "mod_profile/profile_commands.h"
#include "mod_profile/profile_lock.h"
#include "native_packages/native_install.h"
#include "native_packages/native_pack_archives.h"
#include "native_packages/native_pack_install.h"
#include "native_packages/native_pack_review.h"

namespace kestrine::native_packages {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

constexpr uint64_t kPackShards = 6;

testing::NativePackageSample core(const std::string& version, std::vector<testing::PackageFile> extra) {
  return {.id = "kestrine.core", .version = version, .folder = "Core", .extra_files = std::move(extra),
          .dll_content = "core " + version};
}

class NativePackCrash : public ::testing::TestWithParam<uint64_t> {
 protected:
  void SetUp() override {
    tree.write("game/SonsOfTheForest.exe", "MZ");
    tree.write("game/BepInEx/plugins/Unrelated.dll", "someone else's");
    game = fs::canonical(tree.path("game"));
    const fs::path v1 = testing::write_native_zip(tree.path("core-1.zip"),
                                                  core("1.0.0", {{"Old.dll", "old"}, {"config/core.cfg", "defaults 1"}}));
    auto first = inspect_native_package(game.string(), v1.string(), processes, server_record);
    ASSERT_TRUE(first) << first.error().message;
    auto installed = install_native_package(game.string(), v1.string(), first->profile_revision, first->archive.sha256,
                                            first->plan_id, processes, server_record);
    ASSERT_TRUE(installed) << installed.error().message;
    ASSERT_TRUE(mod_profile::discard_mod_profile_rollback(game.string(), installed->revision,
                                                          installed->profile->rollback->plan_id, processes,
                                                          server_record));
    tree.write("game/Kestrine/Mods/Core/config/core.cfg", "the user's choice");
    fs::copy(game, tree.path("template"), fs::copy_options::recursive);

    sources = testing::write_native_zips(
        tree.path("zips"),
        {{.id = "kestrine.ui", .folder = "Ui", .required = {{"kestrine.core", "2.0.0"}},
          .extra_files = {{"Data/ui.json", "{}"}}},
         core("2.0.0", {{"config/core.cfg", "defaults 2"}, {"Data/new.json", "{}"}})});
    auto prepared = prepare_native_pack("Crash pack", sources, std::nullopt);
    ASSERT_TRUE(prepared) << prepared.error().message;
    descriptor = testing::native_pack_descriptor_text(prepared->document);
  }

  Result<NativePackReview> review() {
    return inspect_native_pack_install(game.string(), sources, descriptor, processes, server_record);
  }
  Result<mod_profile::ModProfileRead> install(const NativePackReview& reviewed) {
    return install_native_pack(game.string(), sources, descriptor, reviewed.profile_revision, reviewed.plan_id,
                               processes, server_record);
  }
  bool review_and_install() {
    auto reviewed = review();
    return reviewed && install(*reviewed);
  }

  void fresh_game() {
    fs::remove_all(game);
    fs::copy(tree.path("template"), game, fs::copy_options::recursive);
  }

  // The user's and the packages' files: the profile, the lock file, the recovery point and the
  // program's staging files and workspaces left out.
  Files user_files() const {
    Files files;
    for (const auto& [path, content] : testing::game_files(game)) {
      if (path == "kestrine-profile.lock.json" || path == ".corvane-native-update.lock" ||
          path.starts_with(".kestrine-pack-") || path.starts_with(".kestrine-profile-") ||
          path.starts_with(".corvane-update-")) {
        continue;
      }
      files[path] = content;
    }
    return files;
  }

  // The next commands after a stop. Answers whether the pack was rolled back.
  bool recover(bool roll_back, const Files& before, const Files& after) {
    auto read = mod_profile::read_mod_profile(game.string(), processes, server_record);
    EXPECT_TRUE(read) << read.error().message;
    if (!read) return false;
    const mod_profile::ModProfile* profile = read->profile ? &*read->profile : nullptr;
    const bool pack_begun = profile != nullptr && profile->rollback &&
                            profile->rollback->plan_id.starts_with("native-pack-");
    if (!pack_begun) {
      // Stopped before the pack's plan was written: nothing of the pack happened.
      EXPECT_EQ(user_files(), before);
      EXPECT_TRUE(review_and_install());
      EXPECT_EQ(user_files(), after);
      return false;
    }
    if (roll_back) {
      auto rolled_back = mod_profile::rollback_mod_profile(game.string(), read->revision,
                                                           profile->rollback->plan_id, processes, server_record);
      EXPECT_TRUE(rolled_back) << rolled_back.error().message;
      EXPECT_EQ(user_files(), before);
      if (rolled_back) {
        EXPECT_FALSE(rolled_back->profile->pending_plan);
        EXPECT_EQ(rolled_back->profile->packages.at(0).version, "1.0.0");
      }
      return true;
    }
    if (profile->pending_plan) {
      // Resume offers the pending plan with the revision just read. (A review would refuse while an
      // interrupted update transaction waits; the install recovers it first.)
      NativePackReview resume;
      resume.profile_revision = read->revision;
      resume.plan_id = profile->pending_plan->id;
      auto finished = install(resume);
      EXPECT_TRUE(finished) << finished.error().message;
      if (finished) {
        EXPECT_FALSE(finished->profile->pending_plan);
      }
    }
    // Stopped in the last write, or resumed to the end.
    EXPECT_EQ(user_files(), after);
    return false;
  }

  // Update workspaces that hold nothing but unpacked files, as a package unpacked ahead does:
  // recovery removes those.
  size_t unpacked_only_workspaces() const {
    size_t count = 0;
    for (const auto& workspace : fs::directory_iterator(game)) {
      if (!workspace.path().filename().string().starts_with(".corvane-update-")) continue;
      bool unpacked_only = true;
      for (const auto& entry : fs::directory_iterator(workspace.path())) {
        unpacked_only = unpacked_only && entry.path().filename() == "staging";
      }
      if (unpacked_only) ++count;
    }
    return count;
  }

  void sweep(FaultOrder order, const char* what) {
    const Files before = user_files();
    ASSERT_TRUE(review_and_install());
    const Files after = user_files();
    ASSERT_NE(before, after);
    ASSERT_EQ(after.at("Kestrine/Mods/Core/config/core.cfg"), "the user's choice");

    // Every stop point starts from the same game folder, so from the same review.
    fresh_game();
    const auto first_review = review();
    ASSERT_TRUE(first_review) << first_review.error().message;
    testing::StopPointServer stops([&] { return install(*first_review).has_value(); }, order);

    uint64_t stop_points = 0;
    uint64_t rolled_back = 0;
    for (uint64_t n = 1 + GetParam();; n += kPackShards) {
      SCOPED_TRACE(::testing::Message() << "stopped at operation " << n);
      fresh_game();
      auto reviewed = review();
      ASSERT_TRUE(reviewed) << reviewed.error().message;
      ASSERT_EQ(*reviewed, *first_review);
      const auto outcome = stops.stop_at(n);
      if (outcome == testing::StopOutcome::kCompleted) break;  // the install completed in fewer operations
      ASSERT_EQ(outcome, testing::StopOutcome::kStopped);
      ++stop_points;
      rolled_back += recover(stop_points % 2 == 0, before, after) ? 1 : 0;
      if (order == FaultOrder::Any) {
        EXPECT_EQ(unpacked_only_workspaces(), 0u) << "an unpacked package outlived recovery";
      }
      if (HasFailure()) break;
    }
    testing::report_stop_points(what, GetParam(), kPackShards, stop_points, rolled_back,
                                "rolled back, the others resumed");
    EXPECT_GT(stop_points, 10u);
    EXPECT_GT(rolled_back, 0u);
  }

  testing::TempTreeInMemory in_memory;
  testing::TempTree tree;
  fs::path game;
  std::vector<std::string> sources;
  std::string descriptor;
  testing::FakeProcTree proc_tree{tree.make_dir("proc")};
  platform::ProcProcessList processes{proc_tree.root()};
  SharedServerProcessRecord server_record;
};

TEST_P(NativePackCrash, EveryStopPointResumesToTheEndOrRollsBackToTheStart) {
  sweep(FaultOrder::Fixed, "native pack install");
}

// The next package is unpacked while the one before it is applied; here the stop falls wherever
// the threads' operations meet it, so it also finds a workspace being filled beside one applied.
TEST_P(NativePackCrash, StopsWhileTheNextPackageIsUnpackedAheadRecoverToo) {
  sweep(FaultOrder::Any, "native pack install, unpacking ahead");
}

INSTANTIATE_TEST_SUITE_P(Shards, NativePackCrash, ::testing::Range<uint64_t>(0, kPackShards));

// The same after a power cut, which keeps only what was flushed: at each cut point the game folder
// is rebuilt as the disk would hold it, and the page's next commands must end as after a kill.
class NativePackPowerCut : public NativePackCrash {};

constexpr uint64_t kPowerCutShards = 3;

TEST_P(NativePackPowerCut, EveryCutResumesToTheEndOrRollsBackToTheStart) {
  const Files before = user_files();
  ASSERT_TRUE(review_and_install());
  const Files after = user_files();
  fresh_game();
  const auto reviewed = review();
  ASSERT_TRUE(reviewed) << reviewed.error().message;
  testing::PowerCutReplay replay(game);
  replay.record([&] { ASSERT_TRUE(install(*reviewed)); });
  uint64_t rolled_back = 0;
  const uint64_t cuts = replay.each_cut(
      [&](uint64_t n) {
        // The profile is an ordinary file of the game folder from its first flush on.
        struct stat st;
        if (::lstat((game / "kestrine-profile.lock.json").c_str(), &st) == 0) {
          EXPECT_EQ(st.st_mode & 07777, 0644u);
        }
        rolled_back += recover(n % 2 == 0, before, after);
      },
      1 + GetParam(), kPowerCutShards);
  testing::report_stop_points("native pack install, power cut", GetParam(), kPowerCutShards, cuts, rolled_back,
                              "rolled back, the others resumed");
  EXPECT_GT(rolled_back, 0u);
}

// A rollback cut short keeps the pack's folders gone once it says so: a folder that came back empty
// would refuse the next install of the pack as a folder of no known owner.
TEST_P(NativePackPowerCut, EveryCutOfARollbackLetsThePackBeInstalledAgain) {
  const Files before = user_files();
  ASSERT_TRUE(review_and_install());
  const Files after = user_files();
  uint64_t rolled_back_again = 0;
  auto rollback = [&]() -> Status {
    auto read = mod_profile::read_mod_profile(game.string(), processes, server_record);
    if (!read) return fail(read.error());
    if (!read->profile->rollback) return {};
    ++rolled_back_again;
    // The page offers the rollback until the files are back, then Finish cleanup.
    const mod_profile::PackCheckpoint& state = *read->profile->rollback;
    auto finished = state.phase == mod_profile::kPhaseDiscarding
                        ? mod_profile::discard_mod_profile_rollback(game.string(), read->revision, state.plan_id,
                                                                    processes, server_record)
                        : mod_profile::rollback_mod_profile(game.string(), read->revision, state.plan_id, processes,
                                                            server_record);
    if (!finished) return fail(finished.error());
    return {};
  };
  testing::PowerCutReplay replay(game);
  replay.record([&] { ASSERT_TRUE(rollback()); });
  rolled_back_again = 0;
  const uint64_t cuts = replay.each_cut(
      [&](uint64_t) {
        // The page offers the rollback again while its record says it is under way.
        for (int tries = 0; tries < 2; ++tries) {
          auto finished = rollback();
          ASSERT_TRUE(finished) << finished.error().message;
        }
        EXPECT_EQ(user_files(), before);
        auto again = review();
        ASSERT_TRUE(again) << again.error().message;
        auto installed = install(*again);
        ASSERT_TRUE(installed) << installed.error().message;
        EXPECT_EQ(user_files(), after);
      },
      1 + GetParam(), kPowerCutShards);
  testing::report_stop_points("native pack rollback, power cut", GetParam(), kPowerCutShards, cuts, rolled_back_again,
                              "needed the rollback again");
}

INSTANTIATE_TEST_SUITE_P(Shards, NativePackPowerCut, ::testing::Range<uint64_t>(0, kPowerCutShards));

}  // namespace
}  // namespace kestrine::native_packages
