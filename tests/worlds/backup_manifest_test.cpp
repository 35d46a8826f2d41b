/*
 * Tests the writing, loading and verification of save backups against real files on disk.
 * ServerWithStore locks a server, opens its backup store and builds backup folders whose manifests
 * can be bent before they are written. The load tests feed such folders to load_backup and compare
 * the exact refusal text, while the verification tests also pass the locked target, the save
 * folder and the revision a caller read earlier. The last test uses ReplaceOnOpen to swap a
 * manifest from a second thread while verification is reading the payload.
 */
#include "worlds/backup_manifest.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/sha256.h"
#include "base/unique_fd.h"
#include "fixtures/dedicated_server.h"
#include "fixtures/temp_tree.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using kestrine::testing::DedicatedServer;
using kestrine::testing::read_file;
using kestrine::testing::TempTree;

// The tests compare these texts in full, so rewording a message in the code under test means
// rewording it here too. Several distinct defects in a manifest share this first text, so a case
// that expects it shows that the load was refused but not which field caused it.
const std::string kInvalidManifest = "The backup manifest is invalid or unsupported. It was preserved.";
const std::string kOtherOwner = "This backup belongs to a different installation, data folder, or selected save folder.";
const std::string kChanged =
    "A save or recovery folder changed after it was read. Current files were preserved; read its state again.";

// A locked server with a backup store in its data folder and a save folder to back up.
struct ServerWithStore {
  // The order matters: the config is written first because the lock is given the SHA-256 of that
  // file's bytes, and the store is opened once the server is locked. A failed step throws, since a
  // constructor cannot use the ASSERT macros, and the test then fails with the message.
  ServerWithStore() {
    server.write_config("{\"ServerName\":\"Test\",\"SaveSlot\":1}");
    const std::string settings = server.save_settings();
    const std::string config = sha256_hex(read_file(server.data() / "dedicatedserver.cfg"));
    auto locked = lock_server_saves(server.services, server.executable(), server.installation_id(), settings, config);
    if (!locked) throw std::runtime_error(locked.error().message);
    target.emplace(std::move(*locked));
    auto opened = open_backup_store(server.data(), true);
    if (!opened || !*opened) throw std::runtime_error("no store");
    // The first star unwraps the result and the second the value inside it, which can be absent
    // even when the call succeeded. That is why the check above tests both levels.
    store = **opened;
    save = server.data() / "Saves" / "World";
    fs::create_directories(save);
  }

  // A backup folder `id` whose payload holds `files` (path, bytes) and a manifest describing it;
  // `change` edits the manifest before it is written. Answers its revision.
  std::string make_backup(const std::string& id, const std::vector<std::pair<std::string, std::string>>& files,
                          const std::function<void(Manifest&)>& change = {}) {
    // The payload is written first and then scanned, so the inventory describes what is really on
    // disk. `change` runs after the scan, which lets a test make the manifest disagree with its
    // payload or its owner. The revision returned belongs to the manifest as changed, so a bent
    // backup still has a matching revision.
    const fs::path folder = store / "backups" / id;
    fs::create_directories(folder / "payload");
    for (const auto& [path, bytes] : files) {
      // TempTree takes paths relative to its own root, hence the conversion from the absolute
      // path.
      server.tree.write(fs::relative(folder / "payload" / path, server.tree.root()).string(), bytes);
    }
    auto inventory = scan_save_inventory(folder / "payload");
    if (!inventory) throw std::runtime_error(inventory.error().message);
    Manifest manifest = manifest_for(id, std::move(*inventory));
    if (change) change(manifest);
    auto revision = write_backup_manifest(folder, manifest);
    if (!revision) throw std::runtime_error(revision.error().message);
    return *revision;
  }

  // Fills the fields by position, so the order here has to follow the declaration of Manifest. The
  // owner fields are copied from the locked target and the save folder, which makes the result
  // belong to this server unless a test alters it. The time is 20 bytes long, the length the load
  // accepts.
  Manifest manifest_for(const std::string& id, Inventory inventory) const {
    return Manifest{1,
                    id,
                    target->installation_id,
                    target->root,
                    target->data_directory,
                    save.string(),
                    "2026-12-14T10:00:00Z",
                    std::string(kManualBackupLabel),
                    std::move(inventory)};
  }

  // Members are destroyed in reverse order, so the server outlives the target that was locked on
  // it. The target is optional because it can be obtained only in the constructor body, after the
  // config exists.
  DedicatedServer server;
  std::optional<ServerTarget> target;
  fs::path store;
  fs::path save;
};

// One file at the root and one in a subfolder, so that scans have to descend. In the inventory,
// Player/inventory.json comes before SaveData.json, and one of the load cases relies on that
// order.
const std::vector<std::pair<std::string, std::string>> kWorld = {{"SaveData.json", "{\"day\":3}"},
                                                                 {"Player/inventory.json", "[]"}};

// Pins the manifest byte for byte: two-space indentation, fixed key order and no newline at the
// end. The revision is the SHA-256 of exactly this text, so a change in formatting would change
// the revision of an otherwise equal manifest. The manifest is then read back from a folder that
// has no payload, which shows that reading it does not depend on one.
TEST(BackupManifestTest, IsWrittenPrettyInFieldOrder) {
  TempTree tree;
  const Manifest manifest{1,
                          "backup-1",
                          std::string(64, 'a'),
                          "/srv/server",
                          "/srv/data",
                          "/srv/data/Saves/World",
                          "2026-12-14T10:00:00Z",
                          "Manual backup",
                          Inventory{{"P"}, {{"SaveData.json", 2, sha256_hex("{}")}}}};
  auto revision = write_backup_manifest(tree.root(), manifest);
  ASSERT_TRUE(revision) << revision.error().message;
  const std::string expected = "{\n  \"schemaVersion\": 1,\n  \"id\": \"backup-1\",\n  \"installationId\": \"" +
                               std::string(64, 'a') +
                               "\",\n  \"installationRoot\": \"/srv/server\",\n  \"dataDirectory\": \"/srv/data\",\n"
                               "  \"saveDirectory\": \"/srv/data/Saves/World\",\n"
                               "  \"createdUtc\": \"2026-12-14T10:00:00Z\",\n  \"label\": \"Manual backup\",\n"
                               "  \"inventory\": {\n    \"directories\": [\n      \"P\"\n    ],\n    \"files\": [\n"
                               "      {\n        \"path\": \"SaveData.json\",\n        \"bytes\": 2,\n"
                               "        \"sha256\": \"" +
                               sha256_hex("{}") + "\"\n      }\n    ]\n  }\n}";
  EXPECT_EQ(read_file(tree.path("manifest.json")), expected);
  EXPECT_EQ(*revision, sha256_hex(expected));

  auto read = read_backup_manifest(tree.root());
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->revision, *revision);
  EXPECT_EQ(read->record.inventory.files, manifest.inventory.files);
}

TEST(LoadBackupTest, ChecksTheIdTheFolderAndTheManifest) {
  ServerWithStore s;
  const std::string revision = s.make_backup("backup-good", kWorld);
  auto loaded = load_backup(s.store, "backup-good");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->revision, revision);
  EXPECT_EQ(loaded->payload, s.store / "backups/backup-good/payload");
  EXPECT_EQ(loaded->manifest.inventory.files.size(), 2u);

  const fs::path backups = s.store / "backups";
  // Each row arranges its own defect and names the full message expected. `arrange` is stored as a
  // function so that it runs just before its load, and rows that build a backup use an id of their
  // own, so one defect cannot spill into another row. The sound backup made above stays in the
  // store throughout.
  const struct {
    const char* label;
    std::string id;
    std::function<void()> arrange;
    std::string message;
  } cases[] = {
      {"an empty id", "", [] {}, "The backup ID is invalid."},
      {"an id of 81 bytes", std::string(81, 'a'), [] {}, "The backup ID is invalid."},
      {"an underscore", "backup_1", [] {}, "The backup ID is invalid."},
      {"a dot", "..", [] {}, "The backup ID is invalid."},
      {"a separator", "backups/backup-good", [] {}, "The backup ID is invalid."},
      {"no such backup", "backup-none", [] {},
       "Could not inspect " + (backups / "backup-none").string() + ": No such file or directory (os error 2)"},
      {"an extra file", "backup-extra", [&] { s.make_backup("backup-extra", kWorld); s.server.tree.write(fs::relative(backups / "backup-extra/notes.txt", s.server.tree.root()).string(), ""); },
       "The backup contains unrecognized files or aliases. Its files were preserved."},
      {"a payload in another letter case", "backup-case",
       [&] {
         s.make_backup("backup-case", kWorld);
         // The backup still holds two entries, but "Payload" is not the expected name, so it
         // counts as unrecognized rather than as a missing payload.
         fs::rename(backups / "backup-case/payload", backups / "backup-case/Payload");
       },
       "The backup contains unrecognized files or aliases. Its files were preserved."},
      {"only a payload", "backup-half",
       [&] {
         s.make_backup("backup-half", kWorld);
         fs::remove(backups / "backup-half/manifest.json");
       },
       "The backup is incomplete. Its files were preserved."},
      {"a payload that is a file", "backup-file",
       [&] {
         s.make_backup("backup-file", kWorld);
         // The entry keeps its expected name and changes only its kind, so the refusal comes from
         // the folder check and not from the check for unrecognized names.
         fs::remove_all(backups / "backup-file/payload");
         s.server.tree.write(fs::relative(backups / "backup-file/payload", s.server.tree.root()).string(), "");
       },
       "Expected a folder at " + (backups / "backup-file/payload").string()},
      {"an id in another letter case", "backup-id",
       [&] { s.make_backup("backup-id", kWorld, [](Manifest& m) { m.id = "Backup-id"; }); }, kInvalidManifest},
      {"a label in lower case", "backup-label",
       [&] { s.make_backup("backup-label", kWorld, [](Manifest& m) { m.label = "manual backup"; }); },
       kInvalidManifest},
      {"an upper-case installation id", "backup-upper",
       [&] {
         s.make_backup("backup-upper", kWorld, [](Manifest& m) {
           // The cast to unsigned char is needed because toupper is undefined for negative values
           // other than EOF. The case depends on the id containing a lower-case letter, as digits
           // would pass through unchanged.
           for (char& c : m.installation_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         });
       },
       kInvalidManifest},
      {"a 19-byte time", "backup-short",
       [&] { s.make_backup("backup-short", kWorld, [](Manifest& m) { m.created_utc.pop_back(); }); },
       kInvalidManifest},
      {"a 21-byte time", "backup-long",
       [&] { s.make_backup("backup-long", kWorld, [](Manifest& m) { m.created_utc += "Z"; }); }, kInvalidManifest},
      {"schema version 2", "backup-v2",
       [&] { s.make_backup("backup-v2", kWorld, [](Manifest& m) { m.schema_version = 2; }); }, kInvalidManifest},
      {"a relative save folder", "backup-relative",
       [&] { s.make_backup("backup-relative", kWorld, [](Manifest& m) { m.save_directory = "Saves/World"; }); },
       "Select an ordinary absolute path to the complete native save folder."},
      {"an inventory without SaveData", "backup-nosave",
       [&] {
         // Index 1 is SaveData.json, because Player/inventory.json sorts first. What remains is an
         // inventory with a file in it but no SaveData at its root.
         s.make_backup("backup-nosave", kWorld, [](Manifest& m) { m.inventory.files.erase(m.inventory.files.begin() + 1); });
       },
       "Select the complete native save folder containing SaveData.zip or SaveData.json at its root."},
      {"a tenth key", "backup-tenth",
       [&] {
         s.make_backup("backup-tenth", kWorld);
         const fs::path manifest = backups / "backup-tenth/manifest.json";
         std::string text = read_file(manifest);
         // Position 1 is just after the opening brace, so the text stays valid JSON and merely
         // gains a key beside the nine that a manifest has. The refusal is therefore about the
         // unknown key and not about syntax.
         text.insert(1, "\"extra\": 1,");
         fs::remove(manifest);
         s.server.tree.write(fs::relative(manifest, s.server.tree.root()).string(), text);
       },
       std::string(kInvalidRecoveryMetadataMessage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.arrange();
    auto refused = load_backup(s.store, c.id);
    // Stops the test if a load succeeds, since the next line reads an error that would not exist.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message);
  }

  // Any 20 bytes pass as the time: it is shown, never computed with.
  s.make_backup("backup-time", kWorld, [](Manifest& m) { m.created_utc = "twenty bytes of text"; });
  EXPECT_TRUE(load_backup(s.store, "backup-time"));
}

TEST(VerifyBackupRevisionTest, ProvesTheBackupIsTheOneThePageRead) {
  ServerWithStore s;
  const std::string revision = s.make_backup("backup-a", kWorld);
  // Baseline for the refusals below: each of them changes one thing about this accepted call or
  // about the backup it names.
  auto verified = verify_backup_revision(*s.target, s.save, s.store, "backup-a", revision);
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(verified->revision, revision);

  // A well-formed hash that belongs to no manifest here, as a page would send after the backup had
  // been rewritten.
  auto stale = verify_backup_revision(*s.target, s.save, s.store, "backup-a", sha256_hex("older"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "The selected backup changed. Read its current revision before continuing.");

  // The backup and its revision are both right, so only the save folder differs from the one
  // recorded in the manifest.
  auto other_save = verify_backup_revision(*s.target, s.server.data() / "Saves/Other", s.store, "backup-a", revision);
  ASSERT_FALSE(other_save);
  EXPECT_EQ(other_save.error().message, kOtherOwner);

  // The texts are compared as written: the same folder in another letter case is someone else's.
  std::string upper_data = s.target->data_directory;
  // Changes just the last character, which has to be a lower-case letter for the texts to differ.
  // The revision passed below is that of the altered manifest, so the refusal comes from the
  // ownership check and not from a stale revision.
  upper_data.back() = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_data.back())));
  const std::string case_revision =
      s.make_backup("backup-case", kWorld, [&](Manifest& m) { m.data_directory = upper_data; });
  auto other_case = verify_backup_revision(*s.target, s.save, s.store, "backup-case", case_revision);
  ASSERT_FALSE(other_case);
  EXPECT_EQ(other_case.error().message, kOtherOwner);

  // An edited payload is still listed, but no longer verifies.
  s.server.tree.write(fs::relative(s.store / "backups/backup-a/payload/SaveData.json", s.server.tree.root()).string(),
                      "{\"day\":4}");
  // The new text has the same 9 bytes in length as the old, so the size in the inventory still
  // matches and the hash is what gives the edit away. Loading succeeds because it does not compare
  // the payload's contents with the inventory; verification does.
  EXPECT_TRUE(load_backup(s.store, "backup-a"));
  auto edited = verify_backup_revision(*s.target, s.save, s.store, "backup-a", revision);
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().message, kChanged);
}

// Replaces `manifest` with `replacement` as soon as `watched` is opened, as another process might
// while the payload is being read.
class ReplaceOnOpen {
 public:
  ReplaceOnOpen(const fs::path& watched, fs::path manifest, std::string replacement)
      : manifest_(std::move(manifest)), replacement_(std::move(replacement)) {
    // The watch is in place before the thread starts and before the constructor returns, so an
    // open that the caller makes afterwards cannot be missed. The thread starts last because it
    // uses the other members.
    watch_.reset(::inotify_init1(IN_CLOEXEC));
    if (!watch_ || ::inotify_add_watch(watch_.get(), watched.c_str(), IN_OPEN) < 0) {
      throw std::runtime_error("inotify is not available");
    }
    thread_ = std::thread([this] {
      alignas(inotify_event) char buffer[4096];
      // Blocks until the watched file is opened. The event itself is not inspected, since one file
      // is watched for one kind of event. The thread reads once, so later opens have no effect.
      if (::read(watch_.get(), buffer, sizeof buffer) <= 0) return;
      // Staged in the manifest's own folder so that the rename stays on one filesystem and is
      // atomic: a reader finds either the old manifest or the new one, never a half-written text.
      const fs::path staged = manifest_.string() + ".theirs";
      {
        const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, replacement_.data(), replacement_.size()) < 0) return;
        ::close(fd);
      }
      fs::rename(staged, manifest_);
      replaced_ = true;
    });
  }
  ~ReplaceOnOpen() {
    // Wakes the thread should the file never have been opened.
    if (!replaced_) ::close(::open(watched_path().c_str(), O_RDONLY | O_CLOEXEC));
    // The thread uses the members, so it must end before they are destroyed; destroying a
    // std::thread that is still joinable would also terminate the program.
    thread_.join();
  }

 private:
  // Derived from the manifest's path, so the constructor must be given this same file as
  // `watched`. With another file, the destructor's open would not wake the thread and the join
  // would wait forever.
  fs::path watched_path() const { return manifest_.parent_path() / "payload/SaveData.zip"; }

  UniqueFd watch_;
  fs::path manifest_;
  std::string replacement_;
  // Atomic because the thread sets it while the destructor may be reading it. If it is still false
  // while the thread is busy replacing the manifest, the destructor merely opens the file once
  // more, which does no harm.
  std::atomic<bool> replaced_{false};
  std::thread thread_;
};

TEST(VerifyBackupRevisionTest, AManifestReplacedDuringThePayloadScanIsCaught) {
  ServerWithStore s;
  // A large payload file keeps the scan busy long after the watcher has seen it opened; should the
  // watcher still come too late on a loaded machine, the attempt is repeated with a new backup.
  constexpr uint64_t kLarge = 256ull << 20;
  // Empty until the first attempt has run, and declared outside the loop so that the last outcome
  // can be checked after it.
  std::optional<Result<LoadedBackup>> result;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string id = "backup-" + std::to_string(attempt);
    const fs::path folder = s.store / "backups" / id;
    fs::create_directories(folder / "payload");
    {
      const int fd = ::open((folder / "payload/SaveData.zip").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      // Extends the empty file to 268,435,456 bytes without writing data. It reads as zeros, so it
      // takes little effort to create but long to hash.
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kLarge)), 0);
      ::close(fd);
    }
    // Scanned before the watcher exists, so this pass over the file cannot set off the
    // replacement.
    auto inventory = scan_save_inventory(folder / "payload");
    ASSERT_TRUE(inventory) << inventory.error().message;
    Manifest manifest = s.manifest_for(id, *inventory);
    auto revision = write_backup_manifest(folder, manifest);
    ASSERT_TRUE(revision);
    // The replacement is a valid manifest for the same backup, with a time of the same length.
    // Only its revision differs, so nothing but a second look at the manifest after the payload
    // scan can notice the swap.
    manifest.created_utc = "2026-12-14T11:00:00Z";
    auto replacement = json::to_checked_text(manifest, json::kPretty);
    ASSERT_TRUE(replacement);

    {
      // The inner block ends the watcher's life right after the verification, so its thread has
      // finished before the result is examined or another attempt begins.
      ReplaceOnOpen watcher(folder / "payload/SaveData.zip", folder / "manifest.json", *replacement);
      result = verify_backup_revision(*s.target, s.save, s.store, id, *revision);
    }
    // A success means the swap came too late to be seen, so the next attempt starts with a fresh
    // id and folder. A refusal ends the loop whatever its cause, and the message check at the end
    // confirms that it was the right one.
    if (!*result) break;
  }
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().message, "The backup manifest changed while its payload was read. All files were preserved.");
}

}  // namespace
}  // namespace kestrine
