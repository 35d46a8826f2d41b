/*
 * Checks how an update transaction is written down, read back and finally cleared away. A record
 * is encoded to one exact line of JSON and decoded strictly; a decoded record must then pass
 * validation against the game folder before it may be used. Marker files in the workspace tie a
 * phase to one manifest by holding its digest. The last tests build a committed workspace and
 * finish it, with failures and crashes injected, to show that the removal can be resumed and
 * leaves the game files alone.
 */
#include "updates/transaction_record.h"

#include <filesystem>
#include <functional>
#include <string>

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
using ::testing::StartsWith;
using testing::TempTree;

// Digests are 64 lower-case hex characters. Three different ones are used so that swapping the
// original, replacement and root digests would show up in a comparison.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');
const std::string kDigestC(64, 'c');

// Success becomes the empty string, so a table can expect "" for an accepted record and the exact
// message for a refused one.
std::string failure_text(const Status& status) { return status ? std::string() : status.error().message; }

// A file that did not exist before has neither a backup nor an original digest; validation refuses
// the record if either is set.
UpdateTarget new_file(std::string path) { return {std::move(path), false, std::nullopt, std::nullopt, kDigestA}; }

// The index must be the target's position in the transaction's list, because validation expects
// the backup to be named after it. A replaced file placed second therefore passes 1, even if the
// first target has no backup.
UpdateTarget replaced_file(std::string path, size_t index) {
  return {std::move(path), true, backup_relative_path(index), kDigestB, kDigestC};
}

// A removal is a target that existed and has no replacement digest. Its backup and original digest
// are still required.
UpdateTarget removed_file(std::string path, size_t index) {
  return {std::move(path), true, backup_relative_path(index), kDigestB, std::nullopt};
}

// The expected text has no spaces, fixes the member order and writes an absent optional as null.
// The backslash in Mods\Old.dll appears doubled in the raw string because JSON escapes it, while
// the forward slashes stay as they are.
TEST(UpdateTransactionEncoding, IsCompactWithEveryMemberInOrder) {
  const UpdateTransaction transaction{"corvane-native-mod-update", 2, kDigestC,
                                      {new_file("Mods/New.dll"), replaced_file("Mods\\Old.dll", 1),
                                       removed_file("Plugins/Gone.dll", 2)}};
  auto encoded = encode_update_transaction(transaction);
  ASSERT_TRUE(encoded) << encoded.error().message;
  EXPECT_EQ(*encoded,
            R"({"kind":"corvane-native-mod-update","version":2,"root_sha256":")" + kDigestC +
                R"(","targets":[)"
                R"({"relative_path":"Mods/New.dll","originally_existed":false,"backup_path":null,)"
                R"("original_sha256":null,"replacement_sha256":")" + kDigestA + R"("},)"
                R"({"relative_path":"Mods\\Old.dll","originally_existed":true,"backup_path":"backup/1",)"
                R"("original_sha256":")" + kDigestB + R"(","replacement_sha256":")" + kDigestC + R"("},)"
                R"({"relative_path":"Plugins/Gone.dll","originally_existed":true,"backup_path":"backup/2",)"
                R"("original_sha256":")" + kDigestB + R"(","replacement_sha256":null}]})");

  // Decoding the same text must give an equal value, so the nulls come back as empty optionals and
  // the escaped backslash as a single one.
  auto decoded = decode_update_transaction(*encoded);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, transaction);
}

TEST(UpdateTransactionEncoding, APathThatIsNotUtf8Fails) {
  // The byte 0xff cannot occur in valid UTF-8, so the path has no JSON string form and encoding
  // has to fail rather than alter it.
  UpdateTransaction transaction{"corvane-native-mod-update", 2, kDigestC, {new_file("Mods/\xff.dll")}};
  auto encoded = encode_update_transaction(transaction);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().message, "path contains invalid UTF-8 characters");

  // The target gets a valid path first, so that the bad byte in the backup path is the only
  // possible reason for the second failure.
  transaction.targets[0] = replaced_file("Mods/a.dll", 0);
  transaction.targets[0].backup_path = "backup/\xc0";
  ASSERT_FALSE(encode_update_transaction(transaction));
}

// Recovery reads at most kTransactionManifestByteLimit bytes, so no larger record is ever written.
TEST(UpdateTransactionEncoding, ARecordRecoveryCouldNotReadIsRefused) {
  // The path alone is nine bytes over the limit, five for "Mods/" and four for ".dll", so the
  // record is too large whatever the other members add.
  const std::string path = "Mods/" + std::string(kTransactionManifestByteLimit, 'a') + ".dll";
  UpdateTransaction transaction{"corvane-native-mod-update", 2, kDigestC, {new_file(path)}};
  auto encoded = encode_update_transaction(transaction);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().message,
            "The update is too large to record: its transaction record would exceed the 67108864-byte limit.");
}

TEST(UpdateTransactionDecoding, IsStrict) {
  // A valid minimal target, used in the last case so that the text after the closing brace is the
  // only thing wrong there.
  const std::string target = R"({"relative_path":"a.dll","originally_existed":false})";
  // Surrounds the given targets with valid outer members, so an error comes from the target
  // itself. The root digest "x" is no real digest: decoding checks names and types, and leaves the
  // values to validate_retained_transaction.
  auto wrap = [](const std::string& targets) {
    return R"({"kind":"corvane-native-mod-update","version":2,"root_sha256":"x","targets":[)" + targets + "]}";
  };
  // Each pair is an input and the start of its error. The cases cover unknown, repeated and
  // missing members, arrays one element short or long, and wrong types. The version 4294967296 is
  // one more than the largest u32, so it must be refused and not wrap round to 0.
  const std::pair<std::string, std::string> cases[] = {
      {wrap(R"({"relative_path":"a.dll","originally_existed":false,"extra":1})"),
       "unknown field `extra`, expected one of `relative_path`, `originally_existed`, `backup_path`, "
       "`original_sha256`, `replacement_sha256` at line 1 column "},
      {R"({"kind":"a","kind":"b","version":2,"root_sha256":"x","targets":[]})", "duplicate field `kind` at line 1"},
      {wrap(R"({"relative_path":"a.dll","backup_path":null})"), "missing field `originally_existed` at line 1"},
      {R"({"version":2,"root_sha256":"x","targets":[]})", "missing field `kind` at line 1"},
      {R"({"kind":"k","version":2,"root_sha256":"x"})", "missing field `targets` at line 1"},
      {wrap(R"(["a.dll",false,null,null])"), "invalid length 4, expected struct UpdateTarget with 5 elements"},
      {wrap(R"(["a.dll",false,null,null,null,null])"), "trailing characters at line 1"},
      {R"(["corvane-native-mod-update",2,"x"])", "invalid length 3, expected struct UpdateTransaction with 4 elements"},
      {R"("text")", "invalid type: string \"text\", expected struct UpdateTransaction"},
      {wrap("5"), "invalid type: integer `5`, expected struct UpdateTarget"},
      {R"({"kind":"k","version":4294967296,"root_sha256":"x","targets":[]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"k","version":-1,"root_sha256":"x","targets":[]})", "invalid value: integer `-1`, expected u32"},
      {wrap(target) + " x", "trailing characters at line 1"},
  };
  for (const auto& [text, expected] : cases) {
    auto decoded = decode_update_transaction(text);
    ASSERT_FALSE(decoded) << text;
    // Only the start is compared, which leaves the column number at the end of a message out of
    // the test.
    EXPECT_THAT(decoded.error().message, StartsWith(expected)) << text;
  }
}

TEST(UpdateTransactionDecoding, OptionalMembersMayBeMissingFromObjectsOnly) {
  // The object leaves out the three optional members and gives the other two in reverse order;
  // both are accepted.
  auto decoded = decode_update_transaction(
      R"({"kind":"k","version":1,"root_sha256":"r","targets":[{"originally_existed":true,"relative_path":"a.dll"}]})");
  ASSERT_TRUE(decoded) << decoded.error().message;
  ASSERT_EQ(decoded->targets.size(), 1u);
  EXPECT_EQ(decoded->targets[0], (UpdateTarget{"a.dll", true, std::nullopt, std::nullopt, std::nullopt}));

  // The array form goes by position, so an absent value must be written as null. The space after
  // the last bracket is allowed, unlike the stray " x" in IsStrict.
  decoded = decode_update_transaction(R"(["k",2,"r",[["a.dll",true,"backup\\0",null,"d"]]] )");
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->targets[0], (UpdateTarget{"a.dll", true, "backup\\0", std::nullopt, "d"}));
}

class RetainedTransaction : public ::testing::Test {
 protected:
  // The backups of the second and third targets are backup/1 and backup/2, matching their
  // positions. The first is a new file and has none, so index 0 goes unused.
  UpdateTransaction valid() const {
    return {"corvane-native-mod-update", 2, path_key_sha256(game_),
            {new_file("Mods/New.dll"), replaced_file("Mods/Old.dll", 1), removed_file("Plugins/Gone.dll", 2)}};
  }
  // Applies one change to a fresh valid record, so the cases cannot affect one another. An empty
  // result means the record was accepted.
  std::string check(const std::function<void(UpdateTransaction&)>& change) const {
    UpdateTransaction transaction = valid();
    change(transaction);
    return failure_text(validate_retained_transaction(game_, transaction));
  }

  fs::path game_ = "/games/Sons Of The Forest";
};

TEST_F(RetainedTransaction, FormatAndFolderAreCheckedFirst) {
  const std::string unsupported = "The retained native update transaction has an unsupported format.";
  const std::string other_folder = "The retained native update transaction belongs to a different game folder.";
  // The unchanged record must pass; otherwise the refusals below would prove nothing about the
  // changes that cause them.
  EXPECT_EQ(check([](auto&) {}), "");
  EXPECT_EQ(check([](auto& t) { t.kind = "CORVANE-NATIVE-MOD-UPDATE"; }), unsupported);
  EXPECT_EQ(check([](auto& t) { t.kind += " "; }), unsupported);
  // Versions 1 and 2 are the accepted ones, the former being tried in TargetRules; 3 and 0 lie
  // just outside them.
  EXPECT_EQ(check([](auto& t) { t.version = 3; }), unsupported);
  EXPECT_EQ(check([](auto& t) { t.version = 0; }), unsupported);
  EXPECT_EQ(check([](auto& t) { t.targets.clear(); }), unsupported);
  // Both the version and the root are wrong here, and the format message must win, which fixes the
  // order of the two checks.
  EXPECT_EQ(check([](auto& t) { t.version = 3, t.root_sha256 = "x"; }), unsupported);
  EXPECT_EQ(check([](auto& t) { t.root_sha256 = path_key_sha256("/games/Other"); }), other_folder);
  // The key ignores case, the comparison of digests does not.
  EXPECT_EQ(check([](auto& t) { t.root_sha256 = path_key_sha256("/GAMES/sons of the forest"); }), "");
  // The digest is the right one but in upper case, and it must still count as another folder. The
  // cast to unsigned char is needed because std::toupper is undefined for negative values.
  EXPECT_EQ(check([this](auto& t) {
              std::string upper = path_key_sha256(game_);
              for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
              t.root_sha256 = upper;
            }),
            other_folder);
}

TEST_F(RetainedTransaction, TargetRules) {
  struct Case {
    const char* name;
    std::function<void(UpdateTransaction&)> change;
    std::string expected;
  };
  // Targets must differ by match key, which ignores case and the kind of separator: mods/new.DLL
  // collides with the first target's Mods/New.dll, and the error names the later of the two.
  // Backup paths are compared by component, so backup\2 and backup//./2/ both match index 2, while
  // backup/02 and Backup/2 do not.
  const Case cases[] = {
      {"reserved path", [](auto& t) { t.targets[1].relative_path = "Kestrine-Profile.lock.json"; },
       "The archive contains a reserved update path: Kestrine-Profile.lock.json"},
      {"climbing path", [](auto& t) { t.targets[0].relative_path = "../x.dll"; }, "Invalid update path: ../x.dll"},
      {"same match key", [](auto& t) { t.targets[2].relative_path = "mods/new.DLL"; },
       "Invalid transaction target: mods/new.DLL"},
      {"same key, other separator", [](auto& t) { t.targets[1].relative_path = "Mods\\new.dll"; },
       "Invalid transaction target: Mods\\new.dll"},
      {"upper-case replacement digest", [](auto& t) { t.targets[0].replacement_sha256 = std::string(64, 'A'); },
       "Invalid transaction target: Mods/New.dll"},
      {"short replacement digest", [](auto& t) { t.targets[1].replacement_sha256 = std::string(63, 'a'); },
       "Invalid transaction target: Mods/Old.dll"},
      {"removal in version 1", [](auto& t) { t.version = 1; }, "Invalid transaction target: Plugins/Gone.dll"},
      {"removal of a new file", [](auto& t) { t.targets[0].replacement_sha256.reset(); },
       "Invalid transaction target: Mods/New.dll"},
      {"new file with a backup", [](auto& t) { t.targets[0].backup_path = "backup/0"; },
       "Invalid original-file record for Mods/New.dll"},
      {"new file with an original digest", [](auto& t) { t.targets[0].original_sha256 = kDigestB; },
       "Invalid original-file record for Mods/New.dll"},
      {"backup of another index", [](auto& t) { t.targets[2].backup_path = "backup\\1"; },
       "Invalid backup record for Plugins/Gone.dll"},
      {"backup named in other case", [](auto& t) { t.targets[2].backup_path = "Backup/2"; },
       "Invalid backup record for Plugins/Gone.dll"},
      {"backup with a leading zero", [](auto& t) { t.targets[2].backup_path = "backup/02"; },
       "Invalid backup record for Plugins/Gone.dll"},
      {"absolute backup", [](auto& t) { t.targets[2].backup_path = "/backup/2"; },
       "Invalid backup record for Plugins/Gone.dll"},
      {"missing backup", [](auto& t) { t.targets[1].backup_path.reset(); }, "Invalid backup record for Mods/Old.dll"},
      {"missing original digest", [](auto& t) { t.targets[1].original_sha256.reset(); },
       "Invalid backup record for Mods/Old.dll"},
      {"upper-case original digest", [](auto& t) { t.targets[1].original_sha256 = std::string(64, 'F'); },
       "Invalid backup record for Mods/Old.dll"},
      {"the digest rule before the backup rule",
       [](auto& t) {
         // Two rules are broken at once, so the message shows which one is checked first.
         t.targets[1].replacement_sha256 = "x";
         t.targets[1].backup_path.reset();
       },
       "Invalid transaction target: Mods/Old.dll"},
      {"backup with the other separator", [](auto& t) { t.targets[2].backup_path = "backup\\2"; }, ""},
      {"backup compared by component", [](auto& t) { t.targets[2].backup_path = "backup//./2/"; }, ""},
      {"removal in version 2", [](auto&) {}, ""},
      {"version 1 without removals",
       [](auto& t) {
         // Version 1 has no removals. Dropping the last target takes out the only one, and the
         // remaining two keep their positions and so their backup names.
         t.version = 1;
         t.targets.pop_back();
       },
       ""},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.change), c.expected) << c.name;
}

class TransactionMarker : public ::testing::Test {
 protected:
  // Keeps the three outcomes apart: an error gives its message, and a successful check says
  // whether the marker is there.
  std::string check(std::string_view name) {
    auto present = check_transaction_marker(workspace_, name, kDigestA);
    if (!present) return present.error().message;
    return *present ? "present" : "absent";
  }

  // Declared before workspace_, whose initializer uses it; members are initialized in the order of
  // declaration.
  TempTree tree_;
  fs::path workspace_ = tree_.make_dir("game/.corvane-update-Ab12Cd");
};

TEST_F(TransactionMarker, HoldsExactlyTheDigest) {
  // A missing marker is an ordinary answer, not an error.
  EXPECT_EQ(check("committed"), "absent");
  tree_.write("game/.corvane-update-Ab12Cd/committed", kDigestA);
  EXPECT_EQ(check("committed"), "present");

  const std::string damaged = "The transaction marker " + (workspace_ / "restored").string() +
                              " is damaged or belongs to a different manifest.";
  // Near misses of the right digest: a line ending added, another digest, an empty file, one
  // character too few, and upper case. None may pass as present, nor as absent, since a file of
  // that name does exist.
  for (const std::string& content : {kDigestA + "\n", kDigestA + "\r\n", kDigestB, std::string(), kDigestA.substr(1),
                                     std::string(kDigestA.size(), 'A')}) {
    tree_.write("game/.corvane-update-Ab12Cd/restored", content);
    EXPECT_EQ(check("restored"), damaged) << content;
  }
}

TEST_F(TransactionMarker, LinksAndFoldersAreRefused) {
  // The link's target holds the correct digest, so the refusal can only come from the marker being
  // a link.
  tree_.write("game/elsewhere", kDigestA);
  fs::create_symlink(tree_.path("game/elsewhere"), workspace_ / "intent-0");
  EXPECT_EQ(check("intent-0"), "Refusing to update through a linked path: " + (workspace_ / "intent-0").string());
  fs::create_directory(workspace_ / "intent-1");
  EXPECT_EQ(check("intent-1"), "Refusing to replace a folder: " + (workspace_ / "intent-1").string());
}

class FinishWorkspace : public ::testing::Test {
 protected:
  // Builds a workspace for one replaced and one new file. The result's path is the workspace, and
  // its after member lists the files the game folder must hold once the update is finished.
  testing::BuiltWorkspace build(testing::WorkspaceState state) {
    return testing::build_update_workspace(
        game_, {.state = state,
                .targets = {{"Mods/Old.dll", "old", "new"}, {"Mods/New.dll", std::nullopt, "added"}},
                .applied = 0});
  }

  TempTree tree_;
  fs::path game_ = tree_.make_dir("game");
};

TEST_F(FinishWorkspace, RemovesEverythingOfACommittedWorkspace) {
  auto built = build(testing::WorkspaceState::Committed);
  // This file is named in no record, yet it has to go too, or the workspace folder could not be
  // removed. The folder name is written out here, so it must agree with built.path.
  tree_.write("game/.corvane-update-Fx0001/pending-Xy12Ab", "left by a crash");
  ASSERT_TRUE(finish_update_workspace(built.path, false));
  EXPECT_FALSE(fs::exists(built.path));
  EXPECT_EQ(testing::game_files(game_), built.after);
}

TEST_F(FinishWorkspace, ALinkInsideRemovesNothing) {
  auto built = build(testing::WorkspaceState::Committed);
  fs::create_directories(built.path / "staging/Mods");
  // The link leads to the game's own Mods folder, where following it during removal would delete
  // installed files.
  fs::create_directory_symlink(game_ / "Mods", built.path / "staging/Mods/Linked");
  const auto before = testing::tree_snapshot(built.path);
  EXPECT_EQ(failure_text(finish_update_workspace(built.path, false)),
            "Refusing to update through a linked path: " + (built.path / "staging/Mods/Linked").string());
  // An unchanged snapshot shows that the whole workspace is checked for links before the first
  // entry is removed.
  EXPECT_EQ(testing::tree_snapshot(built.path), before);
  EXPECT_EQ(testing::game_files(game_), built.after);
}

TEST_F(FinishWorkspace, AFailedRemovalNamesTheEntryAndKeepsTheManifest) {
  auto built = build(testing::WorkspaceState::Committed);
  // Makes the first mutating operation fail. The pattern below leaves the entry's name open, so
  // the test does not depend on which entry is removed first.
  auto plan = FaultPlan::fail_at(1);
  auto finished = finish_update_workspace(built.path, false);
  ASSERT_FALSE(finished);
  EXPECT_THAT(finished.error().message,
              ::testing::MatchesRegex("Could not clean " + built.path.string() + "/[a-z0-9-]+: Injected failure at remove"));
  // The manifest and the commit marker must outlast the other entries, so that a later call can
  // still tell that this update was committed and carry on.
  EXPECT_TRUE(fs::exists(built.path / "transaction.json"));
  EXPECT_TRUE(fs::exists(built.path / "committed"));
}

TEST_F(FinishWorkspace, AnInterruptedFinishIsCompletedByTheNextCall) {
  auto built = build(testing::WorkspaceState::Committed);
  // Stops the finish at its first operation, then its second, and so on, until a run completes
  // without reaching the chosen one. If a finish took five operations, n from 1 to 5 would be
  // interrupted and n = 6 would end the loop.
  for (uint64_t n = 1;; ++n) {
    {
      // The plan lives only in this inner block, so the call that completes the work below runs
      // without the injected crash.
      auto plan = FaultPlan::crash_at(n);
      auto finished = finish_update_workspace(built.path, false);
      if (!plan.reached()) {
        ASSERT_TRUE(finished) << finished.error().message;
        break;
      }
      ASSERT_FALSE(finished);
      EXPECT_EQ(finished.error().kind, ErrorKind::Interrupted);
    }
    // Exactly one manifest remains until the very end, so the next call knows where it stands.
    if (fs::exists(built.path / "finished-transaction.json")) {
      // The second argument says which manifest the workspace still has: true for
      // finished-transaction.json, false for transaction.json.
      EXPECT_FALSE(fs::exists(built.path / "transaction.json")) << n;
      ASSERT_TRUE(finish_update_workspace(built.path, true)) << n;
    } else if (fs::exists(built.path / "transaction.json")) {
      // As long as transaction.json is there the commit marker must be too, or the update would
      // look uncommitted and its new files could be undone.
      EXPECT_TRUE(fs::exists(built.path / "committed")) << n;
      ASSERT_TRUE(finish_update_workspace(built.path, false)) << n;
    } else if (fs::exists(built.path)) {
      // Stopped before the last step: the empty folder is what recovery removes as unrecorded.
      EXPECT_TRUE(fs::is_empty(built.path)) << n;
      // Stands in for recovery. fs::remove deletes a folder only if it is empty and throws
      // otherwise.
      fs::remove(built.path);
    }
    EXPECT_FALSE(fs::exists(built.path)) << n;
    EXPECT_EQ(testing::game_files(game_), built.after) << n;
    // The next round needs a complete committed workspace again, so the game folder is emptied and
    // rebuilt, and built is replaced to match it.
    fs::remove_all(game_);
    fs::create_directory(game_);
    built = build(testing::WorkspaceState::Committed);
  }
}

}  // namespace
}  // namespace kestrine
