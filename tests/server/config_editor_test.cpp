/*
 * Checks edits to dedicatedserver.cfg at two levels. The ConfigTextTest cases work on text alone:
 * one value is replaced or appended, the other bytes stay, and the result gets a new revision. The
 * ConfigEditorTest cases run whole changes against a temporary server: guards compare the
 * revisions and look for running processes and a pending restore, then the old bytes are backed up
 * and the new file is moved into place. Refused changes must leave the configuration as it was.
 * Each request carries the revision the caller last read, so tests must update it after a
 * successful write.
 */
#include "server/config_editor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/fault_injection.h"
#include "base/json.h"
#include "base/sha256.h"
#include "fixtures/dedicated_server.h"
#include "server/game_settings.h"
#include "server/settings_commands.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using kestrine::testing::DedicatedServer;

// The UTF-8 byte-order mark, which an edit must neither drop nor move.
const std::string kBom = "\xEF\xBB\xBF";

// A text that does not parse is recorded as a failure and replaced by a default configuration, so
// the calling test goes on without reading an error as a value.
ServerConfig config_of(std::string_view text) {
  auto config = parse_server_config(text);
  EXPECT_TRUE(config) << config.error().message;
  return config ? *config : ServerConfig{};
}

TEST(ConfigTextTest, AValueIsReplacedOrAppendedKeepingEveryOtherByte) {
  // Each row gives the full text before and after, so any stray change in spacing, line ends or
  // key spelling shows. In the alias row, only 8 becomes 32 and the key stays maxplayers. Appended
  // properties go directly after the last value, before the line break that precedes the closing
  // brace.
  const struct {
    const char* label;
    std::string before;
    const char* name;
    const char* value;
    std::string after;
  } cases[] = {
      {"one line", "{\"MaxPlayers\":8,\"x\":1}", "MaxPlayers", "16", "{\"MaxPlayers\":16,\"x\":1}"},
      {"byte-order mark", kBom + "{\"MaxPlayers\":8}", "MaxPlayers", "16", kBom + "{\"MaxPlayers\":16}"},
      {"CRLF lines, spaces and a case alias",
       "{\r\n  \"maxplayers\" :  8 ,\r\n  \"Other\": [1,  2]\r\n}\r\n", "MaxPlayers", "32",
       "{\r\n  \"maxplayers\" :  32 ,\r\n  \"Other\": [1,  2]\r\n}\r\n"},
      {"a nested object as the value", "{\n  \"GameSettings\": {\n    \"a\": {\"b\": \"}\"}\n  },\n  \"x\": 1\n}",
       "GameSettings", "{}", "{\n  \"GameSettings\": {},\n  \"x\": 1\n}"},
      {"appended to one line", "{\"ServerName\":\"A\"}", "MaxPlayers", "16", "{\"ServerName\":\"A\",\"MaxPlayers\":16}"},
      {"appended to one property per line", "{\r\n  \"ServerName\": \"A\"\r\n}\r\n", "MaxPlayers", "16",
       "{\r\n  \"ServerName\": \"A\",\"MaxPlayers\":16\r\n}\r\n"},
      {"appended to an empty object", "{ }", "MaxPlayers", "16", "{\"MaxPlayers\":16 }"},
      {"appended after a byte-order mark", kBom + "{}\n", "LogFilesEnabled", "true",
       kBom + "{\"LogFilesEnabled\":true}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto replaced = replace_config_value(config_of(c.before), c.name, c.value);
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_EQ(replaced->text, c.after);
    // The revision is the SHA-256 of the complete new text, byte-order mark included.
    EXPECT_EQ(replaced->revision, sha256_hex(c.after));
  }
}

TEST(ConfigTextTest, AnEditMustStillReadAndFitInSixtyFourKiB) {
  // The replacement is valid JSON but not a valid setting, so the edit is refused with the message
  // for the configuration's own rule.
  auto zero = replace_config_value(config_of("{\"MaxPlayers\":8}"), "MaxPlayers", "0");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "dedicatedserver.cfg MaxPlayers must be a positive 32-bit integer.");

  std::string full = "{\"MaxPlayers\":8,\"Padding\":\"";
  // Fills up to exactly the limit: 27 bytes stand before the padding, 65507 x follow, and the
  // closing quote and brace make 65536. Changing 8 to 16 then adds one byte and goes over.
  full += std::string(65536 - full.size() - 2, 'x') + "\"}";
  ASSERT_EQ(full.size(), 65536u);
  auto grown = change_max_players(config_of(full), 16);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().message, "The settings change would make dedicatedserver.cfg exceed the 64 KiB limit.");
}

TEST(ConfigTextTest, IndentAndRawValue) {
  const ServerConfig config = config_of(
      "{\n  \"GameSettings\": {\"a\": 1},\n\t\"Custom\":\n\t\t{ },\"Last\" : null}");
  // The indent is the white space that starts the line on which the value begins, not the line of
  // its key. Custom's key has one tab, but its value stands on the next line after two. Last
  // shares that line and so gets the same two tabs.
  EXPECT_EQ(config_value_indent(config, "gamesettings").value(), "  ");
  EXPECT_EQ(config_value_indent(config, "Custom").value(), "\t\t");
  EXPECT_EQ(config_value_indent(config, "Last").value(), "\t\t");
  // An absent property is no error; it gives an empty optional, unlike the empty string for a
  // value on an unindented line.
  EXPECT_EQ(config_value_indent(config, "Missing").value(), std::nullopt);
  EXPECT_EQ(config_value_text(config, "GameSettings").value(), "{\"a\": 1}");
  EXPECT_EQ(config_value_text(config, "Last").value(), "null");
  EXPECT_EQ(config_value_indent(config_of("{\"A\":1}"), "A").value(), "");
}

TEST(ConfigTextTest, ValueChanges) {
  // Escaped where JSON needs it, non-ASCII letters as they are, and read back unchanged.
  auto named = change_server_name(config_of("{\"ServerName\":\"Old\"}"), "Say \"hi\" \\ Grüße");
  // The result has two layers: the outer one holds an error, the inner one is empty when nothing
  // needs changing. Both must be checked before the new configuration is used.
  ASSERT_TRUE(named && *named) << (named ? "" : named.error().message);
  EXPECT_EQ((*named)->text, "{\"ServerName\":\"Say \\\"hi\\\" \\\\ Grüße\"}");
  EXPECT_EQ((*named)->server_name, "Say \"hi\" \\ Grüße");

  // Values equal to the configured ones, defaults of absent properties included, change nothing.
  const ServerConfig bare = config_of("{}");
  // The empty object has none of these properties, so each value is compared with its default:
  // this name, 8 players and no log files.
  EXPECT_EQ(change_server_name(bare, "Sons of the Forest Server").value(), std::nullopt);
  EXPECT_EQ(change_max_players(bare, 8).value(), std::nullopt);
  EXPECT_EQ(change_log_files(bare, false).value(), std::nullopt);
  auto logs = change_log_files(bare, true);
  ASSERT_TRUE(logs && *logs);
  EXPECT_EQ((*logs)->text, "{\"LogFilesEnabled\":true}");
}

// Runs complete changes on a temporary server. The two revision strings stand for what the caller
// has read, and request() copies them at each call, so a test makes a request stale just by
// altering or not updating them.
class ConfigEditorTest : public ::testing::Test {
 protected:
  void SetUp() override { use_config("{\n  \"ServerName\": \"Test\",\n  \"MaxPlayers\": 8\n}\n"); }

  void use_config(std::string_view text) {
    config_revision = server.write_config(text);
    // The settings are saved once, on the first call from SetUp; later calls replace only the
    // configuration and its revision.
    if (revision.empty()) revision = server.save_settings();
  }
  ServerChangeRequest request() const {
    return ServerChangeRequest{server.executable(), server.installation_id(), revision, config_revision};
  }
  Result<ConfigChangeOutcome> set_name(std::string_view name) {
    return write_server_identity(server.services, request(), name);
  }
  fs::path backups() const { return server.data() / ".kestrine-config-backups"; }
  std::string config_text() const { return testing::read_file(server.data() / "dedicatedserver.cfg"); }
  void fill_backups(size_t count) {
    for (size_t i = 0; i < count; ++i) server.tree.write("server-data/.kestrine-config-backups/old-" + std::to_string(i), "x");
  }
  // Nothing staged is left in the data folder or the backup folder.
  void expect_no_staging_files() const {
    for (const fs::path& folder : {server.data(), backups()}) {
      // A change refused early never creates the backup folder, and iterating over a missing
      // folder would throw.
      if (!fs::exists(folder)) continue;
      for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
      }
    }
  }

  DedicatedServer server;
  std::string revision;
  // Must follow the file after each successful write, or the next request is refused as stale.
  std::string config_revision;
};

TEST_F(ConfigEditorTest, AChangeBacksUpTheOldBytesAndWritesOnlyTheValue) {
  use_config(kBom + "{\r\n  \"ServerName\": \"Test\",\r\n  \"Unknown\": [1, 2]\r\n}\r\n");
  const std::string old_text = config_text();
  // The name has two leading spaces and a trailing no-break space, C2 A0 in UTF-8; both ends are
  // trimmed before it is stored.
  auto changed = set_name("  New name\xC2\xA0");
  ASSERT_TRUE(changed) << changed.error().message;
  const std::string new_text = kBom + "{\r\n  \"ServerName\": \"New name\",\r\n  \"Unknown\": [1, 2]\r\n}\r\n";
  EXPECT_EQ(config_text(), new_text);
  // A backup is named after the revision of the bytes it holds, so the path is built before
  // config_revision moves on to the new content.
  const fs::path backup = backups() / (config_revision + ".dedicatedserver.cfg");
  EXPECT_EQ(json::to_text(*changed), "{\"changed\":true,\"configRevision\":\"" + sha256_hex(new_text) +
                                         "\",\"backupPath\":" + json::quote(backup.string()) + "}");
  EXPECT_EQ(testing::read_file(backup), old_text);
  expect_no_staging_files();

  // The same value again writes nothing and makes no backup.
  config_revision = changed->config_revision;
  auto again = set_name("New name");
  ASSERT_TRUE(again) << again.error().message;
  // An unchanged outcome still reports the current revision, but has no backup path.
  EXPECT_EQ(*again, (ConfigChangeOutcome{false, config_revision, std::nullopt}));
  EXPECT_EQ(std::distance(fs::directory_iterator(backups()), fs::directory_iterator()), 1);

  // Back to the old bytes by hand: the next change from them reuses their backup.
  use_config(old_text);
  auto reused = set_name("Third");
  ASSERT_TRUE(reused) << reused.error().message;
  EXPECT_EQ(reused->backup_path, backup.string());
  // The restored bytes have the same hash and thus the same backup name, so the count stays at one
  // although a second change was written.
  EXPECT_EQ(std::distance(fs::directory_iterator(backups()), fs::directory_iterator()), 1);
}

TEST_F(ConfigEditorTest, TheBackupFolderHoldsAtMostSixtyFourEntries) {
  const std::string already_has =
      "The configuration backup folder already has 64 entries. Preserve its backups and move older entries elsewhere "
      "before changing server settings.";
  const std::string exceeds =
      "The configuration backup folder exceeds 64 entries. Preserve its backups and move older entries elsewhere "
      "before changing server settings.";
  // The limit applies to the folder after the change. 63 fillers plus a new backup make 64 and
  // pass; 64 fillers would need a 65th entry. With 63 fillers and this content's own backup
  // nothing is added, so it passes, but 65 existing entries are refused even though no new one is
  // needed.
  const struct {
    const char* label;
    size_t fillers;
    bool with_own_backup;  // the current content's backup is among the entries
    std::optional<std::string> refusal;
  } cases[] = {
      {"63 entries", 63, false, std::nullopt},
      {"64 entries", 64, false, already_has},
      {"64 entries with this content's backup", 63, true, std::nullopt},
      {"65 entries with this content's backup", 64, true, exceeds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(backups());
    use_config("{\"ServerName\":\"Test\"}");
    fill_backups(c.fillers);
    // Uses the revision set by use_config above, so the name and the bytes match what the change
    // would write itself.
    if (c.with_own_backup) server.tree.write("server-data/.kestrine-config-backups/" + config_revision + ".dedicatedserver.cfg", config_text());
    const std::string before = config_text();
    auto changed = set_name("Other");
    if (c.refusal) {
      ASSERT_FALSE(changed);
      EXPECT_EQ(changed.error().message, *c.refusal);
      EXPECT_EQ(config_text(), before);
    } else {
      ASSERT_TRUE(changed) << changed.error().message;
      // Both accepted cases end at 64, one by adding a backup and the other by reusing its own.
      EXPECT_EQ(std::distance(fs::directory_iterator(backups()), fs::directory_iterator()), 64);
    }
    expect_no_staging_files();
  }
}

TEST_F(ConfigEditorTest, AnUnsoundBackupFolderStopsEveryChange) {
  const std::string before = config_text();
  const std::string mismatch =
      "A configuration or backup file changed or does not match its expected original bytes. Read server settings "
      "before trying again.";
  const struct {
    const char* label;
    // Runs inside the loop, after the backup folder was cleared, so each case starts from an empty
    // place.
    std::function<void()> arrange;
    std::string message;
  } cases[] = {
      {"a folder among the backups", [&] { server.tree.make_dir("server-data/.kestrine-config-backups/sub"); },
       "Refusing to replace a folder: " + (backups() / "sub").string()},
      {"a link among the backups",
       [&] {
         fs::create_directories(backups());
         // The link points to the live configuration, so following it instead of refusing it would
         // reach the file being edited.
         fs::create_symlink(server.data() / "dedicatedserver.cfg", backups() / "link");
       },
       "Refusing to update through a linked path: " + (backups() / "link").string()},
      {"a backup of this content with other bytes",
       [&] { server.tree.write("server-data/.kestrine-config-backups/" + config_revision + ".dedicatedserver.cfg", "{}"); },
       mismatch},
      {"the backup folder is a link",
       [&] {
         fs::create_directories(server.tree.path("elsewhere"));
         fs::create_symlink(server.tree.path("elsewhere"), backups());
       },
       "Refusing to update through a linked path: " + backups().string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // remove_all deletes a link itself and not its target, so clearing after the link case leaves
    // dedicatedserver.cfg in place for the next one.
    fs::remove_all(backups());
    c.arrange();
    auto changed = set_name("Other");
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, c.message);
    // One configuration serves all the cases, so a write slipping through in one would also show
    // in those after it.
    EXPECT_EQ(config_text(), before);
    expect_no_staging_files();
  }
}

TEST_F(ConfigEditorTest, AFileEditedAfterItWasReadIsNotReplaced) {
  // Does by hand the steps a writer normally does in one call, to place another program's write
  // between the read and the commit.
  auto target = lock_server_change(server.services, request());
  ASSERT_TRUE(target) << target.error().message;
  auto old = read_server_config(server.data());
  ASSERT_TRUE(old);
  auto updated = change_server_name(*old, "Mine");
  ASSERT_TRUE(updated && *updated);
  server.write_config("{\"ServerName\":\"Theirs\"}");
  // The commit gets both the old and the new configuration: the old bytes are what the file must
  // still contain for the move to go ahead. Here it contains Theirs, so the commit is refused. The
  // two stars open the result and then its optional.
  auto committed = commit_config_change(*target, server.data(), *old, **updated);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().message,
            "A configuration or backup file changed or does not match its expected original bytes. Read server "
            "settings before trying again.");
  EXPECT_EQ(config_text(), "{\"ServerName\":\"Theirs\"}");
  expect_no_staging_files();
}

// The guards compare the revision the page read before the editor reads the file; a change made by
// another program between the guards' last look and that read is refused too, and not overwritten.
TEST_F(ConfigEditorTest, AFileChangedBetweenTheGuardsAndTheReadIsNotOverwritten) {
  auto target = lock_server_change(server.services, request());
  ASSERT_TRUE(target) << target.error().message;
  const std::string theirs = "{\"ServerName\":\"Theirs\"}";
  // The guards read the process list before and after their other checks: the second reading is
  // after the configuration was compared.
  testing::WatchedProcessList watched(server.process_list, [&](uint64_t call) {
    // Call numbers start at 1. Writing at the second call puts the change after the guards'
    // comparison but before the editor reads the file.
    if (call == 2) server.write_config(theirs);
  });
  // Swapped in after the lock was taken, so the count covers only the readings made by
  // apply_config_change.
  target->processes = &watched;
  // The caller passes the edit as a function, which is applied to the configuration read under the
  // lock and not to an earlier copy.
  auto changed = apply_config_change(*target, config_revision, [](const ServerConfig& config) {
    return change_server_name(config, "Mine");
  });
  // Without a second reading the outside write would not have happened, and the checks below would
  // prove nothing about this moment.
  ASSERT_GE(watched.calls(), 2u);
  ASSERT_FALSE(changed);
  // The wording differs from the guards' own message for a stale revision, which shows that the
  // later check made the refusal.
  EXPECT_EQ(changed.error().message, "dedicatedserver.cfg changed. Read server settings again before saving.");
  EXPECT_EQ(config_text(), theirs);
  EXPECT_FALSE(fs::exists(backups()));
  expect_no_staging_files();
}

// A configuration kept private (it holds the server's password) stays private: the new file keeps
// the mode of the one it replaces, its backup is no more readable, and the backup folder is this
// user's alone, also one that an earlier version left open to everyone.
TEST_F(ConfigEditorTest, ThePermissionsOfThePrivateFileAreKept) {
  // With a umask of 0 nothing is masked away, so a file created with too open a mode shows up as
  // such.
  const mode_t umask_before = ::umask(0);
  // The destructor puts the old mask back also when a failed ASSERT leaves the test early; the
  // mask belongs to the whole process and would affect later tests.
  struct RestoreUmask {
    mode_t mask;
    ~RestoreUmask() { ::umask(mask); }
  } restore{umask_before};
  const auto mode_of = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
  const struct {
    const char* label;
    bool open_backup_folder;  // left 0755 by an earlier version
  } cases[] = {{"no backup folder yet", false}, {"an open backup folder", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(backups());
    use_config("{\"ServerName\":\"Test\",\"Password\":\"secret\"}");
    // Set after use_config, so the private mode is in place on the very file that the change will
    // read and replace.
    fs::permissions(server.data() / "dedicatedserver.cfg", fs::perms(0600));
    if (c.open_backup_folder) {
      fs::create_directory(backups());
      fs::permissions(backups(), fs::perms(0755));
    }
    auto changed = set_name("Other");
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_EQ(mode_of(server.data() / "dedicatedserver.cfg"), fs::perms(0600));
    // backup_path is an optional and has a value here because the name really changes; an
    // unchanged outcome would leave it empty.
    EXPECT_EQ(mode_of(*changed->backup_path), fs::perms(0600));
    EXPECT_EQ(mode_of(backups()), fs::perms(0700));
  }
  // An ordinary readable file stays readable.
  use_config("{\"ServerName\":\"Test\"}");
  // The counterpart of the private case: the mode is taken from the replaced file, not fixed at
  // 0600.
  fs::permissions(server.data() / "dedicatedserver.cfg", fs::perms(0644));
  auto changed = set_name("Other");
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(mode_of(server.data() / "dedicatedserver.cfg"), fs::perms(0644));
}

// A failed flush of the folder after a move is no success: before the move over the configuration
// (the backup it relies on) the change stops with the file untouched; after it, the answer says the
// change may have been committed, as for any failure of that move.
TEST_F(ConfigEditorTest, AFolderThatCouldNotBeFlushedIsReported) {
  const std::string original = "{\"ServerName\":\"Test\"}";
  const std::string updated = "{\"ServerName\":\"Other\"}";
  int unconfirmed = 0;
  // Each round lets the nth fault point fail and starts over from the same files. The loop ends
  // with the first n that is never reached, so newly added steps are covered without changing a
  // count here.
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    fs::remove_all(backups());
    use_config(original);
    // Armed only after the files are arranged, so the points counted are those of the change
    // itself and the checks after it.
    auto plan = FaultPlan::fail_at(n);
    ::testing::internal::CaptureStderr();
    auto changed = set_name("Other");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // No step failed in this round, so the change must have succeeded and all points have been
    // tried.
    if (!plan.reached()) {
      ASSERT_TRUE(changed) << changed.error().message;
      break;
    }
    ASSERT_FALSE(changed) << plan.stopped_at();
    expect_no_staging_files();
    // The failure came before the move over the configuration, so the file is untouched and there
    // is no unconfirmed state to check.
    if (config_text() == original) continue;
    // Only the flush after the move over dedicatedserver.cfg is left to fail once it holds the new bytes.
    ++unconfirmed;
    EXPECT_EQ(config_text(), updated);
    // Once the new bytes are in place, the folder flush is the only step whose failure may still
    // be reported.
    EXPECT_EQ(plan.stopped_at(), "sync folder");
    EXPECT_TRUE(changed.error().message.starts_with(
        "The server settings change may have been committed, but its final state could not be confirmed. Could not "
        "move "))
        << changed.error().message;
    // The message must name the backup so the user can get back to the old bytes; its file name is
    // the hash of the original text.
    EXPECT_NE(changed.error().message.find(": Injected failure at sync folder Read server settings before taking "
                                           "another action. Preserve the original configuration backup at " +
                                           (backups() / (sha256_hex(original) + ".dedicatedserver.cfg")).string()),
              std::string::npos)
        << changed.error().message;
  }
  EXPECT_EQ(unconfirmed, 1);  // the staging file's folder, here also the target's: flushed once
}

TEST_F(ConfigEditorTest, StaleRevisionsAndRunningProcessesAreRefused) {
  // A well-formed revision, but of other content, so only the comparison with the file can refuse
  // it.
  config_revision = sha256_hex("something else");
  auto stale = set_name("Other");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "dedicatedserver.cfg changed. Read the server settings again before continuing.");

  // Restores the true revision first, so the next refusal can come only from the running process.
  config_revision = sha256_hex(config_text());
  server.run("SonsOfTheForest.exe");
  auto running = set_name("Other");
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().message,
            "Close Sons of the Forest and its dedicated server before changing server settings or accessing world "
            "backups and recovery.");
  // Both refusals happen before any backup is made, so not even the folder exists.
  EXPECT_FALSE(fs::exists(backups()));
}

TEST_F(ConfigEditorTest, APendingWorldRestoreStopsEveryWriter) {
  // Its presence is enough to block the writers; the content is just an empty object.
  server.tree.write("server-data/.kestrine-world-backups/pending.json", "{}");
  const std::string before = config_text();
  GameSettingsChange game;
  // Asks for a real change, so the call has something to write and is not an empty request.
  game.lan_only = true;
  // The refusal's message; empty when the write went through.
  const auto refusal = [](const auto& written) { return written ? std::string() : written.error().message; };
  // Each entry calls a different public writer with otherwise acceptable values. Capacity, for
  // instance, passes its acknowledgement for 16 players, so the pending restore is the only reason
  // left to refuse.
  const struct {
    const char* label;
    std::function<std::string()> write;
  } writers[] = {
      {"identity", [&] { return refusal(write_server_identity(server.services, request(), "Other")); }},
      {"capacity", [&] { return refusal(write_server_capacity(server.services, request(), 16, true)); }},
      {"log files", [&] { return refusal(write_server_log_files(server.services, request(), true)); }},
      {"game settings", [&] { return refusal(write_server_game_settings(server.services, request(), game)); }},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.label);
    EXPECT_EQ(w.write(),
              "A native save-folder restore is pending. Read World recovery and explicitly finish or undo it before "
              "launching or changing the data folder.");
  }
  EXPECT_EQ(config_text(), before);
  EXPECT_FALSE(fs::exists(backups()));
  expect_no_staging_files();
}

TEST_F(ConfigEditorTest, ServerNameRules) {
  const std::string refused = "Enter a server name of 1 to 256 characters without control characters.";
  // Surrounding spaces are trimmed, but a line feed at the end is refused, not trimmed away. The
  // limit counts characters, not bytes: 255 a plus the two-byte é are 257 bytes but 256
  // characters, and are accepted.
  const struct {
    const char* label;
    std::string name;
    std::optional<std::string> stored;  // none: refused
  } cases[] = {
      {"spaces around", "  Spaced  ", "Spaced"},
      {"only spaces", "   ", std::nullopt},
      {"a line feed at its end", "Name\n", std::nullopt},
      {"256 characters", std::string(255, 'a') + "\xC3\xA9", std::string(255, 'a') + "\xC3\xA9"},
      {"257 characters", std::string(257, 'a'), std::nullopt},
      {"a quotation mark", "The \"Best\"", "The \"Best\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto changed = set_name(c.name);
    if (!c.stored) {
      ASSERT_FALSE(changed);
      EXPECT_EQ(changed.error().message, refused);
      continue;
    }
    ASSERT_TRUE(changed) << changed.error().message;
    // The cases share one file, so the next request needs the revision this write produced.
    config_revision = changed->config_revision;
    // Reads the file again, so the check covers what was stored, including the quotation marks
    // after escaping and parsing.
    EXPECT_EQ(read_server_config(server.data())->server_name, *c.stored);
  }
}

TEST_F(ConfigEditorTest, CapacityRules) {
  // The order matters, as each case starts from what the one before left. The file begins at 8; 12
  // is refused even when acknowledged; 16 needs the acknowledgement and is then written. Going
  // back to 8 needs none and is a change, while asking for 8 once more is not.
  const struct {
    uint32_t players;
    bool acknowledged;
    std::optional<std::string> refusal;
    bool changed;
  } cases[] = {
      {12, true, "Choose a configured player limit of 8, 16 or 32.", false},
      {16, false, "Player limits above 8 are experimental. Review and acknowledge their limitations before saving.",
       false},
      {16, true, std::nullopt, true},
      {8, false, std::nullopt, true},
      {8, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.players);
    auto written = write_server_capacity(server.services, request(), c.players, c.acknowledged);
    if (c.refusal) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().message, *c.refusal);
      // A refused write leaves the file alone, so config_revision still fits for the next case.
      continue;
    }
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(written->changed, c.changed);
    EXPECT_EQ(written->max_players, c.players);
    config_revision = written->config_revision;
    EXPECT_EQ(read_server_config(server.data())->max_players, c.players);
  }
  auto direct = lock_server_change(server.services, request());
  ASSERT_TRUE(direct);
  // Calls the inner save step directly with a locked target. It checks the limit itself, with its
  // own wording, and does not rely on the outer function to have done so.
  EXPECT_EQ(save_server_capacity(*direct, config_revision, 12).error().message,
            "Choose a native server capacity of 8, 16, or 32 players.");
}

TEST_F(ConfigEditorTest, LogFilesAreAppendedWhenMissing) {
  use_config("{\"ServerName\":\"Test\"}");
  auto off = write_server_log_files(server.services, request(), false);
  ASSERT_TRUE(off) << off.error().message;
  // A missing LogFilesEnabled counts as false, so turning it off writes nothing, and the same
  // revision is still valid for the next request.
  EXPECT_FALSE(off->changed);
  auto on = write_server_log_files(server.services, request(), true);
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_TRUE(on->changed);
  // Turning it on appends the property after the last one and leaves the rest of the line as it
  // was.
  EXPECT_EQ(config_text(), "{\"ServerName\":\"Test\",\"LogFilesEnabled\":true}");
}

}  // namespace
}  // namespace kestrine
