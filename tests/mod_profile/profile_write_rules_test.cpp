/*
 * Exercises check_profile_write, which compares a stored profile with the one proposed to replace
 * it and answers with a pass or a fixed message. The tests take a stored profile, copy it, change
 * the copy and check the pair, mostly through tables run by expect_changes. Later tables move the
 * stored side forward, from planned to downloaded to applying, because the changes allowed depend
 * on how far a step has come.
 */
#include "mod_profile/profile_write_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures/native_samples.h"
#include "fixtures/outcome_text.h"
#include "fixtures/profile_samples.h"

namespace kestrine::mod_profile {
namespace {

using testing::pin_archive;
using testing::sample_catalog_package;
using testing::sample_sha256;

using testing::message_of;

// A stored profile with one package, one root, one pin, and a two-step plan under way: a preserve
// step and an install step, both planned.
ModProfile stored_with_plan() {
  ModProfile profile;
  profile.schema_version = 2;
  profile.game_root = "/games/sotf";
  profile.packages = {sample_catalog_package("base")};
  profile.requested_roots = {"base"};
  // Made from the package itself, so the pin and the package agree. Rows that replace this pin are
  // refused, since a write may add pins but not drop them.
  profile.archives = {pin_archive(profile.packages[0])};
  InstallPlan plan = testing::sample_catalog_plan("plan", "root");
  InstallStep preserve = testing::sample_install_step(sample_catalog_package("dep"));
  preserve.action = kActionPreserve;
  preserve.before = InstallObservation{"dep", "1.0.0", true, "native", "bepinex-plugin", {}, {}, {}};
  // Goes in front, so steps[0] is the preserve step "dep" and steps[1] the install step "root".
  // The rows below rely on these two indexes.
  plan.steps.insert(plan.steps.begin(), preserve);
  profile.pending_plan = plan;
  profile.rollback = testing::sample_checkpoint("plan");
  return profile;
}

struct WriteRuleCase {
  const char* what;
  // Receives a copy of the stored profile, so a row that does nothing proposes an identical write.
  std::function<void(ModProfile&)> change;
  // This is a view and owns no text, so whatever it names must outlive the table; string literals
  // and the message constants do.
  std::string_view expected;  // empty: the write passes
};

// Each row copies the stored profile anew, so edits do not build up and the stored side stays the
// same throughout the table.
void expect_changes(const ModProfile& stored, const std::vector<WriteRuleCase>& cases) {
  for (const WriteRuleCase& c : cases) {
    ModProfile proposed = stored;
    c.change(proposed);
    EXPECT_EQ(message_of(check_profile_write(stored, proposed)), c.expected.empty() ? "(passes)" : c.expected)
        << c.what;
  }
}

// With nullopt as the stored side there is no profile yet. The first write may carry a plan, but
// no packages, roots, pins or checkpoint.
TEST(ProfileWrite, StartsANewProfileEmpty) {
  ModProfile first;
  first.game_root = "/games/sotf";
  EXPECT_EQ(message_of(check_profile_write(std::nullopt, first)), "(passes)");
  first.pending_plan = testing::sample_catalog_plan("plan", "root");
  EXPECT_EQ(message_of(check_profile_write(std::nullopt, first)), "(passes)");

  const std::vector<std::function<void(ModProfile&)>> filled = {
      [](ModProfile& p) { p.packages = {sample_catalog_package("a")}; },
      [](ModProfile& p) { p.requested_roots = {"a"}; },
      [](ModProfile& p) { p.archives = {{"a", "1", "u", sample_sha256('a')}}; },
      [](ModProfile& p) { p.rollback = testing::sample_checkpoint("plan"); },
  };
  for (const auto& fill : filled) {
    // The copy still has its plan, which was accepted just above, so the one field filled in is
    // what gets it refused.
    ModProfile proposed = first;
    fill(proposed);
    EXPECT_EQ(message_of(check_profile_write(std::nullopt, proposed)), kNewProfileMustBeEmpty);
  }
}

TEST(ProfileWrite, KeepsWhatTheNativeSideMaintains) {
  const ModProfile stored = stored_with_plan();
  expect_changes(stored, {
      {"unchanged", [](ModProfile&) {}, ""},
      {"schema version", [](ModProfile& p) { p.schema_version = 1; }, kRecoveryRecordsKept},
      {"checkpoint dropped", [](ModProfile& p) { p.rollback.reset(); }, kRecoveryRecordsKept},
      {"receipt marked restored", [](ModProfile& p) {
         // The checkpoint itself is still present and only its receipts differ, yet the answer is
         // the same as for dropping it: its contents are compared too.
         p.rollback->receipts = {testing::sample_receipt(1, "root")};
       }, kRecoveryRecordsKept},
      {"pin removed while another is added", [](ModProfile& p) {
         // The number of pins stays at one, so comparing list sizes would not notice that the
         // stored pin is gone.
         p.archives = {{"other", "1", "u", sample_sha256('b')}};
       }, kArchivePinsKept},
      {"pins added and reordered", [](ModProfile& p) {
         // Inserting at the front moves the stored pin from position 0 to 1. The write passes, so
         // pins are looked up by content and not by position.
         p.archives.insert(p.archives.begin(), {"other", "1", "u", sample_sha256('b')});
       }, ""},
  });

  ModProfile recovering = stored;
  recovering.rollback->phase = kPhaseRestoring;
  // Both sides are identical and the write is still refused: while a restore is under way, not
  // even an unchanged profile may be written.
  EXPECT_EQ(message_of(check_profile_write(recovering, recovering)), kUnfinishedPackRecovery);
}

TEST(ProfileWrite, StartsAndClearsPlansFromTheCompletedProfile) {
  // Without a plan, packages and roots may be edited freely. A write that starts a plan must leave
  // packages and pins as stored, although adding a pin is accepted in other writes.
  ModProfile without_plan = stored_with_plan();
  without_plan.pending_plan.reset();
  expect_changes(without_plan, {
      {"packages edited without a plan", [](ModProfile& p) {
         p.packages[0].version = "2.0.0";
         p.requested_roots.clear();
       }, ""},
      {"plan started", [](ModProfile& p) { p.pending_plan = testing::sample_catalog_plan("next", "root"); }, ""},
      {"plan started while editing packages", [](ModProfile& p) {
         p.pending_plan = testing::sample_catalog_plan("next", "root");
         p.packages.clear();
       }, kPlanMustStartFromProfile},
      {"plan started while adding a pin", [](ModProfile& p) {
         p.pending_plan = testing::sample_catalog_plan("next", "root");
         p.archives.push_back({"other", "1", "u", sample_sha256('b')});
       }, kPlanMustStartFromProfile},
  });

  ModProfile stored = stored_with_plan();
  for (InstallStep& step : stored.pending_plan->steps) step.status = kStatusApplied;
  // Only the last step is short of applied, which is enough to keep the plan from being cleared.
  stored.pending_plan->steps.back().status = kStatusDownloaded;
  expect_changes(stored, {
      {"unfinished plan cleared", [](ModProfile& p) { p.pending_plan.reset(); }, kPlanUnfinished},
  });
  stored.pending_plan->steps.back().status = kStatusApplied;
  expect_changes(stored, {
      {"finished plan cleared", [](ModProfile& p) {
         // Clearing a finished plan and recording its package may happen in one write.
         p.pending_plan.reset();
         p.packages.push_back(sample_catalog_package("root"));
       }, ""},
  });
}

// Two answers are told apart here. kPlanChanged covers the plan as a whole: its id, roots, number
// of steps and descriptor. kPlanRewritten covers a change inside a step that is not permitted.
TEST(ProfileWrite, LetsThePageMoveStepsOnlyAsItMay) {
  const ModProfile stored = stored_with_plan();
  expect_changes(stored, {
      {"plan id", [](ModProfile& p) { p.pending_plan->id = "Plan"; }, kPlanChanged},
      {"roots reordered", [](ModProfile& p) { p.pending_plan->requested_roots = {"dep", "root"}; }, kPlanChanged},
      {"step added", [](ModProfile& p) {
         p.pending_plan->steps.push_back(testing::sample_install_step(sample_catalog_package("extra")));
       }, kPlanChanged},
      {"descriptor added", [](ModProfile& p) {
         p.pending_plan->native_pack = testing::sample_pack_document({testing::sample_pack_package("a")});
       }, kPlanChanged},
      {"install step downloaded with its digest", [](ModProfile& p) {
         // An install step may go from planned to downloaded, here with its pin added in the same
         // write. A preserve step goes straight from planned to applied, and neither step may take
         // the other's path.
         p.pending_plan->steps[1].status = kStatusDownloaded;
         p.archives.push_back(pin_archive(p.pending_plan->steps[1].package));
       }, ""},
      {"preserve step applied", [](ModProfile& p) { p.pending_plan->steps[0].status = kStatusApplied; }, ""},
      {"install step applied", [](ModProfile& p) { p.pending_plan->steps[1].status = kStatusApplied; }, kPlanRewritten},
      {"preserve step downloaded", [](ModProfile& p) { p.pending_plan->steps[0].status = kStatusDownloaded; },
       kPlanRewritten},
      {"package version", [](ModProfile& p) { p.pending_plan->steps[1].package.version = "1.0.1"; }, kPlanRewritten},
      {"action", [](ModProfile& p) { p.pending_plan->steps[1].action = kActionUpdate; }, kPlanRewritten},
      {"observation", [](ModProfile& p) { p.pending_plan->steps[0].before->enabled = false; }, kPlanRewritten},
      {"targets", [](ModProfile& p) { p.pending_plan->steps[1].targets.emplace(); }, kPlanRewritten},
      // Packages outside the plan are not compared while it runs.
      {"packages outside the plan", [](ModProfile& p) { p.packages.clear(); }, ""},
  });

  ModProfile downloaded = stored;
  // Brings the stored side to the state that the accepted download row above proposes. From here
  // the archive digest may still be replaced, but the status may not go back to planned.
  downloaded.pending_plan->steps[1].status = kStatusDownloaded;
  downloaded.archives.push_back(pin_archive(downloaded.pending_plan->steps[1].package));
  expect_changes(downloaded, {
      {"digest replaced", [](ModProfile& p) { p.pending_plan->steps[1].package.archive_sha256 = sample_sha256('e'); }, ""},
      {"back to planned", [](ModProfile& p) { p.pending_plan->steps[1].status = kStatusPlanned; }, kPlanRewritten},
  });

  ModProfile applying = downloaded;
  applying.pending_plan->steps[1].status = kStatusApplying;
  // An applying step carries its targets, so they are set with the status. The row below then
  // changes the status alone, and that is refused: this kind of write cannot declare an applying
  // step applied.
  applying.pending_plan->steps[1].targets = std::vector<TargetReceipt>{{"Mods/a", std::nullopt, sample_sha256('1')}};
  expect_changes(applying, {
      {"applying to applied", [](ModProfile& p) { p.pending_plan->steps[1].status = kStatusApplied; }, kPlanRewritten},
  });
}

}  // namespace
}  // namespace kestrine::mod_profile
