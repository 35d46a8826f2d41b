/*
 * Checks the journal of a pending restore: how it is written and read, which forms and values are
 * refused, whom it belongs to, and what its workspace may contain. The tests start from one valid
 * record and change a single thing at a time, so the message shows which rule answered. A refusal
 * must leave the journal as it was, and an absent journal is a normal result, not an error.
 */
#include "worlds/pending_restore.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/sha256.h"
#include "fixtures/server_world.h"
#include "fixtures/temp_tree.h"
#include "worlds/save_files.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using kestrine::testing::read_file;
using kestrine::testing::ServerWorld;
using kestrine::testing::TempTree;

// Answers for well-formed journals with values that break a rule. Journals of the wrong form get
// the general metadata message instead.
const std::string kInvalidJournal =
    "The pending save-restore journal is invalid or unsupported. All folders were preserved and server launch remains "
    "blocked.";

// A record that passes the value checks: the ids use only letters and hyphens, the hashes are
// lower-case hex, and the before and after values differ. The initializers are positional, so they
// must follow the field order of PendingRecord. The backslashes and the "ö" are there to test how
// text is written to JSON.
PendingRecord sample_journal() {
  return PendingRecord{1,
                       "restore-abc",
                       sha256_hex("installation"),
                       "C:\\Servers\\One",
                       "/srv/data",
                       "/srv/data/Saves/Wörld",
                       "backup-before",
                       sha256_hex("before manifest"),
                       "backup-after",
                       sha256_hex("after manifest"),
                       sha256_hex("before world"),
                       sha256_hex("after world")};
}

// A store folder with the journal's workspace in it.
fs::path journal_store(const TempTree& tree, const std::string& transaction_id = "restore-abc") {
  // make_dir returns the workspace, so going up two levels, past the transaction and past
  // "transactions", gives the store. Reading a journal fails if its workspace folder does not
  // exist.
  return tree.make_dir("store/transactions/" + transaction_id).parent_path().parent_path();
}

// Takes the journal through its whole life: written, read, not overwritten, read in array form,
// and finally absent.
TEST(PendingJournalTest, IsWrittenOncePrettyAndReadBackInEitherForm) {
  TempTree tree;
  const fs::path store = journal_store(tree);
  const PendingRecord record = sample_journal();
  auto revision = write_pending_restore(store, record);
  ASSERT_TRUE(revision) << revision.error().message;
  const std::string text = read_file(store / "pending.json");
  EXPECT_EQ(*revision, sha256_hex(text));
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 1,\n  \"transactionId\": \"restore-abc\",\n"));
  // Each backslash is doubled in the JSON text, and the C++ literal doubles it once more.
  EXPECT_NE(text.find("\n  \"installationRoot\": \"C:\\\\Servers\\\\One\",\n"), std::string::npos);
  // Letters outside ASCII stay as they are and are not turned into escapes.
  EXPECT_NE(text.find("\"saveDirectory\": \"/srv/data/Saves/Wörld\""), std::string::npos);
  // The text ends at the closing brace, without a final newline.
  EXPECT_TRUE(text.ends_with("\"\n}"));

  auto read = read_pending_restore(store);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->revision, *revision);
  EXPECT_EQ((*read)->record.after_backup_id, "backup-after");

  // Never replaced: the second write fails and the first journal stays.
  PendingRecord other = record;
  other.transaction_id = "restore-other";
  auto again = write_pending_restore(store, other);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Recovery metadata already exists. Its contents were preserved.");
  EXPECT_EQ(read_file(store / "pending.json"), text);

  // The array form of the twelve values in field order reads alike.
  fs::remove(store / "pending.json");
  // Position alone gives each value its meaning here, so the order must match the record. The
  // one-letter paths show that reading does not ask for absolute ones.
  const std::string array = "[1,\"restore-abc\",\"" + record.installation_id + "\",\"r\",\"d\",\"s\",\"backup-b\",\"" +
                            record.before_backup_revision + "\",\"backup-a\",\"" + record.after_backup_revision +
                            "\",\"" + record.before_world_revision + "\",\"" + record.after_world_revision + "\"]";
  tree.write("store/pending.json", array);
  auto from_array = read_pending_restore(store);
  ASSERT_TRUE(from_array) << from_array.error().message;
  ASSERT_TRUE(*from_array);
  EXPECT_EQ((*from_array)->record.installation_root, "r");
  // The revision is the hash of the file as stored. The same values in the other form would give a
  // different revision.
  EXPECT_EQ((*from_array)->revision, sha256_hex(array));

  fs::remove(store / "pending.json");
  // A missing journal succeeds with an empty optional, so callers must check both layers.
  auto none = read_pending_restore(store);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Separates three stages that fail with different messages: the form of the JSON, the values in
// it, and the workspace on disk.
TEST(PendingJournalTest, RefusesBadFormsAndValuesAndKeepsTheFile) {
  TempTree tree;
  const fs::path store = journal_store(tree);
  const std::string good = json::to_checked_text(sample_journal(), json::kPretty).value();
  // Changes the record and then serializes it, which gives correct JSON with a wrong value.
  auto edited = [](const std::function<void(PendingRecord&)>& change) {
    PendingRecord record = sample_journal();
    change(record);
    return json::to_checked_text(record, json::kPretty).value();
  };
  // Edits the text directly, for forms the serializer would not write, such as a repeated key.
  // Only the first match is replaced, and the searched text must occur in the good journal, since
  // replace throws when given the position of a failed find.
  auto replaced = [&good](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string form(kInvalidRecoveryMetadataMessage);
  // The lengths 80 and 81 mark the limit of an id: 81 bytes are an invalid value, while 80 pass
  // and fail only later because no such workspace exists.
  const struct {
    const char* label;
    std::string text;
    std::string message;
  } cases[] = {
      {"an extra key", replaced("{\n", "{\n  \"extra\": 1,\n"), form},
      {"a repeated key", replaced("{\n", "{\n  \"transactionId\": \"restore-abc\",\n"), form},
      {"a missing key", replaced("  \"schemaVersion\": 1,\n", ""), form},
      {"a null text", replaced("\"restore-abc\"", "null"), form},
      {"a version of 1.0", replaced("\"schemaVersion\": 1,", "\"schemaVersion\": 1.0,"), form},
      {"version 2", edited([](PendingRecord& r) { r.schema_version = 2; }), kInvalidJournal},
      {"an empty transaction", edited([](PendingRecord& r) { r.transaction_id = ""; }), kInvalidJournal},
      {"a transaction of 81 bytes", edited([](PendingRecord& r) { r.transaction_id = std::string(81, 'a'); }),
       kInvalidJournal},
      {"an underscore", edited([](PendingRecord& r) { r.before_backup_id = "backup_b"; }), kInvalidJournal},
      {"a dot", edited([](PendingRecord& r) { r.after_backup_id = "backup.a"; }), kInvalidJournal},
      {"the same backup twice", edited([](PendingRecord& r) { r.after_backup_id = r.before_backup_id; }),
       kInvalidJournal},
      {"an upper-case installation id",
       edited([](PendingRecord& r) { r.installation_id = std::string(64, 'A'); }), kInvalidJournal},
      {"an upper-case revision", edited([](PendingRecord& r) { r.after_world_revision[0] = 'F'; }), kInvalidJournal},
      {"the same world twice",
       edited([](PendingRecord& r) { r.after_world_revision = r.before_world_revision; }), kInvalidJournal},
      {"a missing workspace", edited([](PendingRecord& r) { r.transaction_id = std::string(80, 'w'); }),
       "Could not inspect " + (store / "transactions" / std::string(80, 'w')).string() +
           ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(store / "pending.json");
    tree.write("store/pending.json", c.text);
    auto refused = read_pending_restore(store);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message);
    // Refusing must not repair, rewrite or remove the file.
    EXPECT_EQ(read_file(store / "pending.json"), c.text);
  }

  // A folder or a link named pending.json is a journal that cannot be read.
  fs::remove(store / "pending.json");
  fs::create_directory(store / "pending.json");
  auto folder = read_pending_restore(store);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "Refusing to replace a folder: " + (store / "pending.json").string());
  fs::remove(store / "pending.json");
  // The target does not exist, yet the answer names the link and is not "no journal". A dangling
  // link must not pass for an absent file.
  fs::create_symlink(tree.path("elsewhere"), store / "pending.json");
  auto link = read_pending_restore(store);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message, "Refusing to update through a linked path: " + (store / "pending.json").string());
}

// The owner check compares the installation id, its folder, the data folder and the selected save
// folder. A record matching in all four passes, and then one is changed at a time.
TEST(PendingJournalTest, BelongsOnlyToItsInstallationDataFolderAndSaveFolder) {
  ServerWorld world;
  const ServerTarget server = world.lock();
  PendingRecord mine = sample_journal();
  mine.installation_id = server.installation_id;
  mine.installation_root = server.root;
  mine.data_directory = server.data_directory;
  mine.save_directory = world.save.string();
  EXPECT_TRUE(check_pending_owner(server, world.save, mine));

  // One message serves all the mismatches, so it does not tell which of the values differed.
  const std::string other =
      "The pending restore belongs to a different installation or selected save folder. Read pending recovery for its "
      "original profile; current files were preserved.";
  // The first three cases change the record, and the last two change the selected folder instead.
  // The letter-case change shows that paths are compared exactly. The byte 0xFF never occurs in
  // valid UTF-8, and such a path counts as a mismatch, not as an error of its own.
  const struct {
    const char* label;
    std::function<void(PendingRecord&)> change;
    fs::path save;
  } cases[] = {
      {"another installation id", [](PendingRecord& r) { r.installation_id = sha256_hex("other"); }, world.save},
      {"another installation folder", [](PendingRecord& r) { r.installation_root += "2"; }, world.save},
      {"the data folder in another letter case",
       [](PendingRecord& r) { r.data_directory = r.data_directory.substr(0, r.data_directory.size() - 4) + "DATA"; },
       world.save},
      {"another save folder", [](PendingRecord&) {}, world.server.data() / "Saves/Other"},
      {"a save folder that is not Unicode", [](PendingRecord&) {}, world.server.data() / "Saves/\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh copy, so that one case's change does not carry over into the next.
    PendingRecord record = mine;
    c.change(record);
    auto refused = check_pending_owner(server, c.save, record);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, other);
  }
}

// The two names are matched exactly and each must be a real folder. Neither has to be there, so an
// empty workspace is accepted too.
TEST(RestoreWorkspaceTest, HoldsOnlyStagedAndDisplacedFolders) {
  TempTree tree;
  const fs::path workspace = tree.make_dir("restore-1");
  const std::string unrecognized =
      "The restore workspace contains unrecognized files. All files were preserved; recovery cannot guess their "
      "ownership.";
  // The arrange functions run inside the loop, after the workspace has been emptied, and not when
  // this table is built.
  const struct {
    const char* label;
    std::function<void()> arrange;
    std::string message;  // empty: accepted
  } cases[] = {
      {"an empty workspace", [] {}, ""},
      {"only staged", [&] { tree.make_dir("restore-1/staged"); }, ""},
      {"both folders", [&] { tree.make_dir("restore-1/staged"); tree.make_dir("restore-1/displaced"); }, ""},
      {"a third entry",
       [&] {
         tree.make_dir("restore-1/staged");
         tree.make_dir("restore-1/displaced");
         tree.write("restore-1/finished.json", "{}");
       },
       unrecognized},
      {"another letter case", [&] { tree.make_dir("restore-1/Staged"); }, unrecognized},
      {"a file named staged", [&] { tree.write("restore-1/staged", ""); },
       "Expected a folder at " + (workspace / "staged").string()},
      {"a link named displaced", [&] { fs::create_directory_symlink(tree.make_dir("x"), workspace / "displaced"); },
       "Refusing to update through a linked path: " + (workspace / "displaced").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears only the workspace. The folder the link points to lies outside it.
    fs::remove_all(workspace);
    fs::create_directory(workspace);
    c.arrange();
    auto scanned = scan_restore_workspace(workspace);
    if (c.message.empty()) {
      EXPECT_TRUE(scanned) << scanned.error().message;
    } else {
      ASSERT_FALSE(scanned);
      EXPECT_EQ(scanned.error().message, c.message);
    }
  }
}

}  // namespace
}  // namespace kestrine
