/*
 * Checks that reviewing a native mod pack before its install reports the planned packages, refuses
 * states an install could not start from, and leaves the game folder and its profile as they were.
 * In the fixture, prepare() writes the ZIPs, keeps their paths in sources and answers the
 * descriptor; review() hands that text, the same sources, the process list and the server record
 * to inspect_native_pack_install. A test therefore has to call prepare() before review(). The last
 * two tests skip the fixture and call the pinning and plan comparison functions directly on
 * records built in place.
 */
#include "native_packages/native_pack_review.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "fixtures/native_samples.h"
#include "fixtures/native_zips.h"
#include "fixtures/pack_steps.h"
#include "fixtures/processes.h"
#include "fixtures/profile_samples.h"
#include "fixtures/temp_tree.h"
#include "fixtures/update_workspace.h"
#include "game_facts/native_guards.h"
#include "mod_profile/profile_lock.h"
#include "native_formats/native_pack.h"
#include "native_packages/native_pack_archives.h"

namespace kestrine::native_packages {
namespace {

namespace fs = std::filesystem;
using mod_profile::ModProfile;
using testing::message_of;
using testing::NativePackageSample;

// kestrine.ui stands before the kestrine.core it requires, so a review that merely echoed the
// input order would fail the expected core, ui listing.
const std::vector<NativePackageSample> kReviewPack = {
    {.id = "kestrine.ui", .folder = "Ui", .required = {{"kestrine.core", "1.0.0"}}},
    {.id = "kestrine.core", .folder = "Core"},
};

class NativePackReviewTest : public ::testing::Test {
 protected:
  // Writes the pack's ZIPs and answers the descriptor text prepared from them.
  std::string prepare(const std::vector<NativePackageSample>& pack) {
    sources = testing::write_native_zips(sample.tree().path("zips"), pack);
    auto prepared = prepare_native_pack("Community pack", sources, std::nullopt);
    EXPECT_TRUE(prepared) << prepared.error().message;
    // A failed preparation is recorded by the EXPECT above and answered as empty text, because
    // gtest's ASSERT macros cannot be used in a function that returns a value.
    return prepared ? testing::native_pack_descriptor_text(prepared->document) : std::string();
  }
  Result<NativePackReview> review(const std::string& descriptor) {
    return inspect_native_pack_install(game.string(), sources, descriptor, processes, server_record);
  }
  void store(const ModProfile& profile) {
    auto written = mod_profile::write_profile_lock(game, profile);
    // A failed ASSERT leaves store() but not the test that called it, so the test body goes on
    // after a failed write.
    ASSERT_TRUE(written) << written.error().message;
  }

  // Members initialise in declaration order: game and proc_tree are built from sample, and
  // processes from proc_tree, so these lines cannot be reordered freely.
  testing::SampleGame sample;
  const fs::path& game = sample.folder();
  std::vector<std::string> sources;
  testing::FakeProcTree proc_tree{sample.tree().make_dir("proc")};
  platform::ProcProcessList processes{proc_tree.root()};
  SharedServerProcessRecord server_record;
};

TEST_F(NativePackReviewTest, AFolderWithoutAProfileReviewsEveryPackageAsPlannedAndWritesNothing) {
  const std::string descriptor = prepare(kReviewPack);
  auto files_before = testing::game_files(game);
  // The lock's name is taken out of both listings, so the comparison holds whether or not the file
  // already existed before the review.
  files_before.erase(".corvane-native-update.lock");
  auto reviewed = review(descriptor);
  ASSERT_TRUE(reviewed) << reviewed.error().message;
  EXPECT_EQ(reviewed->document, read_native_pack_document(descriptor).value());
  EXPECT_EQ(reviewed->packages, (std::vector<NativePackReviewPackage>{
                                    {"kestrine.core", "Core mod", "1.0.0", "install", "planned"},
                                    {"kestrine.ui", "Ui mod", "1.0.0", "install", "planned"},
                                }));
  // With no profile stored there is neither a revision nor a pending plan to report; both stay
  // unset and become the nulls checked in the JSON below.
  EXPECT_FALSE(reviewed->profile_revision);
  EXPECT_FALSE(reviewed->plan_id);
  EXPECT_EQ(reviewed->notices, std::vector<std::string>(std::begin(kPackReviewNotices), std::end(kPackReviewNotices)));
  const std::string text = json::to_text(*reviewed);
  // 12 is the length of the expected prefix, braces, quotes and colon included; a renamed first
  // key needs a new count as well.
  EXPECT_EQ(text.substr(0, 12), R"({"document":)");
  EXPECT_NE(text.find(R"("profileRevision":null,"planId":null,"notices":[)"), std::string::npos) << text;
  // Only the lock file may appear.
  auto files_after = testing::game_files(game);
  files_after.erase(".corvane-native-update.lock");
  EXPECT_EQ(files_after, files_before);
}

TEST_F(NativePackReviewTest, RefusesWhatAPackInstallCouldNotStartFrom) {
  const std::string descriptor = prepare(kReviewPack);
  ModProfile other_pack = sample.empty_profile();
  other_pack.pending_plan = testing::sample_native_pack_plan({2});
  ModProfile catalog = sample.empty_profile();
  catalog.pending_plan = testing::sample_catalog_plan("plan", "alpha");
  ModProfile recovering = sample.empty_profile();
  recovering.schema_version = 2;
  recovering.rollback = testing::sample_checkpoint("plan");
  recovering.rollback->phase = "restoring";
  // Differs from recovering in its phase alone, so the phase decides whether a rollback record
  // blocks the review.
  ModProfile available = recovering;
  available.rollback->phase = "available";

  struct Case {
    std::string name;
    ModProfile profile;
    std::string message;  // empty: the review passes
  };
  const std::vector<Case> cases = {
      {"another pack's unfinished plan", other_pack, std::string(kDifferentUnfinishedPlan)},
      {"an unfinished catalog plan", catalog, std::string(kDifferentUnfinishedPlan)},
      {"a pack recovery under way", recovering,
       "This installation has unfinished pack recovery. Resume it from the Main page before installing mods."},
      {"a completed recovery point", available, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the profile of the one before in the same game folder. The passing case
    // comes last, so the process check after the loop starts from a state that was just accepted.
    store(c.profile);
    // Read after store() and compared after the review: neither a refusal nor a pass may rewrite
    // the profile.
    const std::string bytes = testing::read_file(game / "kestrine-profile.lock.json");
    auto reviewed = review(descriptor);
    if (c.message.empty()) {
      EXPECT_TRUE(reviewed) << reviewed.error().message;
    } else {
      EXPECT_EQ(message_of(reviewed), c.message);
    }
    EXPECT_EQ(testing::read_file(game / "kestrine-profile.lock.json"), bytes);
  }

  // The NUL is appended as a char because a std::string built from a literal stops before its
  // terminator; Linux ends each argument in a process's cmdline with one.
  proc_tree.add("4242", std::string("SonsOfTheForestDS.exe") + '\0');
  EXPECT_EQ(message_of(review(descriptor)), std::string(kCloseGameAndServer));
}

TEST_F(NativePackReviewTest, AllowsAPlanOf1024DependencyLinksAndNoMore) {
  // Package i requires every earlier one: 45 packages carry 990 links; a 46th with 34 or 35 more.
  auto pack_with_links = [](size_t last_links) {
    std::vector<NativePackageSample> pack;
    for (size_t i = 0; i < 46; ++i) {
      NativePackageSample package{.id = "kestrine.p" + std::to_string(i), .folder = "P" + std::to_string(i)};
      // Packages 0 to 44 give 0 + 1 + ... + 44 = 990 links. The last one brings the total to 1024
      // with 34 links, or 1025 with 35.
      const size_t links = i < 45 ? i : last_links;
      for (size_t j = 0; j < links; ++j) package.required.push_back({"kestrine.p" + std::to_string(j), "1.0.0"});
      pack.push_back(std::move(package));
    }
    return pack;
  };
  ASSERT_TRUE(review(prepare(pack_with_links(34))));
  // Clears the first pack's ZIPs, since prepare() writes the second pack into the same folder.
  fs::remove_all(sample.tree().path("zips"));
  // prepare() itself expects success, so the pack with 1025 links still gets a descriptor and it
  // is the review that refuses it.
  EXPECT_EQ(message_of(review(prepare(pack_with_links(35)))), std::string(kTooManyDependencyLinks));
}

TEST(PinPackArchives, AddsAPinOnlyForAnArchiveNotPinnedByIdVersionAndUrl) {
  NativeArchive core = testing::sample_native_archive("kestrine.core", "Core");
  core.version = "1.0.0";
  core.sha256 = testing::sample_sha256('1');
  NativeArchive newer = core;
  newer.version = "2.0.0";
  newer.sha256 = testing::sample_sha256('2');
  // The ID is spelled with other capitals than the archive's. It must still count as the same pin,
  // and stay in the profile with its own spelling.
  const mod_profile::ArchivePin pinned{"Kestrine.Core", "1.0.0", "urn:sha256:" + core.sha256, core.sha256};

  ModProfile profile;
  profile.archives = {pinned};
  pin_pack_archives(profile, {core, newer});
  EXPECT_EQ(profile.archives, (std::vector<mod_profile::ArchivePin>{
                                  pinned, {"kestrine.core", "2.0.0", "urn:sha256:" + newer.sha256, newer.sha256}}));
}

TEST(CheckPackPlanUnchanged, ComparesPackagesAlwaysAndWhatWasInstalledBeforeOnlyForStepsNotApplied) {
  testing::TempTree tree;
  mod_profile::InstallPlan pending = testing::sample_native_pack_plan({2, 2});
  // Copied before step 0 is marked applied, so fresh lacks the archive digest and status that
  // pending gains below, and the comparison has to accept that difference.
  const std::vector<mod_profile::InstallStep> fresh = pending.steps;
  pending.steps[0].package.archive_sha256 = pending.steps[0].package.native->sha256;  // recorded as it installed
  pending.steps[0].status = "applied";
  EXPECT_TRUE(check_pack_plan_unchanged(tree.root(), pending, fresh));

  const std::string changed_p1 = "The installed state of kestrine.p1 changed since this pack began. Restore it or use "
                                 "Pack recovery.";
  // Each change is made to a copy of pending, so the cases do not build on one another. message_of
  // answers "(passes)" when there is no error.
  auto with = [&](auto change) {
    mod_profile::InstallPlan plan = pending;
    change(plan);
    return message_of(check_pack_plan_unchanged(tree.root(), plan, fresh));
  };
  EXPECT_EQ(with([](mod_profile::InstallPlan& plan) { plan.steps.pop_back(); }), std::string(kPackPlanChanged));
  // Step 1 is not applied yet, so a different action, package name or earlier observation each
  // counts as a change and the message names that package.
  EXPECT_EQ(with([](mod_profile::InstallPlan& plan) { plan.steps[1].action = "update"; }), changed_p1);
  EXPECT_EQ(with([](mod_profile::InstallPlan& plan) { plan.steps[1].package.name = "Renamed"; }), changed_p1);
  EXPECT_EQ(with([](mod_profile::InstallPlan& plan) {
              plan.steps[1].before = mod_profile::InstallObservation{"kestrine.p1", "0.9.0", true, "native",
                                                                     "kestrine-native-mod", std::nullopt, std::nullopt, std::nullopt};
            }),
            changed_p1);
  // An applied step's action and observation are history: they may differ now.
  EXPECT_EQ(with([](mod_profile::InstallPlan& plan) { plan.steps[0].action = "update"; }), "(passes)");
}

}  // namespace
}  // namespace kestrine::native_packages
