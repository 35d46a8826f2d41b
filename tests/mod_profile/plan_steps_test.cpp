// Plan steps on a real game folder: a step left "applying" settled by what its files hold, receipts
// recorded and retried, packages recorded as applied, and new plans given their checkpoint.
#include "mod_profile/plan_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "base/fault_injection.h"
#include "fixtures/pack_install.h"
#include "fixtures/update_workspace.h"
#include "mod_profile/profile_commands.h"
#include "mod_profile/rollback/pack_checkpoint.h"

namespace kestrine::mod_profile {
namespace {

namespace fs = std::filesystem;

using testing::message_of;

// Adds to the shared pack installation a way to leave step 0 as a stopped command would: recorded
// applying, with none, some or all of its files changed.
class PlanSteps : public ::testing::Test, public testing::PackInstall {
 protected:
  // Step 0 written "applying" with its targets and receipt, and `made` of its changes made.
  ModProfileRead interrupt_first_step(size_t made) {
    start_plan();
    mark_downloaded(0);
    ModProfile profile = *stored().profile;
    const auto changes = step_changes(0);
    // The targets are planned while the originals are still in place, since they describe what
    // each change replaces. Planning after make_changes would take the new files for originals.
    const auto targets = testing::plan_changes(game(), changes);
    // The receipt goes into this copy of the profile and is stored together with the applying
    // status below. These checks are EXPECT because ASSERT returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(record_pack_receipt(game(), profile, 0, targets));
    profile.pending_plan->steps[0].status = kStatusApplying;
    profile.pending_plan->steps[0].targets = build_target_receipts(targets);
    EXPECT_TRUE(write_profile_lock(game(), profile));
    // Makes the first `made` changes of the step in order. Step 0 has two, so 2 leaves the
    // replacements complete and 1 leaves a mix. The cast is there because iterator offsets are
    // signed.
    testing::make_changes(game(), {changes.begin(), changes.begin() + static_cast<long>(made)});
    return stored();
  }
};

// With both files already replaced there is nothing left to install, so settling completes the
// record: the status, the package list and the stored profile move on together.
TEST_F(PlanSteps, AnInterruptedStepWithAllReplacementsIsApplied) {
  const ModProfileRead read = interrupt_first_step(2);
  auto settled = settle_interrupted_step(game(), read, processes());
  ASSERT_TRUE(settled) << settled.error().message;
  const InstallStep& step = settled->profile->pending_plan->steps[0];
  EXPECT_EQ(step.status, kStatusApplied);
  EXPECT_TRUE(step.targets) << "an applied step keeps its targets";
  EXPECT_EQ(settled->profile->packages.back().id, "alpha");
  EXPECT_EQ(stored(), *settled);
}

TEST(PlanStepsSettle, AStepWithAllOriginalsGoesBackToDownloadedAndAMixIsAConflict) {
  // With 0 changes the originals are untouched and the step can start over. With 1 of 2 the files
  // match neither the state before nor the state after, so no status would be true.
  for (const size_t made : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(made);
    // A new installation for each round, so that the first round's settled profile does not carry
    // over into the second. That is why this test does not use the fixture.
    testing::PackInstall install;
    install.start_plan();
    install.mark_downloaded(0);
    ModProfile profile = *install.stored().profile;
    const auto changes = testing::PackInstall::step_changes(0);
    const auto targets = testing::plan_changes(install.game(), changes);
    ASSERT_TRUE(record_pack_receipt(install.game(), profile, 0, targets));
    profile.pending_plan->steps[0].status = kStatusApplying;
    profile.pending_plan->steps[0].targets = build_target_receipts(targets);
    ASSERT_TRUE(write_profile_lock(install.game(), profile));
    testing::make_changes(install.game(), {changes.begin(), changes.begin() + static_cast<long>(made)});
    const ModProfileRead read = install.stored();

    auto settled = settle_interrupted_step(install.game(), read, install.processes());
    if (made == 0) {
      ASSERT_TRUE(settled) << settled.error().message;
      EXPECT_EQ(settled->profile->pending_plan->steps[0].status, kStatusDownloaded);
      // The targets go as well, because a downloaded step has them planned anew when it is applied
      // again.
      EXPECT_FALSE(settled->profile->pending_plan->steps[0].targets);
      EXPECT_EQ(install.stored(), *settled);
    } else {
      EXPECT_EQ(message_of(settled),
                "Interrupted package alpha conflicts with current files in " +
                    (install.game() / "kestrine-profile.lock.json").string() +
                    ". Its profile and recovery backups were preserved. Restore or reconcile this package's listed "
                    "original/replacement hashes before retrying; other completed packages are still recorded.");
      // The profile stays as it was, revision included, so asking again meets the same conflict
      // and gives the same message until the files are put right.
      EXPECT_EQ(install.stored(), read) << "nothing written";
      // The page's read answers the same, and so do rollback and release.
      EXPECT_EQ(message_of(read_mod_profile(install.game().string(), install.processes(), install.server_record())),
                settled.error().message);
    }
  }
}

TEST_F(PlanSteps, NothingIsSettledWhileARollbackIsUnderWay) {
  // One of two changes is made, which would be a conflict if the step were examined. Success with
  // the same profile therefore shows that the phase is looked at before the files.
  ModProfileRead read = interrupt_first_step(1);
  // Set in memory alone; the profile on disk keeps its phase. Settling goes by the read it is
  // given.
  read.profile->rollback->phase = kPhaseRestoring;
  auto settled = settle_interrupted_step(game(), read, processes());
  ASSERT_TRUE(settled);
  EXPECT_EQ(*settled, read);
}

TEST_F(PlanSteps, ANativeStepIsSettledOnlyWhileTheGameIsStopped) {
  // Both changes are made, so the step could be settled as applied. The running server is what
  // stands in the way, and it matters because the basis is set to native below.
  ModProfileRead read = interrupt_first_step(2);
  read.profile->pending_plan->steps[0].package.dependency_basis = kNativeBasis;
  // The name has 21 characters and the length given is 22, which keeps the NUL at the end, as
  // Linux ends each argument in a process's cmdline. Without the length the string would stop
  // before it.
  proc_tree().add("77", std::string("SonsOfTheForestDS.exe\0", 22));
  EXPECT_EQ(message_of(settle_interrupted_step(game(), read, processes())),
            "Close Sons of the Forest and its dedicated server before changing native packages.");
}

TEST_F(PlanSteps, ReceiptsAreKeptInStepOrderAndARetryMustMatch) {
  start_plan();
  ModProfile profile = *stored().profile;
  // Recorded as 2, 0, 1 and expected as 0, 1, 2 below, so a receipt is inserted by its step index
  // and not simply appended.
  for (const size_t step : {2, 0, 1}) {
    ASSERT_TRUE(record_pack_receipt(game(), profile, step, testing::plan_changes(game(), step_changes(step))));
  }
  const auto& receipts = profile.rollback->receipts;
  ASSERT_EQ(receipts.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(receipts[i].step_index, i);
  EXPECT_EQ(receipts[1].package_id, "beta");

  const ModProfile recorded = profile;
  ASSERT_TRUE(record_pack_receipt(game(), profile, 1, testing::plan_changes(game(), step_changes(1))));
  EXPECT_EQ(profile, recorded) << "a retry of the same step adds nothing";
  // Makes the recorded receipt differ from the one a retry would produce. The retry must be
  // refused and not overwrite it, since the receipt describes originals that are already retained.
  profile.rollback->receipts[1].restored = true;
  EXPECT_EQ(message_of(record_pack_receipt(game(), profile, 1, testing::plan_changes(game(), step_changes(1)))),
            "The package's retained originals differ from this retry. Its existing recovery data was preserved.");

  profile = recorded;
  profile.rollback->phase = kPhaseDiscarding;
  // The changes passed are empty because the phase alone decides here. A checkpoint being
  // discarded takes no more receipts.
  EXPECT_EQ(message_of(record_pack_receipt(game(), profile, 0, {})), "Pack recovery is already in progress.");
  profile = recorded;
  // The plan has three steps, so 3 is the first index past the end. It has to be refused and not
  // used to look up a step.
  EXPECT_EQ(message_of(record_pack_receipt(game(), profile, 3, {})), incomplete_profile());
  profile.rollback.reset();
  // Success with nothing retained: without a checkpoint the call adds none of its own, and the
  // profile stays without one.
  EXPECT_TRUE(record_pack_receipt(game(), profile, 0, testing::plan_changes(game(), step_changes(0))));
  EXPECT_FALSE(profile.rollback) << "a plan without a checkpoint retains nothing";
}

// A new receipt's originals are retained while the profile is encoded "applying" and "applied" and
// the "applying" bytes are staged. What recording the step answers, stores and leaves in the
// profile and the game folder must be what it does one part after the other, as it runs while a
// fault plan keeps the order of operations.
TEST_F(PlanSteps, RecordingApplyingDoesTheSameWhetherItRetainsMeanwhileOrInTurn) {
  // Step 0 is applied first, so the profile already holds one receipt. The one for step 1 is then
  // the second, which is why the cases use index 1 and expect a size of 2.
  start_plan();
  mark_downloaded(0);
  apply_step(0);
  mark_downloaded(1);
  const ModProfileRead downloaded = stored();
  // Planned once, from the untouched folder, and used for every run. The case that edits the
  // helper afterwards relies on that: its file no longer matches the original named in these
  // targets.
  const std::vector<UpdateTarget> targets = testing::plan_changes(game(), step_changes(1));
  const fs::path helper = game() / "BepInEx/plugins/base-helper.dll";
  const fs::path before = tree().path("before");
  // A copy of the whole folder as it is before recording. Each run starts from it, so neither the
  // mode nor an earlier case can influence the next result.
  fs::copy(game(), before, fs::copy_options::recursive);

  // What is done to the game folder and the profile given before the step is recorded.
  struct Case {
    const char* what;
    std::function<void(ModProfile&)> arrange;
    std::string message;  // the start of the failure's; empty for success
  };
  const Case cases[] = {
      {"a new receipt", [](ModProfile&) {}, ""},
      {"a new receipt whose original changed after the changes were planned",
       [&](ModProfile&) { testing::overwrite_file(helper, "changed by the user"); },
       "BepInEx/plugins/base-helper.dll changed"},
      {"the receipt recorded already",
       [&](ModProfile& profile) { ASSERT_TRUE(record_pack_receipt(game(), profile, 1, targets)); }, ""},
      {"a receipt that differs",
       [&](ModProfile& profile) {
         // Arranging records the receipt in the profile copy and the game folder but does not
         // store the profile, so on disk the step is still as downloaded.
         ASSERT_TRUE(record_pack_receipt(game(), profile, 1, targets));
         profile.rollback->receipts.at(1).restored = true;
       },
       "The package's retained originals differ"},
  };
  // Everything recording can affect, gathered after one run, so that the two modes can be compared
  // part by part.
  struct Outcome {
    std::string message;  // empty on success
    ModProfile given;     // the profile as arranged
    ModProfile profile;   // and as recording left it
    ModProfileRead stored;
    std::map<std::string, std::string> files;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto record = [&](bool in_turn) {
      fs::remove_all(game());
      fs::copy(before, game(), fs::copy_options::recursive);
      ModProfile profile = *downloaded.profile;
      c.arrange(profile);
      // Copied after `arrange`, so a refused step is compared with the profile actually handed in,
      // including a receipt the case added.
      const ModProfile given = profile;
      auto run = [&] { return record_step_applying(game(), profile, 1, targets); };
      // A starting value that is a failure: if the call were left out, the message "not run" would
      // show up in the comparison below.
      Result<EncodedProfile> recorded = fail("not run");
      if (in_turn) {
        // The plan has to be alive while run() executes, since its presence is what makes the
        // parts run one after the other. It ends with this block, before the outcome is read.
        const auto kept = FaultPlan::observe();
        recorded = run();
      } else {
        recorded = run();
      }
      return Outcome{recorded ? std::string() : recorded.error().message, given, profile, stored(), files()};
    };
    const Outcome meanwhile = record(false);
    const Outcome in_turn = record(true);
    EXPECT_EQ(meanwhile.message, in_turn.message);
    EXPECT_EQ(meanwhile.profile, in_turn.profile);
    EXPECT_EQ(meanwhile.stored, in_turn.stored);
    EXPECT_EQ(meanwhile.files, in_turn.files);

    // An empty expected message is a prefix of any text, so this check says nothing for the
    // successful cases. The exact comparison below covers those.
    EXPECT_TRUE(meanwhile.message.starts_with(c.message)) << meanwhile.message;
    if (c.message.empty()) {
      EXPECT_EQ(meanwhile.message, "");
      EXPECT_EQ(meanwhile.profile.pending_plan->steps.at(1).status, kStatusApplying);
      EXPECT_EQ(meanwhile.profile.rollback->receipts.size(), 2u);
      EXPECT_EQ(meanwhile.stored.profile, meanwhile.profile);
    } else {
      EXPECT_EQ(meanwhile.profile, meanwhile.given) << "a refused step leaves the profile given as it was";
      // Equality with the first read shows that a refusal leaves the stored profile and its
      // revision alone, even when the receipt's data was already in the folder.
      EXPECT_EQ(meanwhile.stored, downloaded);
    }
  }
}

TEST(PlanStepsApplied, ReplacesThePackageOfTheSameKeyInPlace) {
  testing::SampleGame sample;
  ModProfile profile = sample.empty_profile();
  // The installed ID Mods\Alpha and the plan's mods/alpha differ in letter case and slash but give
  // the same key, so they name one package.
  profile.packages = {testing::sample_catalog_package("first"), testing::sample_catalog_package("Mods\\Alpha"),
                      testing::sample_catalog_package("last")};
  InstallPlan plan = testing::sample_catalog_plan("plan", "mods/alpha");
  plan.steps[0].package.version = "2.0.0";
  plan.steps.push_back(testing::sample_install_step(testing::sample_catalog_package("new")));
  profile.pending_plan = plan;
  mark_plan_step_applied(profile, 0);
  mark_plan_step_applied(profile, 1);
  // Three packages and two applied steps make four: the first step replaces the entry at index 1,
  // keeping its place, and "new" matches nothing and is appended at index 3.
  ASSERT_EQ(profile.packages.size(), 4u);
  EXPECT_EQ(profile.packages[1].id, "mods/alpha");
  EXPECT_EQ(profile.packages[1].version, "2.0.0");
  EXPECT_EQ(profile.packages[3].id, "new");
  EXPECT_EQ(profile.pending_plan->steps[0].status, kStatusApplied);
}

TEST_F(PlanSteps, ANewPlanMustNotHaveBegunAndMustNameItsRoot) {
  ModProfileRead read = stored();
  ModProfile profile = *read.profile;
  profile.pending_plan = three_package_plan();
  // Downloaded is already too far for a new plan, although the message speaks of applied packages.
  // The checkpoint has to be taken while the plan's steps are untouched.
  profile.pending_plan->steps[0].status = kStatusDownloaded;
  EXPECT_EQ(message_of(begin_pack_checkpoint(game(), read, profile)),
            "A new dependency plan must begin before any package has been applied.");
  profile.pending_plan = three_package_plan();
  // No step of the plan installs "nobody", so the checkpoint would have no package to take its
  // root from.
  profile.pending_plan->requested_roots = {"nobody"};
  EXPECT_EQ(message_of(begin_pack_checkpoint(game(), read, profile)), incomplete_profile());
  // Counted after both refusals: a plan that is turned down must not leave a recovery workspace
  // that no profile refers to.
  EXPECT_EQ(std::count_if(fs::directory_iterator(game()), fs::directory_iterator(),
                          [](const auto& entry) { return entry.path().filename().string().starts_with(".kestrine-pack-"); }),
            0);
}

TEST_F(PlanSteps, ANewPlanReleasesTheRecoveryPointOfTheLastOne) {
  install_whole_plan();
  ModProfileRead read = stored();
  ModProfile profile = *read.profile;
  // Clearing the plan finishes it but keeps its recovery point, whose workspace is read from the
  // stored profile just below.
  profile.pending_plan.reset();
  ASSERT_TRUE(write_mod_profile(game().string(), read.revision, profile, processes(), server_record()));
  const std::string old_workspace = stored().profile->rollback->workspace;

  // Read again because the write above changed the revision; passing the old one would be refused.
  read = stored();
  profile = *read.profile;
  InstallPlan next = testing::sample_catalog_plan("next", "delta");
  profile.pending_plan = next;
  auto written = write_mod_profile(game().string(), read.revision, profile, processes(), server_record());
  ASSERT_TRUE(written) << written.error().message;
  const PackCheckpoint& checkpoint = *written->profile->rollback;
  EXPECT_EQ(checkpoint.plan_id, "next");
  EXPECT_EQ(checkpoint.root_name, "delta mod");
  EXPECT_NE(checkpoint.workspace, old_workspace);
  // The old workspace is gone by the time the new plan is stored, so the folder does not gather
  // recovery data from plan to plan.
  EXPECT_FALSE(fs::exists(game() / old_workspace));
  EXPECT_TRUE(fs::is_directory(game() / checkpoint.workspace));
  // Nothing of the new plan has been applied, so the packages to return to are those recorded now,
  // and there are no receipts yet.
  EXPECT_EQ(checkpoint.before_packages, written->profile->packages);
  EXPECT_TRUE(checkpoint.receipts.empty());
}

TEST(ProfileCommands, ReadLaunchCheckAndFolderKinds) {
  testing::SampleGame sample;
  testing::FakeProcTree proc_tree(sample.tree().make_dir("proc"));
  platform::ProcProcessList processes(proc_tree.root());
  SharedServerProcessRecord record;
  auto read = read_mod_profile(sample.folder().string(), processes, record);
  ASSERT_TRUE(read) << read.error().message;
  // A folder without a profile is a successful read with both values null. The null revision is
  // what a caller passes back when it writes the first profile.
  EXPECT_EQ(serialize_mod_profile_read(*read).value(), R"({"profile":null,"revision":null})");
  EXPECT_TRUE(check_player_launch_ready(sample.folder().string(), processes, record));

  testing::PackInstall install;
  install.start_plan();
  // The plan has been started and none of its steps applied, which is enough to hold back a
  // launch. The check reports this and leaves finishing the plan to the user.
  EXPECT_EQ(message_of(check_player_launch_ready(install.game().string(), install.processes(), install.server_record())),
            "This installation has an unfinished Manager package plan. Finish or roll back that plan before starting; "
            "launch does not install or recover packages.");

  const fs::path server = sample.tree().make_dir("server");
  // The server's executable is what makes this a dedicated-server folder. Its profile can be read,
  // but the launch check accepts player folders and refuses it.
  testing::overwrite_file(server / "SonsOfTheForestDS.exe", "MZ");
  EXPECT_TRUE(read_mod_profile(server.string(), processes, record));
  EXPECT_EQ(message_of(check_player_launch_ready(server.string(), processes, record)),
            "Select a player folder containing SonsOfTheForest.exe for catalog package changes. Use Native packages for "
            "dedicated-server ZIP installation.");
}

}  // namespace
}  // namespace kestrine::mod_profile
