/*
 * Checks how retained update workspaces are recovered: the tests lay out a game folder, usually
 * with one or more workspaces in a chosen state, run recovery, then compare the files, the error
 * text and what is left of the workspace. The Recovery fixture owns the temporary tree, and
 * build() places a workspace in it and hands back the contents expected before and after the
 * transaction. Some tests call recover_update_workspace on one workspace, others call
 * recover_retained_updates on the whole game folder. Loops over a case table wipe and rebuild the
 * game folder, since a leftover file would show up in the next comparison.
 */
#include "updates/update_recovery.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fault_injection.h"
#include "base/sha256.h"
#include "base/text.h"
#include "fixtures/temp_tree.h"
#include "fixtures/update_workspace.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using testing::BuiltWorkspace;
using testing::FixtureTarget;
using testing::TempTree;
using testing::WorkspaceSetup;
using testing::WorkspaceState;

// Adds the ending that recovery puts after a failure's own text. The ending starts with a newline,
// so retained("", path) gives just that ending, which the damage test uses for a suffix match.
std::string retained(const std::string& message, const fs::path& workspace) {
  return message + "\nRecovery workspace retained at " + workspace.string() +
         ". Keep this folder, resolve the reported problem, and retry a ZIP install or native mod update in this "
         "game folder to resume recovery.";
}

// Gives an empty string on success, so comparing it with an expected message also fails when
// recovery unexpectedly succeeds.
std::string failure_text(const Status& status) { return status ? std::string() : status.error().message; }

// A replaced file, a new file, and a removed file in a subfolder.
std::vector<FixtureTarget> three_targets() {
  // The order matters: a target's position here is the number in the workspace's file names, so
  // backup/0 belongs to Replaced.dll, removed-1 to New.dll and intent-2 to Gone.dll. Reordering
  // the list would break the tests that name those files. The second value is the old content and
  // the third the new one, with nullopt where the file is absent.
  return {{"Mods/Replaced.dll", "old replaced", "new replaced"},
          {"Mods/New.dll", std::nullopt, "new file"},
          {"Plugins/Sub/Gone.dll", "old gone", std::nullopt}};
}

bool has_workspace(const fs::path& game) {
  // Looks only at the top level of the game folder, and the prefix match is case-sensitive, so it
  // suits workspaces named in the prefix's own spelling.
  for (const auto& entry : fs::directory_iterator(game)) {
    if (entry.path().filename().string().starts_with(kUpdateWorkspacePrefix)) return true;
  }
  return false;
}

class Recovery : public ::testing::Test {
 protected:
  // Other.txt belongs to no target, so the comparisons of game files also reveal a recovery that
  // touches unrelated content. The loops that delete game_ write it again for the same reason.
  Recovery() { tree_.write("game/Other.txt", "not part of any transaction"); }

  // Tests that need several workspaces at once give each its own .name; the others leave the name
  // to the fixture and use the returned path.
  BuiltWorkspace build(WorkspaceSetup setup) { return testing::build_update_workspace(game_, setup); }

  // Everything about the folder and the workspace, to show that a refused recovery changed nothing.
  std::map<std::string, std::string> everything() const { return testing::tree_snapshot(game_); }

  // Must stay declared before game_, which is initialised from it.
  TempTree tree_;
  fs::path game_ = tree_.make_dir("game");
};

struct StateCase {
  const char* name;
  WorkspaceState state;
  // Counts from the front of the target list: 2 means targets 0 and 1 were changed and target 2
  // was not.
  size_t applied;
  // True places the stop between the next target's intent marker and its change, so with applied 2
  // it is target 2 that is announced but not yet moved.
  bool intent_before_change;
  RecoveryOutcome outcome;
  bool new_content;  // the folder ends with the transaction's content, else with the old one
};

TEST_F(Recovery, EveryStateEndsSettledAndRemoved) {
  // The commit marker decides the direction. With all three targets applied but not committed,
  // recovery still goes back to the old content; once committed, the new content stays and just
  // the workspace goes.
  const StateCase cases[] = {
      {"open", WorkspaceState::Open, 0, false, RecoveryOutcome::Restored, false},
      {"intent written, nothing changed", WorkspaceState::Applying, 0, true, RecoveryOutcome::Restored, false},
      {"one applied", WorkspaceState::Applying, 1, false, RecoveryOutcome::Restored, false},
      {"two applied, third intended", WorkspaceState::Applying, 2, true, RecoveryOutcome::Restored, false},
      {"all applied, not committed", WorkspaceState::Applying, 3, false, RecoveryOutcome::Restored, false},
      {"committed", WorkspaceState::Committed, 0, false, RecoveryOutcome::Committed, true},
      {"restored", WorkspaceState::Restored, 0, false, RecoveryOutcome::Restored, false},
      {"finished", WorkspaceState::Finished, 0, false, RecoveryOutcome::Finished, true},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build({.state = c.state,
                        .targets = three_targets(),
                        .applied = c.applied,
                        .intent_before_change = c.intent_before_change});
    auto outcome = recover_update_workspace(game_, built.path);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, c.outcome);
    EXPECT_FALSE(fs::exists(built.path));
    EXPECT_EQ(testing::game_files(game_), c.new_content ? built.after : built.before);

    // Back to the starting point for the next case.
    fs::remove_all(game_);
    // Writing through tree_ also brings back the deleted game folder, so game_ stays usable for
    // the next build.
    tree_.write("game/Other.txt", "not part of any transaction");
  }
}

TEST_F(Recovery, ARestoredFileGetsItsPermissionsAndFolderBack) {
  // Written ahead of build() so that the original has a mode of its own, 0750, before the
  // workspace is made around it. The last check shows that the mode comes back along with the
  // content.
  tree_.write("game/Plugins/Sub/Gone.dll", "");
  fs::permissions(game_ / "Plugins/Sub/Gone.dll", fs::perms(0750));
  auto built = build({.state = WorkspaceState::Applying, .targets = three_targets(), .applied = 3});
  // Something removed the emptied folder after the removal target was applied.
  fs::remove(game_ / "Plugins/Sub");

  // Putting Gone.dll back now needs Plugins/Sub to be created again first; a restore that assumed
  // the folder was there would fail.
  auto outcome = recover_update_workspace(game_, built.path);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(testing::game_files(game_), built.before);
  EXPECT_EQ(fs::status(game_ / "Plugins/Sub/Gone.dll").permissions(), fs::perms(0750));
}

TEST_F(Recovery, WorkspacesWithoutAManifestAreRemovedOnlyWhenTheyHoldNothingOfValue) {
  // Only new files: the backup folder is empty.
  auto only_new = build({.name = ".corvane-update-Aaaaaa",
                         .state = WorkspaceState::Preparing,
                         .targets = {{"Mods/New.dll", std::nullopt, "new file"}}});
  // One workspace is empty and the next holds just an empty folder named STAGING, so the known
  // folder name has to match whatever its letter case.
  tree_.make_dir("game/.corvane-update-Bbbbbb");
  tree_.make_dir("game/.corvane-update-Cccccc/STAGING");
  // Backups of existing files, an unknown file, an unknown folder: kept without a message.
  auto with_backup = build({.name = ".corvane-update-Dddddd",
                            .state = WorkspaceState::Preparing,
                            .targets = {{"Mods/Replaced.dll", "old replaced", "new replaced"}}});
  tree_.write("game/.corvane-update-Eeeeee/notes.txt", "mine");
  tree_.make_dir("game/.corvane-update-Ffffff/staging");
  // The staging folder alone would be disposable, as Cccccc shows; the unknown folder beside it is
  // what makes this workspace stay.
  tree_.make_dir("game/.corvane-update-Ffffff/other");
  // Stopped while its manifest was being written: the staging file holds only the record.
  tree_.make_dir("game/.corvane-update-Gggggg/staging");
  tree_.make_dir("game/.corvane-update-Gggggg/backup");
  // A record cut off in the middle. Its name has six characters after the dash, while pending-Ab12
  // below has four and therefore counts as an unknown file.
  tree_.write("game/.corvane-update-Gggggg/pending-Ab12Cd", "{\"schemaVersion\":1");
  // The same with a copy of a user's file, or a file that only looks like a staging file: kept.
  tree_.write("game/.corvane-update-Hhhhhh/backup/0", "the user's copy");
  tree_.write("game/.corvane-update-Hhhhhh/pending-Ab12Cd", "{}");
  tree_.write("game/.corvane-update-Iiiiii/pending-Ab12", "{}");
  // game_files leaves workspace contents out: Gggggg loses its pending file between the two calls,
  // and the results must still be equal.
  const auto game_before = testing::game_files(game_);

  // Recovery reports success although five of these workspaces are kept. The text after << is
  // evaluated only when the assertion fails, so a passing test runs recovery once.
  ASSERT_TRUE(recover_retained_updates(game_)) << failure_text(recover_retained_updates(game_));
  EXPECT_FALSE(fs::exists(only_new.path));
  EXPECT_FALSE(fs::exists(game_ / ".corvane-update-Bbbbbb"));
  EXPECT_FALSE(fs::exists(game_ / ".corvane-update-Cccccc"));
  EXPECT_TRUE(fs::exists(with_backup.path / "backup/0"));
  EXPECT_TRUE(fs::exists(game_ / ".corvane-update-Eeeeee/notes.txt"));
  EXPECT_TRUE(fs::exists(game_ / ".corvane-update-Ffffff/other"));
  EXPECT_FALSE(fs::exists(game_ / ".corvane-update-Gggggg"));
  EXPECT_EQ(testing::read_file(game_ / ".corvane-update-Hhhhhh/backup/0"), "the user's copy");
  EXPECT_TRUE(fs::exists(game_ / ".corvane-update-Iiiiii/pending-Ab12"));
  EXPECT_EQ(testing::game_files(game_), game_before);
}

TEST_F(Recovery, AFolderWithoutWorkspacesIsLeftAlone) {
  // Two near misses: a plain file with the prefix at the top, and a folder with the prefix one
  // level down. Neither may be taken for a workspace.
  tree_.write("game/.corvane-update-file", "a file, not a workspace");
  tree_.write("game/Mods/.corvane-update-Abcdef/x", "not at the top");
  const auto before = everything();
  ASSERT_TRUE(recover_retained_updates(game_));
  EXPECT_EQ(everything(), before);
}

TEST_F(Recovery, WorkspacesAreSettledInByteOrderAndTheFirstFailureStops) {
  // 'B' sorts before 'b': the conflicting workspace comes first and the committed one waits.
  auto failing = build({.name = ".corvane-update-B00001",
                        .state = WorkspaceState::Applying,
                        .targets = {{"Mods/New.dll", std::nullopt, "new file"}},
                        .applied = 1});
  // The target was applied, so recovery expects the hash of "new file" here. Moving the edited
  // file away would take the user's work out of the game folder.
  tree_.write("game/Mods/New.dll", "edited by the user");
  auto waiting = build({.name = ".corvane-update-b00002",
                        .state = WorkspaceState::Committed,
                        .targets = {{"Mods/Other.dll", "old other", "new other"}}});
  // A committed workspace can be settled on its own, so finding it unchanged afterwards shows that
  // the run stopped before reaching it.
  const auto waiting_before = testing::tree_snapshot(waiting.path);
  const auto game_before = testing::game_files(game_);

  const std::string conflict = "Recovery conflict at Mods/New.dll: expected " + sha256_hex("new file") + ", found " +
                               sha256_hex("edited by the user") + ". The current path was left untouched.";
  EXPECT_EQ(failure_text(recover_retained_updates(game_)), retained(conflict, failing.path));
  EXPECT_EQ(testing::tree_snapshot(waiting.path), waiting_before);
  EXPECT_EQ(testing::game_files(game_), game_before);

  // The user resolves it by putting the transaction's file back; the next run settles both.
  tree_.write("game/Mods/New.dll", "new file");
  ASSERT_TRUE(recover_retained_updates(game_)) << failure_text(recover_retained_updates(game_));
  EXPECT_FALSE(has_workspace(game_));
  // failing.before has no Mods/New.dll, because that target did not exist before its transaction.
  // The committed workspace then contributes its new content on top.
  auto expected = failing.before;
  expected["Mods/Other.dll"] = "new other";
  EXPECT_EQ(testing::game_files(game_), expected);
}

TEST_F(Recovery, WorkspaceNamesAreMatchedIgnoringCase) {
  // The prefix differs from the usual spelling only in letter case. If it were passed over, the
  // workspace would still be there for the next checks to find.
  auto built = build({.name = ".Corvane-Update-Xy12Ab", .state = WorkspaceState::Committed, .targets = three_targets()});
  ASSERT_TRUE(recover_retained_updates(game_));
  EXPECT_FALSE(fs::exists(built.path));
  EXPECT_EQ(testing::game_files(game_), built.after);
}

TEST_F(Recovery, LinkedWorkspacesAndManifestsAreRefused) {
  tree_.make_dir("elsewhere");
  const fs::path link = game_ / ".corvane-update-Linked";
  // The link leads to an ordinary empty folder, so the refusal has to rest on the link itself and
  // not on what lies behind it.
  fs::create_directory_symlink(tree_.path("elsewhere"), link);
  EXPECT_EQ(failure_text(recover_retained_updates(game_)),
            retained("Refusing to update through a linked path: " + link.string(), link));
  // Removes the link and not the folder it points to. Left in place, it would be refused again and
  // could hide the result of the second half.
  fs::remove(link);

  auto built = build({.state = WorkspaceState::Committed, .targets = three_targets()});
  // The manifest's bytes stay valid and are merely reached through a link, so reading and decoding
  // them without looking at the path would accept them.
  fs::rename(built.path / "transaction.json", tree_.path("elsewhere/transaction.json"));
  fs::create_symlink(tree_.path("elsewhere/transaction.json"), built.path / "transaction.json");
  const auto before = everything();
  EXPECT_EQ(failure_text(recover_retained_updates(game_)),
            retained("Refusing to update through a linked path: " + (built.path / "transaction.json").string(),
                     built.path));
  EXPECT_EQ(everything(), before);
}

// Each damage stops recovery with its message, in the retained form, before anything changes.
TEST_F(Recovery, DamagedRecordsAndMarkersChangeNothing) {
  struct Case {
    const char* name;
    WorkspaceState state;
    // Alters a freshly built workspace. The expected text is a function as well, because it can
    // contain that workspace's paths or depend on its manifest.
    std::function<void(const BuiltWorkspace&)> damage;
    std::function<std::string(const BuiltWorkspace&)> message;
  };
  const Case cases[] = {
      {"both manifests", WorkspaceState::Applying,
       [](const BuiltWorkspace& w) { fs::copy_file(w.path / "transaction.json", w.path / "finished-transaction.json"); },
       [](const BuiltWorkspace&) { return std::string("Expected exactly one active or finished transaction manifest."); }},
      {"open manifest", WorkspaceState::Applying,
       [](const BuiltWorkspace& w) { fs::resize_file(w.path / "transaction.json", 40); },
       [](const BuiltWorkspace& w) {
         // The parser's part of the text comes from decoding the same 40 bytes, so this case does
         // not tie the test to the decoder's wording.
         return "The retained transaction manifest could not be read: " +
                decode_update_transaction(w.manifest.substr(0, 40)).error().message;
       }},
      {"finished manifest", WorkspaceState::Finished,
       [](const BuiltWorkspace& w) { testing::overwrite_file(w.path / "finished-transaction.json", w.manifest + "}"); },
       [](const BuiltWorkspace&) {
         // Ends before the column number, which depends on the manifest's length; only the start
         // of the message is compared with this text.
         return std::string("The retained transaction manifest could not be read: trailing characters at line 1 column ");
       }},
      {"committed marker", WorkspaceState::Committed,
       [](const BuiltWorkspace& w) { testing::overwrite_file(w.path / "committed", w.digest + "\n"); },
       [](const BuiltWorkspace& w) {
         // One added newline is enough to refuse the marker: its content has to equal the digest
         // exactly, with no trimming.
         return "The transaction marker " + (w.path / "committed").string() +
                " is damaged or belongs to a different manifest.";
       }},
      {"restored marker", WorkspaceState::Restored,
       [](const BuiltWorkspace& w) { testing::overwrite_file(w.path / "restored", sha256_hex("other")); },
       [](const BuiltWorkspace& w) {
         // The marker holds a well-formed hash, but of other bytes, so the right shape alone does
         // not make it count.
         return "The transaction marker " + (w.path / "restored").string() +
                " is damaged or belongs to a different manifest.";
       }},
      {"last intent marker", WorkspaceState::Applying,
       [](const BuiltWorkspace& w) { testing::overwrite_file(w.path / "intent-2", ""); },
       [](const BuiltWorkspace& w) {
         // An empty marker is damage and not a missing intent. Taking it as absent would make
         // target 2 look unstarted although its file has already been moved.
         return "The transaction marker " + (w.path / "intent-2").string() +
                " is damaged or belongs to a different manifest.";
       }},
      {"both completion markers", WorkspaceState::Committed,
       [](const BuiltWorkspace& w) { testing::overwrite_file(w.path / "restored", w.digest); },
       [](const BuiltWorkspace&) { return std::string("The transaction contains conflicting completion markers."); }},
      {"another game folder", WorkspaceState::Committed,
       [](const BuiltWorkspace& w) {
         // The manifest is encoded again and stays readable. The committed marker still carries
         // the digest of the earlier manifest, yet the message about the folder is expected, so
         // the folder has to be checked before the marker.
         UpdateTransaction moved = w.transaction;
         moved.root_sha256 = path_key_sha256("/elsewhere/game");
         testing::overwrite_file(w.path / "transaction.json", *encode_update_transaction(moved));
       },
       [](const BuiltWorkspace&) {
         return std::string("The retained native update transaction belongs to a different game folder.");
       }},
      {"deleted backup", WorkspaceState::Applying, [](const BuiltWorkspace& w) { fs::remove(w.path / "backup/2"); },
       [](const BuiltWorkspace& w) {
         // Target 2 is undone first, so its missing backup stops recovery before another target
         // was put back. With backup/0 missing instead, the later targets are restored first, as
         // the next test shows.
         return "The original backup for Plugins/Sub/Gone.dll is missing or changed at " +
                (w.path / "backup/2").string() + ".";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build({.state = c.state, .targets = three_targets(), .applied = 3});
    c.damage(built);
    // Taken after the damage, so the comparison covers what recovery did and not the damage
    // itself.
    const auto before = everything();
    auto outcome = recover_update_workspace(game_, built.path);
    ASSERT_FALSE(outcome);
    EXPECT_THAT(outcome.error().message, ::testing::StartsWith(c.message(built)));
    EXPECT_THAT(outcome.error().message, ::testing::EndsWith(retained("", built.path)));
    EXPECT_EQ(everything(), before);

    fs::remove_all(game_);
    tree_.write("game/Other.txt", "not part of any transaction");
  }
}

TEST_F(Recovery, ADeletedBackupStopsAtItsTargetAndResumesOnceItIsBack) {
  auto built = build({.state = WorkspaceState::Applying, .targets = three_targets(), .applied = 3});
  const std::string saved = testing::read_file(built.path / "backup/0");
  fs::remove(built.path / "backup/0");

  auto outcome = recover_update_workspace(game_, built.path);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message,
            retained("The original backup for Mods/Replaced.dll is missing or changed at " +
                         (built.path / "backup/0").string() + ".",
                     built.path));
  // Last first: the later targets are back already, the one without its backup is untouched.
  auto expected = built.before;
  // Targets 2 and 1 are undone before target 0 is reached: Gone.dll is back and New.dll is out,
  // while Replaced.dll still has its new content.
  expected["Mods/Replaced.dll"] = "new replaced";
  EXPECT_EQ(testing::game_files(game_), expected);
  // An added file is moved into the workspace under its target's number and not deleted, so its
  // bytes survive a recovery that stops halfway.
  EXPECT_EQ(testing::read_file(built.path / "removed-1"), "new file");

  // The same bytes come back, so the backup matches again. The second run meets targets 1 and 2
  // already undone and has to accept them as they are.
  testing::overwrite_file(built.path / "backup/0", saved);
  outcome = recover_update_workspace(game_, built.path);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, RecoveryOutcome::Restored);
  EXPECT_EQ(testing::game_files(game_), built.before);
  EXPECT_FALSE(fs::exists(built.path));
}

TEST_F(Recovery, AnEditedBackupIsRefused) {
  auto built = build({.state = WorkspaceState::Applying, .targets = three_targets(), .applied = 1});
  // The backup exists but no longer has the recorded content. Restoring it would put bytes into
  // the game folder that were never the user's file, so it is reported like a missing one.
  testing::overwrite_file(built.path / "backup/0", "tampered");
  EXPECT_EQ(failure_text(recover_retained_updates(game_)),
            retained("The original backup for Mods/Replaced.dll is missing or changed at " +
                         (built.path / "backup/0").string() + ".",
                     built.path));
  EXPECT_EQ(testing::read_file(game_ / "Mods/Replaced.dll"), "new replaced");
}

TEST_F(Recovery, ConflictsLeaveTheCurrentFileAndTheWorkspace) {
  struct Case {
    const char* name;
    const char* path;
    std::optional<std::string> user_content;  // none: the user deleted it
    std::string expected;
    std::string found;
  };
  // The rows cover the three ways an applied target can differ: other content, a file where none
  // should be, and no file where one should be. A missing file is reported in words in place of a
  // hash.
  const Case cases[] = {
      {"edited new file", "Mods/New.dll", "edited", sha256_hex("new file"), sha256_hex("edited")},
      {"recreated removal", "Plugins/Sub/Gone.dll", "recreated", "a missing file", sha256_hex("recreated")},
      {"deleted replacement", "Mods/Replaced.dll", std::nullopt, sha256_hex("new replaced"), "a missing file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build({.state = WorkspaceState::Applying, .targets = three_targets(), .applied = 3});
    if (c.user_content) {
      tree_.write(std::string("game/") + c.path, *c.user_content);
    } else {
      fs::remove(game_ / c.path);
    }
    auto outcome = recover_update_workspace(game_, built.path);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message,
              retained(std::string("Recovery conflict at ") + c.path + ": expected " + c.expected + ", found " +
                           c.found + ". The current path was left untouched.",
                       built.path));
    EXPECT_TRUE(fs::exists(built.path / "transaction.json"));
    if (c.user_content) {
      EXPECT_EQ(testing::read_file(game_ / c.path), *c.user_content);
    }
    // A restored marker would tell the next run that the undo is complete, and the workspace would
    // be removed with the backups still needed.
    EXPECT_FALSE(fs::exists(built.path / "restored"));

    fs::remove_all(game_);
    tree_.write("game/Other.txt", "not part of any transaction");
  }
}

// A target with its intent marker that never moved (its replacement still waits in the workspace,
// or its file to remove was never moved aside) holds whatever another program made of it: it is
// left as it is, and the targets before it are put back.
TEST_F(Recovery, ATargetThatNeverMovedIsLeftAsAnotherProgramLeftIt) {
  struct Case {
    const char* path;
    size_t applied;  // the targets before it moved
    std::optional<std::string> other_program;  // none: it deleted the file
  };
  // applied equals the position of the path under test, 1 for New.dll and 2 for Gone.dll, so with
  // intent_before_change that path is the one announced but not moved.
  const Case cases[] = {
      {"Mods/New.dll", 1, "created by another program"},
      {"Plugins/Sub/Gone.dll", 2, "edited by another program"},
      {"Plugins/Sub/Gone.dll", 2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.other_program ? " changed" : " deleted"));
    auto built = build({.state = WorkspaceState::Applying, .targets = three_targets(), .applied = c.applied,
                        .intent_before_change = true});
    // Starts from the old contents and overrides just the path under test. New.dll is an addition
    // here, since the old contents do not have it.
    std::map<std::string, std::string> expected = built.before;
    if (c.other_program) {
      tree_.write(std::string("game/") + c.path, *c.other_program);
      expected[c.path] = *c.other_program;
    } else {
      fs::remove(game_ / c.path);
      expected.erase(c.path);
    }
    auto outcome = recover_update_workspace(game_, built.path);
    ASSERT_TRUE(outcome) << outcome.error().message;
    // The conflict test changes targets that had already moved and expects an error; here the
    // target had not moved, so the same kind of change is accepted.
    EXPECT_EQ(*outcome, RecoveryOutcome::Restored);
    EXPECT_EQ(testing::game_files(game_), expected);
    EXPECT_FALSE(fs::exists(built.path));

    fs::remove_all(game_);
    tree_.write("game/Other.txt", "not part of any transaction");
  }
}

// The restore copy is on disk before it is moved over the target: a power cut after the move
// cannot leave an empty or partial original in the game folder.
TEST_F(Recovery, ARestoreCopyIsFlushedBeforeItIsMoved) {
  auto built = build({.state = WorkspaceState::Applying, .targets = three_targets(), .applied = 1});
  auto plan = FaultPlan::observe();
  auto outcome = recover_update_workspace(game_, built.path);
  ASSERT_TRUE(outcome) << outcome.error().message;
  const std::vector<std::string> steps = plan.steps();
  // With applied 1 the only target to put back is Replaced.dll, so the first copy in the list is
  // taken as its restore copy.
  auto copy = std::find(steps.begin(), steps.end(), "copy");
  ASSERT_NE(copy, steps.end()) << ::testing::PrintToString(steps);
  ASSERT_NE(std::next(copy), steps.end());
  // The flush has to follow the copy at once, while the move may come at any later point: copy,
  // sync file, sync folder, move passes, but copy, move, sync file fails.
  EXPECT_EQ(*std::next(copy), "sync file") << ::testing::PrintToString(steps);
  EXPECT_NE(std::find(std::next(copy), steps.end(), "move"), steps.end());
  EXPECT_EQ(testing::game_files(game_), built.before);
}

// Another writer changes the target while its restore copy is being made: the check made just
// before the move sees it, and the writer's file stays.
TEST_F(Recovery, ATargetChangedWhileItsRestoreCopyIsMadeIsNotReplaced) {
  auto built = build({.state = WorkspaceState::Applying, .targets = three_targets(), .applied = 1});
  bool changed = false;
  std::string previous;
  auto plan = FaultPlan::observe([&](std::string_view what) {
    // Finds the moment by the order of steps: a file flush right after a copy means the restore
    // copy exists and the move is still to come. The flag limits the edit to one.
    if (!changed && what == "sync file" && previous == "copy") {
      changed = true;
      testing::overwrite_file(game_ / "Mods/Replaced.dll", "another writer's");
    }
    previous = what;
  });
  auto outcome = recover_update_workspace(game_, built.path);
  // Points at the real cause if the steps are ever renamed or reordered and the edit above was not
  // made.
  ASSERT_TRUE(changed);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message,
            retained("Recovery conflict at Mods/Replaced.dll: expected " + sha256_hex("new replaced") + ", found " +
                         sha256_hex("another writer's") + ". The current path was left untouched.",
                     built.path));
  EXPECT_EQ(testing::read_file(game_ / "Mods/Replaced.dll"), "another writer's");
  EXPECT_TRUE(fs::exists(built.path / "transaction.json"));
}

TEST_F(Recovery, AVortexManagedTargetIsNotTouched) {
  auto built = build({.state = WorkspaceState::Applying, .targets = three_targets(), .applied = 1});
  // The entry uses other letter case and a backslash, doubled for JSON and kept as typed by the
  // raw string. Matching it to Mods/Replaced.dll therefore has to ignore both case and the kind of
  // separator.
  tree_.write("game/vortex.deployment.json", R"({"files": [{"relPath": "mods\\replaced.DLL"}]})");
  auto outcome = recover_update_workspace(game_, built.path);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message,
            retained("Mods/Replaced.dll is managed by Vortex. Its current contents were not changed; resolve its "
                     "ownership in Vortex before retrying.",
                     built.path));
  EXPECT_EQ(testing::read_file(game_ / "Mods/Replaced.dll"), "new replaced");
}

TEST_F(Recovery, AnAsideCopyFromAnEarlierAttemptMustBeTheNewFile) {
  auto built = build({.state = WorkspaceState::Applying, .targets = three_targets(), .applied = 2});
  // removed-1 is the name that New.dll gets when it is moved aside. With both present, moving
  // New.dll over unknown bytes would lose them, so the copy's content has to be checked first.
  testing::overwrite_file(built.path / "removed-1", "something else");
  auto outcome = recover_update_workspace(game_, built.path);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message,
            retained("The recovery copy at " + (built.path / "removed-1").string() + " changed.", built.path));
  EXPECT_EQ(testing::read_file(game_ / "Mods/New.dll"), "new file");

  testing::overwrite_file(built.path / "removed-1", "new file");
  outcome = recover_update_workspace(game_, built.path);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(testing::game_files(game_), built.before);
}

TEST_F(Recovery, RestoreTargetOnItsOwn) {
  const UpdateTarget new_target{"Mods/New.dll", false, std::nullopt, std::nullopt, sha256_hex("new file")};
  const fs::path workspace = tree_.make_dir("game/.corvane-update-Own001");
  // Not there before, not there now: nothing to do.
  ASSERT_TRUE(restore_update_target(game_, workspace, "aside", new_target));
  EXPECT_FALSE(fs::exists(workspace / "aside"));

  // Now the target is in its applied state, so undoing it moves the file to the name passed in,
  // and its content can be read there.
  tree_.write("game/Mods/New.dll", "new file");
  ASSERT_TRUE(restore_update_target(game_, workspace, "aside", new_target));
  EXPECT_FALSE(fs::exists(game_ / "Mods/New.dll"));
  EXPECT_EQ(testing::read_file(workspace / "aside"), "new file");

  EXPECT_TRUE(ensure_post_update_state(new_target, sha256_hex("new file")));
  // nullopt stands for a file that is missing now. The expected text has no retained ending,
  // because this function is called directly and not through a recovery run.
  EXPECT_EQ(failure_text(ensure_post_update_state(new_target, std::nullopt)),
            "Recovery conflict at Mods/New.dll: expected " + sha256_hex("new file") +
                ", found a missing file. The current path was left untouched.");
}

// A recovery stopped at any operation, as if the process had died there, is taken up by the next
// run, which reaches the same end state with nothing lost and nothing left behind.
TEST_F(Recovery, ACrashAtAnyStepIsTakenUpByTheNextRun) {
  const StateCase cases[] = {
      {"applying", WorkspaceState::Applying, 2, true, RecoveryOutcome::Restored, false},
      {"all applied", WorkspaceState::Applying, 3, false, RecoveryOutcome::Restored, false},
      {"committed", WorkspaceState::Committed, 0, false, RecoveryOutcome::Committed, true},
      {"finished", WorkspaceState::Finished, 0, false, RecoveryOutcome::Finished, true},
  };
  for (const StateCase& c : cases) {
    // The loop has no bound of its own: n grows until the first run finishes without reaching
    // operation n. A recovery with k operations thus takes k + 1 rounds, one crash at each
    // operation and one clean run.
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE(::testing::Message() << c.name << ", crash at operation " << n);
      // Rebuilt at the start of each round, so the crash at operation n meets the same starting
      // state as the crash at n - 1.
      fs::remove_all(game_);
      tree_.write("game/Other.txt", "not part of any transaction");
      auto built = build({.state = c.state,
                          .targets = three_targets(),
                          .applied = c.applied,
                          .intent_before_change = c.intent_before_change});
      bool completed = false;
      {
        // The inner block ends the plan before the second run, which has to work without an
        // injected crash.
        auto plan = FaultPlan::crash_at(n);
        auto first = recover_retained_updates(game_);
        completed = !plan.reached();
        if (completed) {
          ASSERT_TRUE(first) << first.error().message;
        } else {
          ASSERT_FALSE(first);
          // The simulated stop has its own error kind, so an ordinary failure at the same point is
          // not taken for the crash.
          EXPECT_EQ(first.error().kind, ErrorKind::Interrupted) << first.error().message;
        }
      }
      // After a completed first run there is no workspace left, and this call must still succeed.
      auto second = recover_retained_updates(game_);
      ASSERT_TRUE(second) << second.error().message;
      EXPECT_FALSE(has_workspace(game_));
      EXPECT_EQ(testing::game_files(game_), c.new_content ? built.after : built.before);
      if (completed) break;
    }
  }
}

}  // namespace
}  // namespace kestrine
