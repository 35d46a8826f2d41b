/*
 * Saves staff policies over a plugin's permissions.json in a temporary installation and checks the
 * file, its backups and the answer after success, refusal, contention and injected failure. A save
 * carries the revision its caller read, the SHA-256 of the file's bytes, and is refused when the
 * file no longer has it. The order these tests pin down is: check policy and revision, back up the
 * old bytes, take permissions.lock, check the revision again, then replace the file. Backups are
 * named by the hash of their content, which lets the tests compute each expected path. The last
 * tests cover the check without a save and the default backup folder.
 */
#include "staff/admin_permissions_save.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "base/fault_injection.h"
#include "base/json.h"
#include "base/sha256.h"
#include "staff/admin_permissions_check.h"
#include "staff/staff_fixtures.h"

namespace kestrine::staff {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::StaffInstallation;

// Expected from both revision checks, the early one and the one made under the lock, so a caller
// cannot tell them apart by the message.
constexpr std::string_view kChanged =
    "permissions.json changed after it was read, in F7, by Admin or in another editor. Read it again before saving; "
    "nothing was written.";

// A folder that does not exist gives the same empty set as an empty one; tests that care about the
// difference check for existence themselves.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Sets a file's last-write time to `seconds` after the epoch.
void set_mtime(const fs::path& file, time_t seconds) {
  // Sets access and modification time alike. Links are not followed, so a link can be aged without
  // touching the file it points to.
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

// A valid policy with `fillers` assignments carrying 100-character notes, then two with 1-character
// notes for fine padding.
Policy padded_policy(size_t fillers) {
  // The ids differ by i, which keeps them unique, and stay at 17 digits, so every filler adds the
  // same number of bytes. policy_of_size divides by that number.
  Policy policy = testing::valid_staff_policy();
  for (size_t i = 0; i < fillers + 2; ++i) {
    Assignment assignment;
    assignment.steam_id = std::to_string(76561197960265800ull + i);
    assignment.role = "owner";
    assignment.note = std::string(i < fillers ? 100 : 1, 'n');
    policy.assignments.push_back(assignment);
  }
  return policy;
}

// A valid policy whose file text is exactly `size` bytes.
Policy policy_of_size(size_t size) {
  // Measures the text with no filler and with one, then fills by division. If the base were 500
  // bytes and a filler 200, a size of 65537 would take 325 fillers and leave a gap of 37 for the
  // short notes. The size must not be below the base, or the unsigned subtraction wraps.
  const size_t base = encode_permissions_json(padded_policy(0)).size();
  const size_t per_filler = encode_permissions_json(padded_policy(1)).size() - base;
  const size_t fillers = (size - base) / per_filler;
  Policy policy = padded_policy(fillers);
  // What is left is less than one filler, which two notes of up to 120 characters absorb.
  size_t gap = size - encode_permissions_json(policy).size();
  for (size_t k = policy.assignments.size() - 2; k < policy.assignments.size(); ++k) {
    // A short note already holds one character, so adding at most 119 keeps it within 120. The two
    // together can take up 238 bytes.
    const size_t add = std::min<size_t>(gap, 119);
    *policy.assignments[k].note += std::string(add, 'n');
    gap -= add;
  }
  // Guards the boundary tests, which mean nothing if the text is a byte off.
  EXPECT_EQ(encode_permissions_json(policy).size(), size);
  return policy;
}

// Every test starts with old_policy on disk, differing from new_policy only in the name of its
// first role, so that saving new_policy is a real change. The backup folder does not exist until a
// save makes it.
class SavePermissions : public ::testing::Test {
 protected:
  SavePermissions() {
    old_policy.roles[0].name = "Host";
    old_bytes = encode_permissions_json(old_policy);
    installation.write_plugin_file("permissions.json", old_bytes);
  }

  fs::path backups() const { return installation.tree().path("backups"); }
  fs::path backup_folder() const { return backups() / installation.id(); }
  fs::path permissions() const { return installation.plugin() / "permissions.json"; }
  std::string current() const { return read_file(permissions()); }

  // Without a revision this acts as a caller who has just read the file, hashing what is there at
  // the moment of the call. Tests that remove the file or want a stale revision must pass one.
  Result<PermissionsWrite> save(const Policy& policy, std::optional<std::string> revision = std::nullopt) {
    return save_admin_permissions(backups(), installation.executable(), installation.id(),
                                  revision ? *revision : sha256_hex(current()), policy);
  }

  // Only the plug-in's files stay in its folder: no staging file.
  void expect_no_staging_file() const {
    // The lock file may stay behind after a save, so it is allowed here beside the permissions
    // file.
    for (const std::string& name : names_in(installation.plugin())) {
      EXPECT_TRUE(name == "permissions.json" || name == "permissions.lock") << name;
    }
    for (const std::string& name : names_in(backup_folder())) EXPECT_TRUE(name.ends_with(".permissions.json")) << name;
  }

  StaffInstallation installation;
  Policy old_policy = testing::valid_staff_policy();
  Policy new_policy = testing::valid_staff_policy();
  std::string old_bytes;
};

TEST_F(SavePermissions, ReplacesTheFileAndKeepsTheOldOneAsBackup) {
  auto saved = save(new_policy);
  ASSERT_TRUE(saved) << saved.error().message;
  const std::string new_bytes = encode_permissions_json(new_policy);
  EXPECT_TRUE(saved->changed);
  EXPECT_EQ(saved->revision, sha256_hex(new_bytes));
  // The name comes from the old bytes, not the new ones: a backup holds what was replaced.
  const fs::path backup = backup_folder() / (sha256_hex(old_bytes) + ".permissions.json");
  EXPECT_EQ(saved->backup_path, backup.string());
  EXPECT_EQ(read_file(backup), old_bytes);
  EXPECT_EQ(current(), new_bytes);
  EXPECT_EQ(saved->state.state, "valid");
  EXPECT_EQ(saved->state.revision, saved->revision);
  EXPECT_EQ(fs::status(permissions()).permissions() & fs::perms::all, fs::perms(0644));
  expect_no_staging_file();
}

TEST_F(SavePermissions, TheSameBytesWriteNothing) {
  auto saved = save(old_policy);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_FALSE(saved->changed);
  EXPECT_EQ(saved->revision, sha256_hex(old_bytes));
  EXPECT_FALSE(saved->backup_path);
  EXPECT_FALSE(fs::exists(backups()));
  // Not even permissions.lock appears, so an unchanged save returns before it takes the lock.
  EXPECT_EQ(names_in(installation.plugin()), std::set<std::string>{"permissions.json"});

  // A byte-order mark makes the file differ from what would be written.
  installation.write_plugin_file("permissions.json", "\xEF\xBB\xBF" + old_bytes);
  // The comparison is of bytes, not of policies. The revision is taken over the file with its
  // mark, so it is current, and the save rewrites the same policy without those three bytes.
  saved = save(old_policy);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_TRUE(saved->changed);
  EXPECT_EQ(current(), old_bytes);
}

TEST_F(SavePermissions, RefusalsWriteNothing) {
  // The same digest in capitals. It is refused as stale, so revisions have to be given in lower
  // case, as sha256_hex writes them.
  const std::string stale_upper = [&] {
    std::string text = sha256_hex(old_bytes);
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }();
  // Two faults at once show that the message lists all problems found, the schema version before
  // the roles.
  Policy broken = new_policy;
  broken.roles[0].rank = 1000;
  broken.schema_version = 2;
  Policy warned = new_policy;
  warned.roles[0].deny = {"chat.mute"};
  // An empty catalogue knows no permission, so the "chat.mute" entry denied above gives a warning
  // rather than nothing.
  installation.write_plugin_file("permission-nodes.json", "[]");

  struct Case {
    const char* name;
    Policy policy;
    std::optional<std::string> revision;
    std::string message;
  };
  const Case cases[] = {
      {"stale revision", new_policy, sha256_hex("other"), std::string(kChanged)},
      {"upper-case revision", new_policy, stale_upper, std::string(kChanged)},
      {"problems", broken, std::nullopt,
       "The permissions have problems to fix first: schemaVersion must be 1. Role owner: the rank must be from 0 to "
       "999."},
      {"too large", policy_of_size(65537), std::nullopt, std::string(kPermissionsTooLarge)},
  };
  // Each refusal must come before the first write: no backup folder and no lock file may appear.
  // The file keeps its old bytes throughout, so the cases do not affect one another.
  for (const Case& c : cases) {
    auto saved = save(c.policy, c.revision);
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().message, c.message) << c.name;
    EXPECT_EQ(current(), old_bytes) << c.name;
    EXPECT_FALSE(fs::exists(backups())) << c.name;
    EXPECT_EQ(names_in(installation.plugin()), (std::set<std::string>{"permission-nodes.json", "permissions.json"}));
  }
  // Warnings alone do not stop a save; 64 KiB exactly fits.
  EXPECT_TRUE(save(warned));
  // The save just before has already replaced the file. This one works because the helper hashes
  // the current content again instead of using old_bytes.
  auto largest = save(policy_of_size(65536));
  ASSERT_TRUE(largest) << largest.error().message;
  EXPECT_EQ(current().size(), 65536u);
}

TEST_F(SavePermissions, NeedsThePluginFolderAndTheFile) {
  fs::remove(permissions());
  // The revision is given outright because there is no file left to hash. A missing file is an
  // error and is not created anew, even though the policy is valid.
  auto removed = save(new_policy, sha256_hex(old_bytes));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, "permissions.json was removed after it was read. Read it again before saving.");
  EXPECT_FALSE(fs::exists(permissions()));

  fs::remove_all(installation.plugin());
  auto no_folder = save(new_policy, sha256_hex(old_bytes));
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message,
            "Could not inspect " + installation.plugin().string() + ": No such file or directory (os error 2)");
}

TEST_F(SavePermissions, WaitsForTheLockWhileItIsBrieflyHeld) {
  auto held = platform::LockFile::acquire(installation.plugin() / "permissions.lock");
  ASSERT_TRUE(held);
  // The save needs a thread of its own while this one holds the lock. A deferred call would start
  // only at get(), after the release, and would not wait at all. The lock is released by moving it
  // into a local that ends at once.
  auto saving = std::async(std::launch::async, [&] { return save(new_policy); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  { auto release = std::move(*held); }
  auto saved = saving.get();
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(current(), encode_permissions_json(new_policy));
}

TEST_F(SavePermissions, GivesUpOnALockHeldTooLong) {
  auto held = platform::LockFile::acquire(installation.plugin() / "permissions.lock");
  ASSERT_TRUE(held);
  // Nobody releases the lock here, so the save has to stop trying by itself and report the
  // system's last error.
  auto saved = save(new_policy);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message,
            "Could not lock permissions.json. Admin may be saving it right now; try again: Resource temporarily "
            "unavailable (os error 11)");
  EXPECT_EQ(current(), old_bytes);
  // The backup is made before the lock is taken, so it remains although the save was refused.
  EXPECT_TRUE(fs::exists(backup_folder() / (sha256_hex(old_bytes) + ".permissions.json")));
  expect_no_staging_file();
}

TEST_F(SavePermissions, AnEditUnderTheLockIsRefusedAndKept) {
  // Another writer holds the lock, changes the file and lets go: the check under the lock sees it.
  auto held = platform::LockFile::acquire(installation.plugin() / "permissions.lock");
  ASSERT_TRUE(held);
  auto saving = std::async(std::launch::async, [&] { return save(new_policy); });
  // The save backs the file up before it waits for the lock: edit only once it is that far, or a
  // slow start sees the edit in its first check and never reaches the lock.
  const fs::path backup = backup_folder() / (sha256_hex(old_bytes) + ".permissions.json");
  // Polls every 10 ms for up to 60 s; the backup's appearance is the sign that the first revision
  // check has passed.
  for (int waited = 0; !fs::exists(backup) && waited < 60'000; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // This is new_policy's text with a newline added, so it matches neither the old bytes nor those
  // being saved, and the last checks can tell whose version survived.
  const std::string theirs = encode_permissions_json(testing::valid_staff_policy()) + "\n";
  // Must be written before the lock is released, or the save could get the lock first and find its
  // revision still current.
  installation.write_plugin_file("permissions.json", theirs);
  { auto release = std::move(*held); }
  auto saved = saving.get();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, kChanged);
  EXPECT_EQ(current(), theirs);
  EXPECT_EQ(read_file(backup), old_bytes);
  expect_no_staging_file();
}

TEST_F(SavePermissions, ALockFileThatIsNoOrdinaryFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string message;
  };
  const fs::path lock = installation.plugin() / "permissions.lock";
  // Opening a FIFO can block until its other end is opened, so that case also requires an answer
  // instead of a wait. The link points to a real file outside the plugin folder, and is refused
  // although that file could be locked.
  const Case cases[] = {
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "Refusing to replace a folder: " + lock.string()},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "permissions.lock is not an ordinary file."},
      {"link", [&](const fs::path& p) { fs::create_symlink(installation.tree().write("outside", ""), p); },
       "Refusing to update through a linked path: " + lock.string()},
  };
  for (const Case& c : cases) {
    // Clears the previous case's object. For a link this removes the link itself, not its target.
    fs::remove_all(lock);
    c.make(lock);
    auto saved = save(new_policy);
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().message, c.message) << c.name;
    EXPECT_EQ(current(), old_bytes) << c.name;
    EXPECT_TRUE(fs::exists(backup_folder() / (sha256_hex(old_bytes) + ".permissions.json"))) << c.name;
    // Staging files start with ".permissions-"; none may exist, as the lock is refused before the
    // new file is staged.
    for (const std::string& name : names_in(installation.plugin())) EXPECT_FALSE(name.starts_with(".permissions-"));
  }
}

TEST_F(SavePermissions, BackupsAreReusedRenewedAndRepaired) {
  Policy a = old_policy;
  Policy b = new_policy;
  ASSERT_TRUE(save(b));
  const fs::path backup_a = backup_folder() / (sha256_hex(old_bytes) + ".permissions.json");
  // An old time serves as a marker: if the backup is used again, its time must move on from 1000.
  set_mtime(backup_a, 1000);
  struct stat before {};
  ASSERT_EQ(::stat(backup_a.c_str(), &before), 0);
  // Saving a backs up b, and saving b again needs a backup of a, which already exists under that
  // name. A replaced file would have a new inode, so the same inode with a later time means only
  // the time was renewed. That renewal keeps a reused backup from being pruned as old.
  ASSERT_TRUE(save(a));
  ASSERT_TRUE(save(b));
  struct stat after {};
  ASSERT_EQ(::stat(backup_a.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not rewritten
  EXPECT_GT(after.st_mtim.tv_sec, 1000);   // only renewed
  EXPECT_EQ(read_file(backup_a), old_bytes);
  // One for each policy, however often they alternate.
  EXPECT_EQ(names_in(backup_folder()).size(), 2u);

  // A backup whose bytes do not match its name is replaced, not trusted.
  installation.tree().write(backup_a.lexically_relative(installation.tree().root()).string(), "planted");
  // The file holds b at this point, so this save backs up b and does not touch the planted file.
  // Only the next one needs a's backup again, finds the wrong bytes and writes it anew.
  ASSERT_TRUE(save(a));
  ASSERT_TRUE(save(b));
  EXPECT_EQ(read_file(backup_a), old_bytes);
  expect_no_staging_file();
}

TEST_F(SavePermissions, KeepsTheNewest32BackupsAndNothingElseIsTouched) {
  fs::create_directories(backup_folder());
  std::vector<fs::path> old_backups;
  for (int i = 0; i < 40; ++i) {
    const fs::path file = backup_folder() / (sha256_hex("backup " + std::to_string(i)) + ".permissions.json");
    // The content does not match the hash in the name, and these files still count as backups:
    // pruning goes by name, type and age.
    installation.tree().write(file.lexically_relative(installation.tree().root()).string(), "x");
    set_mtime(file, 1000 + i);
    old_backups.push_back(file);
  }
  // Not backups: another name, a folder, and a link to a file outside, all older than every backup.
  const fs::path outside = installation.tree().write("outside.json", "keep me");
  const fs::path other = installation.tree().write("backups/" + installation.id() + "/notes.permissions.json", "n");
  // The link and the folder below carry proper backup names, so only their type can spare them.
  // The notes file is spared by its name.
  const fs::path link = backup_folder() / (sha256_hex("link") + ".permissions.json");
  fs::create_symlink(outside, link);
  const fs::path folder = backup_folder() / (sha256_hex("folder") + ".permissions.json");
  fs::create_directory(folder);
  set_mtime(other, 1);
  set_mtime(link, 1);
  set_mtime(folder, 1);

  auto saved = save(new_policy);
  ASSERT_TRUE(saved) << saved.error().message;
  // The save adds a backup to the 40, making 41. Keeping 32 removes the nine oldest, with times
  // 1000 to 1008, which are indexes 0 to 8.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(fs::exists(old_backups[i]), i >= 9) << i;
  EXPECT_TRUE(fs::exists(*saved->backup_path));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(read_file(outside), "keep me");
}

TEST_F(SavePermissions, TheBackupJustMadeSurvivesEvenWhenOldest) {
  fs::create_directories(backup_folder());
  for (int i = 0; i < 32; ++i) {
    const fs::path file = backup_folder() / (sha256_hex("backup " + std::to_string(i)) + ".permissions.json");
    installation.tree().write(file.lexically_relative(installation.tree().root()).string(), "x");
    // Times from 4000000000 seconds lie in the year 2096, so the backup made by this save is the
    // oldest of all and would be the first to go by age alone.
    set_mtime(file, 4000000000 + i);  // newer than now
  }
  auto saved = save(new_policy);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_TRUE(fs::exists(*saved->backup_path));
  // The 32 newest and the one just made, which is kept on top of the limit.
  EXPECT_EQ(names_in(backup_folder()).size(), 33u);
}

// Stopped at every file operation as if the process died there, the next save finds the old or
// the new file, and goes on from it.
TEST_F(SavePermissions, ACrashAtAnyStepLeavesTheOldOrTheNewFile) {
  const std::string new_bytes = encode_permissions_json(new_policy);
  // The loop needs no count of file operations: n grows until a save finishes before its nth
  // operation. That last round runs undisturbed and must succeed.
  for (uint64_t n = 1;; ++n) {
    // Only the permissions file is reset. The lock file and backups of earlier rounds stay, so
    // later rounds also run over what a stopped save left behind.
    installation.write_plugin_file("permissions.json", old_bytes);
    bool reached = false;
    {
      auto plan = FaultPlan::crash_at(n);
      auto saved = save(new_policy, sha256_hex(old_bytes));
      // Read while the plan still exists. The plan ends with this block, so the recovering save
      // below runs without injected faults.
      reached = plan.reached();
      if (!reached) {
        ASSERT_TRUE(saved) << saved.error().message;
      }
    }
    const std::string on_disk = current();
    EXPECT_TRUE(on_disk == old_bytes || on_disk == new_bytes) << n;
    // Hashes whatever the crash left. If that is already the new file, this save has nothing to
    // change and still succeeds.
    auto next = save(new_policy, sha256_hex(on_disk));
    ASSERT_TRUE(next) << n << ": " << next.error().message;
    EXPECT_EQ(current(), new_bytes);
    if (!reached) break;
  }
}

TEST_F(SavePermissions, AFailedStepLeavesNoStagingFile) {
  for (uint64_t n = 1;; ++n) {
    installation.write_plugin_file("permissions.json", old_bytes);
    // Unlike a crash, a failed operation returns its error to the save, which can then clean up,
    // so here no staging file is tolerated.
    auto plan = FaultPlan::fail_at(n);
    auto saved = save(new_policy, sha256_hex(old_bytes));
    // A failure does not always refuse the save, so the old bytes are required only when it
    // reports an error.
    if (!saved) {
      EXPECT_EQ(current(), old_bytes) << plan.stopped_at();
    }
    expect_no_staging_file();
    if (!plan.reached()) break;
  }
}

// Once permissions.json is renamed into place nothing else in the save relies on it surviving a
// power cut, and the plug-in already reads the new file: a failed flush of its folder leaves the
// save a success, and the answer tells the user; nothing goes to the error output.
TEST_F(SavePermissions, AFolderThatCouldNotBeFlushedIsReportedInTheAnswer) {
  const std::string new_bytes = encode_permissions_json(new_policy);
  int warned = 0;
  for (uint64_t n = 1;; ++n) {
    installation.write_plugin_file("permissions.json", old_bytes);
    auto plan = FaultPlan::fail_at(n);
    ::testing::internal::CaptureStderr();
    auto saved = save(new_policy, sha256_hex(old_bytes));
    // Checked in every round, including those where the save fails: problems belong in the result
    // alone.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << n;
    if (!plan.reached()) {
      ASSERT_TRUE(saved) << saved.error().message;
      EXPECT_EQ(saved->warning, std::nullopt);
      break;
    }
    // Leaves only rounds where an operation failed and the save still put the new file in place.
    // Each of these must have stopped at the folder flush, so a failure ignored at another step
    // would show up below.
    if (!saved || current() != new_bytes) continue;
    ++warned;
    EXPECT_EQ(plan.stopped_at(), "sync folder");
    EXPECT_TRUE(saved->changed);
    EXPECT_EQ(saved->warning,
              "permissions.json was replaced, but the change could not be flushed to disk: Injected failure at sync "
              "folder. After a power cut, read it again: the previous file may be back.");
    // The leading comma shows that the warning is a further field of the JSON answer, not only of
    // the C++ value.
    EXPECT_NE(json::to_text(*saved).find(",\"warning\":\"permissions.json was replaced"), std::string::npos);
  }
  // Exactly one operation may fail this way; zero would mean the checks above did not run.
  EXPECT_EQ(warned, 1);
}

// A permissions file kept private stays private; the backups, outside the installation, are in
// folders this user alone can enter.
TEST_F(SavePermissions, TheNewFileKeepsTheModeOfTheOldOne) {
  // With no umask, modes are not narrowed on creation, so the private modes expected below must
  // come from the save itself. The umask belongs to the whole process, so a destructor restores it
  // even when an assertion ends the test early.
  const mode_t umask_before = ::umask(0);
  struct RestoreUmask {
    mode_t mask;
    ~RestoreUmask() { ::umask(mask); }
  } restore{umask_before};
  fs::permissions(permissions(), fs::perms(0600));
  auto saved = save(new_policy);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(fs::status(permissions()).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(*saved->backup_path).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(backup_folder()).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(backups()).permissions() & fs::perms::all, fs::perms(0700));
}

// ---- Checking ----

TEST(CheckPermissions, ProblemsWarningsAndTheSizeLimit) {
  StaffInstallation installation;
  installation.write_plugin_file("permission-nodes.json", "[]");
  // An ASSERT cannot be used in a lambda that returns a value, so a failed check is recorded here
  // and an empty result handed on.
  auto check = [&](const Policy& policy) {
    auto checked = check_admin_permissions(installation.executable(), installation.id(), policy);
    EXPECT_TRUE(checked) << checked.error().message;
    return checked.value_or(PolicyCheck{});
  };
  Policy large = policy_of_size(65537);
  // These entries only lengthen a text that is already one byte over the limit. The empty
  // catalogue makes "chat.mute" unknown, while "*" draws no warning. Problems and warnings are
  // reported side by side.
  large.roles[0].allow = {"chat.mute"};
  large.roles[0].deny = {"*"};
  PolicyCheck checked = check(large);
  EXPECT_EQ(checked.problems, std::vector<std::string>{std::string(kPermissionsTooLarge)});
  EXPECT_EQ(checked.warnings,
            std::vector<std::string>{"Role owner: Admin does not know chat.mute, so it ignores this entry."});
  // With another problem the size is not measured.
  large.schema_version = 3;
  EXPECT_EQ(check(large).problems, std::vector<std::string>{"schemaVersion must be 1."});
  // Exactly 65536 bytes is within the limit, and an equal empty PolicyCheck means no problems and
  // no warnings.
  EXPECT_EQ(check(policy_of_size(65536)), PolicyCheck{});

  // No usable catalogue: nothing compared, and no error about it.
  installation.write_plugin_file("permission-nodes.json", "{");
  // The same entry that gave a warning above gives none here, because the catalogue is broken
  // JSON.
  Policy unknown_node = testing::valid_staff_policy();
  unknown_node.roles[0].allow = {"chat.mute"};
  EXPECT_EQ(check(unknown_node), PolicyCheck{});

  // An id that does not belong to the installation fails the whole call instead of being listed
  // among the policy's problems.
  auto changed = check_admin_permissions(installation.executable(), std::string(64, '0'), unknown_node);
  ASSERT_FALSE(changed);
  EXPECT_EQ(
      changed.error().message,
      "The installation no longer matches its saved identity. Select it again before changing staff permissions.");
}

TEST(WritePermissions, BacksUpIntoTheRoamingFolder) {
  StaffInstallation installation;
  const Policy policy = testing::valid_staff_policy();
  // The added space makes the file differ from the text to be written. Without it the save would
  // change nothing and return no backup path to compare.
  const std::string old_bytes = encode_permissions_json(policy) + " ";
  installation.write_plugin_file("permissions.json", old_bytes);
  // This entry point takes no backup folder but finds it under the user's .config, which the
  // installation's tree supplies.
  auto saved = write_admin_permissions(installation.executable(), installation.id(), sha256_hex(old_bytes), policy);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->backup_path, installation.tree()
                                    .path("home/.config/com.tolvern.corvane.modmanager/"
                                          "admin-permission-backups/" +
                                          installation.id() + "/" + sha256_hex(old_bytes) + ".permissions.json")
                                    .string());
}

}  // namespace
}  // namespace kestrine::staff
