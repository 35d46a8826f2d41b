/*
 * Checks which leftovers in a game folder stop a launch: a pending package plan, a checkpoint
 * caught midway, or a retained update transaction. Each case puts a profile file in a sample game
 * folder, runs the check and compares its message, where "(passes)" means the launch may go on.
 * The profile is judged first and the transaction folder after it, so the profile's message wins
 * when both would block.
 */
#include "mod_profile/unfinished_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/outcome_text.h"
#include "fixtures/profile_samples.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using mod_profile::ModProfile;
using testing::SampleGame;

const std::string kPlan =
    "This installation has an unfinished Manager package plan. Finish or roll back that plan before starting; launch "
    "does not install or recover packages.";
// Expected when a checkpoint is in the restoring or discarding phase; an available one is at rest
// and blocks nothing.
const std::string kRecovery = "This installation has unfinished pack recovery. Finish recovery before starting.";
const std::string kRetained =
    "A retained Manager update transaction needs recovery. Refresh server inventory while stopped, then read launch "
    "settings again. No launch or recovery was attempted here.";
using testing::kIncomplete;

using testing::message_of;

void with_plan(ModProfile& profile) { profile.pending_plan = testing::sample_catalog_plan("plan", "alpha"); }

// Sets the schema to 2 along with the checkpoint, and replaces the sample's phase with the one
// under test.
void with_checkpoint(ModProfile& profile, std::string_view phase) {
  profile.schema_version = 2;
  profile.rollback = testing::sample_checkpoint("plan");
  profile.rollback->phase = phase;
}

// The stored file as the profile writer leaves it, or a text of the test's own.
std::string stored_text(const SampleGame& game, const std::function<void(ModProfile&)>& change) {
  // Starts from an empty profile of this very game, so the recorded game folder matches unless the
  // change alters it.
  ModProfile profile = game.empty_profile();
  change(profile);
  return mod_profile::serialize_mod_profile(profile, json::Layout::Pretty).value();
}

TEST(UnfinishedPackagePlan, WhatTheStoredProfileRecordsDecides) {
  const SampleGame game;
  struct Case {
    const char* what;
    // An empty optional differs from an empty file: it leaves the profile absent, which passes.
    std::optional<std::string> file;  // none: no profile file
    std::string expected;
  };
  // The texts are made up front and nothing is written yet. A plan blocks even beside an available
  // checkpoint, so neither hides the other. The row for another game folder changes just the
  // recorded root, to the parent of the real one.
  const std::vector<Case> cases = {
      {"no profile", std::nullopt, "(passes)"},
      {"nothing pending", stored_text(game, [](ModProfile&) {}), "(passes)"},
      {"an available checkpoint", stored_text(game, [](ModProfile& p) { with_checkpoint(p, "available"); }),
       "(passes)"},
      {"a pending plan", stored_text(game, with_plan), kPlan},
      {"a pending plan under an available checkpoint", stored_text(game,
                                                                   [](ModProfile& p) {
                                                                     with_plan(p);
                                                                     with_checkpoint(p, "available");
                                                                   }),
       kPlan},
      {"a checkpoint being restored", stored_text(game, [](ModProfile& p) { with_checkpoint(p, "restoring"); }),
       kRecovery},
      {"a checkpoint being discarded", stored_text(game, [](ModProfile& p) { with_checkpoint(p, "discarding"); }),
       kRecovery},
      // The profile reader decides what a file holds: what it refuses blocks the launch with its
      // sentence, even where the plan would be readable on its own.
      {"a plan in a profile of a missing field", R"({"schemaVersion":1,"pendingPlan":{"id":"plan"}})", kIncomplete},
      {"a profile of another game folder",
       stored_text(game, [&](ModProfile& p) { p.game_root = game.tree().root().string(); }),
       "kestrine-profile.lock.json belongs to a different game folder. It was preserved."},
      {"schema 3", R"({"schemaVersion":3})",
       "kestrine-profile.lock.json has an unsupported schema. Update Manager to read it; the file was preserved."},
  };
  for (const Case& c : cases) {
    // All rows share one game folder, so the previous profile is cleared first. Removing a file
    // that does not exist is not an error, which covers the first row and the one after it.
    fs::remove(game.lock_file());
    if (c.file) game.tree().write("game/kestrine-profile.lock.json", *c.file);
    EXPECT_EQ(message_of(ensure_no_unfinished_package_plan(game.folder())), c.expected) << c.what;
    if (c.file) {
      // The check must leave the profile byte for byte as it was, including one it refuses to
      // read.
      EXPECT_EQ(testing::read_file(game.lock_file()), *c.file) << c.what;
    }
  }
}

TEST(UnfinishedPackagePlan, ARetainedUpdateTransactionBlocksAfterTheProfile) {
  const SampleGame game;
  // There is no profile yet, so the transaction is the one thing that can block. Its content is an
  // empty object, so its presence is enough.
  game.tree().write("game/.corvane-update-abc/transaction.json", "{}");
  EXPECT_EQ(message_of(ensure_no_unfinished_package_plan(game.folder())), kRetained);
  // A profile with nothing pending does not clear the transaction.
  game.tree().write("game/kestrine-profile.lock.json", stored_text(game, [](ModProfile&) {}));
  EXPECT_EQ(message_of(ensure_no_unfinished_package_plan(game.folder())), kRetained);

  // Now both would block, and the plan's message is the one reported.
  game.tree().write("game/kestrine-profile.lock.json", stored_text(game, with_plan));
  EXPECT_EQ(message_of(ensure_no_unfinished_package_plan(game.folder())), kPlan);
}

TEST(UnfinishedPackagePlan, RefusesAProfileThatIsALink) {
  const SampleGame game;
  // The link leads to a profile that would pass if it were an ordinary file, so the refusal is due
  // to the link itself.
  fs::create_symlink(game.tree().write("elsewhere.json", stored_text(game, [](ModProfile&) {})), game.lock_file());
  EXPECT_EQ(message_of(ensure_no_unfinished_package_plan(game.folder())),
            "Refusing to update through a linked path: " + game.lock_file().string());
}

}  // namespace
}  // namespace kestrine
