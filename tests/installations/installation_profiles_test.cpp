/*
 * Checks how a list of game installations is kept in a JSON file, using a temporary directory tree
 * that is new for each fixture test. A read returns the list with a revision, which is the SHA-256
 * of the file's bytes or nothing when there is no file. A write must present the revision it was
 * based on and is refused when the stored file no longer matches, so several tests chain calls by
 * passing one result's revision into the next write. Tests of refused writes also check that the
 * stored bytes stayed as they were. Two tests near the end repeat a write with a crash or a
 * failure injected at operation 1, 2, 3 and so on, until the write finishes before reaching that
 * operation.
 */
#include "installations/installation_profiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fault_injection.h"
#include "base/sha256.h"
#include "fixtures/temp_tree.h"

namespace kestrine::installations {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempTree;

// One message covers three situations: a write without a revision when a file exists, a write with
// the wrong revision, and a writer that gets the lock after a competitor has already saved.
const std::string kChanged = "Installation profiles changed since they were loaded. Reload them before saving again.";

// Builds the complete message around a detail, for tests that compare it exactly. The detail
// carries no final full stop, because the wrapper adds one.
std::string rejection(std::string_view detail) {
  return "installation-profiles.json has invalid or unsupported data: " + std::string(detail) +
         ". The saved file was preserved.";
}

// A record that passes the list's rules, for a folder that need not exist.
Target record(std::string_view folder, std::string name = "Sons") {
  // The ID is derived from the same folder as the path, and the player executable goes with the
  // Player kind, so the ID and kind checks pass. Nothing is created on disk, so a write that has
  // to inspect such a record as a new installation will refuse it.
  const std::string executable = std::string(folder) + "/SonsOfTheForest.exe";
  return Target{installation_identity(folder), std::move(name), executable, TargetKind::Player};
}

// GoogleTest constructs a new fixture object for each test, so files, locks and links left by one
// test are not seen by the next.
class ProfilesTest : public ::testing::Test {
 protected:
  // Must stay the first member: the two paths below are initialised from it, and members are
  // initialised in the order they are declared.
  TempTree tree;
  // The fixture computes this path without creating the folder. The tests of a first read and a
  // first write depend on it being absent, and tests that need it earlier create it themselves.
  const fs::path folder = tree.path("home/.config/com.tolvern.corvane.modmanager");
  const fs::path file = folder / "installation-profiles.json";

  // A player installation on disk and its record as the page would add it.
  Target installation(std::string_view name, std::string_view executable = "SonsOfTheForest.exe") const {
    // Two bytes are enough here: MZ is the signature Windows executables begin with. The file has
    // to exist before the call below, which takes the record from an inspection of the path on
    // disk.
    tree.write("games/" + std::string(name) + "/" + std::string(executable), "MZ");
    return inspect_installation((tree.path("games") / name / executable).string()).value().target;
  }

  // Directory iteration has no specified order, so the names are sorted to give a stable result.
  // The folder must exist, because this iterator constructor throws when it cannot open it.
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The null revision is what tells a missing file from a stored empty list, which has a hash. The
// checks on the folder and its parent show that reading has no side effects on disk.
TEST_F(ProfilesTest, NoFolderReadsAsTheEmptyListAndCreatesNothing) {
  auto read = load_installation_profiles(nullptr);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(json::to_text(*read),
            R"({"registry":{"schemaVersion":1,"selectedId":null,"targets":[]},"revision":null,"selected":null})");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(tree.path("home/.config")));
}

// No revision means that the caller expects no file. That holds for the first write, and the same
// call is refused afterwards because a file now exists, even though the list it offers is
// identical.
TEST_F(ProfilesTest, FirstWriteWithNoRevisionWorksOnce) {
  Target sons = installation("Sons");
  Registry list{1, sons.id, {sons}};
  auto written = write_registry_file(folder, std::nullopt, list);
  ASSERT_TRUE(written) << written.error().message;
  const std::string bytes = read_file(file);
  // The revision is computed over the exact stored bytes, so a change in whitespace alone would
  // also make an older revision stale.
  EXPECT_EQ(written->revision, sha256_hex(bytes));
  ASSERT_TRUE(written->selected);
  EXPECT_TRUE(written->selected->available);
  EXPECT_EQ(written->selected->root, tree.path("games/Sons").string());
  // Pins the layout byte for byte: two-space indentation, fixed key order, kind in lower case and
  // no newline at the end. The name comes from the inspection and not from the folder, which is
  // called just Sons.
  EXPECT_EQ(bytes, "{\n  \"schemaVersion\": 1,\n  \"selectedId\": \"" + sons.id +
                       "\",\n  \"targets\": [\n    {\n      \"id\": \"" + sons.id +
                       "\",\n      \"name\": \"Sons of the Forest\",\n      \"executable\": " +
                       json::quote(sons.executable) + ",\n      \"kind\": \"player\"\n    }\n  ]\n}");
  // Loading takes no folder argument, so equality here also shows that it finds the same folder as
  // the fixture's path.
  EXPECT_EQ(load_installation_profiles(nullptr).value(), *written);

  EXPECT_EQ(write_registry_file(folder, std::nullopt, list).error().message, kChanged);
  EXPECT_EQ(write_registry_file(folder, sha256_hex("other"), list).error().message, kChanged);
  // The same list again keeps the revision.
  EXPECT_EQ(write_registry_file(folder, written->revision, list)->revision, written->revision);
  // An empty list stays on one line as [] instead of being opened and closed on separate lines.
  EXPECT_EQ(encode_registry(Registry{}), "{\n  \"schemaVersion\": 1,\n  \"selectedId\": null,\n  \"targets\": []\n}");
}

// The callback runs once for each successful load or write and receives the selection as it stands
// after that operation. An empty selection is passed on too, so a receiver can drop what it held
// before.
TEST_F(ProfilesTest, GrantSeesTheSelectionOfEverySuccessfulReadAndWrite) {
  Target sons = installation("Sons");
  std::vector<std::optional<TargetInspection>> granted;
  auto grant = [&](const std::optional<TargetInspection>& selected) { granted.push_back(selected); };
  ASSERT_TRUE(load_installation_profiles(grant));
  auto written = write_installation_profiles(std::nullopt, Registry{1, sons.id, {sons}}, grant);
  ASSERT_TRUE(written) << written.error().message;
  // Refused because a file exists by now and no revision is given. The count of two below shows
  // that the refused write did not reach the callback.
  EXPECT_FALSE(write_installation_profiles(std::nullopt, Registry{}, grant));
  ASSERT_EQ(granted.size(), 2u);
  EXPECT_EQ(granted[0], std::nullopt);
  EXPECT_EQ(granted[1], written->selected);

  // An unfinished JSON object makes the load fail. The count stays at two, so an unreadable file
  // does not report an empty selection in place of the last good one.
  tree.write("home/.config/com.tolvern.corvane.modmanager/installation-profiles.json", "{");
  EXPECT_FALSE(load_installation_profiles(grant));
  EXPECT_EQ(granted.size(), 2u);
}

// One row of the table: the bytes to store and a fragment that the message must contain. A
// fragment is enough because parser messages can go on with further text, such as a line and
// column.
struct BadFile {
  const char* what;
  std::string bytes;
  std::string detail;
};

// A file that cannot be understood may still hold data the user wants, so neither a read nor a
// write may replace it. Each row is stored, read once, and then offered two writes.
TEST_F(ProfilesTest, RejectedFileIsKeptAndBlocksWrites) {
  const Target a = record("/games/a");
  const Target b = record("/games/b");
  // The extra text goes in just before the closing brace, which lets a row add an unknown key to a
  // target that is otherwise valid.
  auto target_json = [](const Target& t, std::string_view extra = "") {
    return "{\"id\":\"" + t.id + "\",\"name\":" + json::quote(t.name) + ",\"executable\":" + json::quote(t.executable) +
           ",\"kind\":\"player\"" + std::string(extra) + "}";
  };
  // Holds 33 valid targets, one above the limit of 32, so the count is the only thing wrong with
  // that row.
  std::string many;
  for (int i = 0; i < 33; ++i) many += (i ? "," : "") + target_json(record("/games/" + std::to_string(i)));
  Target upper_id = a;
  // IDs are compared with letter case, so the same ID in capitals no longer matches its path. The
  // cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper_id.id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Target game_exe = a;
  game_exe.executable = "/games/a/Game.exe";

  // Two rows depend on exact positions. In the first, the closing quote of "x" is the 53rd
  // character, which gives column 53. In the last, the empty list takes 50 bytes and is padded
  // with 65537 - 50 spaces to 65537 bytes, one more than 64 KiB.
  const std::vector<BadFile> cases = {
      {"extra top-level key", "{\"schemaVersion\":1,\"selectedId\":null,\"targets\":[],\"x\":1}",
       "unknown field `x`, expected one of `schemaVersion`, `selectedId`, `targets` at line 1 column 53"},
      {"extra target key", "{\"schemaVersion\":1,\"selectedId\":null,\"targets\":[" + target_json(a, ",\"y\":2") + "]}",
       "unknown field `y`"},
      {"missing selectedId", "{\"schemaVersion\":1,\"targets\":[]}", "missing field `selectedId`"},
      {"duplicated key", "{\"schemaVersion\":1,\"schemaVersion\":1,\"selectedId\":null,\"targets\":[]}",
       "duplicate field `schemaVersion`"},
      {"kind in another case",
       "{\"schemaVersion\":1,\"selectedId\":null,\"targets\":[{\"id\":\"" + a.id +
           "\",\"name\":\"n\",\"executable\":\"/games/a/SonsOfTheForest.exe\",\"kind\":\"Player\"}]}",
       "unknown variant `Player`, expected `player` or `server`"},
      {"trailing text", "{\"schemaVersion\":1,\"selectedId\":null,\"targets\":[]} x", "trailing characters"},
      {"byte-order mark", "\xEF\xBB\xBF{\"schemaVersion\":1,\"selectedId\":null,\"targets\":[]}", "at line 1 column 1"},
      {"schema 2", "{\"schemaVersion\":2,\"selectedId\":null,\"targets\":[]}",
       "expected schema version 1 and at most 32 installations"},
      {"33 targets", "{\"schemaVersion\":1,\"selectedId\":null,\"targets\":[" + many + "]}",
       "expected schema version 1 and at most 32 installations"},
      {"Game.exe", "{\"schemaVersion\":1,\"selectedId\":null,\"targets\":[" + target_json(game_exe) + "]}",
       "Select SonsOfTheForest.exe or SonsOfTheForestDS.exe"},
      {"upper-case id", "{\"schemaVersion\":1,\"selectedId\":null,\"targets\":[" + target_json(upper_id) + "]}",
       "an installation ID or kind does not match its executable path"},
      {"unknown selection", "{\"schemaVersion\":1,\"selectedId\":\"" + b.id + "\",\"targets\":[" + target_json(a) + "]}",
       "the selected installation does not exist in the registry"},
      {"too large", "{\"schemaVersion\":1,\"selectedId\":null,\"targets\":[]}" + std::string(65537 - 50, ' '),
       "the file exceeds 64 KiB"},
  };
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.what);
    tree.write("home/.config/com.tolvern.corvane.modmanager/installation-profiles.json", c.bytes);
    auto read = read_registry_file(folder);
    ASSERT_FALSE(read);
    const std::string& message = read.error().message;
    EXPECT_TRUE(message.starts_with("installation-profiles.json has invalid or unsupported data: ")) << message;
    EXPECT_TRUE(message.ends_with(". The saved file was preserved.")) << message;
    EXPECT_NE(message.find(c.detail), std::string::npos) << message;

    // Tries a write with no revision and one with the true hash of the bad bytes. Both must give
    // the read's own message, so the content is judged before the revision: otherwise the first
    // would answer that the profiles had changed.
    for (const auto& revision : {std::optional<std::string>(), std::optional<std::string>(sha256_hex(c.bytes))}) {
      auto written = write_registry_file(folder, revision, Registry{});
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().message, message);
    }
    EXPECT_EQ(read_file(file), c.bytes);
  }
}

TEST_F(ProfilesTest, FileOfExactly64KiBIsRead) {
  std::string bytes = "{\"schemaVersion\":1,\"selectedId\":null,\"targets\":[]}";
  // The empty list is 50 bytes long, so 65486 newlines bring it to 65536. Whitespace after the
  // JSON value is accepted, and the size limit includes its upper bound.
  bytes += std::string(65536 - bytes.size(), '\n');
  tree.write("home/.config/com.tolvern.corvane.modmanager/installation-profiles.json", bytes);
  auto read = read_registry_file(folder);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->revision, sha256_hex(bytes));
}

struct ListCase {
  const char* what;
  Registry registry;
  std::string detail;  // empty: valid
};

// Applies the rules to lists in memory, with no file involved, and compares whole messages. Where
// a row breaks more than one rule, the expected text also fixes which check answers first.
TEST(ValidateRegistry, TheListsRules) {
  auto named = [](std::string name) { return Registry{1, std::nullopt, {record("/g/a", std::move(name))}}; };
  std::vector<Target> thirty_two;
  for (int i = 0; i < 32; ++i) thirty_two.push_back(record("/g/" + std::to_string(i)));
  std::vector<Target> thirty_three = thirty_two;
  thirty_three.push_back(record("/g/x"));
  // Changes the kind alone. The executable is still the player's, so the two disagree.
  Target server = record("/g/a");
  server.kind = TargetKind::Server;
  // A consistent server record whose folder differs from /g/a only in letter case. It is refused
  // as a second entry for one folder, so case does not make folders distinct, and a player and a
  // server cannot share one either.
  Target same_folder_server = record("/g/A");
  same_folder_server.executable = "/g/A/SonsOfTheForestDS.exe";
  same_folder_server.kind = TargetKind::Server;

  const std::string names = "installation names must contain 1 to 64 characters without control characters";
  // Name length is counted in characters: 63 x's and one é are 64 characters but 65 bytes in
  // UTF-8, and pass. A name made up of spaces counts as empty, including the Unicode spaces, while
  // a leading space before other text is kept. The relative executable also has a wrong ID, yet
  // the answer is about the path, so the path is checked first.
  const std::vector<ListCase> cases = {
      {"64 characters", named(std::string(63, 'x') + "\u00e9"), ""},
      {"65 characters", named(std::string(65, 'x')), names},
      {"leading space kept", named(" Sons"), ""},
      {"empty", named(""), names},
      {"only spaces", named("   "), names},
      {"only Unicode spaces", named("\u3000\u00a0"), names},
      {"line break", named("Sons\nForest"), names},
      {"C1 control", named("Sons\u0085"), names},
      {"32 installations", Registry{1, std::nullopt, thirty_two}, ""},
      {"33 installations", Registry{1, std::nullopt, thirty_three},
       "expected schema version 1 and at most 32 installations"},
      {"schema 0", Registry{0, std::nullopt, {}}, "expected schema version 1 and at most 32 installations"},
      {"kind does not follow the executable", Registry{1, std::nullopt, {server}},
       "an installation ID or kind does not match its executable path"},
      {"one folder twice", Registry{1, std::nullopt, {record("/g/a"), same_folder_server}},
       "each installation folder may appear only once"},
      {"relative executable", Registry{1, std::nullopt, {Target{"x", "n", "g/SonsOfTheForest.exe", TargetKind::Player}}},
       "Select an ordinary absolute path to the game or dedicated-server executable"},
      {"no selection and no targets", Registry{1, std::nullopt, {}}, ""},
      {"selection of nothing", Registry{1, std::string("x"), {}}, "the selected installation does not exist in the registry"},
  };
  for (const ListCase& c : cases) {
    auto valid = validate_registry(c.registry);
    if (c.detail.empty()) {
      EXPECT_TRUE(valid) << c.what << ": " << valid.error().message;
    } else {
      ASSERT_FALSE(valid) << c.what;
      EXPECT_EQ(valid.error().message, rejection(c.detail)) << c.what;
    }
  }
}

TEST_F(ProfilesTest, OversizedNewListIsRefusedAndChangesNothing) {
  std::vector<Target> targets;
  // Each executable path has at least 1 + 2000 + 1 + 20 = 2022 characters, so 32 of them take at
  // least 64704 of the 65536 bytes. The 26 bytes left per target cannot hold the keys and the ID.
  for (int i = 0; i < 32; ++i) targets.push_back(record("/" + std::string(2000, 'a') + std::to_string(i)));
  // The list obeys the rules above, so the refusal below comes from the encoded size alone. None
  // of these folders exists, yet the answer concerns the size, so that check comes before new
  // installations are inspected.
  ASSERT_TRUE(validate_registry(Registry{1, std::nullopt, targets}));
  ASSERT_TRUE(write_registry_file(folder, std::nullopt, Registry{}));
  const std::string before = read_file(file);
  EXPECT_EQ(write_registry_file(folder, sha256_hex(before), Registry{1, std::nullopt, targets}).error().message,
            "Installation profiles exceed the 64 KiB limit. No changes were saved.");
  EXPECT_EQ(read_file(file), before);
}

// A target whose ID is already stored counts as kept. It may be renamed without touching the disk,
// but its executable and kind are fixed. A target with a new ID must pass inspection.
TEST_F(ProfilesTest, KeptInstallationsKeepExecutableAndKindNewOnesMustBeAvailable) {
  Target sons = installation("Sons");
  auto first = write_registry_file(folder, std::nullopt, Registry{1, std::nullopt, {sons}});
  ASSERT_TRUE(first) << first.error().message;
  fs::remove(tree.path("games/Sons/SonsOfTheForest.exe"));

  // Renaming a kept installation needs no inspection, even when it has gone.
  Target renamed = sons;
  renamed.name = "Old copy";
  auto second = write_registry_file(folder, first->revision, Registry{1, std::nullopt, {renamed}});
  ASSERT_TRUE(second) << second.error().message;

  Target recased = renamed;
  // The same folder gives the same ID, and the rules accept the file name in lower case, so this
  // reaches the comparison with the stored record. That comparison is exact, and a difference in
  // case counts as a change.
  recased.executable = tree.path("games/Sons/sonsoftheforest.exe").string();
  EXPECT_EQ(write_registry_file(folder, second->revision, Registry{1, std::nullopt, {recased}}).error().message,
            "A saved installation's executable and kind cannot be changed. Remove it and add the new executable "
            "instead.");

  // The folder exists but holds no executable, so the inspection of this new target fails. The
  // kept target beside it is also unavailable and does not prevent the save.
  tree.make_dir("games/Missing");
  Target missing = record(tree.path("games/Missing").string(), "Missing one");
  const std::string before = read_file(file);
  EXPECT_EQ(write_registry_file(folder, second->revision, Registry{1, std::nullopt, {renamed, missing}}).error().message,
            "Could not add Missing one: The installation executable is missing: " + missing.executable);
  EXPECT_EQ(read_file(file), before);
}

// Availability is required when the selection moves to another installation, not when it stays.
// Otherwise a user whose selected game had been removed could not save any other change to the
// list.
TEST_F(ProfilesTest, ChoosingAnUnavailableSelectionFailsKeepingOneDoesNot) {
  Target a = installation("A");
  Target b = installation("B");
  auto written = write_registry_file(folder, std::nullopt, Registry{1, a.id, {a, b}});
  ASSERT_TRUE(written) << written.error().message;
  fs::remove(tree.path("games/B/SonsOfTheForest.exe"));

  auto select_b = write_registry_file(folder, written->revision, Registry{1, b.id, {a, b}});
  ASSERT_FALSE(select_b);
  EXPECT_EQ(select_b.error().message, "Could not select " + b.name +
                                          ": The installation executable is missing: " + b.executable);

  fs::remove(tree.path("games/A/SonsOfTheForest.exe"));
  // The revision from the first write is still valid here, because the refused selection of B left
  // the file alone. The result reports the selected installation as unavailable instead of
  // failing.
  auto kept = write_registry_file(folder, written->revision, Registry{1, a.id, {a, b}});
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_FALSE(kept->selected->available);
  auto cleared = write_registry_file(folder, kept->revision, Registry{1, std::nullopt, {a, b}});
  ASSERT_TRUE(cleared) << cleared.error().message;
  EXPECT_EQ(cleared->selected, std::nullopt);
}

TEST_F(ProfilesTest, WritersExcludeEachOther) {
  // The lock is taken directly, before any write has had a chance to create the folder.
  fs::create_directories(folder);
  {
    // The lock lasts as long as this object, and the enclosing block releases it before the race
    // below. The write does not wait for it: it fails at once with the system's error 11.
    auto held = lock_installation_profiles(folder);
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ(write_registry_file(folder, std::nullopt, Registry{}).error().message,
              "Could not lock installation profiles. Another save may be running: Resource temporarily unavailable "
              "(os error 11)");
  }
  EXPECT_FALSE(fs::exists(file));

  // Writers started together: one wins, the other is locked out or finds the file changed.
  for (int round = 0; round < 20; ++round) {
    // Each round must start without a file, because both writers give no revision and would
    // otherwise both be refused.
    fs::remove(file);
    std::atomic<bool> go{false};
    // Each thread stores into its own slot, and the slots are read after both joins, so they need
    // no lock of their own.
    Result<InstallationProfilesRead> results[2] = {fail("not run"), fail("not run")};
    std::thread writers[2];
    for (int i = 0; i < 2; ++i) {
      writers[i] = std::thread([&, i] {
        // Both threads spin here until the flag is set, so that thread start-up time does not
        // decide the winner and the two writes are likely to overlap.
        while (!go.load()) {
        }
        results[i] = write_registry_file(folder, std::nullopt, Registry{});
      });
    }
    go = true;
    for (auto& writer : writers) writer.join();
    // Fails when both writers succeed and also when both are refused. The lists are identical, so
    // comparing the file's content could not reveal a double success.
    ASSERT_NE(results[0].has_value(), results[1].has_value()) << "round " << round;
    const auto& loser = results[0] ? results[1] : results[0];
    EXPECT_TRUE(loser.error().message == kChanged ||
                loser.error().message.starts_with("Could not lock installation profiles. Another save may be running: "))
        << loser.error().message;
  }
}

TEST_F(ProfilesTest, LockThatIsAFolderRefusesEveryWrite) {
  // A folder in the lock's place cannot serve as the lock file. The write must stop there and not
  // go on unlocked.
  fs::create_directories(folder / ".installation-profiles.lock");
  EXPECT_EQ(write_registry_file(folder, std::nullopt, Registry{}).error().message,
            "Refusing to replace a folder: " + (folder / ".installation-profiles.lock").string());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ProfilesTest, LinkedProfileFolderIsRefused) {
  tree.make_dir("elsewhere");
  // Only the parent is created, because the profile folder's own name is about to become the link.
  fs::create_directories(folder.parent_path());
  fs::create_directory_symlink(tree.path("elsewhere"), folder);
  const std::string refusal = "Refusing to update through a linked path: " + folder.string();
  EXPECT_EQ(read_registry_file(folder).error().message, refusal);
  EXPECT_EQ(write_registry_file(folder, std::nullopt, Registry{}).error().message, refusal);
  EXPECT_TRUE(fs::is_empty(tree.path("elsewhere")));
}

// ~/.config a link to a folder elsewhere is where the user keeps it: the list is kept there. A
// link at the program's own folder stays refused (above).
TEST_F(ProfilesTest, AConfigHomeThatIsALinkHoldsTheList) {
  const fs::path real = tree.make_dir("other-disk/config");
  fs::create_symlink(real, tree.path("home/.config"));
  Target sons = installation("Sons");
  auto written = write_installation_profiles(std::nullopt, Registry{1, sons.id, {sons}}, nullptr);
  ASSERT_TRUE(written) << written.error().message;
  // Looks through the real directory, which shows that the link was followed and not replaced by a
  // new folder.
  EXPECT_TRUE(fs::is_regular_file(real / "com.tolvern.corvane.modmanager/installation-profiles.json"));
  EXPECT_EQ(load_installation_profiles(nullptr).value(), *written);
}

// Stops the write at every mutating operation, as if the process died there: the stored file is
// then the old list or the new one, and the next run reads it and writes again.
TEST_F(ProfilesTest, CrashAtAnyOperationLeavesTheOldOrTheNewFile) {
  Target a = installation("A");
  Target b = installation("B");
  const Registry old_list{1, a.id, {a}};
  const Registry new_list{1, b.id, {a, b}};
  for (bool first_write : {true, false}) {
    // There is no fixed number of operations to keep up to date: n grows until a write finishes
    // without reaching operation n. A failed ASSERT returns from the test, so the loop does not
    // run on after an error.
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE(::testing::Message() << (first_write ? "first write" : "replacing write") << ", crash at " << n);
      fs::remove_all(tree.path("home/.config"));
      std::optional<std::string> revision;
      // The old list is saved before the plan exists, so its operations are not counted or
      // interrupted.
      if (!first_write) revision = write_registry_file(folder, std::nullopt, old_list).value().revision;
      bool reached = false;
      {
        // The plan applies within this block. The read and the write after it run normally and
        // stand for the next start of the program.
        auto plan = FaultPlan::crash_at(n);
        auto result = write_registry_file(folder, revision, new_list);
        reached = plan.reached();
        if (!reached) {
          ASSERT_TRUE(result) << result.error().message;
        }
      }
      auto stored = read_registry_file(folder);
      ASSERT_TRUE(stored) << stored.error().message;
      if (stored->revision) {
        const std::string bytes = read_file(file);
        // A replacing write may leave either complete list. With a first write there is no old
        // list, so a file that exists must hold the new one; no file at all is accepted in that
        // case alone.
        EXPECT_TRUE(bytes == encode_registry(new_list) || (!first_write && bytes == encode_registry(old_list)));
      } else {
        EXPECT_TRUE(first_write);
      }
      // Whatever was left, the next run goes on from what it reads.
      auto next = write_registry_file(folder, stored->revision, new_list);
      ASSERT_TRUE(next) << next.error().message;
      // The next write also removes any staging file the crash left.
      if (fs::exists(folder)) {
        for (const std::string& name : folder_entries()) {
          EXPECT_TRUE(name == "installation-profiles.json" || name == ".installation-profiles.lock") << name;
        }
      }
      if (!reached) break;
    }
  }
}

// Only ordinary files named as this program names its staging files go; whatever else the user
// keeps there stays.
TEST_F(ProfilesTest, ASuccessfulWriteRemovesStagingFilesACrashLeft) {
  // A staging name is .tmp followed by six characters. The entries below each miss in one way:
  // .tmpshort has five, .tmpAb12Cd.bak goes on after the sixth, and .tmpFolder and .tmpLink00 fit
  // the pattern but are a folder and a link.
  ASSERT_TRUE(write_registry_file(folder, std::nullopt, Registry{}));
  const std::string prefix = "home/.config/com.tolvern.corvane.modmanager/";
  tree.write(prefix + ".tmpAb12Cd", "left by a crash");
  tree.write(prefix + ".tmpshort", "not our name");
  tree.write(prefix + ".tmpAb12Cd.bak", "not our name");
  tree.make_dir(prefix + ".tmpFolder");
  tree.write(prefix + "elsewhere/kept", "x");
  fs::create_symlink(tree.path(prefix + "elsewhere/kept"), tree.path(prefix + ".tmpLink00"));
  // The list is the same as the stored one, so the clean-up also happens when a save changes
  // nothing.
  ASSERT_TRUE(write_registry_file(folder, sha256_hex(read_file(file)), Registry{}));
  std::set<std::string> names;
  for (const std::string& name : folder_entries()) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"installation-profiles.json", ".installation-profiles.lock", ".tmpshort",
                                          ".tmpAb12Cd.bak", ".tmpFolder", "elsewhere", ".tmpLink00"}));
  EXPECT_EQ(read_file(tree.path(prefix + "elsewhere/kept")), "x");
}

// A failure (not a crash) at any operation leaves no staging file behind.
TEST_F(ProfilesTest, FailureAtAnyOperationCleansUp) {
  Target a = installation("A");
  ASSERT_TRUE(write_registry_file(folder, std::nullopt, Registry{}));
  const std::string before = read_file(file);
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    auto plan = FaultPlan::fail_at(n);
    auto result = write_registry_file(folder, sha256_hex(before), Registry{1, a.id, {a}});
    // Ends the loop once the write has fewer than n operations. The checks below do not demand an
    // error, because a write may succeed in spite of the injected failure.
    if (!plan.reached()) break;
    const std::string bytes = read_file(file);
    // Whenever the new list is in place, the write says so: a failed flush after the replace
    // does not make it "preserved", and the answer carries the failure to the page.
    if (bytes != before && !result) {
      // This is the one step at which the file may already be new while the write still reports an
      // error. Any earlier failure has to leave the old bytes in place.
      EXPECT_EQ(plan.stopped_at(), "sync folder");
      EXPECT_EQ(result.error().message,
                "installation-profiles.json was replaced, but the change could not be flushed to disk: Injected "
                "failure at sync folder");
    }
    if (!result) {
      if (bytes == before) {
        // With the old file still in place, the message must name the operation that failed, so
        // that the cause is not lost.
        EXPECT_NE(result.error().message.find("Injected failure at " + plan.stopped_at()), std::string::npos)
            << result.error().message;
      }
    }
    for (const std::string& name : folder_entries()) EXPECT_FALSE(name.starts_with(".tmp")) << name;
    // Back to the old file for the next round.
    tree.write("home/.config/com.tolvern.corvane.modmanager/installation-profiles.json", before);
  }
}

}  // namespace
}  // namespace kestrine::installations
