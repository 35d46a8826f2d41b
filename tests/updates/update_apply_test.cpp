#include "updates/update_apply.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fault_injection.h"
#include "base/sha256.h"
#include "base/text.h"
#include "fixtures/temp_tree.h"
#include "fixtures/update_workspace.h"
#include "updates/update_recovery.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;
using Files = std::map<std::string, std::string>;

bool has_workspace(const fs::path& game) {
  for (const auto& entry : fs::directory_iterator(game)) {
    if (entry.path().filename().string().starts_with(kUpdateWorkspacePrefix)) return true;
  }
  return false;
}

// A workspace with its staging folder, as the transaction makes them, and a plan over it.
class Apply : public ::testing::Test {
 protected:
  Apply() {
    tree.write("game/Mods/a.dll", "old a");
    tree.write("game/Mods/b.dll", "old b");
    tree.write("game/Mods/gone.dll", "old gone");
    tree.write("game/Other.txt", "untouched");
    before = testing::game_files(game);
  }

  fs::path stage(const std::string& rel, const std::string& content) { return tree.write(staging_rel + rel, content); }

  PlannedChange replace(const std::string& rel, bool existed) {
    return {rel, stage(rel, "new " + rel), std::nullopt, existed};
  }
  PlannedChange removal(const std::string& rel) {
    return {rel, std::nullopt, sha256_hex(testing::read_file(game / rel)), true};
  }

  // a.dll and b.dll replaced, c.dll new, gone.dll removed.
  std::vector<PlannedChange> mixed_plan() {
    return {replace("Mods/a.dll", true), replace("Mods/b.dll", true), replace("Mods/c.dll", false),
            removal("Mods/gone.dll")};
  }
  static Files mixed_after() {
    return {{"Mods/a.dll", "new Mods/a.dll"},
            {"Mods/b.dll", "new Mods/b.dll"},
            {"Mods/c.dll", "new Mods/c.dll"},
            {"Other.txt", "untouched"}};
  }

  Status run(const std::vector<PlannedChange>& plan, const PreApplyHook& hook = skip_pre_apply) {
    WorkspaceOwner owner(workspace);
    return prepare_and_apply_update(game, owner, workspace / "staging", plan, hook);
  }

  TempTree tree;
  fs::path game = fs::canonical(tree.make_dir("game"));
  fs::path workspace = tree.make_dir("game/.corvane-update-Apply1");
  std::string staging_rel = "game/.corvane-update-Apply1/staging/";
  Files before;
};

TEST_F(Apply, RecordsBacksUpAndHandsTheTargetsToTheHookBeforeChangingAnything) {
  std::vector<PlannedChange> plan = mixed_plan();
  std::vector<UpdateTarget> seen;
  auto hook = [&](const std::vector<UpdateTarget>& targets, const fs::path& staging) -> Status {
    seen = targets;
    EXPECT_EQ(staging, workspace / "staging");
    // The record is on disk, the backups are verified copies, and the game folder is untouched.
    auto recorded = decode_update_transaction(testing::read_file(workspace / "transaction.json"));
    EXPECT_TRUE(recorded);
    if (recorded) {
      EXPECT_EQ(recorded->targets, targets);
      EXPECT_EQ(recorded->kind, "corvane-native-mod-update");
      EXPECT_EQ(recorded->version, 2u);
      EXPECT_EQ(recorded->root_sha256, path_key_sha256(game));
    }
    EXPECT_EQ(testing::read_file(workspace / "backup/0"), "old a");
    EXPECT_EQ(testing::read_file(workspace / "backup/1"), "old b");
    EXPECT_FALSE(fs::exists(workspace / "backup/2"));
    EXPECT_EQ(testing::read_file(workspace / "backup/3"), "old gone");
    EXPECT_FALSE(fs::exists(workspace / "intent-0"));
    EXPECT_EQ(testing::game_files(game), before);
    return {};
  };
  auto applied = run(plan, hook);
  ASSERT_TRUE(applied) << applied.error().message;

  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], (UpdateTarget{"Mods/a.dll", true, "backup/0", sha256_hex("old a"), sha256_hex("new Mods/a.dll")}));
  // A new file takes its index but has no backup.
  EXPECT_EQ(seen[2], (UpdateTarget{"Mods/c.dll", false, std::nullopt, std::nullopt, sha256_hex("new Mods/c.dll")}));
  EXPECT_EQ(seen[3], (UpdateTarget{"Mods/gone.dll", true, "backup/3", sha256_hex("old gone"), std::nullopt}));
  EXPECT_EQ(testing::game_files(game), mixed_after());
  EXPECT_FALSE(has_workspace(game));
}

TEST_F(Apply, NamesBackupsAndMarkersByPlanIndex) {
  std::vector<PlannedChange> plan;
  for (int i = 0; i < 10; ++i) {
    const std::string rel = "Plugins/file" + std::to_string(i) + ".dll";
    if (i % 3 == 0) tree.write("game/" + rel, "old " + std::to_string(i));
    plan.push_back(replace(rel, i % 3 == 0));
  }
  auto hook = [&](const std::vector<UpdateTarget>& targets, const fs::path&) -> Status {
    for (size_t i = 0; i < targets.size(); ++i) {
      EXPECT_EQ(fs::exists(workspace / "backup" / std::to_string(i)), i % 3 == 0) << i;
      EXPECT_EQ(targets[i].backup_path.has_value(), i % 3 == 0) << i;
    }
    // Stop before anything changes, to look at the workspace as the hook saw it.
    return fail("The profile refused the change.");
  };
  const Files unchanged = testing::game_files(game);
  EXPECT_EQ(run(plan, hook).error().message, "The profile refused the change.");
  EXPECT_EQ(testing::game_files(game), unchanged);
  EXPECT_FALSE(has_workspace(game));
}

TEST_F(Apply, AnEmptyPlanOnlyCallsTheHook) {
  bool called = false;
  auto hook = [&](const std::vector<UpdateTarget>& targets, const fs::path&) -> Status {
    called = true;
    EXPECT_TRUE(targets.empty());
    return fail("hook result");
  };
  EXPECT_EQ(run({}, hook).error().message, "hook result");
  EXPECT_TRUE(called);
  EXPECT_FALSE(has_workspace(game));
  EXPECT_EQ(testing::game_files(game), before);
}

TEST_F(Apply, RefusesTargetsThatChangedSincePlanning) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string message;
  };
  const Case cases[] = {
      {"a new target appeared", [&] { tree.write("game/Mods/c.dll", "user's"); },
       "Mods/c.dll changed while the update was being prepared. The installed mod was not changed."},
      {"a replaced target vanished", [&] { fs::remove(game / "Mods/b.dll"); },
       "Mods/b.dll changed while the update was being prepared. The installed mod was not changed."},
      {"a file to remove was edited", [&] { tree.write("game/Mods/gone.dll", "edited"); },
       "Mods/gone.dll changed while its removal was being prepared. No installed files were changed."},
      {"a file to remove vanished", [&] { fs::remove(game / "Mods/gone.dll"); },
       "Mods/gone.dll changed while the update was being prepared. The installed mod was not changed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game);
    for (const auto& [rel, content] : before) tree.write("game/" + rel, content);
    tree.make_dir("game/.corvane-update-Apply1/staging");
    std::vector<PlannedChange> plan = mixed_plan();
    c.change();
    const Files changed = testing::game_files(game);
    EXPECT_EQ(run(plan).error().message, c.message);
    EXPECT_EQ(testing::game_files(game), changed);
    EXPECT_FALSE(has_workspace(game));
  }
}

TEST_F(Apply, AChangeAfterTheBackupRestoresThePreviousFiles) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string reason;
    Files expected;  // the game folder afterwards
  };
  Files user_edit = before;
  user_edit["Mods/b.dll"] = "edited by the user";
  const Case cases[] = {
      {"an installed file was edited", [&] { tree.write("game/Mods/b.dll", "edited by the user"); },
       "Mods/b.dll changed after it was backed up. Its current contents were not replaced.", user_edit},
      {"a staged file was changed", [&] { tree.write(staging_rel + "Mods/c.dll", "tampered"); },
       "The staged replacement for Mods/c.dll changed.", before},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game);
    for (const auto& [rel, content] : before) tree.write("game/" + rel, content);
    tree.make_dir("game/.corvane-update-Apply1/staging");
    auto hook = [&](const std::vector<UpdateTarget>&, const fs::path&) -> Status {
      c.change();
      return {};
    };
    EXPECT_EQ(run(mixed_plan(), hook).error().message, "Update failed. Previous files were restored. " + c.reason);
    EXPECT_EQ(testing::game_files(game), c.expected);
    EXPECT_FALSE(has_workspace(game));
  }
}

// Another writer changes an installed file while it is being copied to its backup: the copy's own
// digest shows it is not the file that was checked, and nothing is changed.
TEST_F(Apply, AFileChangedWhileItIsBackedUpStopsTheUpdate) {
  bool changed = false;
  auto plan = FaultPlan::observe([&](std::string_view what) {
    if (!changed && what == "copy") {
      changed = true;
      tree.write("game/Mods/a.dll", "edited during the copy");
    }
  });
  EXPECT_EQ(run(mixed_plan()).error().message,
            "Mods/a.dll changed while it was being backed up. The installed mod was not changed.");
  ASSERT_TRUE(changed);
  Files expected = before;
  expected["Mods/a.dll"] = "edited during the copy";
  EXPECT_EQ(testing::game_files(game), expected);
  EXPECT_FALSE(has_workspace(game));
}

// Another writer changes an installed file after every intent was recorded and the first target
// moved, just before its own move (a replacement over it, or a removal moving it aside): the check
// made right before the move sees it and the writer's file stays. Recovery knows that target never
// moved (its replacement still waits in the workspace, or it is not aside), leaves it as it is,
// and puts back the targets that did move.
TEST_F(Apply, AChangeJustBeforeTheReplacementMovesIsNotOverwritten) {
  for (const std::string edited : {"Mods/b.dll", "Mods/gone.dll"}) {
    SCOPED_TRACE(edited);
    fs::remove_all(game);
    for (const auto& [rel, content] : before) tree.write("game/" + rel, content);
    tree.make_dir("game/.corvane-update-Apply1/staging");
    std::vector<PlannedChange> plan = mixed_plan();
    bool changed = false;
    Status applied;
    {
      auto observed = FaultPlan::observe([&](std::string_view what) {
        // Each target's move follows the check made just before it; the first move once every
        // marker is named is a.dll's.
        if (!changed && what == "move" && fs::exists(workspace / intent_marker_name(3))) {
          changed = true;
          testing::overwrite_file(game / edited, "edited by the user");
        }
      });
      applied = run(plan);
    }
    ASSERT_TRUE(changed);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message, "Update failed. Previous files were restored. " + edited +
                           " changed after it was backed up. Its current contents were not replaced.");
    Files expected = before;
    expected[edited] = "edited by the user";
    EXPECT_EQ(testing::game_files(game), expected);
    EXPECT_FALSE(has_workspace(game));
  }
}

// A power cut keeps only what was flushed, so each phase's flushes come before the step that
// relies on them: every backup and replacement before the record, the markers' bytes before their
// names, every name before the first change to the game folder, and every folder a move or a new
// folder changed before the commit marker.
TEST_F(Apply, EachPhaseIsFlushedBeforeTheStepThatReliesOnIt) {
  std::vector<PlannedChange> plan = mixed_plan();
  plan.push_back(replace("New/Folder/d.dll", false));  // in folders the update creates
  Files after = mixed_after();
  after["New/Folder/d.dll"] = "new New/Folder/d.dll";

  // The state just before each operation.
  struct Step {
    std::string what;
    bool recorded;
    size_t named_markers;
    bool game_changed;
    bool game_updated;
    bool committed;
  };
  std::mutex mutex;  // a batch's flushes report from the pool's threads
  std::vector<Step> steps;
  {
    auto observed = FaultPlan::observe([&](std::string_view what) {
      Step step{std::string(what), fs::exists(workspace / kTransactionManifestName), 0, false, false,
                fs::exists(workspace / kCommittedMarkerName)};
      for (size_t i = 0; i < plan.size(); ++i) step.named_markers += fs::exists(workspace / intent_marker_name(i));
      const Files now = testing::game_files(game);
      step.game_changed = now != before;
      step.game_updated = now == after;
      std::lock_guard lock(mutex);
      steps.push_back(std::move(step));
    });
    auto applied = run(plan);
    ASSERT_TRUE(applied) << applied.error().message;
  }
  EXPECT_EQ(testing::game_files(game), after);

  auto first = [&](auto holds) -> size_t {
    const auto found = std::find_if(steps.begin(), steps.end(), holds);
    EXPECT_NE(found, steps.end());
    return static_cast<size_t>(found - steps.begin());
  };
  const size_t recorded = first([](const Step& s) { return s.recorded; });
  const size_t first_named = first([](const Step& s) { return s.named_markers > 0; });
  const size_t all_named = first([&](const Step& s) { return s.named_markers == plan.size(); });
  const size_t changed = first([](const Step& s) { return s.game_changed; });
  const size_t updated = first([](const Step& s) { return s.game_updated; });
  const size_t committed = first([](const Step& s) { return s.committed; });
  ASSERT_TRUE(recorded < first_named && first_named <= all_named && all_named < changed && changed <= updated &&
              updated < committed);

  // Three backups and four replacements, then the record's own bytes.
  const auto synced_files = std::count_if(steps.begin(), steps.begin() + static_cast<ptrdiff_t>(recorded),
                                          [](const Step& s) { return s.what == "sync file"; });
  EXPECT_GE(synced_files, 8);
  // The step before the first marker has its name is that move; just before it, the flushes of the
  // markers' bytes and of the folders the replacements left and now wait in.
  EXPECT_EQ(steps[first_named - 1].what, "move");
  size_t flushes_start = first_named - 1;
  while (flushes_start > 0 && steps[flushes_start - 1].what.starts_with("sync ")) --flushes_start;
  auto flushed = [&](std::string_view what) {
    return std::count_if(steps.begin() + static_cast<ptrdiff_t>(flushes_start),
                         steps.begin() + static_cast<ptrdiff_t>(first_named - 1),
                         [&](const Step& s) { return s.what == what; });
  };
  EXPECT_EQ(flushed("sync file"), static_cast<ptrdiff_t>(plan.size()));
  EXPECT_GE(flushed("sync folder"), 2);
  EXPECT_EQ(steps[all_named].what, "sync folder");
  EXPECT_EQ(steps[updated].what, "sync folder");
}

// Counts the mutating operations of a whole successful run.
uint64_t count_operations(const std::function<Status()>& operation) {
  auto plan = FaultPlan::fail_at(UINT64_MAX);
  EXPECT_TRUE(operation());
  return plan.operations();
}

TEST_F(Apply, AFailedCleanUpKeepsTheCommittedWorkspaceForRecovery) {
  auto reset = [&] {
    fs::remove_all(game);
    for (const auto& [rel, content] : before) tree.write("game/" + rel, content);
    tree.make_dir("game/.corvane-update-Apply1/staging");
  };
  const uint64_t operations = count_operations([&] { return run(mixed_plan()); });
  reset();
  std::vector<PlannedChange> plan = mixed_plan();
  {
    // The last operation removes the emptied workspace.
    auto fault = FaultPlan::fail_at(operations);
    auto applied = run(plan);
    ASSERT_FALSE(applied);
    EXPECT_EQ(fault.stopped_at(), "remove folder");
    EXPECT_EQ(applied.error().message,
              "The update was committed, but its recovery workspace could not be cleaned up: Injected failure at remove "
              "folder\nRecovery workspace retained at " +
                  workspace.string() +
                  ". Keep this folder, resolve the reported problem, and retry a ZIP install or native mod update in "
                  "this game folder to resume recovery.");
  }
  EXPECT_EQ(testing::game_files(game), mixed_after());
  ASSERT_TRUE(has_workspace(game));
  ASSERT_TRUE(recover_retained_updates(game));
  EXPECT_FALSE(has_workspace(game));
  EXPECT_EQ(testing::game_files(game), mixed_after());
}

// A failure at any single operation leaves the old files or, once committed, the new ones.
TEST_F(Apply, AFailureAtAnyOperationEndsInTheOldOrTheNewFiles) {
  const uint64_t operations = count_operations([&] { return run(mixed_plan()); });
  ASSERT_GT(operations, 20u);
  for (uint64_t n = 1; n <= operations; ++n) {
    fs::remove_all(game);
    for (const auto& [rel, content] : before) tree.write("game/" + rel, content);
    tree.make_dir("game/.corvane-update-Apply1/staging");
    std::vector<PlannedChange> plan = mixed_plan();
    std::string stopped_at;
    Status applied;
    {
      auto fault = FaultPlan::fail_at(n);
      applied = run(plan);
      stopped_at = fault.stopped_at();
    }
    SCOPED_TRACE(::testing::Message() << "failure at operation " << n << ", " << stopped_at);
    const Files now = testing::game_files(game);
    if (applied) {
      EXPECT_EQ(now, mixed_after());
    } else if (applied.error().message.starts_with("Update failed. Previous files were restored. ")) {
      EXPECT_EQ(now, before);
    } else if (applied.error().message.starts_with("The update was")) {
      EXPECT_EQ(now, mixed_after()) << applied.error().message;
    } else {
      EXPECT_EQ(now, before) << applied.error().message;
    }
    // Whatever is left is settled by the next command.
    ASSERT_TRUE(recover_retained_updates(game));
    EXPECT_EQ(testing::game_files(game), now);
  }
}

}  // namespace
}  // namespace kestrine
