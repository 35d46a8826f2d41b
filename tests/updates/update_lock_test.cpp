/*
 * Tests the two guards that come before an update: `lock_native_updates`, which takes the lock
 * file of a game folder, and `refuse_retained_updates`, which rejects a folder whose workspace
 * still holds a transaction manifest. Each fixture test sets up files, processes or the server
 * record, asks for the lock, then checks the exact refusal and often whether a lock file was left
 * on disk. A folder containing the server executable must also pass a check of the running
 * processes and of the record, and that check comes before the lock file is created. The workspace
 * tests need no processes and build their own trees.
 */
#include "updates/update_lock.h"

#include <signal.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/fault_injection.h"
#include "fixtures/processes.h"
#include "fixtures/temp_tree.h"
#include "platform/process_list.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using kestrine::testing::ChildProcess;
using kestrine::testing::FakeProcTree;
using kestrine::testing::TempTree;
using kestrine::testing::UnreadableProcessList;
using Stage = platform::ProcessListFailure::Stage;

// Number 11 is EAGAIN on Linux. The text is the same whether this process or another one holds the
// lock.
const std::string kHeldElsewhere = "Resource temporarily unavailable (os error 11)";

class UpdateLockTest : public ::testing::Test {
 protected:
  UpdateLockTest() : game(tree.make_dir("game")), processes(tree.path("proc")), list(processes.root()) {}

  // A test that stops early may leave a live child in the record. Signalling through the pidfd
  // cannot hit an unrelated process that has since received the same pid.
  ~UpdateLockTest() override {
    auto held = record.lock();
    if (held->child) {
      ::pidfd_send_signal(held->child->process.get(), SIGKILL, nullptr, 0);
      // Collects the killed child, which would otherwise stay a zombie until the test program
      // exits.
      siginfo_t info{};
      ::waitid(P_PIDFD, static_cast<id_t>(held->child->process.get()), &info, WEXITED);
    }
  }

  // Turns the player folder into a server folder. Tests that skip this call get no check of
  // processes or of the record.
  void make_server_folder() const { tree.write("game/SonsOfTheForestDS.exe", "MZ"); }
  fs::path lock_path() const { return game / ".corvane-native-update.lock"; }
  std::string held_message() const {
    return "Could not lock native mod updates in " + game.string() + ". Another update may be running: " +
           kHeldElsewhere;
  }

  // `game` is built from `tree`, and `list` from `processes`, so this declaration order has to
  // stay.
  TempTree tree;
  fs::path game;
  FakeProcTree processes;  // the processes the lock sees; none unless a test adds them
  platform::ProcProcessList list;
  SharedServerProcessRecord record;
};

// The lock must conflict even between two holders in one process. POSIX record locks belong to the
// whole process and would let the second call through.
TEST_F(UpdateLockTest, ASecondLockInThisProcessFailsAtOnceUntilTheFirstEnds) {
  std::optional<NativeUpdateLock> first;
  {
    auto locked = lock_native_updates(game, list, record);
    ASSERT_TRUE(locked) << locked.error().message;
    // Moving the lock into `first` leaves one owner whose end the test can choose. The inner scope
    // then drops the emptied result.
    first.emplace(std::move(*locked));
  }
  EXPECT_TRUE(fs::is_regular_file(lock_path()));
  // The file carries no data: holding the lock blocks others, while the mere presence of the file
  // does not.
  EXPECT_EQ(fs::file_size(lock_path()), 0u);

  auto second = lock_native_updates(game, list, record);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, held_message());
  EXPECT_EQ(second.error().kind, ErrorKind::SharingViolation);

  // Another game folder is not blocked.
  const fs::path other = tree.make_dir("other-game");
  // The returned lock is a temporary, so it is released at the end of this statement.
  EXPECT_TRUE(lock_native_updates(other, list, record));

  first.reset();
  // The file stays behind and blocks nothing.
  EXPECT_TRUE(fs::exists(lock_path()));
  auto third = lock_native_updates(game, list, record);
  EXPECT_TRUE(third) << third.error().message;
}

TEST_F(UpdateLockTest, ALockFromAnotherProcessFailsAtOnce) {
  auto held = lock_native_updates(game, list, record);
  ASSERT_TRUE(held) << held.error().message;

  const std::optional<std::string> answer = testing::output_of_child(
      [&] {
        // A separate record leaves the lock file as the thing the two processes compete for.
        SharedServerProcessRecord own_record;
        auto attempt = lock_native_updates(game, list, own_record);
        // The outcome travels back as text, so the parent can assert on it.
        return attempt ? std::string("locked") : attempt.error().message;
      },
      std::chrono::seconds(30), "a second process taking the lock");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, held_message());
}

TEST_F(UpdateLockTest, CreatingTheLockFileIsAStopPointOfCrashTests) {
  {
    // The plan stops at the first stop point, and the call reports this as `Interrupted`. That
    // this point is "create lock file" shows that no earlier stop point exists on this path, and
    // the missing file shows that the stop comes before the creation.
    auto plan = FaultPlan::crash_at(1);
    auto locked = lock_native_updates(game, list, record);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().kind, ErrorKind::Interrupted);
    EXPECT_EQ(plan.stopped_at(), "create lock file");
  }
  EXPECT_FALSE(fs::exists(lock_path()));
}

TEST_F(UpdateLockTest, ALinkedLockFileIsRefusedAndNotFollowed) {
  // The link dangles on purpose. Opening it with creation allowed would make `elsewhere.lock`,
  // which the last check would notice.
  fs::create_symlink(tree.path("elsewhere.lock"), lock_path());
  auto locked = lock_native_updates(game, list, record);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message, "Refusing to update through a linked path: " + lock_path().string());
  EXPECT_FALSE(fs::exists(tree.path("elsewhere.lock")));
}

TEST_F(UpdateLockTest, ARunningServerBlocksChangesToAServerFolder) {
  make_server_folder();
  // The command line names a folder other than the one being locked, so the match rests on the
  // executable's name and not on its location.
  ChildProcess server = ChildProcess::sleeper("C:\\Games\\SonsOfTheForestDS.exe");
  processes.show_real(server.pid());

  const std::string stop = "Stop the Sons of the Forest dedicated server before making changes.";
  const platform::ProcProcessList whole_system;
  // The casts give both pointers one type, which a braced list in a range-for needs.
  for (const platform::ProcessList* seen : {static_cast<const platform::ProcessList*>(&list),
                                            static_cast<const platform::ProcessList*>(&whole_system)}) {
    auto locked = lock_native_updates(game, *seen, record);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message, stop);
    // No file appears because the process check refuses first.
    EXPECT_FALSE(fs::exists(lock_path()));
  }

  server.kill_and_wait(SIGKILL);
  auto locked = lock_native_updates(game, list, record);
  EXPECT_TRUE(locked) << locked.error().message;
}

// The server runs under the game's platform, which finds its executable whatever the letter case;
// so does every check of the folder.
TEST_F(UpdateLockTest, AServerExecutableSpelledOtherwiseStillMakesAServerFolder) {
  // On a case-sensitive file system a lookup of the exact name would miss this file, take the
  // folder for a player folder and grant the lock despite the running server.
  tree.write("game/sonsoftheforestds.EXE", "MZ");
  ChildProcess server = ChildProcess::sleeper("C:\\Games\\SonsOfTheForestDS.exe");
  processes.show_real(server.pid());
  auto locked = lock_native_updates(game, list, record);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message, "Stop the Sons of the Forest dedicated server before making changes.");
  EXPECT_FALSE(fs::exists(lock_path()));
}

TEST_F(UpdateLockTest, TheLockFileIsFoundWhateverItsLetterCase) {
  const fs::path existing = tree.write("game/.CORVANE-Native-Update.lock", "");
  std::optional<NativeUpdateLock> first;
  {
    auto locked = lock_native_updates(game, list, record);
    ASSERT_TRUE(locked) << locked.error().message;
    first.emplace(std::move(*locked));
  }
  // A second file under the usual spelling would mean two independent locks on one folder, and two
  // updates could then run together.
  EXPECT_FALSE(fs::exists(lock_path()));
  auto second = lock_native_updates(game, list, record);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::SharingViolation);
  EXPECT_TRUE(fs::exists(existing));
}

TEST_F(UpdateLockTest, AnUnknownProcessStatusRefusesChangesToAServerFolder) {
  make_server_folder();
  // The failures differ in stage: a missing root cannot be opened at all, while the other list
  // fails during the walk. EIO is 5, the number its message shows. Both must refuse, since an
  // incomplete list cannot prove that no server runs.
  const struct {
    const char* label;
    std::unique_ptr<platform::ProcessList> list;
    std::string message;
  } cases[] = {
      {"no /proc", std::make_unique<platform::ProcProcessList>(tree.path("no-proc")),
       "Could not determine whether the dedicated server is running: No such file or directory (os error 2)"},
      {"reading stops part-way", std::make_unique<UnreadableProcessList>(Stage::Walk, EIO),
       "Could not enumerate running processes (Windows error 5). Dedicated server changes require a known "
       "process status."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto locked = lock_native_updates(game, *c.list, record);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message, c.message);
    EXPECT_FALSE(fs::exists(lock_path()));
  }
}

TEST_F(UpdateLockTest, APlayerFolderIsLockedWhateverRuns) {
  // The `s` suffix keeps the trailing NUL, which ends an argument in a Linux `cmdline` file.
  // Process 501 would block a server folder, but this folder has no server executable.
  processes.add("500", "C:\\Games\\SonsOfTheForest.exe\0"s);
  processes.add("501", "C:\\Elsewhere\\SonsOfTheForestDS.exe\0"s);
  // The process list is not looked at for a player folder.
  UnreadableProcessList unreadable(Stage::Open, EACCES);
  for (const platform::ProcessList* seen : {static_cast<const platform::ProcessList*>(&list),
                                            static_cast<const platform::ProcessList*>(&unreadable)}) {
    // The lock ends with each pass, so the second list meets a free folder.
    auto locked = lock_native_updates(game, *seen, record);
    EXPECT_TRUE(locked) << locked.error().message;
  }
}

TEST_F(UpdateLockTest, AServerThisProgramStartedIsReapedBeforeTheCheck) {
  make_server_folder();
  // The server holds this folder's update lock for as long as it runs.
  ChildProcess child = ChildProcess::sleeper("SonsOfTheForestDS.exe");
  const pid_t pid = child.pid();
  processes.show_real(pid);
  UniqueFd process(::pidfd_open(pid, 0));
  ASSERT_TRUE(process);
  // From here the record, not this object, is responsible for ending and collecting the process.
  child.release();
  auto update_lock = platform::LockFile::acquire(lock_path());
  auto server_lock = platform::LockFile::acquire(tree.path(".kestrine-server.lock"));
  ASSERT_TRUE(update_lock && server_lock);
  // The record now owns the pidfd and both locks. The guard from `record.lock()` is a temporary,
  // so the record is free again before the next call.
  record.lock()->child =
      LaunchedServer{pid, std::move(process), "install-a", std::move(*update_lock), std::move(*server_lock)};

  auto locked = lock_native_updates(game, list, record);
  ASSERT_FALSE(locked);
  // The refusal names the server although the folder's lock is taken as well, because the process
  // check comes first.
  EXPECT_EQ(locked.error().message, "Stop the Sons of the Forest dedicated server before making changes.");

  ::kill(pid, SIGKILL);
  {
    auto held = record.lock();
    siginfo_t info{};
    // `WNOWAIT` waits for the exit but leaves the child uncollected, so the reaping is left to
    // `lock_native_updates`. The guard's scope ends before that call.
    ASSERT_EQ(::waitid(P_PIDFD, static_cast<id_t>(held->child->process.get()), &info, WEXITED | WNOWAIT), 0);
  }
  // Reaping lets the ended server's locks go, so this folder can be locked again.
  locked = lock_native_updates(game, list, record);
  ASSERT_TRUE(locked) << locked.error().message;
  auto held = record.lock();
  EXPECT_FALSE(held->child);
  ASSERT_TRUE(held->last_exit);
  // A death by signal is reported as 128 plus the signal number, here 128 + 9 = 137.
  EXPECT_EQ(held->last_exit->code, 128 + SIGKILL);
}

TEST_F(UpdateLockTest, AnUnavailableServerRecordRefusesAServerFolderOnly) {
  record.lock().mark_broken();
  // This folder has no server executable yet, so the broken record does not matter. The temporary
  // lock is gone before the second attempt.
  EXPECT_TRUE(lock_native_updates(game, list, record));

  make_server_folder();
  auto locked = lock_native_updates(game, list, record);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message,
            "The server process record is unavailable. Restart Manager before changing this installation.");
}

TEST(RefuseRetainedUpdates, FindsWorkspacesThatHoldATransaction) {
  const std::string retained =
      "A retained Manager update transaction needs recovery. Refresh server inventory while stopped, then read "
      "launch settings again. No launch or recovery was attempted here.";
  // The root of the tree is unknown until a case runs, so messages carry `{root}` as a
  // placeholder. The builders capture nothing, which lets the lambdas convert to plain function
  // pointers.
  const struct {
    const char* label;
    void (*build)(const TempTree&);
    std::string message;  // empty: no refusal
  } cases[] = {
      {"empty game folder", [](const TempTree&) {}, ""},
      {"transaction.json",
       [](const TempTree& t) { t.write("game/.corvane-update-Ab12Cd/transaction.json", "{}"); }, retained},
      {"finished-transaction.json under an upper-case prefix",
       [](const TempTree& t) { t.write("game/.CORVANE-UPDATE-x/finished-transaction.json", "{}"); }, retained},
      {"a workspace holding neither manifest",
       [](const TempTree& t) { t.write("game/.corvane-update-x/backup/file.dll", "x"); }, ""},
      {"a plain file with the prefix", [](const TempTree& t) { t.write("game/.corvane-update-file", "x"); }, ""},
      {"a folder lacking the final hyphen",
       [](const TempTree& t) { t.write("game/.corvane-update/transaction.json", "{}"); }, ""},
      {"a linked workspace",
       [](const TempTree& t) {
         t.write("elsewhere/transaction.json", "{}");
         // The link leads to a folder with a manifest. Following it would give the retained
         // message instead of the linked-path one.
         fs::create_directory_symlink(t.path("elsewhere"), t.path("game/.corvane-update-link"));
       },
       "Refusing to update through a linked path: {root}/game/.corvane-update-link"},
      {"a linked manifest",
       [](const TempTree& t) {
         t.write("elsewhere.json", "{}");
         t.make_dir("game/.corvane-update-x");
         fs::create_symlink(t.path("elsewhere.json"), t.path("game/.corvane-update-x/transaction.json"));
       },
       "Refusing to update through a linked path: {root}/game/.corvane-update-x/transaction.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempTree tree;
    tree.make_dir("game");
    c.build(tree);
    std::string expected = c.message;
    if (auto at = expected.find("{root}"); at != std::string::npos) expected.replace(at, 6, tree.root().string());
    auto checked = refuse_retained_updates(tree.path("game"));
    if (expected.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, expected);
    }
  }
}

TEST(RefuseRetainedUpdates, AMissingOrLinkedGameFolderIsRefused) {
  TempTree tree;
  // A missing folder is an error and does not count as one without retained updates.
  auto missing = refuse_retained_updates(tree.path("game"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "Could not inspect " + tree.path("game").string() + ": No such file or directory (os error 2)");

  tree.make_dir("real");
  // The real folder is empty and would pass, so the refusal can only come from the link itself.
  fs::create_directory_symlink(tree.path("real"), tree.path("game"));
  auto linked = refuse_retained_updates(tree.path("game"));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "Refusing to update through a linked path: " + tree.path("game").string());
}

}  // namespace
}  // namespace kestrine
