#include "native_packages/native_pack_install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fault_injection.h"
#include "base/json.h"
#include "base/sha256.h"
#include "fixtures/native_samples.h"
#include "fixtures/memory_temp.h"
#include "fixtures/native_zips.h"
#include "fixtures/pack_steps.h"
#include "fixtures/processes.h"
#include "fixtures/profile_samples.h"
#include "fixtures/temp_tree.h"
#include "fixtures/update_workspace.h"
#include "game_facts/native_guards.h"
#include "mod_profile/profile_commands.h"
#include "mod_profile/profile_lock.h"
#include "native_packages/native_install.h"
#include "native_packages/native_install_steps.h"
#include "native_packages/native_pack_archives.h"
#include "native_packages/native_pack_review.h"

namespace kestrine::native_packages {
namespace {

namespace fs = std::filesystem;
using mod_profile::ModProfileRead;
using testing::message_of;
using testing::NativePackageSample;
using Files = std::map<std::string, std::string>;

NativePackageSample core_version(const std::string& version, std::vector<testing::PackageFile> extra = {}) {
  return {.id = "kestrine.core", .version = version, .folder = "Core", .extra_files = std::move(extra),
          .dll_content = "core " + version};
}

// core 2.0.0 updates an installed 1.0.0; ui needs core; extra needs both. Listed out of order.
const std::vector<NativePackageSample> kInstallPack = {
    {.id = "kestrine.extra",
     .folder = "Extra",
     .required = {{"kestrine.ui", "1.0.0"}, {"kestrine.core", "2.0.0"}},
     .extra_files = {{"Data/extra.json", "{\"extra\":true}"}}},
    core_version("2.0.0", {{"config/core.cfg", "defaults 2"}, {"Data/new.json", "{}"}}),
    {.id = "kestrine.ui", .folder = "Ui", .required = {{"kestrine.core", "2.0.0"}}},
};

class NativePackInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // core 1.0.0 installed as a single package, with a setting the user changed.
    const fs::path v1 = testing::write_native_zip(
        tree().path("core-1.zip"), core_version("1.0.0", {{"Old.dll", "old"}, {"config/core.cfg", "defaults 1"}}));
    const NativePackageReview first = inspect_native_package(game.string(), v1.string(), processes, server_record).value();
    const ModProfileRead v1_installed = install_native_package(game.string(), v1.string(), first.profile_revision,
                                                               first.archive.sha256, first.plan_id, processes,
                                                               server_record).value();
    // Its recovery point released: the folder holds only the user's and the package's files.
    ASSERT_TRUE(mod_profile::discard_mod_profile_rollback(game.string(), v1_installed.revision,
                                                          v1_installed.profile->rollback->plan_id, processes,
                                                          server_record));
    tree().write("game/Kestrine/Mods/Core/config/core.cfg", "the user's choice");
    tree().write("game/BepInEx/plugins/Unrelated.dll", "someone else's");

    sources = testing::write_native_zips(tree().path("zips"), kInstallPack);
    auto prepared = prepare_native_pack("Community pack", sources, std::nullopt);
    ASSERT_TRUE(prepared) << prepared.error().message;
    descriptor = testing::native_pack_descriptor_text(prepared->document);
  }

  const testing::TempTree& tree() const { return sample.tree(); }
  Result<NativePackReview> review() {
    return inspect_native_pack_install(game.string(), sources, descriptor, processes, server_record);
  }
  Result<ModProfileRead> install(const NativePackReview& reviewed) {
    return install(reviewed.profile_revision, reviewed.plan_id);
  }
  Result<ModProfileRead> install(const std::optional<std::string>& revision, const std::optional<std::string>& plan_id) {
    return install_native_pack(game.string(), sources, descriptor, revision, plan_id, processes, server_record);
  }
  ModProfileRead stored() const { return mod_profile::read_profile_lock(game).value(); }
  // Every file of the game folder but the lock file.
  Files files() const {
    Files all = testing::game_files(game);
    all.erase(".corvane-native-update.lock");
    return all;
  }
  void expect_no_snapshot_left() const {
    for (const auto& entry : fs::directory_iterator(game)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".kestrine-profile-")) << entry.path();
    }
  }

  testing::SampleGame sample;
  const fs::path& game = sample.folder();
  testing::FakeProcTree proc_tree{sample.tree().make_dir("proc")};
  platform::ProcProcessList processes{proc_tree.root()};
  SharedServerProcessRecord server_record;
  std::vector<std::string> sources;
  std::string descriptor;
};

TEST_F(NativePackInstall, InstallsInPlanOrderAndRollsBackByteIdentical) {
  const Files before = files();
  const mod_profile::ModProfile profile_before = *stored().profile;

  auto reviewed = review();
  ASSERT_TRUE(reviewed) << reviewed.error().message;
  EXPECT_EQ(reviewed->packages, (std::vector<NativePackReviewPackage>{
                                    {"kestrine.core", "Core mod", "2.0.0", "update", "planned"},
                                    {"kestrine.ui", "Ui mod", "1.0.0", "install", "planned"},
                                    {"kestrine.extra", "Extra mod", "1.0.0", "install", "planned"},
                                }));
  EXPECT_EQ(reviewed->profile_revision, stored().revision);
  auto installed = install(*reviewed);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(installed->revision, sha256_hex(testing::read_file(game / "kestrine-profile.lock.json")));

  Files expected = before;
  expected.erase("Kestrine/Mods/Core/Old.dll");
  for (const NativePackageSample& package : kInstallPack) {
    for (const testing::PackageFile& file : testing::native_package_files(package)) expected[file.path] = file.content;
  }
  expected["Kestrine/Mods/Core/config/core.cfg"] = "the user's choice";
  Files now = files();
  std::erase_if(now, [](const auto& file) { return file.first.starts_with(".kestrine-pack-"); });
  expected.erase("kestrine-profile.lock.json");
  now.erase("kestrine-profile.lock.json");
  EXPECT_EQ(now, expected);
  expect_no_snapshot_left();

  const mod_profile::ModProfile& profile = *installed->profile;
  EXPECT_FALSE(profile.pending_plan);
  EXPECT_EQ(profile.requested_roots, (std::vector<std::string>{"kestrine.core", "kestrine.ui", "kestrine.extra"}));
  ASSERT_EQ(profile.packages.size(), 3u);
  EXPECT_EQ(profile.packages[0].version, "2.0.0");
  EXPECT_EQ(profile.archives.size(), 4u);  // core 1.0.0 stays pinned
  ASSERT_TRUE(profile.rollback);
  EXPECT_TRUE(std::regex_match(profile.rollback->plan_id, std::regex("native-pack-[1-9][0-9]*")));
  EXPECT_EQ(profile.rollback->before_packages, profile_before.packages);
  // One receipt per package, in plan order.
  ASSERT_EQ(profile.rollback->receipts.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(profile.rollback->receipts[i].package_id, reviewed->packages[i].id);

  auto rolled_back = mod_profile::rollback_mod_profile(game.string(), installed->revision, profile.rollback->plan_id,
                                                       processes, server_record);
  ASSERT_TRUE(rolled_back) << rolled_back.error().message;
  Files after_rollback = files();
  Files before_files = before;
  after_rollback.erase("kestrine-profile.lock.json");
  before_files.erase("kestrine-profile.lock.json");
  EXPECT_EQ(after_rollback, before_files) << "every file byte for byte, and no pack workspace left";
  EXPECT_EQ(rolled_back->profile->packages, profile_before.packages);
  EXPECT_EQ(rolled_back->profile->requested_roots, profile_before.requested_roots);
  EXPECT_FALSE(rolled_back->profile->rollback);
}

// Every file and folder of the game folder ("name/" for a folder) but the two lock files.
Files folder_tree(const fs::path& game) {
  Files all = testing::tree_snapshot(game);
  all.erase(".corvane-native-update.lock");
  all.erase("kestrine-profile.lock.json");
  return all;
}

// A pack, and a single package through the same recovery point, that bring folders of their own:
// undone, they leave the folder tree as it was, and the same install then goes through again.
TEST_F(NativePackInstall, RollbackRemovesTheFoldersTheInstallCreated) {
  const fs::path solo_zip = testing::write_native_zip(
      tree().path("solo.zip"), {.id = "kestrine.solo", .folder = "Solo", .extra_files = {{"Data/deep/solo.json", "{}"}}});
  struct Case {
    std::string name;
    std::function<Result<ModProfileRead>()> install;
  };
  const std::vector<Case> cases = {
      {"pack", [&] { return install(review().value()); }},
      {"single package",
       [&]() -> Result<ModProfileRead> {
         KS_TRY_ASSIGN(reviewed, inspect_native_package(game.string(), solo_zip.string(), processes, server_record));
         return install_native_package(game.string(), solo_zip.string(), reviewed.profile_revision,
                                       reviewed.archive.sha256, reviewed.plan_id, processes, server_record);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Files before = folder_tree(game);
    for (int round = 0; round < 2; ++round) {
      auto installed = c.install();
      ASSERT_TRUE(installed) << "round " << round << ": " << installed.error().message;
      EXPECT_NE(folder_tree(game), before);
      auto rolled_back = mod_profile::rollback_mod_profile(game.string(), installed->revision,
                                                           installed->profile->rollback->plan_id, processes,
                                                           server_record);
      ASSERT_TRUE(rolled_back) << rolled_back.error().message;
      EXPECT_EQ(folder_tree(game), before) << "round " << round;
    }
  }
}

// A folder the install created but the user has since put a file in is the user's now: it stays,
// with the folders above it; the empty ones beside it go.
TEST_F(NativePackInstall, RollbackKeepsACreatedFolderTheUserFilled) {
  const Files before = folder_tree(game);
  auto installed = install(review().value());
  ASSERT_TRUE(installed) << installed.error().message;
  tree().write("game/Kestrine/Mods/Extra/notes.txt", "mine");

  auto rolled_back = mod_profile::rollback_mod_profile(game.string(), installed->revision,
                                                       installed->profile->rollback->plan_id, processes, server_record);
  ASSERT_TRUE(rolled_back) << rolled_back.error().message;
  Files expected = before;
  expected["Kestrine/Mods/Extra/"] = "";
  expected["Kestrine/Mods/Extra/notes.txt"] = "mine";
  EXPECT_EQ(folder_tree(game), expected);
}

TEST_F(NativePackInstall, RefusesWhatChangedSinceTheReviewBeforeWritingAnything) {
  const NativePackReview reviewed = review().value();
  const Files before = files();

  // Another ZIP of core with the same version in place of the reviewed one.
  const std::vector<std::string> reviewed_sources = sources;
  std::vector<std::string> replaced = sources;
  replaced[1] =
      testing::write_native_zip(tree().path("other/Core.zip"), core_version("2.0.0", {{"Other.dll", "x"}})).string();
  const fs::path folder_source = tree().make_dir("a-folder");
  fs::create_symlink(sources[1], tree().path("link.zip"));

  struct Case {
    std::string name;
    std::optional<std::string> revision;
    std::optional<std::string> plan_id;
    std::vector<std::string> sources;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no revision while a profile exists", std::nullopt, std::nullopt, sources, std::string(mod_profile::kProfileChanged)},
      {"a stale revision", testing::sample_sha256('0'), std::nullopt, sources, std::string(mod_profile::kProfileChanged)},
      {"a plan ID without an unfinished plan", reviewed.profile_revision, "native-pack-1", sources,
       std::string(kPendingPackChanged)},
      {"two ZIPs for three packages", reviewed.profile_revision, std::nullopt, {sources[0], sources[1]},
       std::string(kSelectEveryPackZip)},
      {"a blank path", reviewed.profile_revision, std::nullopt, {sources[0], " ", sources[2]},
       std::string(kSelectEveryPackZip)},
      {"a folder", reviewed.profile_revision, std::nullopt, {sources[0], folder_source.string(), sources[2]},
       std::string(kPackArchivesBeyondLimits)},
      {"a link", reviewed.profile_revision, std::nullopt, {sources[0], tree().path("link.zip").string(), sources[2]},
       std::string(kPackArchivesBeyondLimits)},
      {"a missing ZIP", reviewed.profile_revision, std::nullopt, {sources[0], tree().path("gone.zip").string(), sources[2]},
       "Could not open a selected ZIP: No such file or directory (os error 2)"},
      {"a ZIP replaced after the review", reviewed.profile_revision, std::nullopt, replaced,
       "Selected package kestrine.core does not match the descriptor's ID spelling, name, version, folder, required "
       "dependencies, SHA-256, or archive size."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sources = c.sources;
    EXPECT_EQ(message_of(install(c.revision, c.plan_id)), c.message);
    EXPECT_EQ(files(), before);
    expect_no_snapshot_left();
  }

  sources = reviewed_sources;
  proc_tree.add("4242", std::string("SonsOfTheForest.exe") + '\0');
  EXPECT_EQ(message_of(install(reviewed)), std::string(kCloseGameAndServer));
  EXPECT_EQ(files(), before);
}

// A flush that fails says what was being saved, and what the pack's state is, not only the
// system's error.
// In memory: each flush point costs a whole install, and no disk is needed to judge the messages.
struct InMemoryFirst {
  testing::TempTreeInMemory in_memory;
};
class NativePackInstallInMemory : public InMemoryFirst, public NativePackInstall {};

TEST_F(NativePackInstallInMemory, EachFailedFlushSaysWhatWasBeingSaved) {
  fs::copy(game, tree().path("template"), fs::copy_options::recursive);
  std::vector<std::string> steps;
  {
    auto observed = FaultPlan::observe();
    ASSERT_TRUE(install(review().value()));
    steps = observed.steps();
  }
  std::vector<std::string> bare;
  uint64_t flushes = 0;
  for (uint64_t n = 1; n <= steps.size(); ++n) {
    const std::string& what = steps[n - 1];
    if (what != "sync file" && what != "sync folder") continue;
    ++flushes;
    fs::remove_all(game);
    fs::copy(tree().path("template"), game, fs::copy_options::recursive);
    auto reviewed = review();
    ASSERT_TRUE(reviewed) << reviewed.error().message;
    auto plan = FaultPlan::fail_at(n);
    auto failed = install(*reviewed);
    if (!failed && failed.error().message == "Injected failure at " + what) {
      bare.push_back(fmt::format("flush {} (operation {})", flushes, n));
    }
  }
  EXPECT_EQ(bare, std::vector<std::string>{});
  EXPECT_GT(flushes, 10u);
}

TEST_F(NativePackInstall, AFailureInTheMiddleLeavesAPlanThatResumesWithTheSameZips) {
  // Count the install's operations on a copy of the folder, then fail one three fifths of the way
  // in: inside a later package's transaction.
  fs::copy(game, tree().path("template"), fs::copy_options::recursive);
  uint64_t operations = 0;
  {
    auto observed = FaultPlan::observe();
    auto first = install(review().value());
    ASSERT_TRUE(first) << first.error().message;
    // A write there: a failed flush of a folder after a move is no failure of the install.
    const std::vector<std::string> steps = observed.steps();
    for (operations = steps.size() * 3 / 5; steps.at(operations) != "write";) ++operations;
    ++operations;
  }
  fs::remove_all(game);
  fs::copy(tree().path("template"), game, fs::copy_options::recursive);
  {
    auto again = review();
    ASSERT_TRUE(again) << again.error().message;
    auto plan = FaultPlan::fail_at(operations);
    auto failed = install(*again);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("Injected failure"), std::string::npos) << failed.error().message;
  }
  expect_no_snapshot_left();
  const ModProfileRead interrupted = stored();
  ASSERT_TRUE(interrupted.profile->pending_plan);
  const std::string plan_id = interrupted.profile->pending_plan->id;

  // The review reports the unfinished plan and its statuses; the install must be told its ID.
  auto resumed_review = review();
  ASSERT_TRUE(resumed_review) << resumed_review.error().message;
  EXPECT_EQ(resumed_review->plan_id, plan_id);
  EXPECT_EQ(resumed_review->profile_revision, interrupted.revision);
  EXPECT_EQ(resumed_review->packages.at(0).status, "applied");
  EXPECT_NE(resumed_review->packages.at(2).status, "applied");
  EXPECT_EQ(message_of(install(interrupted.revision, std::nullopt)), std::string(kPendingPackChanged));

  auto finished = install(*resumed_review);
  ASSERT_TRUE(finished) << finished.error().message;
  EXPECT_FALSE(finished->profile->pending_plan);
  EXPECT_EQ(finished->profile->packages.size(), 3u);
  EXPECT_EQ(finished->profile->rollback->plan_id, plan_id);
  EXPECT_EQ(testing::read_file(game / "Kestrine/Mods/Extra/Extra.dll"), "dll bytes");
  EXPECT_EQ(testing::read_file(game / "Kestrine/Mods/Core/config/core.cfg"), "the user's choice");
}

TEST_F(NativePackInstall, AWorkspaceLeftByAPackageStopsThePackBeforeItsProfileAndResumes) {
  // The first package's transaction commits, then removing its emptied workspace fails: the pack
  // answers that, with the step still "applying" on disk, and goes no further.
  fs::copy(game, tree().path("template"), fs::copy_options::recursive);
  uint64_t operations = 0;
  {
    const NativePackReview counted = review().value();
    auto observed = FaultPlan::observe();
    ASSERT_TRUE(install(counted));
    const std::vector<std::string> steps = observed.steps();
    operations = static_cast<uint64_t>(std::find(steps.begin(), steps.end(), "remove folder") - steps.begin()) + 1;
    ASSERT_LE(operations, steps.size());
  }
  fs::remove_all(game);
  fs::copy(tree().path("template"), game, fs::copy_options::recursive);
  const NativePackReview reviewed = review().value();
  {
    auto plan = FaultPlan::fail_at(operations);
    auto failed = install(reviewed);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with(
        "The update was committed, but its recovery workspace could not be cleaned up: Injected failure at remove "
        "folder\nRecovery workspace retained at " +
        (game / ".corvane-update-").string()))
        << failed.error().message;
  }
  const ModProfileRead left = stored();
  ASSERT_TRUE(left.profile && left.profile->pending_plan);
  std::vector<std::string> statuses;
  for (const auto& step : left.profile->pending_plan->steps) statuses.push_back(step.status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"applying", "planned", "planned"}));
  EXPECT_EQ(testing::read_file(game / "Kestrine/Mods/Core/Core.dll"), "core 2.0.0");
  EXPECT_FALSE(fs::exists(game / "Kestrine/Mods/Ui"));
  expect_no_snapshot_left();

  auto finished = install(left.revision, left.profile->pending_plan->id);
  ASSERT_TRUE(finished) << finished.error().message;
  EXPECT_FALSE(finished->profile->pending_plan);
  for (const auto& entry : fs::directory_iterator(game)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".corvane-update-")) << entry.path();
  }
  EXPECT_EQ(testing::read_file(game / "Kestrine/Mods/Extra/Data/extra.json"), "{\"extra\":true}");
}

TEST_F(NativePackInstall, TheGameStartedBetweenPackagesStopsThePackWithNothingUnpackedLeftBehind) {
  // No fault plan is armed: each package is unpacked while the one before it is applied, as for a
  // user. The game starts once ui, the second of three, is in place; extra is unpacked by then.
  const NativePackReview reviewed = review().value();
  bool started = false;
  testing::WatchedProcessList watched(processes, [&](uint64_t) {
    if (started || !fs::exists(game / "Kestrine/Mods/Ui/Ui.dll")) return;
    started = true;
    proc_tree.add("4242", std::string("SonsOfTheForest.exe") + '\0');
  });
  auto stopped = install_native_pack(game.string(), sources, descriptor, reviewed.profile_revision, reviewed.plan_id,
                                     watched, server_record);
  ASSERT_TRUE(started);
  EXPECT_EQ(message_of(stopped), std::string(kCloseGameAndServer));
  EXPECT_FALSE(fs::exists(game / "Kestrine/Mods/Extra"));
  for (const auto& entry : fs::directory_iterator(game)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".corvane-update-")) << entry.path();
  }
  expect_no_snapshot_left();
  // The profile ui left was written while the game was being checked for: it is on disk whole.
  const ModProfileRead left = stored();
  ASSERT_TRUE(left.profile && left.profile->pending_plan);
  std::vector<std::pair<std::string, std::string>> statuses;
  for (const auto& step : left.profile->pending_plan->steps) statuses.emplace_back(step.package.id, step.status);
  EXPECT_EQ(statuses, (std::vector<std::pair<std::string, std::string>>{
                          {"kestrine.core", "applied"}, {"kestrine.ui", "applied"}, {"kestrine.extra", "planned"}}));

  // Once the game is closed the pack resumes to its end.
  fs::remove_all(proc_tree.root() / "4242");
  auto resumed = review();
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_TRUE(resumed->plan_id);
  auto finished = install(*resumed);
  ASSERT_TRUE(finished) << finished.error().message;
  EXPECT_FALSE(finished->profile->pending_plan);
  EXPECT_EQ(testing::read_file(game / "Kestrine/Mods/Extra/Data/extra.json"), "{\"extra\":true}");
}

TEST_F(NativePackInstall, JustBeforeAPackageIsAppliedARunningGameIsTheAnswerBeforeAChangedFile) {
  // Once ui, the second package, is recorded "downloaded", the game starts and another program
  // edits core's assembly, which ui's plan observed: the checks before ui's files are replaced
  // find both, and the running game is the answer.
  bool started = false;
  auto watch = FaultPlan::observe([&](std::string_view) {
    if (started || !fs::exists(game / "kestrine-profile.lock.json")) return;
    const auto read = mod_profile::read_profile_lock(game);
    if (!read || !read->profile || !read->profile->pending_plan) return;
    const auto& steps = read->profile->pending_plan->steps;
    if (steps.size() < 2 || steps[1].status != "downloaded") return;
    started = true;
    proc_tree.add("4242", std::string("SonsOfTheForest.exe") + '\0');
    testing::overwrite_file(game / "Kestrine/Mods/Core/Core.dll", "edited core");
  });
  auto stopped = install(review().value());
  ASSERT_TRUE(started);
  EXPECT_EQ(message_of(stopped), std::string(kCloseGameAndServer));
  EXPECT_FALSE(fs::exists(game / "Kestrine/Mods/Ui"));
  EXPECT_EQ(testing::read_file(game / "Kestrine/Mods/Core/Core.dll"), "edited core");
  const ModProfileRead left = stored();
  ASSERT_TRUE(left.profile && left.profile->pending_plan);
  std::vector<std::string> statuses;
  for (const auto& step : left.profile->pending_plan->steps) statuses.push_back(step.status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"applied", "downloaded", "planned"}));
}

TEST_F(NativePackInstall, AFileOfAnAppliedPackageChangedLaterStopsThePackBeforeItEnds) {
  // Another program edits a file of core, the first package applied, while the next one installs.
  const fs::path edited = game / "Kestrine/Mods/Core/Data/new.json";
  bool edit_made = false;
  auto watch = FaultPlan::observe([&](std::string_view) {
    if (edit_made || !fs::exists(edited) || !fs::exists(game / "Kestrine/Mods/Ui")) return;
    edit_made = true;
    testing::overwrite_file(edited, "{\"edited\":true}");
  });
  auto installed = install(review().value());
  ASSERT_TRUE(edit_made);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message,
            "Kestrine/Mods/Core/Data/new.json changed or is missing since Manager installed it. Its files were "
            "preserved; resolve the change before updating.");
  EXPECT_EQ(testing::read_file(edited), "{\"edited\":true}");
  // The plan stays unfinished, for the user to resolve the change or roll the pack back.
  const ModProfileRead left = stored();
  ASSERT_TRUE(left.profile->pending_plan);
  expect_no_snapshot_left();
}

TEST_F(NativePackInstall, AFileOfThePackageAboutToBeUpdatedRemovedAfterTheReviewStopsItsStep) {
  // Once the plan is stored, another program removes Old.dll, a file of the installed core 1.0.0
  // that 2.0.0 no longer has. The update itself would only have removed it, so nothing but the
  // checks that core's files are still as installed, made just before its step, can see it.
  const fs::path removed = game / "Kestrine/Mods/Core/Old.dll";
  bool removal_made = false;
  auto watch = FaultPlan::observe([&](std::string_view) {
    if (removal_made || !fs::exists(game / "kestrine-profile.lock.json")) return;
    const auto read = mod_profile::read_profile_lock(game);
    if (!read || !read->profile || !read->profile->pending_plan) return;
    removal_made = true;
    fs::remove(removed);
  });
  auto installed = install(review().value());
  ASSERT_TRUE(removal_made);
  EXPECT_EQ(message_of(installed),
            "Kestrine/Mods/Core/Old.dll changed or is missing since Manager installed it. Its files were preserved; "
            "resolve the change before updating.");
  EXPECT_EQ(testing::read_file(game / "Kestrine/Mods/Core/Core.dll"), "core 1.0.0");
  const ModProfileRead left = stored();
  ASSERT_TRUE(left.profile && left.profile->pending_plan);
  for (const auto& step : left.profile->pending_plan->steps) EXPECT_EQ(step.status, "planned") << step.package.id;
  expect_no_snapshot_left();
}

// What another program changes of core, the first package applied, while ui, the second, installs.
struct BetweenPackages {
  const char* what;
  void (*change)(const fs::path& core_folder, const fs::path& outside);
  const char* message;  // its start; the rest names the linked path
};

const std::string kCoreFileChanged =
    "Kestrine/Mods/Core/Data/new.json changed or is missing since Manager installed it. Its files were preserved; "
    "resolve the change before updating.";

const BetweenPackages kBetweenPackages[] = {
    {"AFileRemoved", [](const fs::path& core, const fs::path&) { fs::remove(core / "Data/new.json"); },
     kCoreFileChanged.c_str()},
    {"AFileReplacedByALinkToTheSameBytes",
     [](const fs::path& core, const fs::path& outside) {
       testing::overwrite_file(outside / "new.json", "{}");
       fs::remove(core / "Data/new.json");
       fs::create_symlink(outside / "new.json", core / "Data/new.json");
     },
     "Native inventory is incomplete: Linked filesystem entry was not followed: "},
    {"TheFolderOfTheFileReplacedByALinkToItsCopy",
     [](const fs::path& core, const fs::path& outside) {
       fs::copy(core / "Data", outside / "Data", fs::copy_options::recursive);
       fs::remove_all(core / "Data");
       fs::create_directory_symlink(outside / "Data", core / "Data");
     },
     "Native inventory is incomplete: Linked filesystem entry was not followed: "},
    {"ThePackageFolderReplacedByALinkToItsCopy",
     [](const fs::path& core, const fs::path& outside) {
       fs::copy(core, outside / "Core", fs::copy_options::recursive);
       fs::remove_all(core);
       fs::create_directory_symlink(outside / "Core", core);
     },
     "Native inventory is incomplete: Linked filesystem entry was not followed: "},
};

class NativePackChangedBetweenPackages : public NativePackInstall, public ::testing::WithParamInterface<BetweenPackages> {};

TEST_P(NativePackChangedBetweenPackages, StopsThePackBeforeItEnds) {
  const fs::path core_folder = game / "Kestrine/Mods/Core";
  const fs::path outside = tree().make_dir("outside");
  bool change_made = false;
  auto watch = FaultPlan::observe([&](std::string_view) {
    if (change_made || !fs::exists(core_folder / "Data/new.json") || !fs::exists(game / "Kestrine/Mods/Ui")) return;
    change_made = true;
    GetParam().change(core_folder, outside);
  });
  auto installed = install(review().value());
  ASSERT_TRUE(change_made);
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().message.starts_with(GetParam().message)) << installed.error().message;
  EXPECT_TRUE(stored().profile->pending_plan);
  expect_no_snapshot_left();
}

INSTANTIATE_TEST_SUITE_P(Changes, NativePackChangedBetweenPackages, ::testing::ValuesIn(kBetweenPackages),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(DownloadedEncodeAhead, EncodesTheStepAsItIsFirstStoredOrNothing) {
  const testing::SampleGame game;
  mod_profile::ModProfile working = game.empty_profile();
  working.pending_plan = testing::sample_native_pack_plan({3, 4});
  const NativeArchive archive = *working.pending_plan->steps.at(0).package.native;
  pin_pack_archives(working, {archive});
  DownloadedEncodeAhead ahead;
  EXPECT_FALSE(ahead.take()) << "nothing was started";

  ahead.start(game.folder(), working, 0, archive);
  const std::optional<mod_profile::EncodedProfile> encoded = ahead.take();
  ASSERT_TRUE(encoded);
  // The bytes are the encoding of the profile they come with, which is the working one with only
  // the step recorded "downloaded" from the archive.
  EXPECT_EQ(encoded->bytes, mod_profile::encode_profile_lock(game.folder(), encoded->profile).value());
  mod_profile::ModProfile others_unchanged = encoded->profile;
  const mod_profile::InstallStep& step = others_unchanged.pending_plan->steps.at(0);
  EXPECT_EQ(step.status, mod_profile::kStatusDownloaded);
  EXPECT_EQ(step.package.archive_sha256, archive.sha256);
  EXPECT_FALSE(step.targets);
  others_unchanged.pending_plan->steps.at(0) = working.pending_plan->steps.at(0);
  EXPECT_EQ(others_unchanged, working);
  EXPECT_FALSE(ahead.take()) << "an encoding is taken once";

  // A profile that cannot be stored there is left to the write in turn to refuse.
  const testing::SampleGame elsewhere;
  ahead.start(elsewhere.folder(), working, 0, archive);
  EXPECT_FALSE(ahead.take());
  // While a fault plan keeps the order of operations, nothing runs ahead.
  const auto kept = FaultPlan::observe();
  ahead.start(game.folder(), working, 0, archive);
  EXPECT_FALSE(ahead.take());
}

TEST(SnapshotPackArchives, CopiesAnArchiveOfUpTo256MiBAndLeavesNothingWhenOneIsRefused) {
  testing::TempTree tree;
  const fs::path folder = tree.make_dir("game");
  // Sparse files: only their size matters here.
  auto sized = [&](const std::string& name, uint64_t size) {
    const fs::path path = tree.write(name, "");
    fs::resize_file(path, size);
    return path.string();
  };
  const std::string exactly = sized("exactly.zip", 268435456);
  const std::string one_more = sized("one-more.zip", 268435457);

  auto copied = snapshot_pack_archives(folder, {exactly}, 1);
  ASSERT_TRUE(copied) << copied.error().message;
  ASSERT_EQ(copied->size(), 1u);
  EXPECT_EQ(fs::file_size(copied->front().path()), 268435456u);
  EXPECT_TRUE(copied->front().path().filename().string().starts_with(".kestrine-profile-"));
  copied->clear();

  EXPECT_EQ(message_of(snapshot_pack_archives(folder, {tree.write("small.zip", "zip").string(), one_more}, 2)),
            std::string(kPackArchivesBeyondLimits));
  EXPECT_EQ(message_of(snapshot_pack_archives(folder, {exactly}, 2)), std::string(kSelectEveryPackZip));
  EXPECT_TRUE(fs::is_empty(folder));

  // The archive grows past the limit after its size was checked, as its copy begins.
  {
    auto grow = FaultPlan::observe([&](std::string_view what) {
      if (what == "write") fs::resize_file(exactly, 268435457);
    });
    EXPECT_EQ(message_of(snapshot_pack_archives(folder, {exactly}, 1)), std::string(kPackArchiveGrew));
  }
  EXPECT_TRUE(fs::is_empty(folder));
}

// The pack reads its copies while their flushes run: the reader must see each copy whole, once all
// are written, alike while a fault plan keeps the order (flushed first) and without one.
TEST(SnapshotPackArchives, HandsTheReaderEveryCopyWholeAndNoneWhenOneIsRefused) {
  testing::TempTree tree;
  const fs::path folder = tree.make_dir("game");
  const std::vector<std::string> sources = {tree.write("a.zip", std::string(300000, 'a')).string(),
                                            tree.write("b.zip", "second archive").string()};
  auto check = [&] {
    int calls = 0;
    std::vector<fs::path> handed;
    std::vector<std::string> read;
    auto copied = snapshot_pack_archives(folder, sources, 2, [&](const std::vector<StagingFile>& copies) {
      ++calls;
      for (const StagingFile& copy : copies) {
        handed.push_back(copy.path());
        read.push_back(testing::read_file(copy.path()));
      }
    });
    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(handed.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(handed[i], (*copied)[i].path());
      EXPECT_EQ(read[i], testing::read_file(sources[i]));
    }
    copied->clear();

    calls = 0;
    EXPECT_EQ(message_of(snapshot_pack_archives(folder, {sources[0], tree.path("missing.zip").string()}, 2,
                                                [&](const std::vector<StagingFile>&) { ++calls; })),
              "Could not open a selected ZIP: No such file or directory (os error 2)");
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(fs::is_empty(folder));
  };
  {
    SCOPED_TRACE("while flushed");
    check();
  }
  {
    SCOPED_TRACE("in turn");
    const auto kept = FaultPlan::observe();
    check();
  }
}

}  // namespace
}  // namespace kestrine::native_packages
